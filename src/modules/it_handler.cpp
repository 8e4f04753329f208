// ItHandler: where the samples of Impulse Tracker modules lie. Compressed
// samples are not listed; their bytes travel inside the module image.
// The file header is read, checked, and the bytes it implies are checked to
// be there before the sample headers are walked.
#include "modules/it_handler.h"

#include "format_limits.h"
#include "modules/it_format.h"
#include "modules/tracker_samples.h"

namespace zab {

namespace {

using namespace it;

struct FileHeader {
  std::span<const uint8_t> signature;
  uint16_t orderCount = 0;
  uint16_t instrumentCount = 0;
  uint16_t sampleCount = 0;
};

// False when the fields are not inside the image.
bool ReadFileHeader(std::span<const uint8_t> data, FileHeader& header) {
  FieldReader fields(data, 0);
  header.signature = fields.Bytes(0, kFileSignature.size());
  header.orderCount = fields.U16LE(kOrderCount);
  header.instrumentCount = fields.U16LE(kInstrumentCount);
  header.sampleCount = fields.U16LE(kSampleCount);
  return fields.Ok();
}

bool ValidFileHeader(const FileHeader& header) { return Equals(header.signature, kFileSignature); }

// The sample header table follows the order list and the instrument table.
uint64_t SampleTableOffset(const FileHeader& header) {
  return kOrderList + header.orderCount + kTableEntryBytes * header.instrumentCount;
}

// The bytes the file header says are there: its own fields and the sample
// header table. An empty table may start at or past the end: nothing is read
// from it.
uint64_t MinimumSize(const FileHeader& header) {
  if (header.sampleCount == 0) return kFileFieldsEnd;
  return SampleTableOffset(header) + kTableEntryBytes * header.sampleCount;
}

struct SampleHeader {
  std::span<const uint8_t> signature;
  std::string fileName;
  uint8_t flags = 0;
  uint8_t convert = 0;
  uint32_t length = 0;
  uint32_t c5Speed = 0;
  uint32_t dataPointer = 0;
};

bool ReadSampleHeader(std::span<const uint8_t> data, uint64_t at, SampleHeader& header) {
  FieldReader fields(data, at);
  header.signature = fields.Bytes(0, kSampleSignature.size());
  header.fileName = fields.Text(kFileName, kFileNameBytes);
  header.flags = fields.U8(kFlags);
  header.convert = fields.U8(kConvert);
  header.length = fields.U32LE(kLength);
  header.c5Speed = fields.U32LE(kC5Speed);
  header.dataPointer = fields.U32LE(kDataPointer);
  return fields.Ok();
}

bool ValidSampleHeader(const SampleHeader& header) { return Equals(header.signature, kSampleSignature); }

// The conversion flags say how the values are stored: unsigned unless flagged
// signed, and signed deltas when flagged so too.
SampleEncoding EncodingOf(const SampleHeader& header) {
  if ((header.convert & kConvertSigned) == 0) return SampleEncoding::Unsigned;
  if ((header.convert & kConvertDelta) != 0) return SampleEncoding::Delta;
  return SampleEncoding::Signed;
}

void ListSample(const SampleHeader& header, uint64_t imageSize, SampleOffsetList& list) {
  if (header.flags & kFlagCompressed) return;
  uint8_t bits = (header.flags & kFlag16Bit) ? 16 : 8;
  uint8_t channels = (header.flags & kFlagStereo) ? 2 : 1;
  uint64_t byteLength = uint64_t{header.length} * (bits / 8u) * channels;
  AddSampleInImage(list, imageSize, header.dataPointer, byteLength, header.length, channels, bits, header.fileName,
                   header.c5Speed, EncodingOf(header));
}

// Walks the sample header table, which MinimumSize has checked is there;
// false when a header is not an "IMPS" header inside the image.
bool ListSamples(std::span<const uint8_t> data, const FileHeader& fileHeader, SampleOffsetList& list) {
  FieldReader table(data, SampleTableOffset(fileHeader));
  SampleOffsetList found;
  for (uint32_t i = 0; i < fileHeader.sampleCount; ++i) {
    SampleHeader header;
    if (!ReadSampleHeader(data, table.U32LE(kTableEntryBytes * i), header) || !ValidSampleHeader(header)) return false;
    ListSample(header, data.size(), found);
  }
  list = std::move(found);
  return true;
}

}  // namespace

int32_t ItHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  FileHeader header;
  if (data.size() > kMaxFileSize || !ReadFileHeader(data, header) || !ValidFileHeader(header)) return 1;
  if (data.size() < MinimumSize(header)) return 1;
  return ListSamples(data, header, list) ? 0 : 1;
}

int32_t ItHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, HeaderTitle(data), image);
}

std::string ItHandler::HeaderTitle(std::span<const uint8_t> data) const {
  return TextAt(data, it::kSongName, it::kSongNameBytes);
}

std::string ItHandler::HeaderVersion(std::span<const uint8_t> data) const {
  FieldReader fields(data, 0);
  const uint16_t createdWith = fields.U16LE(it::kCreatedWith);
  const uint16_t compatibleWith = fields.U16LE(it::kCompatibleWith);
  return "made with " + TrackerVersionText(createdWith) + ", compatible with " + TrackerVersionText(compatibleWith);
}

// The order, instrument, sample and pattern tables after the 192-byte
// header; each sample header's data; each pattern's packed rows. The tables
// are read entry by entry, so a walk ends where the file does.
ModuleExtent ItHandler::Extent(std::span<const uint8_t> data) const {
  using namespace it;
  if (!StartsWith(data, 0, kFileSignature)) return {};
  ExtentWalk e(data, kFileSignature.size());
  uint64_t orders = e.Field(kOrderCount, 2), instruments = e.Field(kInstrumentCount, 2);
  uint64_t samples = e.Field(kSampleCount, 2), patterns = e.Field(kPatternCount, 2);
  uint64_t table = kOrderList + orders;
  for (uint64_t i = 0; i < instruments && e.exact(); ++i) {
    uint64_t at = e.Field(table + kTableEntryBytes * i, 4);
    if (e.exact()) e.Need(at + kInstrumentHeaderBytes);
  }
  table += kTableEntryBytes * instruments;
  for (uint64_t i = 0; i < samples && e.exact(); ++i) {
    uint64_t header = e.Field(table + kTableEntryBytes * i, 4);
    uint64_t flags = e.Field(header + kFlags, 1), frames = e.Field(header + kLength, 4);
    uint64_t dataAt = e.Field(header + kDataPointer, 4);
    if (e.exact()) e.Need(header + kSampleHeaderBytes);
    if (e.exact() && (flags & kFlagHasData) && !(flags & kFlagCompressed) && frames > 0)
      e.Need(dataAt + frames * ((flags & kFlag16Bit) ? 2 : 1) * ((flags & kFlagStereo) ? 2 : 1));
  }
  table += kTableEntryBytes * samples;
  for (uint64_t i = 0; i < patterns && e.exact(); ++i) {
    uint64_t at = e.Field(table + kTableEntryBytes * i, 4);
    if (e.exact() && at != 0) e.Need(at + kPatternHeaderBytes + e.Field(at + kPackedLength, 2));
  }
  return e.extent();
}

}  // namespace zab
