// The tune reader on a fuzzed tune, against a fixed small pack held as the
// converter's pack stream (as an open container supplies it), so a tune gets
// past the pack load to the records and the rebuilding of samples; a tune
// that loads is then built back into its module. A failed load must leave
// the converter empty.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "convert/tune_converter.h"
#include "fixture_pack.h"
#include "stats.h"
#include "stream/byte_stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zab::TuneConverter converter;
  const zabfuzz::Bytes& pack = zabfuzz::FixedPackBytes();
  auto packStream = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(packStream.get());
  int32_t status = converter.LoadFromMemory(std::span<const uint8_t>(data, size), zab::kTypeZal);
  if (status == 0) {
    zabfuzz::Stats::Count("tunes_loaded");
    zab::OutputBuffer module;
    if (converter.BuildOutput(module, false) == 0) zabfuzz::Stats::Count("modules_built");
  } else {
    Check(!converter.loaded() && converter.image().bytes.empty() && converter.image().slots.empty());
  }
  converter.SetPackStream(nullptr);
  return 0;
}
