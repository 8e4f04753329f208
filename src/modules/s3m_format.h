// The Scream Tracker 3 layout as this library reads it: the file header, the
// instrument pointers after the order list, and the instrument header.
// Offsets are from the start of the record, in file order; numbers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handler/format_handler.h"

namespace zab::s3m {

// File header.
inline constexpr uint64_t kTitle = 0;
inline constexpr size_t kTitleBytes = 28;
inline constexpr uint64_t kMarker = 28;
inline constexpr uint8_t kMarkerValue = 0x1A;
inline constexpr uint64_t kFileType = 29;
inline constexpr uint8_t kFileTypeWithShortRate = 16;  // the rate field is then 16 bits wide
inline constexpr uint64_t kOrderCount = 32;
inline constexpr uint64_t kInstrumentCount = 34;
inline constexpr uint64_t kPatternCount = 36;
inline constexpr uint64_t kCreatedWith = 40;  // tracker version, 0xCmmm
inline constexpr uint64_t kSampleFormat = 42;
inline constexpr uint16_t kFormatSigned = 1;
inline constexpr uint16_t kFormatUnsigned = 2;
inline constexpr uint64_t kSignature = 44;
inline constexpr std::string_view kSignatureText = "SCRM";
inline constexpr uint64_t kFileFieldsEnd = 48;  // the last field the listing reads ends here
// The order list (one byte an order) starts here, followed by one 16-bit
// paragraph pointer an instrument and then one a pattern.
inline constexpr uint64_t kOrderList = 96;
inline constexpr uint64_t kPointerBytes = 2;
inline constexpr uint64_t kParagraph = 16;  // pointers count 16-byte paragraphs

// Instrument header, at its pointer's paragraph.
inline constexpr uint64_t kType = 0;
inline constexpr uint8_t kTypePcm = 1;
inline constexpr uint64_t kFileName = 1;
inline constexpr size_t kFileNameBytes = 12;
// The byte at 13 is the high byte of the data pointer; the listing reads only
// the low 16 bits, so data never lies past 1 MiB.
inline constexpr uint64_t kDataPointerHigh = 13;
inline constexpr uint64_t kDataPointer = 14;  // in paragraphs
inline constexpr uint64_t kLength = 16;       // in frames; 1 is how trackers write "no sample"
inline constexpr uint64_t kFlags = 31;
inline constexpr uint64_t kC2Speed = 32;  // 16 or 32 bits, by the file type
inline constexpr uint64_t kInstrumentHeaderBytes = 80;

// Pattern: a 2-byte length that counts itself and the packed rows.
inline constexpr uint64_t kPatternLength = 0;

inline constexpr uint8_t kFlagStereo = 0x02;
inline constexpr uint8_t kFlag16Bit = 0x04;

// The sample format field says how every sample of the file is stored.
constexpr SampleEncoding EncodingOfSampleFormat(uint16_t format) {
  if (format == kFormatSigned) return SampleEncoding::Signed;
  if (format == kFormatUnsigned) return SampleEncoding::Unsigned;
  return SampleEncoding::Unknown;
}

}  // namespace zab::s3m
