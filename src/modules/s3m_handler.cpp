// S3mHandler: where the samples of Scream Tracker 3 modules lie.
#include "modules/s3m_handler.h"

#include "modules/tracker_samples.h"

namespace zab {

namespace {

constexpr size_t kTitleFieldBytes = 28;
constexpr uint64_t kMarkerOffset = 28;
constexpr uint8_t kMarker = 0x1A;
constexpr uint64_t kCountsOffset = 32;
constexpr uint64_t kSampleFormatOffset = 42;
constexpr uint64_t kSignatureOffset = 44;
constexpr uint64_t kOrderListOffset = 96;
constexpr uint8_t kFileTypeWithShortRate = 16;
constexpr uint8_t kInstrumentPcm = 1;
constexpr size_t kFileNameBytes = 12;
constexpr uint64_t kParagraph = 16;  // pointers count 16-byte paragraphs
constexpr uint8_t kFlagStereo = 0x02;
constexpr uint8_t kFlag16Bit = 0x04;
constexpr uint16_t kFormatSigned = 1;
constexpr uint16_t kFormatUnsigned = 2;

// One field of the module header says how every sample is stored.
SampleEncoding EncodingFromFormat(uint16_t format) {
  if (format == kFormatSigned) return SampleEncoding::Signed;
  if (format == kFormatUnsigned) return SampleEncoding::Unsigned;
  return SampleEncoding::Unknown;
}

// Reads the instrument header at `at` and lists its sample; 1 when the header
// is not inside the image.
int32_t ReadInstrument(std::span<const uint8_t> data, uint64_t at, uint8_t fileType, SampleEncoding encoding,
                       SampleOffsetList& list) {
  ByteReader header(data);
  header.Seek(at);
  uint8_t type = header.U8();
  if (!header.Ok()) return 1;
  if (type != kInstrumentPcm) return 0;
  std::string fileName = header.Text(kFileNameBytes);
  header.Skip(1);  // high byte of the data pointer: data never lies past 1 MiB
  uint16_t dataPointer = header.U16LE();
  uint32_t frameCount = header.U32LE();
  header.Skip(11);  // loop start and end, volume, reserved, packing
  uint8_t flags = header.U8();
  uint32_t rate = fileType == kFileTypeWithShortRate ? header.U16LE() : header.U32LE();
  if (!header.Ok()) return 1;

  if (frameCount == 1) frameCount = 0;  // one frame is how trackers write "no sample"
  uint8_t channels = (flags & kFlagStereo) ? 2 : 1;
  uint8_t bits = (flags & kFlag16Bit) ? 16 : 8;
  uint64_t byteLength = uint64_t{frameCount} * channels * (bits / 8u);
  AddSampleInImage(list, data.size(), kParagraph * dataPointer, byteLength, frameCount, channels, bits, fileName, rate,
                   encoding);
  return 0;
}

}  // namespace

int32_t S3mHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  if (data.size() > kMaxFileSize) return 1;
  ByteReader header(data);
  header.Seek(kMarkerOffset);
  uint8_t marker = header.U8();
  uint8_t fileType = header.U8();
  if (!header.Ok() || marker != kMarker) return 1;
  header.Seek(kCountsOffset);
  uint16_t orderCount = header.U16LE();
  uint16_t instrumentCount = header.U16LE();
  header.Seek(kSampleFormatOffset);
  SampleEncoding encoding = EncodingFromFormat(header.U16LE());
  if (!header.Expect("SCRM")) return 1;

  uint64_t pointersOffset = kOrderListOffset + orderCount;
  if (!FitsIn(data.size(), pointersOffset, 2ull * instrumentCount)) return 1;
  ByteReader pointers(data);
  pointers.Seek(pointersOffset);

  SampleOffsetList found;
  for (uint32_t i = 0; i < instrumentCount; ++i)
    if (ReadInstrument(data, kParagraph * pointers.U16LE(), fileType, encoding, found) != 0) return 1;
  list = std::move(found);
  return 0;
}

int32_t S3mHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, TextAt(data, 0, kTitleFieldBytes), image);
}

}  // namespace zab
