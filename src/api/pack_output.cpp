// The pack writer behind libzab's pack calls: version 1.36, LZO1X-compressed
// on request, scrambled when the password gives a key.
#include "api/pack_output.h"

#include "frame/library_state.h"
#include "pack/sample_pack.h"
#include "packwriter/pack_writer.h"

namespace zabapi {
namespace {

zabtools::PackOptions OptionsFor(const PackWriteChoice& choice) {
  zabtools::PackOptions options;
  options.major = zab::kPackMajor;
  options.minor = zab::kPackMinor;
  options.compressed = choice.lzo;
  options.level = choice.level;
  options.passwordSum = choice.passwordSum;
  options.scrambled = zab::SamplePack::KeyFromSum(choice.passwordSum) != 0;
  return options;
}

}  // namespace

bool WritePackToMemory(const zabcli::PackPlan& plan, const PackWriteChoice& choice, std::vector<uint8_t>& out) {
  out = zabtools::WritePack(OptionsFor(choice), plan.entries);
  return !out.empty();
}

bool WritePackToFile(const zabcli::PackPlan& plan, const PackWriteChoice& choice, const std::string& path,
                     uint64_t& written) {
  std::vector<uint8_t> bytes;
  if (!WritePackToMemory(plan, choice, bytes)) return false;
  written = bytes.size();
  return zab::WriteFileAtomically(path, bytes.data(), bytes.size());
}

}  // namespace zabapi
