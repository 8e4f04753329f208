// Pack headers, whole-pack loads and the per-entry storage choice.
#include "api/pack_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "pack/pack_format.h"
#include "pack/vorbis_decode.h"
#include "stream/byte_stream.h"
#include "tune/entry_judge.h"
#include "tune/sample_match.h"
#include "stream/byte_reader.h"

namespace zabcli {

namespace {

// Signatures are computed over whole frames, as the module handlers count them.
uint32_t FramesOf(uint32_t length, uint16_t channels, uint16_t bits) {
  // Any depth other than 16 bits counts as one byte, and zero channels count as one, so the
  // division below never has a zero divisor. A 10-byte stereo 16-bit sample has 4-byte frames and
  // gives 2; the odd 2 bytes are dropped.
  uint32_t frameBytes = (bits == 16 ? 2u : 1u) * std::max<uint32_t>(channels, 1);
  return length / frameBytes;
}

}  // namespace

// Fields are filled in the order they are read, so on Newer only the version has been set and the
// flags and count are still the caller's.
PackHeaderFault ReadPackHeaderFault(std::span<const uint8_t> bytes, PackHeader& header) {
  zab::ByteReader in(bytes);
  auto magic = in.Bytes(zab::kPackMagicBytes);
  header.major = in.U8();
  header.minor = in.U8();
  // Ok() is tested before the comparison, so input too short to hold the magic and version is
  // never compared. It is reported as NotPack, not CutShort.
  if (!in.Ok() || std::memcmp(magic.data(), zab::kPackMagic, zab::kPackMagicBytes) != 0)
    return PackHeaderFault::NotPack;
  // The compressed flag has not been read yet, so false stands in for it. This layout is only
  // asked about the version; ReadStreams builds its own with the real flag.
  const zab::PackLayout layout{header.major, header.minor, false};
  if (!layout.Supported()) return PackHeaderFault::Newer;
  // Only some versions store this byte. Reading it from the others would shift the compressed flag
  // and the count by one byte.
  header.scrambled = layout.Has(zab::kPackHasScrambled) ? in.U8() != 0 : false;
  header.compressed = in.U8() != 0;
  header.count = in.U32LE();
  // This one check covers the flag bytes and the count together.
  return in.Ok() ? PackHeaderFault::None : PackHeaderFault::CutShort;
}

bool ReadPackHeader(std::span<const uint8_t> bytes, PackHeader& header, std::string& error) {
  switch (ReadPackHeaderFault(bytes, header)) {
    case PackHeaderFault::None: return true;
    case PackHeaderFault::NotPack: error = "not a DUL pack (no \"DUL1\" header)"; break;
    case PackHeaderFault::Newer:
      error = "pack version " + std::to_string(header.major) + "." + std::to_string(header.minor) +
              " is newer than " + std::to_string(zab::kPackMajor) + "." + std::to_string(zab::kPackMinor) +
              ", the newest this tool reads";
      break;
    case PackHeaderFault::CutShort: error = "pack header is cut short"; break;
  }
  return false;
}

bool ReadPackHeaderOf(zab::ByteStream& stream, PackHeader& header) {
  std::array<uint8_t, 32> head{};  // past the longest pack header of any version
  stream.SeekAbsolute(0);
  const uint32_t got = stream.Read(head.data(), static_cast<uint32_t>(head.size()));
  std::string error;
  return ReadPackHeader(std::span<const uint8_t>(head.data(), got), header, error);
}

// An entry's state only ever rises: once some other user has set it to 2, a later signed user
// cannot bring it back to 1. Noting index 5 in an empty table grows it to 6 entries, the new ones
// unused.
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

// An index beyond the table was never noted, so both queries answer false. An unused entry is
// therefore not "only signed" either, which is why PlanEntry asks Used as well.
bool EntryUse::OnlySignedUsers(uint32_t index) const { return index < state_.size() && state_[index] == 1; }
bool EntryUse::Used(uint32_t index) const { return index < state_.size() && state_[index] != 0; }

namespace {

// The Vorbis stream of a new entry when coding it is worth it; empty otherwise.
std::vector<uint8_t> VorbisWorthKeeping(const zab::PackSample& sample, std::span<const uint8_t> pcm, float quality) {
  std::vector<uint8_t> stream = zabtools::EncodeVorbis(pcm, sample.bits, sample.channels, sample.rate, quality);
  // Widened to 64 bits before the multiplication so that three times a large length cannot wrap.
  // For 10000 raw bytes the limit is 7500: a stream of exactly 7500 is kept, one of 7501 is
  // dropped.
  uint64_t limit = uint64_t{sample.length()} * kVorbisWorthNumerator / kVorbisWorthDenominator;
  if (stream.empty() || stream.size() > limit) return {};
  return stream;
}

// A new entry that no tune of the batch uses fails the first test and so stays raw. These tests
// cost little and come before the encoding in VorbisWorthKeeping.
bool MayCode(const zab::PackSample& sample, const EntryUse& use, uint32_t index) {
  return use.OnlySignedUsers(index) && sample.channels == 1 && (sample.bits == 8 || sample.bits == 16) &&
         sample.length() >= kMinVorbisBytes;
}

}  // namespace

zabtools::PackEntry PlanEntry(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                              const AppendedPack& appended, uint32_t index, PackPlan& plan) {
  const zab::PackSample& sample = pack.entry(index);
  zabtools::PackEntry entry = zabtools::EntryAttributesFromPackSample(sample);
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
  } else if (choice.vorbis && MayCode(sample, use, index)) {
    entry.vorbisStream = VorbisWorthKeeping(sample, pack.Data(index).bytes(), choice.quality);
    entry.vorbis = !entry.vorbisStream.empty();
  }
  if (entry.vorbis) ++plan.vorbisEntries;
  return entry;
}

PackPlan PlanPack(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                  const AppendedPack& appended) {
  PackPlan plan;
  plan.entries.reserve(pack.count());
  for (uint32_t i = 0; i < pack.count() && !plan.appendedUnread; ++i) {
    plan.entries.push_back(PlanEntry(pack, use, choice, appended, i, plan));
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

namespace {

// Entries are checked this many bytes of PCM at a time, so a large pack is
// never all in memory at once.
constexpr uint64_t kCheckBatchBytes = uint64_t{4} << 20;

// The next batch of `wanted` from `first` on: one entry at least, more while
// the lengths they declare once loaded (`lengths`, one per wanted entry: a
// Vorbis entry's PCM, not its stream) stay within kCheckBatchBytes.
size_t BatchEnd(std::span<const uint64_t> lengths, size_t first) {
  uint64_t bytes = 0;
  size_t end = first;
  while (end < lengths.size()) {
    if (end > first && bytes + lengths[end] > kCheckBatchBytes) break;
    bytes += lengths[end];
    ++end;
  }
  return end;
}

// The batch, and the tails that Joined records of its heads rebuild them with.
std::vector<uint32_t> WithJoinedTails(std::span<const uint32_t> batch, std::span<const zab::SampleReference> records) {
  std::vector<uint32_t> load(batch.begin(), batch.end());
  for (const zab::SampleReference& r : records)
    if (r.transform == zab::SampleTransform::Joined && std::binary_search(batch.begin(), batch.end(), r.packIndex))
      load.push_back(r.parameter);
  // A tail may already be in the batch, or be shared by several records, so duplicates are removed
  // after sorting.
  std::sort(load.begin(), load.end());
  load.erase(std::unique(load.begin(), load.end()), load.end());
  return load;
}

}  // namespace

EntryCheck CheckEntries(std::span<const uint8_t> packBytes, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const zab::SampleReference> records, zab::SamplePack::LoadKind load) {
  auto stream = zab::ByteStream::OpenMemoryReader(packBytes.data(), static_cast<uint32_t>(packBytes.size()));
  if (stream == nullptr) return {EntryProblem::PackUnreadable, 0, 0};
  return CheckEntries(*stream, passwordSum, indices, records, load);
}

EntryCheck CheckEntries(zab::ByteStream& stream, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const zab::SampleReference> records, zab::SamplePack::LoadKind load) {
  std::vector<uint32_t> wanted(indices.begin(), indices.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  zab::SamplePack pack;
  pack.SetKey(passwordSum);
  // Each batch is read once: the data of the last one goes when the next comes.
  pack.SetKeptDataCeiling(0);
  // What the load the entries are checked for would refuse by the sizes the
  // pack declares is refused as a whole first; then a batch at a time is
  // loaded and checked, in index order.
  const std::vector<uint32_t> none;
  std::vector<uint64_t> lengths;
  if (zab::SamplePack::FitsLoad(stream, wanted, load, &lengths) != 0 || pack.LoadStream(stream, none) != 0)
    return {EntryProblem::PackUnreadable, 0, 0};
  EntryCheck check{EntryProblem::None, 0, pack.count()};
  for (size_t first = 0; first < wanted.size();) {
    const size_t end = BatchEnd(lengths, first);
    const std::span<const uint32_t> batch(wanted.data() + first, end - first);
    if (pack.LoadStream(stream, WithJoinedTails(batch, records)) != 0) return {EntryProblem::PackUnreadable, 0, 0};
    for (uint32_t i : batch)
      if (i >= pack.count()) return {EntryProblem::Missing, i, pack.count()};
    // What the load saw wrong with the stored streams, the lowest entry first;
    // a Vorbis stream that starts as Ogg shifted shows a wrong key.
    EntryCheck fault{EntryProblem::None, 0, pack.count()};
    for (const zab::EntryFaultRecord& r : pack.loadFaults()) {
      if (!std::binary_search(batch.begin(), batch.end(), r.index)) continue;
      if (r.fault.kind == zab::EntryFaultKind::Shifted) return {EntryProblem::WrongKey, r.index, pack.count()};
      if (fault.problem == EntryProblem::None || r.index < fault.entry)
        fault = {r.fault.kind == zab::EntryFaultKind::NoExpand ? EntryProblem::NoExpand : EntryProblem::NotVorbis,
                 r.index, pack.count()};
    }
    // A raw entry that does not match its signature proves nothing (it may
    // head a Joined sample of a tune not checked here); only a wrong key
    // shows, on the smallest entries of the batch.
    uint32_t shownBy = 0;
    if (zab::SignatureShowsWrongKey(pack, batch, records, shownBy)) return {EntryProblem::WrongKey, shownBy, pack.count()};
    if (fault.problem != EntryProblem::None) return fault;
    first = end;
  }
  return check;
}

}  // namespace zabcli
