// The per-entry storage choice and the kept Vorbis streams of an appended pack.
#include "encode/pack_plan.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "encode/signals_held.h"
#include "format_limits.h"
#include "pack/pack_format.h"
#include "pack/vorbis_decode.h"
#include "stream/byte_stream.h"
#include "tune/sample_match.h"

namespace zab {

namespace {

// Signatures are computed over whole frames, as the module handlers count them.
uint32_t FramesOf(uint32_t length, uint16_t channels, uint16_t bits) {
  uint32_t frameBytes = (bits == 16 ? 2u : 1u) * std::max<uint32_t>(channels, 1);
  return length / frameBytes;
}

}  // namespace

void EntryUse::Note(uint32_t index, bool plainSigned) {
  if (index >= state_.size()) state_.resize(size_t{index} + 1, 0);
  uint8_t seen = plainSigned ? 1 : 2;
  if (state_[index] < seen) state_[index] = seen;
}

void EntryUse::NoteTune(const zab::TuneLayout& tune, std::span<const zab_module_sample> samples) {
  // Records pair with samples by position; when the counts differ nothing can
  // be paired, and every entry the tune names counts as not plain signed.
  bool paired = tune.records.size() == samples.size();
  for (size_t i = 0; i < tune.records.size(); ++i) {
    const auto& record = tune.records[i];
    bool plainSigned = paired && samples[i].encoding == ZAB_ENCODING_SIGNED;
    Note(record.packIndex, plainSigned);
    if (record.transform == zab::SampleTransform::Joined) Note(record.parameter, plainSigned);
  }
}

bool EntryUse::OnlySignedUsers(uint32_t index) const { return index < state_.size() && state_[index] == 1; }
bool EntryUse::Used(uint32_t index) const { return index < state_.size() && state_[index] != 0; }

namespace {

bool MayCode(const zab::PackSample& sample, const EntryUse& use, uint32_t index) {
  return use.OnlySignedUsers(index) && sample.channels == 1 && (sample.bits == 8 || sample.bits == 16) &&
         sample.length() >= kMinVorbisBytes;
}

bool Candidate(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
               const AppendedPack& appended, uint32_t index) {
  const zab::PackSample& sample = pack.entry(index);
  return choice.vorbis && index >= appended.count && sample.length() != 0 && MayCode(sample, use, index);
}

// The Vorbis coding of a new entry's PCM: at the chosen quality, kept when
// it saves a quarter; with a floor, the lowest quality from there that
// reaches it. Without a floor every stream passes, and the one kept is the
// chosen quality's, byte for byte.
struct CodingOf {
  uint16_t bits = 8;
  uint16_t channels = 1;
  uint32_t rate = 0;
  explicit CodingOf(const zab::PackSample& sample) : bits(sample.bits), channels(sample.channels), rate(sample.rate) {}
};

zab::FloorResult CodeEntry(const CodingOf& sample, std::span<const uint8_t> pcm, const PackChoice& choice) {
  zab::FloorChoice floor;
  floor.startQuality = choice.quality;
  floor.minSnr = choice.floor ? choice.minSnr : -std::numeric_limits<double>::infinity();
  floor.mostBytes = uint64_t{pcm.size()} * kVorbisWorthNumerator / kVorbisWorthDenominator;
  return zab::CodeAboveFloor(pcm, sample.bits, sample.channels, sample.rate, floor);
}

// Worker threads for the codings: as many as there are cores, within reason.
constexpr unsigned kMostVorbisThreads = 16;

}  // namespace

void PackPlan::CountCoded(float quality, double snr) {
  lowestQuality = codedSnr.empty() ? quality : std::min(lowestQuality, quality);
  highestQuality = codedSnr.empty() ? quality : std::max(highestQuality, quality);
  codedSnr.push_back(snr);
}

// Candidates are scheduled by the planning thread (which alone asks the
// pack where an entry's PCM lies) a window ahead of the one it takes; the
// workers read the PCM and code it.
struct VorbisAhead::State {
  struct Slot {
    uint32_t index = 0;
    CodingOf coding;
    zab::EntryPlace place;
    uint64_t bytes = 0;
    bool started = false;
    bool done = false;
    bool outOfMemory = false;
    zab::FloorResult result;
  };

  const zab::SamplePack& pack;
  PackChoice choice;
  std::vector<uint32_t> candidates;  // in index order
  size_t scheduled = 0;              // candidates handed to the slots so far
  size_t window = 1;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Slot> slots;  // scheduled and not yet taken, in order
  uint64_t slotBytes = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  State(const zab::SamplePack& p, const PackChoice& c) : pack(p), choice(c) {}

  // Fills the window; under `mutex`.
  void Schedule() {
    while (scheduled < candidates.size() && slots.size() < window &&
           (slots.empty() || slotBytes + pack.entry(candidates[scheduled]).length() <= zab::kMaxPackBytesInFlight)) {
      const uint32_t index = candidates[scheduled++];
      Slot& slot = slots.emplace_back(Slot{index, CodingOf(pack.entry(index)), {}, 0, false, false, false, {}});
      slot.place = pack.Place(slot.index);
      slot.bytes = slot.place.length();
      slotBytes += slot.bytes;
    }
  }

  static void Code(Slot& slot, const PackChoice& choice) {
    try {
      std::vector<uint8_t> read;
      std::span<const uint8_t> pcm;
      // PCM that cannot be read back stays raw here; the writer, reading it
      // again, tells why.
      if (slot.place.Read(read, pcm) == 0) slot.result = CodeEntry(slot.coding, pcm, choice);
    } catch (const std::bad_alloc&) {
      slot.outOfMemory = true;
      slot.result = {};
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] {
        return stopping || std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return !s.started; });
      });
      if (stopping) return;
      auto next = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.started; });
      next->started = true;
      Slot& slot = *next;  // a deque's elements stay where they are while others come and go at its ends
      lock.unlock();
      Code(slot, choice);
      lock.lock();
      slot.done = true;
      changed.notify_all();
    }
  }
};

VorbisAhead::VorbisAhead(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                         const AppendedPack& appended)
    : state_(std::make_unique<State>(pack, choice)) {
  State& s = *state_;
  for (uint32_t i = 0; i < pack.count(); ++i)
    if (Candidate(pack, use, choice, appended, i)) s.candidates.push_back(i);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostVorbisThreads);
  s.window = size_t{2} * threads;
  if (s.candidates.size() < 2) return;  // one is coded as soon as it is taken
  zab::AllSignalsHeld held;
  try {
    while (s.threads.size() < std::min<size_t>(threads, s.candidates.size()))
      s.threads.emplace_back([&s] { s.Work(); });
  } catch (const std::system_error&) {
    // Fewer workers, or none: Take codes what no worker took.
  }
}

VorbisAhead::~VorbisAhead() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  for (std::thread& t : s.threads) t.join();
}

zab::FloorResult VorbisAhead::Take(uint32_t index) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  // Candidates the plan passed over (it never does) are dropped.
  while (!s.slots.empty() && s.slots.front().index < index) {
    s.changed.wait(lock, [&] { return !s.slots.front().started || s.slots.front().done; });
    s.slotBytes -= s.slots.front().bytes;
    s.slots.pop_front();
  }
  while (s.slots.empty() && s.scheduled < s.candidates.size() && s.candidates[s.scheduled] < index) ++s.scheduled;
  s.Schedule();
  s.changed.notify_all();
  if (s.slots.empty() || s.slots.front().index != index) {
    lock.unlock();
    const zab::EntryBytes pcm = s.pack.Data(index);
    return CodeEntry(CodingOf(s.pack.entry(index)), pcm.bytes(), s.choice);
  }
  State::Slot& slot = s.slots.front();
  if (!slot.started) {
    // No worker is free (or there is none): this thread codes it.
    slot.started = true;
    lock.unlock();
    State::Code(slot, s.choice);
    lock.lock();
    slot.done = true;
  }
  s.changed.wait(lock, [&] { return slot.done; });
  const bool outOfMemory = slot.outOfMemory;
  zab::FloorResult result = std::move(slot.result);
  s.slotBytes -= slot.bytes;
  s.slots.pop_front();
  s.Schedule();
  s.changed.notify_all();
  if (outOfMemory) throw std::bad_alloc();
  return result;
}

zab::PackEntry PlanEntry(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                              const AppendedPack& appended, uint32_t index, PackPlan& plan, VorbisAhead* ahead) {
  const zab::PackSample& sample = pack.entry(index);
  zab::PackEntry entry = zab::EntryAttributesFromPackSample(sample);
  const bool wasVorbis = appended.vorbisStreams.Has(index);
  if (sample.length() == 0) {
    entry.empty = true;
  } else if (index < appended.count) {
    bool keep = wasVorbis && (!use.Used(index) || use.OnlySignedUsers(index));
    if (keep) {
      entry.vorbis = true;
      entry.vorbisKind = sample.kind;
      if (!appended.vorbisStreams.Stream(index, entry.vorbisStream)) plan.appendedUnread = true;
      entry.pcmLength = sample.length();
      ++plan.keptVorbisEntries;
    } else if (wasVorbis) {
      // Stored raw now, the entry holds the PCM the Vorbis stream decoded
      // to, and carries that PCM's signature so that it passes its check.
      entry.signature = zab::ComputeSignature(pack.Data(index).bytes(), sample.channels, sample.bits,
                                              FramesOf(sample.length(), sample.channels, sample.bits));
      ++plan.unpackedEntries;
    }
  } else if (Candidate(pack, use, choice, appended, index)) {
    zab::FloorResult coded =
        ahead != nullptr ? ahead->Take(index) : CodeEntry(CodingOf(sample), pack.Data(index).bytes(), choice);
    switch (coded.outcome) {
      case zab::FloorOutcome::Coded:
        entry.vorbis = true;
        entry.vorbisQuality = coded.quality;
        entry.vorbisStream = std::move(coded.stream);
        plan.CountCoded(coded.quality, coded.snr);
        break;
      case zab::FloorOutcome::BelowFloor: ++plan.belowFloorEntries; break;
      case zab::FloorOutcome::TooLarge: ++plan.tooLargeEntries; break;
      case zab::FloorOutcome::NotCoded: break;
    }
  }
  if (entry.vorbis) ++plan.vorbisEntries;
  return entry;
}

PackPlan PlanPack(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                  const AppendedPack& appended) {
  PackPlan plan;
  plan.entries.reserve(pack.count());
  std::unique_ptr<VorbisAhead> ahead;
  if (choice.vorbis) ahead = std::make_unique<VorbisAhead>(pack, use, choice, appended);
  for (uint32_t i = 0; i < pack.count() && !plan.appendedUnread; ++i) {
    plan.entries.push_back(PlanEntry(pack, use, choice, appended, i, plan, ahead.get()));
    const zab::EntryBytes pcm = pack.Data(i);
    plan.entries.back().pcm.assign(pcm.bytes().begin(), pcm.bytes().end());
  }
  return plan;
}

bool AppendedStreams::Take(std::unique_ptr<zab::ByteStream> pack, int32_t key) {
  *this = AppendedStreams{};
  zab::StoredStreams found;
  if (!zab::SamplePack::FindStoredStreams(*pack, found)) return false;
  const bool isFile = pack->Identity(identity_);
  std::vector<uint8_t> stream;
  for (const zab::StoredStreamPlace& place : found.places) {
    if (zab::SamplePack::ReadStoredStream(*pack, found, place, key, stream) != zab::StoredStreamRead::Ok) {
      *this = AppendedStreams{};
      return false;
    }
    // A pack in memory may be gone when the entry is written: its block is
    // kept as the pack stores it (LZO1X-compressed, scrambled), which costs
    // no more than the host's pack did, and expanded again when written.
    if (!isFile) held_.emplace(place.index, std::vector<uint8_t>(pack->data() + place.offset,
                                                                 pack->data() + place.offset + place.fileSize));
  }
  streams_ = std::move(found);
  key_ = key;
  if (isFile && !empty()) file_ = std::move(pack);
  return true;
}

// A file changed in place since it was taken (written, cut short or grown)
// shows another size or modification time; its change time is not asked,
// since a rename over its name (the new pack's) moves that too.
bool AppendedStreams::Unchanged() const {
  zab::FileIdentity now;
  return file_->Identity(now) && now.size == identity_.size && now.modifiedSeconds == identity_.modifiedSeconds &&
         now.modifiedNanoseconds == identity_.modifiedNanoseconds;
}

bool AppendedStreams::Stream(uint32_t index, std::vector<uint8_t>& out) const {
  out.clear();
  const zab::StoredStreamPlace* place = streams_.Find(index);
  if (place == nullptr) return false;
  if (!file_) {
    auto held = held_.find(index);
    if (held == held_.end()) return false;
    static const uint8_t kNothing = 0;
    const std::vector<uint8_t>& bytes = held->second;
    auto block = zab::ByteStream::OpenMemoryReader(bytes.empty() ? &kNothing : bytes.data(),
                                                   static_cast<uint32_t>(bytes.size()));
    zab::StoredStreamPlace atStart = *place;
    atStart.offset = 0;
    return block && zab::SamplePack::ReadStoredStream(*block, streams_, atStart, key_, out) == zab::StoredStreamRead::Ok;
  }
  return Unchanged() && zab::SamplePack::ReadStoredStream(*file_, streams_, *place, key_, out) == zab::StoredStreamRead::Ok;
}

}  // namespace zab
