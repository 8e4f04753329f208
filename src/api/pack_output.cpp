// The pack writer behind libzab's pack calls: version 1.36, LZO1X-compressed
// on request, scrambled when the password gives a key.
#include "api/pack_output.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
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

using EntryTask = std::packaged_task<std::vector<uint8_t>()>;

// The threads that serialise a pack's large entries, started once for the
// whole pack: starting a thread for each entry cost more than LZO1X-1 takes
// to compress one. Tasks run in the order they come; what has not begun when
// the workers go is dropped, what runs is waited for.
class EntryWorkers {
 public:
  explicit EntryWorkers(size_t threads) {
    try {
      while (threads_.size() < threads) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for, or none: the caller serialises itself.
    }
  }
  ~EntryWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  EntryWorkers(const EntryWorkers&) = delete;
  EntryWorkers& operator=(const EntryWorkers&) = delete;

  bool running() const { return !threads_.empty(); }
  void Submit(EntryTask task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      EntryTask task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();  // an exception lands in the task's future
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<EntryTask> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Entries are planned in order here and serialised on the workers (the
// small ones here), a few ahead of the one being written, so the file is the
// same as a plain loop writes and only the window is held. False when a
// write failed or the progress call stopped it (`cancelled`).
bool StreamEntries(const PackSource& source, const zabtools::PackOptions& options, const PackProgress& progress,
                   zabtools::PackStreamWriter& writer, zabcli::PackPlan& plan, bool& cancelled) {
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostCompressionThreads);
  const size_t window = 2 * threads;
  const uint32_t total = source.pack.count();
  EntryWorkers workers(options.compressed && total > 0 ? threads : 0);
  std::deque<std::future<std::vector<uint8_t>>> inFlight;
  auto writeOldest = [&] {
    writer.AddBytes(inFlight.front().get());
    inFlight.pop_front();
  };
  for (uint32_t i = 0; i < total && writer.ok(); ++i) {
    if (progress && !progress(i, total)) return cancelled = true, false;
    zabtools::PackEntry entry = zabcli::PlanEntry(source.pack, source.use, source.choice, source.appended, i, plan);
    std::span<const uint8_t> pcm = source.pack.entry(i).data;
    EntryTask serialise([&options, pcm, entry = std::move(entry)] { return zabtools::EntryBytes(options, entry, pcm); });
    inFlight.push_back(serialise.get_future());
    if (workers.running() && pcm.size() >= kThreadedEntryBytes)
      workers.Submit(std::move(serialise));
    else
      serialise();
    if (inFlight.size() >= window) writeOldest();
  }
  while (!inFlight.empty()) writeOldest();
  if (progress && writer.ok() && !progress(total, total)) return cancelled = true, false;
  return writer.Finish();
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

int StreamPackToFile(const PackSource& source, const PackWriteChoice& choice, const std::string& path, bool replace,
                     const PackProgress& progress, zabcli::PackPlan& plan, uint64_t& written) {
  plan = zabcli::PackPlan{};
  zab::PendingFile file;
  if (!file.Create(path)) return ZAB_E_WRITE;
  const zabtools::PackOptions options = OptionsFor(choice);
  zabtools::PackStreamWriter writer(file.fd(), options);
  bool cancelled = false;
  if (!StreamEntries(source, options, progress, writer, plan, cancelled))
    return cancelled ? int{ZAB_E_CANCELLED} : int{ZAB_E_WRITE};
  written = writer.bytesWritten();
  return CommitOutputFile(file, replace);
}

}  // namespace zabapi
