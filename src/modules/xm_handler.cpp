// XmHandler: where the samples of Fast Tracker 2 extended modules lie. The
// file header is read, checked, and the bytes it implies are checked to be
// there; then the walk skips the patterns and goes from one instrument to the
// next, past each one's sample data by the sum of its lengths.
#include "modules/xm_handler.h"

#include <cmath>

#include "format_limits.h"
#include "modules/tracker_samples.h"
#include "modules/xm_format.h"

namespace zab {

namespace {

using namespace xm;

struct FileHeader {
  std::span<const uint8_t> idText;
  uint8_t marker = 0;
  uint16_t version = 0;
  uint32_t headerSize = 0;
  uint16_t patternCount = 0;
  uint16_t instrumentCount = 0;
};

// False when the fields are not inside the image.
bool ReadFileHeader(std::span<const uint8_t> data, FileHeader& header) {
  FieldReader fields(data, 0);
  header.idText = fields.Bytes(0, kIdText.size());
  header.marker = fields.U8(kMarker);
  header.version = fields.U16LE(kVersion);
  header.headerSize = fields.U32LE(kHeaderSize);
  header.patternCount = fields.U16LE(kPatternCount);
  header.instrumentCount = fields.U16LE(kInstrumentCount);
  return fields.Ok();
}

bool ValidFileHeader(const FileHeader& header) {
  return Equals(header.idText, kIdText) && header.marker == kMarkerValue && header.version == kVersionRead &&
         header.headerSize == kHeaderSizeRead;
}

// The bytes the file header says are there: every pattern header and the
// first instrument's fields after the order table. The order table is not
// read, so a module without patterns and instruments may end anywhere after
// the counts.
uint64_t MinimumSize(const FileHeader& header) {
  if (header.patternCount == 0 && header.instrumentCount == 0) return kFileFieldsEnd;
  return kPatterns + kPatternHeaderBytes * header.patternCount +
         (header.instrumentCount > 0 ? kInstrumentFieldsEnd : 0);
}

// Moves `at` from the first pattern past the last one; false when a pattern
// header is refused or not inside the image.
bool SkipPatterns(std::span<const uint8_t> data, uint16_t patternCount, uint64_t& at) {
  for (uint32_t i = 0; i < patternCount; ++i) {
    FieldReader fields(data, at);
    uint32_t headerLength = fields.U32LE(kPatternHeaderLength);
    uint16_t packedSize = fields.U16LE(kPackedSize);
    if (!fields.Ok() || headerLength != kPatternHeaderLengthRead) return false;
    at = ClampToEnd(data.size(), at + kPatternHeaderBytes + packedSize);
  }
  return true;
}

struct SampleHeader {
  uint32_t length = 0;
  int8_t finetune = 0;
  uint8_t type = 0;
  int8_t relativeNote = 0;
  std::string name;
};

bool ReadSampleHeader(std::span<const uint8_t> data, uint64_t at, SampleHeader& header) {
  FieldReader fields(data, at);
  header.length = fields.U32LE(kSampleLength);
  header.finetune = fields.I8(kFinetune);
  header.type = fields.U8(kSampleType);
  header.relativeNote = fields.I8(kRelativeNote);
  header.name = fields.Text(kSampleName, kSampleNameBytes);
  return fields.Ok();
}

// 16726 x 2^(relativeNote / 12 + finetune / 1536), computed the way tunes
// expect it, truncated.
uint32_t SampleRate(int8_t relativeNote, int8_t finetune) {
  constexpr double kSemitone = 1.0594630943592953;      // 2^(1/12)
  constexpr double kFinetuneStep = 1.0002256593050698;  // 2^(1/3072)
  double x = std::pow(kSemitone, relativeNote) * 16726.0;
  return static_cast<uint32_t>(std::pow(kFinetuneStep, 2 * finetune) * x);
}

// Fast Tracker 2 stores every sample as deltas.
void ListSample(const SampleHeader& header, uint64_t imageSize, uint64_t position, SampleOffsetList& list) {
  uint8_t channels = (header.type & kTypeStereo) ? 2 : 1;
  uint8_t bits = (header.type & kType16Bit) ? 16 : 8;
  uint32_t frameCount = header.length / channels / (bits / 8u);
  AddSampleInImage(list, imageSize, position, header.length, frameCount, channels, bits, header.name,
                   SampleRate(header.relativeNote, header.finetune), SampleEncoding::Delta);
}

// Lists the samples of the instrument at `at` and moves `at` past the
// instrument's sample data; false when a header the walk needs is not inside
// the image.
bool ListInstrument(std::span<const uint8_t> data, uint64_t& at, SampleOffsetList& list) {
  FieldReader fields(data, at);
  uint32_t instrumentSize = fields.U32LE(kInstrumentSize);
  uint16_t sampleCount = fields.U16LE(kSampleCount);
  if (!fields.Ok()) return false;
  // An instrument without samples ends at its size, whatever it is.
  uint64_t sampleHeaders = at + instrumentSize;
  uint64_t dataAt = sampleHeaders + kSampleHeaderBytes * sampleCount;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    SampleHeader header;
    if (!ReadSampleHeader(data, sampleHeaders + kSampleHeaderBytes * i, header)) return false;
    ListSample(header, data.size(), dataAt, list);
    dataAt += header.length;
  }
  at = ClampToEnd(data.size(), dataAt);
  return true;
}

// Walks the patterns and the instruments; false when a pattern header is
// refused or a header the walk needs is not inside the image.
bool ListSamples(std::span<const uint8_t> data, const FileHeader& fileHeader, SampleOffsetList& list) {
  uint64_t at = ClampToEnd(data.size(), kPatterns);
  if (!SkipPatterns(data, fileHeader.patternCount, at)) return false;
  SampleOffsetList found;
  for (uint32_t i = 0; i < fileHeader.instrumentCount; ++i) {
    const uint64_t start = at;
    if (!ListInstrument(data, at, found)) return false;
    // An instrument of no bytes without samples leaves the walk where it
    // was: every instrument left is the same bytes, and lists nothing.
    if (at == start) break;
  }
  list = std::move(found);
  return true;
}

}  // namespace

int32_t XmHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  FileHeader header;
  if (data.size() > kMaxFileSize || !ReadFileHeader(data, header) || !ValidFileHeader(header)) return 1;
  if (data.size() < MinimumSize(header)) return 1;
  return ListSamples(data, header, list) ? 0 : 1;
}

int32_t XmHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, HeaderTitle(data), image);
}

std::string XmHandler::HeaderTitle(std::span<const uint8_t> data) const {
  return TextAt(data, xm::kModuleName, xm::kModuleNameBytes);
}

std::string XmHandler::HeaderVersion(std::span<const uint8_t> data) const {
  return TrackerVersionText(FieldReader(data, 0).U16LE(xm::kVersion));
}

// The header, then each pattern and each instrument with its sample headers,
// then the instrument's sample data, all in file order. Every step moves the
// walk on or ends it: a pattern or an instrument of no bytes would leave it
// where it is, so that every one left would be read from the same bytes
// again (a 128-byte file counting 65,535 instruments of 65,535 samples each
// took 18 s), and the walk ends there with the same answer.
ModuleExtent XmHandler::Extent(std::span<const uint8_t> data) const {
  using namespace xm;
  if (!StartsWith(data, 0, kIdText)) return {};
  ExtentWalk e(data, kIdText.size());
  uint64_t at = kHeaderSize + e.Field(kHeaderSize, 4);
  uint64_t patterns = e.Field(kPatternCount, 2), instruments = e.Field(kInstrumentCount, 2);
  for (uint64_t i = 0; i < patterns && e.exact(); ++i) {
    uint64_t length = e.Field(at + kPatternHeaderLength, 4) + e.Field(at + kPackedSize, 2);
    if (length == 0) break;
    at += length;
  }
  for (uint64_t i = 0; i < instruments && e.exact(); ++i) {
    const uint64_t start = at;
    uint64_t size = e.Field(at + kInstrumentSize, 4), count = e.Field(at + kSampleCount, 2);
    uint64_t headerSize = count > 0 ? e.Field(at + kSampleHeaderSize, 4) : 0;
    at += size;
    uint64_t sampleData = 0;
    if (count > 0 && headerSize == 0) {
      // Every sample header is the same bytes.
      sampleData = count * e.Field(at + kSampleLength, 4);
    } else {
      for (uint64_t s = 0; s < count && e.exact(); ++s) sampleData += e.Field(at + s * headerSize + kSampleLength, 4);
    }
    at += count * headerSize + sampleData;
    if (at == start) break;
  }
  e.Need(at);
  return e.extent();
}

}  // namespace zab
