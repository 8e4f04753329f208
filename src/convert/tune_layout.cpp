// Tune layouts for naming, info, the entry checks and the Vorbis rule.
#include "convert/tune_layout.h"

#include <algorithm>
#include <cstring>

#include "convert/format_table.h"
#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"

namespace zab {

using zab::ByteReader;

namespace {

// `layout` must be the one the failed read filled, since the Newer message quotes the version
// found there.
std::string FaultText(zab::TuneFault fault, const TuneLayout& layout) {
  switch (fault) {
    case zab::TuneFault::None: break;
    case zab::TuneFault::NotTune: return "not a ZAB tune (no \"ZAB1\" header)";
    case zab::TuneFault::Newer:
      return "tune version " + std::to_string(layout.major) + "." + std::to_string(layout.minor) + " is newer than " +
             std::to_string(zab::kTuneMajor) + "." + std::to_string(zab::kTuneMinor) + ", the newest this tool reads";
    case zab::TuneFault::HeaderCutShort: return "tune header is cut short";
    case zab::TuneFault::ImageCutShort: return "tune is cut short inside its packed image";
    case zab::TuneFault::ExtrasCutShort: return "tune is cut short inside its extra entry list";
    case zab::TuneFault::RecordsCutShort: return "tune is cut short inside its sample records";
  }
  // Reached for None, which yields an empty text. The switch has no default, so a compiler that
  // checks enumerators can point out a new fault left without words.
  return {};
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters change, whatever the locale: 'M' (77) becomes 77 - 65 + 97 = 109, 'm'.
  // Dots, digits and bytes above 127 pass through.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

zab::TuneFault ReadTuneLayoutFault(std::span<const uint8_t> tune, TuneLayout& layout, bool headerOnly) {
  ByteReader in(tune);
  zab::TuneFault fault = zab::ReadTuneHeader(in, zab::Formats(), layout);
  // A header-only read returns before the image's length is held against the tune's bytes, so None
  // here does not prove that the image is all there.
  if (fault != zab::TuneFault::None || headerOnly) return fault;
  // The records come after the packed image, which is stepped over without being expanded.
  if (!in.Skip(layout.packedLength)) return zab::TuneFault::ImageCutShort;
  // `layout` goes in twice because it is both the header that is read from and the records that
  // are filled.
  return zab::ReadTuneRecords(in, layout, layout);
}

bool ReadTuneLayout(std::span<const uint8_t> tune, TuneLayout& layout, std::string& error, bool headerOnly) {
  zab::TuneFault fault = ReadTuneLayoutFault(tune, layout, headerOnly);
  if (fault == zab::TuneFault::None) return true;
  error = FaultText(fault, layout);
  return false;
}

std::string SourceExtensionLower(const TuneLayout& layout) {
  if (!zab::IsModuleFormat(layout.sourceType)) return {};
  return LowerCase(zab::ExtensionOf(layout.sourceType));
}

bool RecordSourceExtension(std::vector<uint8_t>& tune, const std::string& extension) {
  TuneLayout layout;
  std::string error;
  // Only the header has to be readable: a tune cut short in its image or records can still have
  // its extension respelled.
  if (!ReadTuneLayout(tune, layout, error, true) || layout.sourceExtension.empty()) return false;
  // The size limit keeps at least one zero byte after the text in the field.
  if (extension.size() > zab::kSourceExtensionBytes - 1 || LowerCase(extension) != LowerCase(layout.sourceExtension))
    return false;
  constexpr size_t kAt = zab::kTuneSourceExtensionOffset;
  std::fill_n(tune.begin() + kAt, zab::kSourceExtensionBytes, uint8_t{0});
  std::copy(extension.begin(), extension.end(), tune.begin() + kAt);
  return true;
}

std::string RecordedExtension(const TuneLayout& layout) {
  if (!zab::IsModuleFormat(layout.sourceType)) return {};
  if (!layout.sourceExtension.empty()) return layout.sourceExtension;
  return SourceExtensionLower(layout);
}

std::string TuneTitle(std::span<const uint8_t> tune, const TuneLayout& layout) {
  if (!zab::IsModuleFormat(layout.sourceType)) return {};
  // The layout may come from a header-only read, so the image's place is checked here before a
  // pointer is formed from it.
  if (!zab::FitsIn(tune.size(), layout.packedOffset, layout.packedLength)) return {};
  // Every format's title lies in the module's first bytes: only they are
  // expanded, however long the image is.
  constexpr uint32_t kTitleArea = 4096;
  std::vector<uint8_t> head;
  // An image of 1000 bytes is expanded whole; one of 200000 stops at 4096.
  if (zab::LzoExpandPrefix(tune.data() + layout.packedOffset, layout.packedLength,
                           std::min<uint32_t>(layout.imageLength, kTitleArea), &head) != zab::kLzoOk)
    return {};
  return ModuleTitle(head, layout.sourceType);
}

std::vector<uint32_t> EntriesNeeded(const TuneLayout& layout) {
  std::vector<uint32_t> needed;
  needed.reserve(layout.records.size() + layout.extraEntries.size());
  // Repeats stay, in record order with the extra entries last: records naming 5, 5 and an extra 9
  // give 5, 5, 9.
  for (const auto& r : layout.records) needed.push_back(r.packIndex);
  needed.insert(needed.end(), layout.extraEntries.begin(), layout.extraEntries.end());
  return needed;
}

}  // namespace zab
