// S3mHandler: where the samples of Scream Tracker 3 modules lie. The file
// header is read, checked, and the instrument pointers it implies are
// checked to be there before the instruments are walked.
#include "modules/s3m_handler.h"

#include <cstdio>

#include "format_limits.h"
#include "modules/s3m_format.h"
#include "modules/tracker_samples.h"

namespace zab {

namespace {

using namespace s3m;

struct FileHeader {
  uint8_t marker = 0;
  uint8_t fileType = 0;
  uint16_t orderCount = 0;
  uint16_t instrumentCount = 0;
  uint16_t sampleFormat = 0;
  std::span<const uint8_t> signature;
};

// False when the fields are not inside the image.
bool ReadFileHeader(std::span<const uint8_t> data, FileHeader& header) {
  FieldReader fields(data, 0);
  header.marker = fields.U8(kMarker);
  header.fileType = fields.U8(kFileType);
  header.orderCount = fields.U16LE(kOrderCount);
  header.instrumentCount = fields.U16LE(kInstrumentCount);
  header.sampleFormat = fields.U16LE(kSampleFormat);
  header.signature = fields.Bytes(kSignature, kSignatureText.size());
  return fields.Ok();
}

bool ValidFileHeader(const FileHeader& header) {
  return header.marker == kMarkerValue && Equals(header.signature, kSignatureText);
}

uint64_t PointersOffset(const FileHeader& header) { return kOrderList + header.orderCount; }

// The bytes the file header says are there: up to the end of the instrument
// pointers. Without instruments nothing is read past the header's fields,
// so the order list may run past the end of the file.
uint64_t MinimumSize(const FileHeader& header) {
  if (header.instrumentCount == 0) return kFileFieldsEnd;
  return PointersOffset(header) + kPointerBytes * header.instrumentCount;
}

struct InstrumentHeader {
  uint8_t type = 0;
  std::string fileName;
  uint16_t dataPointer = 0;
  uint32_t length = 0;
  uint8_t flags = 0;
  uint32_t rate = 0;
};

// Reads the type, and the sample fields of a PCM instrument: an instrument
// of another type may be as short as its type byte. False when a field read
// is not inside the image.
bool ReadInstrument(std::span<const uint8_t> data, uint64_t at, uint8_t fileType, InstrumentHeader& header) {
  FieldReader fields(data, at);
  header.type = fields.U8(kType);
  if (!fields.Ok() || header.type != kTypePcm) return fields.Ok();
  header.fileName = fields.Text(kFileName, kFileNameBytes);
  header.dataPointer = fields.U16LE(kDataPointer);
  header.length = fields.U32LE(kLength);
  header.flags = fields.U8(kFlags);
  header.rate = fileType == kFileTypeWithShortRate ? fields.U16LE(kC2Speed) : fields.U32LE(kC2Speed);
  return fields.Ok();
}

void ListSample(const InstrumentHeader& header, uint64_t imageSize, SampleEncoding encoding, SampleOffsetList& list) {
  if (header.type != kTypePcm) return;
  uint32_t frameCount = header.length == 1 ? 0 : header.length;
  uint8_t channels = (header.flags & kFlagStereo) ? 2 : 1;
  uint8_t bits = (header.flags & kFlag16Bit) ? 16 : 8;
  uint64_t byteLength = uint64_t{frameCount} * channels * (bits / 8u);
  AddSampleInImage(list, imageSize, kParagraph * header.dataPointer, byteLength, frameCount, channels, bits,
                   header.fileName, header.rate, encoding);
}

// Walks the instruments through the pointers, which MinimumSize has checked
// are there; false when an instrument header is not inside the image.
bool ListSamples(std::span<const uint8_t> data, const FileHeader& fileHeader, SampleOffsetList& list) {
  FieldReader pointers(data, PointersOffset(fileHeader));
  SampleOffsetList found;
  for (uint32_t i = 0; i < fileHeader.instrumentCount; ++i) {
    InstrumentHeader header;
    uint64_t at = kParagraph * pointers.U16LE(kPointerBytes * i);
    if (!ReadInstrument(data, at, fileHeader.fileType, header)) return false;
    ListSample(header, data.size(), EncodingOfSampleFormat(fileHeader.sampleFormat), found);
  }
  list = std::move(found);
  return true;
}

}  // namespace

int32_t S3mHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  FileHeader header;
  if (data.size() > kMaxFileSize || !ReadFileHeader(data, header) || !ValidFileHeader(header)) return 1;
  if (data.size() < MinimumSize(header)) return 1;
  return ListSamples(data, header, list) ? 0 : 1;
}

int32_t S3mHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, HeaderTitle(data), image);
}

std::string S3mHandler::HeaderTitle(std::span<const uint8_t> data) const {
  return TextAt(data, s3m::kTitle, s3m::kTitleBytes);
}

// The tracker and how every sample of the file is stored.
std::string S3mHandler::HeaderVersion(std::span<const uint8_t> data) const {
  FieldReader fields(data, 0);
  const uint16_t createdWith = fields.U16LE(s3m::kCreatedWith);
  const uint16_t sampleFormat = fields.U16LE(s3m::kSampleFormat);
  const SampleEncoding encoding = fields.Ok() ? s3m::EncodingOfSampleFormat(sampleFormat) : SampleEncoding::Unknown;
  char text[48];
  std::snprintf(text, sizeof text, "tracker 0x%04x, %s samples", createdWith, EncodingName(encoding));
  return text;
}

// Instruments and patterns at paragraph pointers, read from tables entry by
// entry, so a walk ends where the file does.
ModuleExtent S3mHandler::Extent(std::span<const uint8_t> data) const {
  using namespace s3m;
  if (!StartsWith(data, kSignature, kSignatureText)) return {};
  ExtentWalk e(data, kSignature + kSignatureText.size());
  uint64_t orders = e.Field(kOrderCount, 2), instruments = e.Field(kInstrumentCount, 2);
  uint64_t patterns = e.Field(kPatternCount, 2);
  uint64_t table = kOrderList + orders;
  for (uint64_t i = 0; i < instruments && e.exact(); ++i) {
    uint64_t at = kParagraph * e.Field(table + kPointerBytes * i, 2);
    if (!e.exact() || e.Field(at + kType, 1) != kTypePcm) continue;
    e.Need(at + kInstrumentHeaderBytes);
    uint64_t dataAt = kParagraph * ((e.Field(at + kDataPointerHigh, 1) << 16) | e.Field(at + kDataPointer, 2));
    uint64_t length = e.Field(at + kLength, 4), flags = e.Field(at + kFlags, 1);
    if (e.exact() && length > 0)
      e.Need(dataAt + length * ((flags & kFlagStereo) ? 2 : 1) * ((flags & kFlag16Bit) ? 2 : 1));
  }
  table += kPointerBytes * instruments;
  for (uint64_t i = 0; i < patterns && e.exact(); ++i) {
    uint64_t at = kParagraph * e.Field(table + kPointerBytes * i, 2);
    if (e.exact() && at != 0) e.Need(at + e.Field(at + kPatternLength, 2));
  }
  return e.extent();
}

}  // namespace zab
