// Encoding modules into tunes on one converter, and writing the pack.
#include "encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "library_session.h"
#include "module_analysis.h"
#include "tune_file.h"
#include "ui.h"
#include "zabdll.h"

namespace zabcli {

Encoder::Encoder(int32_t passwordSum, const std::string& packName, zab::LzoLevel level)
    : passwordSum_(passwordSum), level_(level) {
  converter_.SetKey(passwordSum);
  converter_.SetPackName(packName);
  converter_.SetWriterOptions(zab::TuneWriterOptions{level, true});
}

bool Encoder::LoadPack(const std::string& path, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes, error)) return error = path + ": " + error, false;
  if (!LoadWholePack(path, converter_.pack(), error)) return false;
  if (!ReadVorbisStreams(bytes, converter_.pack().key(), appended_.vorbisStreams, error))
    return error = path + ": " + error, false;
  appended_.count = converter_.pack().count();
  return true;
}

bool Encoder::Encode(const std::string& name, std::span<const uint8_t> module, std::vector<uint8_t>& tune,
                     std::string& error) {
  zab::ModuleType type = zab::TypeFromPath(name);
  if (type == zab::kTypeZab) {
    // Loading a tune would also empty the pack cache the batch is building.
    error = "this is a tune already; only modules (.it .xm .s3m .mod) are encoded";
    return false;
  }
  if (type > zab::kTypeMod) {
    error = "the extension names no module format (.it .xm .s3m .mod)";
    return false;
  }
  if (converter_.LoadFromMemory(module, type) != 0) {
    error = UnreadableModule(module, type);
    return false;
  }
  zab::OutputBuffer output;
  int32_t built = converter_.BuildOutput(output, true);
  converter_.ResetImage();
  if (built != 0) {
    error = "the library could not build its tune";
    return false;
  }
  TuneLayout layout;
  std::vector<ModuleSample> samples;
  if (!ReadTuneLayout(output.data, layout, error)) {
    error = "the library wrote a tune this tool cannot read back: " + error;
    return false;
  }
  if (!AnalyseModule(module, type, samples)) samples.clear();
  use_.NoteTune(layout, samples);
  tune = std::move(output.data);
  return true;
}

zabtools::PackOptions Encoder::Options(bool lzo) const {
  zabtools::PackOptions options;
  options.major = zab::kPackMajor;
  options.minor = zab::kPackMinor;
  options.compressed = lzo;
  options.level = level_;
  options.passwordSum = passwordSum_;
  options.scrambled = zab::SamplePack::KeyFromSum(passwordSum_) != 0;
  return options;
}

bool Encoder::WritePack(int fd, const PackChoice& choice, bool lzo, PackPlan& plan, uint64_t& written) const {
  plan = PackPlan{};
  const zab::SamplePack& pack = converter_.pack();
  zabtools::PackStreamWriter writer(fd, Options(lzo));
  for (uint32_t i = 0; i < pack.count() && writer.ok(); ++i) {
    if (onEntry_) onEntry_();
    writer.Add(PlanEntry(pack, use_, choice, appended_, i, plan), pack.entry(i).data);
  }
  bool ok = writer.Finish();
  written = writer.bytesWritten();
  return ok;
}

std::vector<uint8_t> Encoder::PackBytes(const PackChoice& choice, bool lzo, PackPlan& plan) const {
  plan = PlanPack(converter_.pack(), use_, choice, appended_);
  std::vector<uint8_t> bytes = zabtools::WritePack(Options(lzo), plan.entries);
  plan.entries.clear();
  return bytes;
}

bool Encoder::WritePackFile(const std::string& target, const PackChoice& choice, bool lzo, bool replace,
                            PackPlan& plan, uint64_t& written, std::string& error) const {
  fs::path temp = ReserveTempBeside(target, error);
  if (temp.empty()) return false;
  int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0 && WritePack(fd, choice, lzo, plan, written);
  if (!ok) error = "cannot write " + target + ": " + std::strerror(errno);
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    error = "cannot write " + target + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  return CommitTemp(temp, target, replace, error);
}

}  // namespace zabcli
