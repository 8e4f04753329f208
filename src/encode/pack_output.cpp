// The pack writer behind libzab's pack calls: version 1.36, LZO1X-compressed
// on request, scrambled when the password gives a key.
#include "encode/pack_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "encode/signals_held.h"
#include "pack/sample_pack.h"
#include "pack/pack_writer.h"
#include "stream/output_file.h"
#include "zab.h"

namespace zab {
namespace {

// LZO1X-999 takes a second or more per 10 MB; entries are compressed on up
// to this many threads. LZO1X-1 keeps up with encoding on one or two: more
// would only fault in buffers of their own and wait. Small entries are not
// worth handing to one.
constexpr size_t kMostCompressionThreads = 8;
constexpr size_t kMostFastCompressionThreads = 2;
constexpr size_t kThreadedEntryBytes = 16384;
constexpr uint64_t kCarriedBytes = uint64_t{2} << 20;

// A fed entry's PCM is read by the writer while encoding goes on and adds
// entries: the cache's entries move when it grows, their PCM buffers do not.
static_assert(std::is_nothrow_move_constructible_v<zab::PackSample>);

zab::PackOptions OptionsFor(const PackWriteChoice& choice) {
  zab::PackOptions options;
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
// the workers go is dropped (its future then says so), what runs is waited for.
class EntryWorkers {
 public:
  explicit EntryWorkers(size_t threads) {
    AllSignalsHeld held;
    try {
      while (threads_.size() < threads) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for, or none: the writer serialises itself.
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

// Planned without Vorbis and beside no appended Vorbis entry, an entry is
// stored as it was made, whatever the tunes after it use.
bool SettledWhenMade(const PackWriteSource& source) {
  return !source.choice.vorbis && source.appended.vorbisStreams.empty();
}

// An entry planned and waiting for its turn with the writer; its PCM is
// read (from the spool, when the pack keeps one) only when it is serialised,
// so the entries waiting hold none, except for the PCM the spool still held
// when the entry was fed, up to kCarriedBytes over the entries waiting.
// `cost` is the PCM it stands for, which the ceilings count.
struct PlannedEntry {
  zab::PackEntry entry;
  zab::EntryPlace pcm;
  uint64_t cost = 0;
};

// An entry being serialised: on a worker (`task` is then empty) or, when
// small, by the writer when its turn comes.
struct EntryInFlight {
  std::future<std::vector<uint8_t>> bytes;
  EntryTask task;
  uint64_t cost = 0;
};

}  // namespace

// The writer thread takes planned entries in order, keeps up to `window` of
// them (and up to the ceiling's bytes) in flight and writes each in turn; the
// caller's thread plans, feeds and waits, for room in the queue as for the
// end. Everything below `mutex` is shared between the two.
struct PackStreamer::State {
  zab::StreamedOutputFile file;
  std::string target;
  PackWriteChoice choice;
  zab::PackOptions options;
  std::unique_ptr<zab::PackStreamWriter> writer;
  std::unique_ptr<EntryWorkers> workers;
  size_t window = 2;
  PackStreamCeilings ceilings;
  uint32_t fed = 0;       // entries planned and handed over (the caller's)
  zab::PackPlan plan;  // their counts (the caller's)
  // New entries' Vorbis streams, coded ahead of the plan once the pack is
  // complete (the caller's; Finish makes it and lets it go).
  std::unique_ptr<zab::VorbisAhead> ahead;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<PlannedEntry> planned;
  uint32_t written = 0;
  // Entries handed over and not written yet (planned or in flight), and
  // the PCM they stand for.
  uint32_t queued = 0;
  uint64_t queuedBytes = 0;
  PackStreamBacklog most;
  bool closed = false;    // nothing more will be fed
  bool stopping = false;  // stop at once, the file is given up
  bool done = false;      // the writer thread has ended
  int failure = ZAB_OK;
  int reason = 0;  // errno of the write that failed, taken at once
  std::thread thread;
  std::atomic<uint64_t> carried{0};  // held PCM the entries fed carry

  // The entry's place, carrying the PCM the spool holds while there is room.
  zab::EntryPlace PlaceOf(const zab::SamplePack& pack, uint32_t index) {
    zab::EntryPlace place = pack.Place(index);
    if (place.spool != nullptr && !place.held && carried.load() + place.spooledLength <= kCarriedBytes)
      place.held = pack.Held(index);
    if (place.held) carried += place.spooledLength;  // and less again once it is serialised
    return place;
  }

  // The next entry, planned; its cost is what the queue's ceiling counts.
  PlannedEntry Plan(const PackWriteSource& source, uint32_t index, uint64_t cost) {
    return {zab::PlanEntry(source.pack, source.use, source.choice, source.appended, index, plan, ahead.get()),
            PlaceOf(source.pack, index), cost};
  }

  // True when the queue takes an entry of `cost` more within `mostEntries`
  // entries; an empty queue takes any, so that no entry is too large to
  // write. Called under `mutex`.
  bool HasRoom(uint64_t cost, uint32_t mostEntries) const {
    return queued == 0 || (queued < mostEntries && queuedBytes + cost <= ceilings.queuedBytes);
  }

  // Waits for room for an entry of `cost`; false when the writer has ended
  // (it failed), so that nothing more is handed to it.
  bool WaitForRoom(uint64_t cost) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done || failure != ZAB_OK || HasRoom(cost, ceilings.queuedEntries); });
    return !done && failure == ZAB_OK;
  }

  EntryInFlight Launch(PlannedEntry next) {
    zab::EntryPlace place = std::move(next.pcm);
    const uint64_t length = place.length();
    EntryTask task([this, place = std::move(place), entry = std::move(next.entry)]() mutable {
      std::vector<uint8_t> read;
      std::span<const uint8_t> pcm;
      if (int why = place.Read(read, pcm)) {
        Fail(ZAB_E_WRITE, why);
        return std::vector<uint8_t>{};
      }
      std::vector<uint8_t> bytes = zab::PackEntryBytes(options, entry, pcm);
      if (place.held) {
        place.held.reset();
        carried -= place.spooledLength;
      }
      return bytes;
    });
    EntryInFlight launched{task.get_future(), {}, next.cost};
    if (workers->running() && options.compressed && length >= kThreadedEntryBytes)
      workers->Submit(std::move(task));
    else
      launched.task = std::move(task);
    return launched;
  }

  // The writer thread's whole work.
  void WriteEntries() {
    std::deque<EntryInFlight> inFlight;
    uint64_t inFlightBytes = 0;
    try {
      while (WriteNext(inFlight, inFlightBytes)) {
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (failure == ZAB_OK) failure = ZAB_E_NO_MEMORY;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
  }

  bool WriteNext(std::deque<EntryInFlight>& inFlight, uint64_t& inFlightBytes) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (inFlight.empty()) changed.wait(lock, [this] { return stopping || closed || !planned.empty(); });
      if (stopping) return false;
      while (!planned.empty() && inFlight.size() < window &&
             (inFlight.empty() || inFlightBytes + planned.front().cost <= ceilings.inFlightBytes)) {
        inFlightBytes += planned.front().cost;
        inFlight.push_back(Launch(std::move(planned.front())));
        planned.pop_front();
      }
      most.inFlightBytes = std::max(most.inFlightBytes, inFlightBytes);
      if (inFlight.empty()) return !closed;
    }
    EntryInFlight& oldest = inFlight.front();
    if (oldest.task.valid()) oldest.task();
    std::vector<uint8_t> bytes = oldest.bytes.get();
    const uint64_t cost = oldest.cost;
    inFlight.pop_front();
    inFlightBytes -= cost;
    if (Failure() != ZAB_OK) return false;  // its PCM could not be read back
    bool ok = writer->AddBytes(bytes);
    const int why = errno;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++written;
      --queued;
      queuedBytes -= cost;
      if (!ok) failure = ZAB_E_WRITE, reason = why;
    }
    changed.notify_all();
    return ok;
  }

  // Gives up the file for a write that failed, leaving its reason in errno.
  int WriteFailed(int why) {
    file.Discard();
    errno = why;
    return ZAB_E_WRITE;
  }

  int Failure() {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
  }

  void Fail(int result, int why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure == ZAB_OK) failure = result, reason = why;
  }

  void Hand(PlannedEntry entry) {
    std::vector<PlannedEntry> one;
    one.push_back(std::move(entry));
    HandAll(one);
  }

  // Hands over entries together, with one wake-up of the writer.
  void HandAll(std::vector<PlannedEntry>& entries) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (PlannedEntry& entry : entries) {
        ++queued;
        queuedBytes += entry.cost;
        planned.push_back(std::move(entry));
      }
      most.entries = std::max(most.entries, queued);
      most.bytes = std::max(most.bytes, queuedBytes);
    }
    entries.clear();
    changed.notify_all();
  }

  // The end of the entries from `first` (below `total`) the queue has room
  // for beside what it holds, as HasRoom counts them: at least `first` + 1
  // once WaitForRoom said so for it.
  uint32_t RoomUpTo(const zab::SamplePack& pack, uint32_t first, uint32_t total) {
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t entries = queued;
    uint64_t bytes = queuedBytes;
    uint32_t end = first;
    for (; end < total; ++end) {
      const uint64_t cost = pack.entry(end).length();
      if (entries != 0 && (entries >= ceilings.queuedEntries || bytes + cost > ceilings.queuedBytes)) break;
      ++entries;
      bytes += cost;
    }
    return std::max(end, first + 1);
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    workers.reset();  // drops what was not begun, so no future is waited for in vain
    if (thread.joinable()) thread.join();
    ahead.reset();
  }
};

PackStreamer::PackStreamer() : state_(std::make_unique<State>()) {}

PackStreamer::~PackStreamer() {
  const int kept = errno;  // a failed call's reason outlives the clean-up
  state_->Stop();
  state_.reset();
  errno = kept;
}

const std::string& PackStreamer::target() const { return state_->target; }
const PackWriteChoice& PackStreamer::choice() const { return state_->choice; }
const std::string& PackStreamer::temporaryPath() const { return state_->file.temporaryPath(); }

int PackStreamer::Start(const std::string& path, const PackWriteChoice& choice, const PackStreamCeilings& ceilings) {
  State& s = *state_;
  if (!s.file.Create(path)) return ZAB_E_WRITE;
  s.target = path;
  s.choice = choice;
  s.ceilings = ceilings;
  s.options = OptionsFor(choice);
  s.writer = std::make_unique<zab::PackStreamWriter>(s.file.fd(), s.options);
  if (!s.writer->ok()) return s.WriteFailed(errno);
  const size_t most = choice.level == zab::LzoLevel::Fast ? kMostFastCompressionThreads : kMostCompressionThreads;
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most);
  s.window = 2 * threads;
  s.workers = std::make_unique<EntryWorkers>(s.options.compressed ? threads : 0);
  AllSignalsHeld held;
  try {
    s.thread = std::thread([&s] { s.WriteEntries(); });
  } catch (const std::system_error&) {
    return ZAB_E_NO_MEMORY;
  }
  return ZAB_OK;
}

void PackStreamer::Feed(const PackWriteSource& source) {
  State& s = *state_;
  if (!SettledWhenMade(source)) return;
  const uint32_t total = source.pack.count();
  std::vector<PlannedEntry> batch;
  while (s.fed < total) {
    if (!s.WaitForRoom(source.pack.entry(s.fed).length())) {
      // The file is given up, and Finish tells why: the rest are dropped.
      s.fed = total;
      return;
    }
    // What else the queue has room for goes over with it.
    for (const uint32_t end = s.RoomUpTo(source.pack, s.fed, total); s.fed < end; ++s.fed)
      batch.push_back(s.Plan(source, s.fed, source.pack.entry(s.fed).length()));
    s.HandAll(batch);
  }
}

PackStreamBacklog PackStreamer::mostBehind() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->most;
}

int PackStreamer::Finish(const PackWriteSource& source, bool replace, const PackProgress& progress,
                         zab::PackPlan& plan, uint64_t& written) {
  State& s = *state_;
  const uint32_t total = source.pack.count();
  uint32_t told = 0;
  // Progress is told once for each entry, as the writer gets to it.
  auto tell = [&](uint32_t upTo) {
    for (; told < upTo; ++told)
      if (progress && !progress(told, total)) return false;
    return true;
  };
  // Waits until `ready` holds (under the lock) or the writer has ended,
  // telling progress meanwhile; false when it is to stop.
  auto waitUntil = [&](auto ready) {
    for (;;) {
      uint32_t reached = 0;
      bool isReady = false;
      {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait(lock, [&] { return s.done || s.failure != ZAB_OK || s.written != told || ready(); });
        if (s.failure != ZAB_OK || s.done) return s.failure == ZAB_OK;
        reached = s.written;
        isReady = ready();
      }
      if (!tell(reached)) return false;
      if (isReady) return true;
    }
  };
  // What is left is planned here, in order, as the writer has room for it;
  // what could not be fed as it was made no more than a window ahead of the
  // writer, so that only the window's Vorbis streams are held (a kept one is
  // read from the appended pack's file as it is planned).
  const uint32_t mostEntries = SettledWhenMade(source)
                                   ? s.ceilings.queuedEntries
                                   : std::min(s.ceilings.queuedEntries, static_cast<uint32_t>(s.window) + 1);
  bool cancelled = false;
  if (source.choice.vorbis && s.fed < total)
    s.ahead = std::make_unique<zab::VorbisAhead>(source.pack, source.use, source.choice, source.appended);
  for (; s.fed < total; ++s.fed) {
    const uint64_t cost = source.pack.entry(s.fed).length();
    if (!waitUntil([&] { return s.HasRoom(cost, mostEntries); })) {
      cancelled = s.Failure() == ZAB_OK;
      break;
    }
    PlannedEntry next = s.Plan(source, s.fed, cost);
    if (s.plan.appendedUnread) break;  // that entry is never handed over
    s.Hand(std::move(next));
  }
  s.ahead.reset();  // every entry is planned, or none will be
  if (s.plan.appendedUnread) {
    // The file is given up: a pack with a wrong entry is worse than none.
    s.Stop();
    s.file.Discard();
    plan = s.plan;
    return ZAB_E_READ;
  }
  if (!cancelled) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.closed = true;
    }
    s.changed.notify_all();
    cancelled = !waitUntil([&] { return s.written >= total; }) && s.Failure() == ZAB_OK;
  }
  if (!cancelled && s.Failure() == ZAB_OK) cancelled = !tell(total) || (progress && !progress(total, total));
  int failure = ZAB_OK;
  if (cancelled) {
    s.Stop();
  } else {
    if (s.thread.joinable()) s.thread.join();
    s.workers.reset();
    failure = s.Failure();
    // Planning read entries from the spool too (to code them, or to sign
    // them anew); one that failed gave zeros, which the writer may have
    // been handed as they were read.
    if (failure == ZAB_OK && source.pack.spoolFailed()) failure = ZAB_E_WRITE, s.reason = source.pack.spoolError();
  }
  plan = s.plan;
  if (cancelled) return ZAB_E_CANCELLED;
  if (failure == ZAB_E_WRITE) return s.WriteFailed(s.reason);
  if (failure != ZAB_OK) return failure;
  if (!s.writer->Finish()) return s.WriteFailed(errno);
  written = s.writer->bytesWritten();
  return ResultOf(s.file.Commit(replace));  // synced: tunes name the pack
}

bool WritePackToMemory(const zab::PackPlan& plan, const PackWriteChoice& choice, std::vector<uint8_t>& out) {
  out = zab::WritePack(OptionsFor(choice), plan.entries);
  return !out.empty();
}

int WritePackToFile(const zab::PackPlan& plan, const PackWriteChoice& choice, const std::string& path,
                    uint64_t& written) {
  std::vector<uint8_t> bytes;
  if (!WritePackToMemory(plan, choice, bytes)) return ZAB_E_NO_MEMORY;
  written = bytes.size();
  return ResultOf(zab::WriteOutputFile(path, bytes, true, zab::Durability::kSynced));
}

bool PackBuffer::Reserve(size_t bytes) {
  if (bytes <= capacity_) return true;
  void* grown = std::realloc(data_, bytes);
  if (grown == nullptr) return false;
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = bytes;
  return true;
}

bool PackBuffer::Append(std::span<const uint8_t> bytes) {
  if (bytes.size() > capacity_ - size_) {
    // Half as much again each time, so that growing costs little whether
    // realloc moves the block or not.
    size_t wanted = std::max({size_ + bytes.size(), capacity_ + capacity_ / 2, size_t{4096}});
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void* PackBuffer::Release() {
  void* block = data_ != nullptr ? std::realloc(data_, std::max<size_t>(size_, 1)) : std::malloc(1);
  if (block == nullptr) block = data_;  // a block that cannot shrink stays as it is
  if (block == nullptr) return nullptr;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return block;
}

int BuildPackInMemory(const PackWriteSource& source, const PackWriteChoice& choice, zab::PackPlan& plan,
                      PackBuffer& out) {
  plan = zab::PackPlan{};
  const zab::PackOptions options = OptionsFor(choice);
  const uint32_t count = source.pack.count();
  // The most the pack can take: each entry's fields, and its PCM stored as
  // it is (a block LZO1X makes is never longer; a Vorbis stream is shorter,
  // but for a kept one, which Append makes room for when it comes).
  constexpr uint64_t kEntryFields = 128;
  uint64_t most = 64;
  for (uint32_t i = 0; i < count; ++i) most += kEntryFields + zab::LzoStoredLength(source.pack.entry(i).length());
  if (most <= SIZE_MAX) out.Reserve(static_cast<size_t>(most));  // else it grows as it is filled
  if (!out.Append(zab::PackHeaderBytes(options, count))) return ZAB_E_NO_MEMORY;
  plan.entries.reserve(count);
  // New entries' Vorbis streams coded ahead of the plan, as PlanPack has them.
  std::unique_ptr<zab::VorbisAhead> ahead;
  if (source.choice.vorbis)
    ahead = std::make_unique<zab::VorbisAhead>(source.pack, source.use, source.choice, source.appended);
  for (uint32_t i = 0; i < count; ++i) {
    zab::PackEntry entry =
        zab::PlanEntry(source.pack, source.use, source.choice, source.appended, i, plan, ahead.get());
    if (plan.appendedUnread) return ZAB_E_READ;
    const zab::EntryBytes pcm = source.pack.Data(i);
    if (!out.Append(zab::PackEntryBytes(options, entry, pcm.bytes()))) return ZAB_E_NO_MEMORY;
    // Written: only what the figures count stays.
    std::vector<uint8_t>().swap(entry.vorbisStream);
    plan.entries.push_back(std::move(entry));
  }
  return ZAB_OK;
}

int BuildPackFile(const PackWriteSource& source, const PackWriteChoice& choice, const std::string& path,
                  zab::PackPlan& plan, uint64_t& written) {
  PackBuffer bytes;
  if (int result = BuildPackInMemory(source, choice, plan, bytes)) return result;
  written = bytes.size();
  return ResultOf(zab::WriteOutputFile(path, bytes.bytes(), true, zab::Durability::kSynced));
}

int StreamPackToFile(const PackWriteSource& source, const PackWriteChoice& choice, const std::string& path, bool replace,
                     const PackProgress& progress, zab::PackPlan& plan, uint64_t& written) {
  plan = zab::PackPlan{};
  PackStreamer streamer;
  if (int result = streamer.Start(path, choice)) return result;
  return streamer.Finish(source, replace, progress, plan, written);
}

}  // namespace zab
