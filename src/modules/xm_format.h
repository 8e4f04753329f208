// The Fast Tracker 2 extended module layout as this library reads it: the
// file header, then each pattern's header and packed data, then each
// instrument with its sample headers followed by their data. Offsets are from
// the start of the record, in file order; numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zab::xm {

// File header.
inline constexpr std::string_view kIdText = "Extended Module: ";  // at 0
inline constexpr uint64_t kModuleName = 17;
inline constexpr size_t kModuleNameBytes = 20;
inline constexpr uint64_t kMarker = 37;
inline constexpr uint8_t kMarkerValue = 0x1A;
inline constexpr uint64_t kVersion = 58;
inline constexpr uint16_t kVersionRead = 0x0104;
inline constexpr uint64_t kHeaderSize = 60;  // counted from this field
inline constexpr uint32_t kHeaderSizeRead = 276;
inline constexpr uint64_t kPatternCount = 70;
inline constexpr uint64_t kInstrumentCount = 72;
inline constexpr uint64_t kFileFieldsEnd = 74;  // the last field the listing reads ends here
inline constexpr uint64_t kPatterns = kHeaderSize + kHeaderSizeRead;  // after the order table

// Pattern header.
inline constexpr uint64_t kPatternHeaderLength = 0;
inline constexpr uint32_t kPatternHeaderLengthRead = 9;
inline constexpr uint64_t kPackedSize = 7;
inline constexpr uint64_t kPatternHeaderBytes = 9;  // then the packed data

// Instrument header: its size says where its sample headers start.
inline constexpr uint64_t kInstrumentSize = 0;
inline constexpr uint64_t kSampleCount = 27;
inline constexpr uint64_t kInstrumentFieldsEnd = 29;  // the last field the listing reads ends here
inline constexpr uint64_t kSampleHeaderSize = 29;     // present when the instrument has samples

// Sample header.
inline constexpr uint64_t kSampleLength = 0;  // in bytes
inline constexpr uint64_t kFinetune = 13;     // signed
inline constexpr uint64_t kSampleType = 14;
inline constexpr uint64_t kRelativeNote = 16;  // signed
inline constexpr uint64_t kSampleName = 18;
inline constexpr size_t kSampleNameBytes = 22;
inline constexpr uint64_t kSampleHeaderBytes = 40;

inline constexpr uint8_t kType16Bit = 0x10;
inline constexpr uint8_t kTypeStereo = 0x20;

}  // namespace zab::xm
