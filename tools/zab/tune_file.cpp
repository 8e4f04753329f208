// Bounded reading of tune headers and records for naming, info and the
// Vorbis rule.
#include "tune_file.h"

#include <algorithm>
#include <cstring>

#include "api/module_analysis.h"
#include "convert/format_handler.h"
#include "files.h"
#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"

namespace zabcli {

using zab::ByteReader;
using zab::TuneHas;

// Reads front to back with one reader, so each field's place depends on the ones before it. A
// false return can leave `layout` partly filled, so callers should use it only on true. With
// `headerOnly` the records, extra entries and size delta stay as they came in.
bool ReadTuneLayout(std::span<const uint8_t> tune, TuneLayout& layout, std::string& error, bool headerOnly) {
  ByteReader in(tune);
  auto magic = in.Bytes(4);
  layout.major = in.U8();
  layout.minor = in.U8();
  // The reader is checked first, so the comparison never runs on a tune too short to hold the
  // magic and version.
  if (!in.Ok() || std::memcmp(magic.data(), zab::kTuneMagic, 4) != 0) {
    error = "not a ZAB tune (no \"ZAB1\" header)";
    return false;
  }
  // Major and minor compare as a pair: with 1.20 as the newest, 1.21 and 2.0 are refused, while a
  // lower major passes with any minor.
  if (layout.major > zab::kTuneMajor || (layout.major == zab::kTuneMajor && layout.minor > zab::kTuneMinor)) {
    error = "tune version " + std::to_string(layout.major) + "." + std::to_string(layout.minor) +
            " is newer than 1.20, the newest this tool reads";
    return false;
  }
  layout.packName = in.Text(zab::kPackNameChars);
  // Tunes from before the extension field count as IT.
  layout.sourceType = zab::kTypeIt;
  if (TuneHas(layout.major, layout.minor, zab::kTuneHasSourceExtension)) {
    layout.sourceExtension = in.Text(zab::kSourceExtensionBytes);
    layout.sourceType = zab::TypeFromPath(layout.sourceExtension);
  }
  layout.imageLength = in.U32LE();
  layout.packedLength = in.U32LE();
  layout.packedOffset = static_cast<uint32_t>(in.Position());
  if (!in.Ok()) {
    error = "tune header is cut short";
    return false;
  }
  // The packed image's extent is still unchecked here, so `TuneTitle` tests it again before
  // expanding.
  if (headerOnly) return true;
  if (!in.Skip(layout.packedLength)) {
    error = "tune is cut short inside its packed image";
    return false;
  }
  // The sample count comes before the extra list and size delta, but the records it counts come
  // after both.
  uint32_t sampleCount = in.U32LE();
  if (TuneHas(layout.major, layout.minor, zab::kTuneHasExtraList)) {
    uint32_t extraCount = in.U32LE();
    // Widened to 64 bits because 0x40000000 entries times 4 would wrap to 0 in 32 bits. Checking
    // before the resize also keeps a damaged count from forcing a huge allocation.
    if (!in.CanRead(uint64_t{extraCount} * 4)) {
      error = "tune is cut short inside its extra entry list";
      return false;
    }
    layout.extraEntries.resize(extraCount);
    for (uint32_t& entry : layout.extraEntries) entry = in.U32LE();
  }
  layout.sizeDelta = in.I32LE();
  uint32_t recordBytes = zab::TuneRecordBytes(layout.major, layout.minor);
  if (!in.CanRead(uint64_t{sampleCount} * recordBytes)) {
    error = "tune is cut short inside its sample records";
    return false;
  }
  layout.records.resize(sampleCount);
  for (zab::SampleReference& r : layout.records) {
    r.packIndex = in.U32LE();
    r.sourceLength = in.U32LE();
    // Fields the tune's version lacks keep the values the resize gave them.
    if (TuneHas(layout.major, layout.minor, zab::kTuneHasPosition)) r.position = in.U32LE();
    if (TuneHas(layout.major, layout.minor, zab::kTuneHasTransform)) {
      r.transform = static_cast<zab::SampleTransform>(in.U8());
      r.parameter = in.U32LE();
      r.volume = in.U8();
    }
  }
  return in.Ok();
}

std::string SourceExtensionLower(const TuneLayout& layout) {
  if (layout.sourceType > zab::kTypeMod) return {};
  return LowerCase(zab::extensionTable[layout.sourceType].extension);
}

// Can change only the letter case of an extension already recorded, such as "it" to "IT". On false
// the tune's bytes are untouched.
bool RecordSourceExtension(std::vector<uint8_t>& tune, const std::string& extension) {
  TuneLayout layout;
  std::string error;
  if (!ReadTuneLayout(tune, layout, error, true) || layout.sourceExtension.empty()) return false;
  // One byte of the field is held back so a zero always follows the text.
  if (extension.size() > zab::kSourceExtensionBytes - 1 || LowerCase(extension) != LowerCase(layout.sourceExtension))
    return false;
  // Four magic bytes and two version bytes precede the pack name; the extension field follows it.
  constexpr size_t kAt = 6 + zab::kPackNameChars;
  std::fill_n(tune.begin() + kAt, zab::kSourceExtensionBytes, uint8_t{0});
  std::copy(extension.begin(), extension.end(), tune.begin() + kAt);
  return true;
}

// Prefers the spelling stored in the tune, falling back to the table's lower-case form.
std::string RecordedExtension(const TuneLayout& layout) {
  if (layout.sourceType > zab::kTypeMod) return {};
  if (!layout.sourceExtension.empty()) return layout.sourceExtension;
  return SourceExtensionLower(layout);
}

std::string TuneTitle(std::span<const uint8_t> tune, const TuneLayout& layout) {
  if (layout.sourceType > zab::kTypeMod) return {};
  if (!zab::FitsIn(tune.size(), layout.packedOffset, layout.packedLength)) return {};
  std::vector<uint8_t> image;
  uint32_t length = 0;
  if (zab::LzoExpand(tune.data() + layout.packedOffset, layout.packedLength, layout.imageLength, &image, &length) != zab::kLzoOk)
    return {};
  return ModuleTitle(image, layout.sourceType);
}

// Record order is kept, extras follow, and an entry used by several samples appears several times.
std::vector<uint32_t> EntriesNeeded(const TuneLayout& layout) {
  std::vector<uint32_t> needed;
  needed.reserve(layout.records.size() + layout.extraEntries.size());
  for (const auto& r : layout.records) needed.push_back(r.packIndex);
  needed.insert(needed.end(), layout.extraEntries.begin(), layout.extraEntries.end());
  return needed;
}

const char* TransformName(zab::SampleTransform transform) {
  switch (transform) {
    case zab::SampleTransform::Whole: return "whole";
    case zab::SampleTransform::Reversed: return "reversed";
    case zab::SampleTransform::Prefix: return "prefix";
    case zab::SampleTransform::Joined: return "joined";
    case zab::SampleTransform::ReversedSuffix: return "reversed-suffix";
  }
  // Reached when the byte cast in `ReadTuneLayout` matches no named transform.
  return "unknown";
}

}  // namespace zabcli
