// The Impulse Tracker layout as this library reads it: the file header, the
// tables after it, and the sample header. Offsets are from the start of the
// record, in file order; numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zab::it {

// File header.
inline constexpr std::string_view kFileSignature = "IMPM";  // at 0
inline constexpr uint64_t kSongName = 4;
inline constexpr size_t kSongNameBytes = 26;
inline constexpr uint64_t kOrderCount = 32;
inline constexpr uint64_t kInstrumentCount = 34;
inline constexpr uint64_t kSampleCount = 36;
inline constexpr uint64_t kFileFieldsEnd = 38;   // the last field the listing reads ends here
inline constexpr uint64_t kPatternCount = 38;
inline constexpr uint64_t kCreatedWith = 40;     // tracker version, 0xMmm
inline constexpr uint64_t kCompatibleWith = 42;  // oldest tracker version that plays it
// The order list (one byte an order) starts here, followed by the 4-byte
// offsets of the instrument headers, of the sample headers and of the
// patterns.
inline constexpr uint64_t kOrderList = 192;
inline constexpr uint64_t kTableEntryBytes = 4;
inline constexpr uint64_t kInstrumentHeaderBytes = 554;

// Sample header, at the offset its table entry gives.
inline constexpr std::string_view kSampleSignature = "IMPS";  // at 0
inline constexpr uint64_t kFileName = 4;
inline constexpr size_t kFileNameBytes = 12;
inline constexpr uint64_t kFlags = 18;
inline constexpr uint64_t kConvert = 46;
inline constexpr uint64_t kLength = 48;      // in frames
inline constexpr uint64_t kC5Speed = 60;     // the rate of the middle note
inline constexpr uint64_t kDataPointer = 72;  // from the start of the file
inline constexpr uint64_t kSampleHeaderBytes = 80;

// Pattern: a 2-byte length of the packed rows, then 6 bytes, then the rows.
inline constexpr uint64_t kPackedLength = 0;
inline constexpr uint64_t kPatternHeaderBytes = 8;

inline constexpr uint8_t kFlagHasData = 0x01;
inline constexpr uint8_t kFlag16Bit = 0x02;
inline constexpr uint8_t kFlagStereo = 0x04;
inline constexpr uint8_t kFlagCompressed = 0x08;
inline constexpr uint8_t kConvertSigned = 0x01;
inline constexpr uint8_t kConvertDelta = 0x04;

}  // namespace zab::it
