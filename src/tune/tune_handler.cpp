// The tune reader and the tune writer.
#include "tune/tune_handler.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lzo/lzo_block.h"
#include "pack/sample_pack.h"
#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "stream/byte_writer.h"
#include "tune/pack_index.h"
#include "tune/sample_match.h"
#include "tune/tune_format.h"
#include "tune/tune_header.h"

namespace zab {
namespace {

constexpr size_t kMagicBytes = kTuneMagicBytes;

// The tune's folder, as the source path spells it (up to its last backslash,
// or else its last slash, separator included), followed by the pack name.
std::string PackPathBeside(const std::string& sourcePath, const std::string& packName) {
  size_t separator = sourcePath.rfind('\\');
  if (separator == std::string::npos) separator = sourcePath.rfind('/');
  if (separator == std::string::npos) return packName;
  return sourcePath.substr(0, separator + 1) + packName;
}

// The module the records rebuild is the stripped image plus samples each at
// most as long as the entries it is built from. The loader has already held
// the declared lengths of what the tune names to the ceiling; this
// counts what the entries hold now, so a Joined record naming a second entry
// the extra list names only once is counted for every record, before any
// sample is rebuilt.
bool RebuildFits(const SamplePack& pack, std::span<const SampleReference> records, uint64_t imageSize,
                 uint64_t ceiling) {
  uint64_t total = imageSize;
  for (const SampleReference& record : records) {
    if (record.packIndex < pack.count()) total += pack.entry(record.packIndex).length();
    if (record.transform == SampleTransform::Joined && record.parameter < pack.count())
      total += pack.entry(record.parameter).length();
    if (total > ceiling) return false;
  }
  return true;
}

}  // namespace

int32_t TuneHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  askedBytes = 0;
  judged = {};
  ByteReader reader(data);
  TuneHeader header;
  if (ReadTuneHeader(reader, formats, header) != TuneFault::None) return 1;
  const std::string& packName = header.packName;
  sourceType = header.sourceType;
  image.type = sourceType;

  std::span<const uint8_t> packed = reader.Bytes(header.packedLength);
  if (!reader.Ok()) return 1;
  TuneRecords tail;
  if (ReadTuneRecords(reader, header, tail) != TuneFault::None) return 1;
  const std::vector<SampleReference>& records = tail.records;
  const uint32_t sampleCount = static_cast<uint32_t>(records.size());
  std::vector<uint32_t> wanted;
  wanted.reserve(records.size() + tail.extraEntries.size());
  for (const SampleReference& record : records) wanted.push_back(record.packIndex);
  wanted.insert(wanted.end(), tail.extraEntries.begin(), tail.extraEntries.end());

  // Nothing is expanded before what the tune declares has passed the
  // ceiling: the image at the most it may expand to (its recorded length,
  // or what its packed bytes can produce when that is less), then the named
  // entries, counted once per mention, which the loader checks before it
  // expands or decodes any of them. The image is expanded once they are in.
  const uint64_t imageAtMost = std::min<uint64_t>(
      header.imageLength, uint64_t{header.packedLength} * kLzoMaxExpansionPerByte + kLzoMaxExpansionSlack);
  if (imageAtMost > rebuildCeiling) {
    askedBytes = AskedBytes(imageAtMost, wanted);
    return 1;
  }
  // Every record stands for a sample the writer cut out of the module and
  // replaced by a 4-byte marker, so the image holds 4 bytes a record at
  // least: more records than that were not written of any module. Checked
  // against what the image may expand to now, and what it did below.
  if (sampleCount > imageAtMost / sizeof(uint32_t)) return 1;
  if (pack == nullptr) return 1;
  pack->Clear();
  const uint64_t wantedCeiling = rebuildCeiling - imageAtMost;
  int32_t loadResult = 1;
  if (sharedPack != nullptr) {
    loadResult = pack->LoadShared(*sharedPack, wanted, wantedCeiling);
  } else if (packStream != nullptr) {
    loadResult = pack->LoadStream(*packStream, wanted, wantedCeiling);
  } else {
    if (!PackNameStaysBeside(packName)) return 1;
    loadResult = pack->LoadFile(PackPathBeside(sourcePath, packName), wanted, wantedCeiling);
  }
  if (loadResult != 0) {
    if (const uint64_t asked = AskedBytes(imageAtMost, wanted); asked > rebuildCeiling) askedBytes = asked;
    return 1;
  }
  // A large image of a tune whose records say where each sample goes stays
  // packed when the module is to be built piece by piece: it is expanded
  // here only to be checked and measured, and again as the module is built.
  const bool positionsRecorded = sampleCount == 0 || records[0].position != 0;
  uint64_t imageSize = 0;
  if (image.defersSamples && positionsRecorded && imageAtMost > packedImageAbove) {
    const auto measure = [](std::span<const uint8_t>) { return true; };
    if (LzoExpandStreamed(packed.data(), header.packedLength, static_cast<uint32_t>(imageAtMost), measure,
                          &imageSize) != kLzoOk)
      return 1;
    image.packedImage.assign(packed.begin(), packed.end());
    image.packedImageLength = static_cast<uint32_t>(imageSize);
    image.imagePacked = true;
  } else {
    if (LzoExpand(packed.data(), header.packedLength, static_cast<uint32_t>(imageAtMost), &image.bytes, nullptr) !=
        kLzoOk)
      return 1;
    imageSize = image.bytes.size();
  }
  if (sampleCount > imageSize / sizeof(uint32_t)) return 1;
  image.sizeDelta = tail.sizeDelta;
  if (!RebuildFits(*pack, records, imageSize, rebuildCeiling)) return 1;
  // Nothing is rebuilt from entries that show a wrong key or damage.
  judged = JudgeLoadedEntries(*pack, wanted, records);
  if (judged.verdict != EntryVerdict::Sound) return 1;

  image.slots.assign(sampleCount, SampleSlot{});
  image.sourceLengths.assign(sampleCount, 0);
  image.storedOffsets.assign(sampleCount, 0);
  if (image.defersSamples) image.deferred.assign(sampleCount, DeferredSample{});
  for (uint32_t i = 0; i < sampleCount; ++i) {
    const SampleReference& record = records[i];
    SampleSlot& slot = image.slots[i];
    image.sourceLengths[i] = record.sourceLength;
    image.storedOffsets[i] = record.position;
    if (image.defersSamples) {
      // Checked as the rebuild would check it; the sample itself is made
      // when the module is built.
      const std::optional<uint64_t> length =
          ConvertedSampleLength(*pack, record.packIndex, record.transform, record.parameter);
      if (!length) return 1;
      const PackSample& entry = pack->entry(record.packIndex);
      slot.deferredLength = static_cast<uint32_t>(*length);
      slot.channels = entry.channels;
      slot.bits = entry.bits;
      image.deferred[i] = DeferredSample{record.packIndex, static_cast<uint8_t>(record.transform), record.parameter,
                                         record.volume};
      continue;
    }
    SampleBuffer sample;
    if (ConvertPackSample(*pack, record.packIndex, record.transform, record.parameter, record.volume, sample) != 0)
      return 1;
    slot.data = std::move(sample.data);
    slot.channels = sample.channels;
    slot.bits = sample.bits;
  }
  image.type = sourceType;
  return 0;
}

uint64_t TuneHandler::AskedBytes(uint64_t imageBytes, std::span<const uint32_t> wanted) const {
  uint64_t asked = imageBytes;
  if (sharedPack != nullptr) {
    for (uint32_t index : wanted) asked += sharedPack->DeclaredLength(index);
    return asked;
  }
  // Only a pack held open can be walked again here; a pack file beside the
  // tune is named by the image alone.
  if (packStream == nullptr) return asked;
  std::vector<uint64_t> lengths;
  SamplePack::FitsLoad(*packStream, wanted, SamplePack::LoadKind::kAtOnce, &lengths);
  for (uint64_t length : lengths) asked += length;
  return asked;
}

namespace {

// The samples the writer cuts out: one list entry per slot, of the slot's
// length, in ascending order without overlap, inside the module. Anything
// else would mark the wrong bytes or give a tune that rebuilds another module.
// The first sample cannot start at offset 0 either: a tune whose first
// recorded position is 0 records no positions, and its module is rebuilt
// from the sample headers, which such a sample would have cut away.
bool CuttableSamples(const SampleOffsetList& list, const ModuleImage& image) {
  if (list.count() != image.sampleCount()) return false;
  uint64_t freeFrom = 1;
  for (uint32_t i = 0; i < list.count(); ++i) {
    const SampleOffsetList::Entry& e = list.entries[i];
    if (e.byteLength != image.slots[i].length()) return false;
    if (e.position < freeFrom || !FitsIn(image.size(), e.position, e.byteLength)) return false;
    freeFrom = uint64_t{e.position} + e.byteLength;
  }
  return true;
}

// The length of the module once every listed sample is a marker; the
// samples lie inside the image without overlapping (CuttableSamples).
size_t MarkedLength(const SampleOffsetList& list, const ModuleImage& image) {
  size_t length = image.size();
  for (const SampleOffsetList::Entry& e : list.entries) length = length - e.byteLength + 4;
  return length;
}

// The module with every listed sample replaced by the marker, in one pass,
// in a buffer of the marked length: for a module of large samples, room for
// the whole module would be several times what the image needs.
std::vector<uint8_t> MarkedImage(const SampleOffsetList& list, const ModuleImage& image, int32_t& sizeDelta) {
  std::vector<uint8_t> marked;
  marked.reserve(MarkedLength(list, image));
  const std::span<const uint8_t> module = image.Content();
  uint32_t copiedTo = 0;
  sizeDelta = 0;
  for (const SampleOffsetList::Entry& e : list.entries) {
    marked.insert(marked.end(), module.begin() + copiedTo, module.begin() + e.position);
    marked.insert(marked.end(), kSampleMarker, kSampleMarker + 4);
    copiedTo = e.position + e.byteLength;
    sizeDelta += 4 - static_cast<int32_t>(e.byteLength);
  }
  marked.insert(marked.end(), module.begin() + copiedTo, module.end());
  return marked;
}

}  // namespace

uint32_t TuneHandler::StoreSample(std::span<const uint8_t> bytes, std::span<const uint8_t> sample,
                                  const SampleSlot& slot, const PackMatch& match) {
  if (writerOptions.eachSampleOnce)
    if (std::optional<uint32_t> same = PackIndex::Of(*pack).FindIdentical(*pack, bytes, slot.channels, slot.bits))
      return *same;
  // Only an entry that is added needs the signature, which is the whole
  // sample's even for a head.
  const KnownPeak* peak = match.samplePeak ? &*match.samplePeak : nullptr;
  const auto signature = ComputeSignature(sample, slot.channels, slot.bits, slot.frameCount, peak);
  const uint32_t index = pack->Append(bytes, slot.channels, slot.bits, kKindRaw, slot.rate, signature);
  pack->SetName(index, slot.name.data());
  return index;
}

int32_t TuneHandler::Export(OutputBuffer& output, const ModuleImage& image) {
  output.data = {};
  if (image.listing) return ExportList(*image.listing, output, image);
  std::unique_ptr<FormatHandler> source = formats.Create(image.type);
  if (!source) return 1;
  return ExportListedBy(*source, output, image);
}

int32_t TuneHandler::ExportListedBy(FormatHandler& source, OutputBuffer& output, const ModuleImage& image) {
  output.data = {};
  SampleOffsetList list;
  if (pack == nullptr || formats.Find(image.type) == nullptr || source.SampleOffsets(image.Content(), list) != 0)
    return 1;
  return ExportList(list, output, image);
}

int32_t TuneHandler::ExportList(const SampleOffsetList& list, OutputBuffer& output, const ModuleImage& image) {
  output.data = {};
  writtenRecords = {};
  if (pack == nullptr || formats.Find(image.type) == nullptr) return 1;
  if (!CuttableSamples(list, image)) return 1;

  int32_t sizeDelta = 0;
  std::vector<uint8_t> marked = MarkedImage(list, image, sizeDelta);
  std::vector<uint8_t> packed;
  uint32_t packedLength = 0;
  if (LzoCompress(marked.data(), static_cast<uint32_t>(marked.size()), writerOptions.imageLevel, &packed,
                  &packedLength) != kLzoOk)
    return 1;

  std::vector<uint8_t> tune;
  // Room for the header, the image and the records (each of at most one
  // extra entry), so that the tune is built without moving.
  constexpr size_t kHeaderRoom = 256, kRecordRoom = 32;
  tune.reserve(kHeaderRoom + packed.size() + kRecordRoom * size_t{image.sampleCount()});
  ByteWriter out(tune);
  out.Bytes(std::span(reinterpret_cast<const uint8_t*>(kTuneMagic), kMagicBytes));
  out.U8(kTuneMajor);
  out.U8(kTuneMinor);
  out.Text(packPath, kPackNameChars);
  const std::string_view ownExtension = formats.ExtensionOf(image.type);
  const bool spelled = sourceSpelling.size() == ownExtension.size() && sourceSpelling.size() < kSourceExtensionBytes &&
                       std::equal(ownExtension.begin(), ownExtension.end(), sourceSpelling.begin(),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                              std::tolower(static_cast<unsigned char>(b)); });
  out.Text(spelled ? std::string_view(sourceSpelling) : ownExtension, kSourceExtensionBytes);
  out.U32LE(static_cast<uint32_t>(marked.size()));
  out.U32LE(packedLength);
  out.Bytes(packed);
  out.U32LE(image.sampleCount());

  // Each sample is looked up after the ones before it were added, so a sample
  // the module holds twice is stored once.
  std::vector<SampleReference> records(image.sampleCount());
  std::vector<uint32_t> extras;
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleSlot& slot = image.slots[i];
    const std::span<const uint8_t> sample = image.SampleBytes(i);
    SampleReference& record = records[i];
    const PackMatch match = FindInPack(*pack, sample, slot.channels, slot.bits);
    if (!match.matched) {
      record.packIndex = StoreSample(sample, sample, slot, match);
    } else if (match.transform == SampleTransform::Joined) {
      // The entry matched the sample's last bytes; what precedes them is new.
      const uint32_t headLength = slot.length() - pack->entry(match.index).length();
      record.packIndex = StoreSample(sample.first(headLength), sample, slot, match);
      record.transform = SampleTransform::Joined;
      record.parameter = match.index;
      record.volume = match.volume;
      extras.push_back(match.index);
    } else {
      record.packIndex = match.index;
      record.transform = match.transform;
      record.parameter = match.parameter;
      record.volume = match.volume;
    }
    record.sourceLength = image.sourceLengths.size() > i ? image.sourceLengths[i] : slot.length();
    record.position = list.entries[i].position;
  }

  out.U32LE(static_cast<uint32_t>(extras.size()));
  for (uint32_t extra : extras) out.U32LE(extra);
  out.I32LE(sizeDelta);
  for (const SampleReference& record : records) {
    out.U32LE(record.packIndex);
    out.U32LE(record.sourceLength);
    out.U32LE(record.position);
    out.U8(static_cast<uint8_t>(record.transform));
    out.U32LE(record.parameter);
    out.U8(record.volume);
  }
  out.U16LE(0);
  output.data = std::move(tune);
  writtenRecords.extraEntries = std::move(extras);
  writtenRecords.sizeDelta = sizeDelta;
  writtenRecords.records = std::move(records);
  return 0;
}

}  // namespace zab
