// XmHandler: where the samples of Fast Tracker 2 extended modules lie. Sample
// data follows each instrument's sample headers, so the walk from one
// instrument to the next skips the data by the sum of its lengths.
#include "modules/xm_handler.h"

#include <cmath>

#include "modules/tracker_samples.h"

namespace zab {

namespace {

constexpr std::string_view kIdText = "Extended Module: ";
constexpr size_t kModuleNameBytes = 20;
constexpr uint8_t kMarker = 0x1A;
constexpr size_t kTrackerNameBytes = 20;
constexpr uint16_t kVersion = 0x0104;
constexpr uint32_t kHeaderSize = 276;
constexpr uint64_t kPatternsOffset = 60 + kHeaderSize;
constexpr uint32_t kPatternHeaderLength = 9;
constexpr size_t kInstrumentNameBytes = 22;
constexpr uint64_t kSampleHeaderBytes = 40;
constexpr size_t kSampleNameBytes = 22;
constexpr uint8_t kType16Bit = 0x10;
constexpr uint8_t kTypeStereo = 0x20;

// 16726 x 2^(relativeNote / 12 + finetune / 1536), computed the way tunes
// expect it, truncated.
uint32_t SampleRate(int8_t relativeNote, int8_t finetune) {
  constexpr double kSemitone = 1.0594630943592953;      // 2^(1/12)
  constexpr double kFinetuneStep = 1.0002256593050698;  // 2^(1/3072)
  double x = std::pow(kSemitone, relativeNote) * 16726.0;
  return static_cast<uint32_t>(std::pow(kFinetuneStep, 2 * finetune) * x);
}

// Checks the module header and leaves `reader` at the first pattern; false
// when the header is refused.
bool ReadModuleHeader(ByteReader& reader, uint16_t& patternCount, uint16_t& instrumentCount) {
  if (!reader.Expect(kIdText)) return false;
  reader.Skip(kModuleNameBytes);
  uint8_t marker = reader.U8();
  reader.Skip(kTrackerNameBytes);
  uint16_t version = reader.U16LE();
  uint32_t headerSize = reader.U32LE();
  reader.Skip(6);  // song length, restart position, channel count
  patternCount = reader.U16LE();
  instrumentCount = reader.U16LE();
  if (!reader.Ok() || marker != kMarker || version != kVersion || headerSize != kHeaderSize) return false;
  // The order table is skipped, so a module without patterns and instruments
  // may end anywhere after the counts: an empty table past the end is read
  // as empty, a table with entries fails when they are not there.
  SkipToOrEnd(reader, kPatternsOffset);
  return true;
}

bool SkipPatterns(ByteReader& reader, uint16_t patternCount) {
  for (uint32_t i = 0; i < patternCount; ++i) {
    uint32_t headerLength = reader.U32LE();
    reader.Skip(3);  // packing type, row count
    uint16_t packedSize = reader.U16LE();
    if (!reader.Ok() || headerLength != kPatternHeaderLength) return false;
    SkipToOrEnd(reader, reader.Position() + packedSize);
  }
  return true;
}

// Lists the samples of the instrument at the reader's position and leaves the
// reader after the instrument's sample data; false when a header the walk
// needs is not inside the image. Fast Tracker 2 stores every sample as deltas.
bool ReadInstrument(ByteReader& reader, SampleOffsetList& list) {
  uint64_t start = reader.Position();
  uint32_t headerSize = reader.U32LE();
  reader.Skip(kInstrumentNameBytes + 1);  // name, type
  uint16_t sampleCount = reader.U16LE();
  if (!reader.Ok()) return false;
  uint64_t sampleHeaders = start + headerSize;
  SkipToOrEnd(reader, sampleHeaders);
  if (sampleCount == 0) return true;

  uint64_t dataStart = sampleHeaders + kSampleHeaderBytes * sampleCount;
  uint64_t dataTotal = 0;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    uint32_t byteLength = reader.U32LE();
    reader.Skip(9);  // loop start, loop length, volume
    int8_t finetune = reader.I8();
    uint8_t type = reader.U8();
    reader.Skip(1);  // panning
    int8_t relativeNote = reader.I8();
    reader.Skip(1);  // reserved
    std::string name = reader.Text(kSampleNameBytes);
    if (!reader.Ok()) return false;

    uint8_t channels = (type & kTypeStereo) ? 2 : 1;
    uint8_t bits = (type & kType16Bit) ? 16 : 8;
    uint32_t frameCount = byteLength / channels / (bits / 8u);
    AddSampleInImage(list, reader.Size(), dataStart + dataTotal, byteLength, frameCount, channels, bits, name,
                     SampleRate(relativeNote, finetune), SampleEncoding::Delta);
    dataTotal += byteLength;
  }
  SkipToOrEnd(reader, dataStart + dataTotal);
  return true;
}

}  // namespace

int32_t XmHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  if (data.size() > kMaxFileSize) return 1;
  ByteReader reader(data);
  uint16_t patternCount = 0;
  uint16_t instrumentCount = 0;
  if (!ReadModuleHeader(reader, patternCount, instrumentCount)) return 1;
  if (!SkipPatterns(reader, patternCount)) return 1;

  SampleOffsetList found;
  for (uint32_t i = 0; i < instrumentCount; ++i)
    if (!ReadInstrument(reader, found)) return 1;
  list = std::move(found);
  return 0;
}

int32_t XmHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, TextAt(data, kIdText.size(), kModuleNameBytes), image);
}

}  // namespace zab
