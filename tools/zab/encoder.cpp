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
    DiscardTemp(temp);
    return false;
  }
  return CommitTemp(temp, target, replace, error);
}

TuneSpool::~TuneSpool() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) DiscardTemp(path_);
}

bool TuneSpool::Open(const fs::path& target, std::string& error) {
  path_ = ReserveTempBeside(target, error);
  if (path_.empty()) return false;
  fd_ = ::open(path_.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) error = "cannot open " + path_.string() + ": " + std::strerror(errno);
  return fd_ >= 0;
}

bool TuneSpool::Add(std::span<const uint8_t> tune, uint64_t& offset, std::string& error) {
  offset = end_;
  size_t done = 0;
  while (done < tune.size()) {
    ssize_t n = ::pwrite(fd_, tune.data() + done, tune.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot keep the tune in " + path_.string() + ": " + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  end_ += tune.size();
  return true;
}

bool TuneSpool::Read(uint64_t offset, uint64_t size, std::vector<uint8_t>& tune, std::string& error) const {
  tune.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < tune.size()) {
    ssize_t n = ::pread(fd_, tune.data() + done, tune.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot read the tune back from " + path_.string();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zabcli
