// The pack writer behind libzab's pack calls: version 1.36, LZO1X-compressed
// on request, scrambled when the password gives a key.
#include "api/pack_output.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "api/file_output.h"
#include "frame/library_state.h"
#include "pack/sample_pack.h"
#include "packwriter/pack_writer.h"
#include "stream/output_file.h"
#include "zab.h"

namespace zabapi {
namespace {

// LZO1X-999 takes a second or more per 10 MB; entries are compressed on up
// to this many threads. Small entries are not worth starting one for.
constexpr size_t kMostCompressionThreads = 8;
constexpr size_t kThreadedEntryBytes = 16384;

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

// Entries are planned in order here and serialised on worker threads, a few
// ahead of the one being written, so the file is the same as a plain loop
// writes and only the window is held. False when a write failed (`reason`
// is its errno, taken at once: waiting for the entries in flight may change
// errno) or the progress call stopped it (`cancelled`).
bool StreamEntries(const PackSource& source, const zabtools::PackOptions& options, const PackProgress& progress,
                   zabtools::PackStreamWriter& writer, zabcli::PackPlan& plan, bool& cancelled, int& reason) {
  const size_t window = 2 * std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostCompressionThreads);
  const uint32_t total = source.pack.count();
  std::deque<std::future<std::vector<uint8_t>>> inFlight;
  auto writeOldest = [&] {
    bool wasOk = writer.ok();
    if (!writer.AddBytes(inFlight.front().get()) && wasOk) reason = errno;
    inFlight.pop_front();
  };
  for (uint32_t i = 0; i < total && writer.ok(); ++i) {
    if (progress && !progress(i, total)) return cancelled = true, false;
    zabtools::PackEntry entry = zabcli::PlanEntry(source.pack, source.use, source.choice, source.appended, i, plan);
    // The PCM stays held until its entry is serialised, wherever the pack keeps it.
    zab::EntryBytes pcm = source.pack.Data(i);
    const size_t pcmBytes = pcm.size();
    auto serialise = [&options, pcm = std::move(pcm), entry = std::move(entry)] {
      return zabtools::EntryBytes(options, entry, pcm.bytes());
    };
    std::launch how = options.compressed && pcmBytes >= kThreadedEntryBytes ? std::launch::async
                                                                             : std::launch::deferred;
    try {
      inFlight.push_back(std::async(how, serialise));
    } catch (const std::system_error&) {
      // No thread to be had: this one does it when its turn comes.
      inFlight.push_back(std::async(std::launch::deferred, serialise));
    }
    if (inFlight.size() >= window) writeOldest();
  }
  while (!inFlight.empty()) writeOldest();
  if (!writer.ok()) return false;
  // A spool read that failed gave zeros: the pack would hold them.
  if (source.pack.spoolFailed()) return reason = source.pack.spoolError(), false;
  if (progress && !progress(total, total)) return cancelled = true, false;
  if (!writer.Finish()) return reason = errno, false;
  return true;
}

}  // namespace

bool WritePackToMemory(const zabcli::PackPlan& plan, const PackWriteChoice& choice, std::vector<uint8_t>& out) {
  out = zabtools::WritePack(OptionsFor(choice), plan.entries);
  return !out.empty();
}

int WritePackToFile(const zabcli::PackPlan& plan, const PackWriteChoice& choice, const std::string& path,
                    uint64_t& written) {
  std::vector<uint8_t> bytes;
  if (!WritePackToMemory(plan, choice, bytes)) return ZAB_E_NO_MEMORY;
  written = bytes.size();
  return WriteOutputFile(path, bytes, true);
}

int StreamPackToFile(const PackSource& source, const PackWriteChoice& choice, const std::string& path, bool replace,
                     const PackProgress& progress, zabcli::PackPlan& plan, uint64_t& written) {
  plan = zabcli::PackPlan{};
  zab::PendingFile file;
  if (!file.Create(path)) return ZAB_E_WRITE;
  const zabtools::PackOptions options = OptionsFor(choice);
  zabtools::PackStreamWriter writer(file.fd(), options);
  bool cancelled = false;
  int reason = 0;
  if (!StreamEntries(source, options, progress, writer, plan, cancelled, reason)) {
    if (cancelled) return ZAB_E_CANCELLED;
    file.Discard();
    errno = reason;
    return ZAB_E_WRITE;
  }
  written = writer.bytesWritten();
  return CommitOutputFile(file, replace);
}

}  // namespace zabapi
