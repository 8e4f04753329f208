// Encoding modules into tunes on one converter, and writing the pack.
#include "encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "files.h"
#include "library_session.h"
#include "module_query.h"
#include "tune_file.h"
#include "ui.h"
#include "zabdll.h"

namespace zabcli {

namespace {

// LZO1X-999 takes a second or more per 10 MB; entries are compressed on up
// to this many threads. Small entries are not worth starting one for.
constexpr size_t kMostCompressionThreads = 8;
constexpr size_t kThreadedEntryBytes = 16384;

}  // namespace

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
  if (!zab::IsModuleFormat(type)) {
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
  if (!ReadTuneLayout(output.data, layout, error)) {
    error = "the library wrote a tune this tool cannot read back: " + error;
    return false;
  }
  ModuleReport report;
  QueryModule(module, type, report);
  use_.NoteTune(layout, report.samples);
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
  const zabtools::PackOptions options = Options(lzo);
  zabtools::PackStreamWriter writer(fd, options);
  // Entries are planned in order here and compressed on worker threads, a
  // few ahead of the one being written, so the file is the same as a plain
  // loop writes and only the window is held.
  const size_t window = 2 * std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostCompressionThreads);
  std::deque<std::future<std::vector<uint8_t>>> inFlight;
  auto writeOldest = [&] {
    writer.AddBytes(inFlight.front().get());
    inFlight.pop_front();
  };
  for (uint32_t i = 0; i < pack.count() && writer.ok(); ++i) {
    if (onEntry_) onEntry_();
    zabtools::PackEntry entry = PlanEntry(pack, use_, choice, appended_, i, plan);
    std::span<const uint8_t> pcm = pack.entry(i).data;
    auto serialise = [&options, pcm, entry = std::move(entry)] { return zabtools::EntryBytes(options, entry, pcm); };
    std::launch how = lzo && pcm.size() >= kThreadedEntryBytes ? std::launch::async : std::launch::deferred;
    try {
      inFlight.push_back(std::async(how, serialise));
    } catch (const std::system_error&) {
      // No thread to be had: this one does it when its turn comes.
      inFlight.push_back(std::async(std::launch::deferred, serialise));
    }
    if (inFlight.size() >= window) writeOldest();
  }
  while (!inFlight.empty()) writeOldest();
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
