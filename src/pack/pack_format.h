// The DUL sample pack layout: a header, then one entry after another in index
// order, each its fixed fields around its stored stream. The layout grows
// with the minor version; the loader, the pack writer and the tool read these
// names instead of spelling offsets and versions inline.
#pragma once

#include <cstdint>

#include "format_limits.h"

namespace zab {

inline constexpr char kPackMagic[] = "DUL1";
inline constexpr uint32_t kPackMagicBytes = 4;
// The newest pack layout, read and written.
inline constexpr uint8_t kPackMajor = 1;
inline constexpr uint8_t kPackMinor = 36;

// Minor versions (major 1) from which a field is present.
inline constexpr uint8_t kPackHasScrambled = 23;     // header byte after the version
inline constexpr uint8_t kPackHasBitsChannels = 26;  // entry fields after the stored stream
inline constexpr uint8_t kPackHasKindAndName = 28;   // kind and PCM length first, name last
inline constexpr uint8_t kPackHasEmptyKind = 29;     // kind 62 is an entry of its one byte
inline constexpr uint8_t kPackHasRate = 36;          // entry field after channels

// Entry kinds as a pack stores them. Any other kind is an Ogg Vorbis stream.
inline constexpr uint8_t kKindRaw = 0;
inline constexpr uint8_t kKindEmpty = 62;

// The pack key is the password sum modulo this. Packs are scrambled with the
// same key by the pack writer, so the value is part of the file format.
inline constexpr int32_t kPackKeyModulus = 251;

// Header fields, in file order.
inline constexpr uint32_t kPackMajorOffset = 4;
inline constexpr uint32_t kPackMinorOffset = 5;
inline constexpr uint32_t kPackScrambledOffset = 6;  // from 1.23
inline constexpr uint32_t kPackHeaderMaxBytes = 12;

// Entry field widths.
inline constexpr uint32_t kPackKindBytes = 1;
inline constexpr uint32_t kPackSizeBytes = 4;  // PCM length, stored size, file size, rate
inline constexpr uint32_t kPackBitsChannelsBytes = 2;

// Which fields a pack version has: major 0 is the oldest layout whatever its
// minor; fields "from 1.N" need major 1 and minor N or later.
struct PackLayout {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool compressed = false;

  constexpr bool Has(uint8_t sinceMinor) const { return major == 1 && minor >= sinceMinor; }
  constexpr bool Supported() const { return major == 0 || (major == kPackMajor && minor <= kPackMinor); }

  // The compressed byte follows the scrambled one where there is one; the
  // entry count follows it, and the first entry the count.
  constexpr uint32_t CompressedOffset() const { return Has(kPackHasScrambled) ? 7 : 6; }
  constexpr uint32_t CountOffset() const { return CompressedOffset() + 1; }
  constexpr uint32_t HeaderBytes() const { return CountOffset() + kPackSizeBytes; }

  // Fixed fields from an entry's start to its stored stream (or LZO1X block):
  // kind and PCM length, signature, stored or block size.
  constexpr uint32_t FieldsBeforeData() const {
    return (Has(kPackHasKindAndName) ? kPackKindBytes + kPackSizeBytes : 0) + uint32_t{kSignatureBytes} +
           kPackSizeBytes;
  }
  // Fixed fields from the end of the stored stream to the entry's end: the
  // stored size behind a block, bits and channels, rate, name.
  constexpr uint32_t FieldsAfterData() const {
    return (compressed ? kPackSizeBytes : 0) + (Has(kPackHasBitsChannels) ? kPackBitsChannelsBytes : 0) +
           (Has(kPackHasRate) ? kPackSizeBytes : 0) + (Has(kPackHasKindAndName) ? uint32_t{kNameChars} : 0);
  }
  // The fewest bytes an entry can take, to check a count before walking it.
  constexpr uint64_t MinEntryBytes() const {
    if (Has(kPackHasEmptyKind)) return kPackKindBytes;  // an empty entry is its kind byte alone
    return uint64_t{FieldsBeforeData()} + FieldsAfterData();
  }
};

}  // namespace zab
