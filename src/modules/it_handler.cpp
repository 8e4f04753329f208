// ItHandler: where the samples of Impulse Tracker modules lie. Compressed
// samples are not listed; their bytes travel inside the module image.
#include "modules/it_handler.h"

#include "modules/tracker_samples.h"

namespace zab {

namespace {

constexpr uint64_t kSongNameOffset = 4;
constexpr size_t kSongNameBytes = 26;
constexpr uint64_t kCountsOffset = 32;
constexpr uint64_t kOrderListOffset = 192;
constexpr size_t kFileNameBytes = 12;
constexpr uint8_t kFlag16Bit = 0x02;
constexpr uint8_t kFlagStereo = 0x04;
constexpr uint8_t kFlagCompressed = 0x08;
constexpr uint8_t kConvertSigned = 0x01;
constexpr uint8_t kConvertDelta = 0x04;

// The conversion flags say how the values are stored: unsigned unless flagged
// signed, and signed deltas when flagged so too.
SampleEncoding EncodingFromConvert(uint8_t convert) {
  if ((convert & kConvertSigned) == 0) return SampleEncoding::Unsigned;
  if ((convert & kConvertDelta) != 0) return SampleEncoding::Delta;
  return SampleEncoding::Signed;
}

// Reads the sample header at `at` and lists its data; 1 when the header is not
// an "IMPS" header inside the image.
int32_t ReadSampleHeader(std::span<const uint8_t> data, uint64_t at, SampleOffsetList& list) {
  ByteReader header(data);
  if (!header.Seek(at) || !header.Expect("IMPS")) return 1;
  std::string fileName = header.Text(kFileNameBytes);
  header.Skip(2);  // reserved byte, global volume
  uint8_t flags = header.U8();
  header.Skip(27);  // default volume, sample name
  uint8_t convert = header.U8();
  header.Skip(1);  // default pan
  uint32_t frameCount = header.U32LE();
  header.Skip(8);  // loop begin and end
  uint32_t rate = header.U32LE();
  header.Skip(8);  // sustain loop begin and end
  uint32_t dataPointer = header.U32LE();
  if (!header.Ok()) return 1;
  if (flags & kFlagCompressed) return 0;

  uint8_t bits = (flags & kFlag16Bit) ? 16 : 8;
  uint8_t channels = (flags & kFlagStereo) ? 2 : 1;
  uint64_t byteLength = uint64_t{frameCount} * (bits / 8u) * channels;
  AddSampleInImage(list, data.size(), dataPointer, byteLength, frameCount, channels, bits, fileName, rate,
                   EncodingFromConvert(convert));
  return 0;
}

}  // namespace

int32_t ItHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  if (data.size() > kMaxFileSize) return 1;
  ByteReader header(data);
  if (!header.Expect("IMPM")) return 1;
  header.Seek(kCountsOffset);
  uint16_t orderCount = header.U16LE();
  uint16_t instrumentCount = header.U16LE();
  uint16_t sampleCount = header.U16LE();
  if (!header.Ok()) return 1;

  // The sample header table follows the order list and the instrument table.
  // An empty table may start at or past the end of the file: nothing is read.
  if (sampleCount == 0) {
    list = SampleOffsetList{};
    return 0;
  }
  uint64_t tableOffset = kOrderListOffset + orderCount + 4ull * instrumentCount;
  if (!FitsIn(data.size(), tableOffset, 4ull * sampleCount)) return 1;
  ByteReader table(data);
  table.Seek(tableOffset);

  SampleOffsetList found;
  for (uint32_t i = 0; i < sampleCount; ++i)
    if (ReadSampleHeader(data, table.U32LE(), found) != 0) return 1;
  list = std::move(found);
  return 0;
}

int32_t ItHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, TextAt(data, kSongNameOffset, kSongNameBytes), image);
}

}  // namespace zab
