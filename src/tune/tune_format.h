// The ZAB tune layout: a header, the LZO1X-packed module image with a "ZAB_"
// marker in place of every sample, and one SampleReference per sample naming
// the pack entry it is rebuilt from. The layout grows with the minor version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format_limits.h"

namespace zab {

inline constexpr char kTuneMagic[] = "ZAB1";
inline constexpr char kSampleMarker[] = "ZAB_";
inline constexpr uint8_t kTuneMajor = 1;
inline constexpr uint8_t kTuneMinor = 20;  // newest read, and the one written

// Minor versions (major 1) from which a field is present.
inline constexpr uint8_t kTuneHasSourceExtension = 11;
inline constexpr uint8_t kTuneHasPosition = 12;
inline constexpr uint8_t kTuneHasTransform = 15;
inline constexpr uint8_t kTuneHasExtraList = 19;

inline constexpr uint32_t kSourceExtensionBytes = 5;

// The header, in file order: magic, major, minor, pack name, source
// extension (from kTuneHasSourceExtension on), image length, packed length;
// then the packed image, the sample count, the extra entry count and list
// (from kTuneHasExtraList on), the size delta and the sample records.
inline constexpr size_t kTuneMagicBytes = 4;
inline constexpr size_t kTunePackNameOffset = 6;
inline constexpr size_t kTuneSourceExtensionOffset = kTunePackNameOffset + kPackNameChars;
inline constexpr uint32_t kTuneExtraEntryBytes = 4;
inline constexpr uint32_t kTuneSizeDeltaBytes = 4;

enum class SampleTransform : uint8_t {
  Whole = 0,
  Reversed = 1,
  Prefix = 2,          // parameter: length in bytes
  Joined = 3,          // parameter: index of the second entry
  ReversedSuffix = 4,  // parameter: length in bytes
};

struct SampleReference {
  uint32_t packIndex = 0;
  uint32_t sourceLength = 0;
  uint32_t position = 0;
  SampleTransform transform = SampleTransform::Whole;
  uint32_t parameter = 0;
  uint8_t volume = 100;
};

// True when a tune of this version has the field that appears at `minor`.
constexpr bool TuneHas(uint8_t major, uint8_t minor, uint8_t from) { return major == 1 && minor >= from; }

// Bytes of one sample record in a tune of this version.
constexpr uint32_t TuneRecordBytes(uint8_t major, uint8_t minor) {
  return TuneHas(major, minor, kTuneHasTransform) ? 18 : TuneHas(major, minor, kTuneHasPosition) ? 12 : 8;
}

}  // namespace zab
