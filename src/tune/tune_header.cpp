// Reading a tune's header and records.
#include "tune/tune_header.h"

#include <cstring>

#include "format_limits.h"

namespace zab {

bool PackNameStaysBeside(std::string_view name) {
  if (name == "." || name == "..") return false;
  // Both separators are refused on every platform, so "a\b" fails even where a backslash is legal
  // in a file name.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

TuneFault ReadTuneHeader(ByteReader& in, const FormatTable& formats, TuneHeader& header) {
  std::span<const uint8_t> magic = in.Bytes(kTuneMagicBytes);
  header.major = in.U8();
  header.minor = in.U8();
  // Ok() is tested first, so the magic is compared only when all its bytes and the version were
  // read.
  if (!in.Ok() || std::memcmp(magic.data(), kTuneMagic, kTuneMagicBytes) != 0) return TuneFault::NotTune;
  // Refused before any later field is read; an older major passes whatever its minor.
  if (header.major > kTuneMajor || (header.major == kTuneMajor && header.minor > kTuneMinor)) return TuneFault::Newer;
  header.packName = in.Text(kPackNameChars);
  header.sourceExtension.clear();
  // Stands for tunes without the extension field, and clears what a reused header held.
  header.sourceType = kTypeIt;
  if (TuneHas(header.major, header.minor, kTuneHasSourceExtension)) {
    header.sourceExtension = in.Text(kSourceExtensionBytes);
    header.sourceType = formats.TypeFromPath(header.sourceExtension);
  }
  header.imageLength = in.U32LE();
  header.packedLength = in.U32LE();
  header.packedOffset = static_cast<uint32_t>(in.Position());
  return in.Ok() ? TuneFault::None : TuneFault::HeaderCutShort;
}

TuneFault ReadTuneRecords(ByteReader& in, const TuneHeader& header, TuneRecords& tail) {
  auto has = [&](uint8_t from) { return TuneHas(header.major, header.minor, from); };
  const uint32_t sampleCount = in.U32LE();
  const uint32_t extraCount = has(kTuneHasExtraList) ? in.U32LE() : 0;
  // Checked apart from the total below so that a short extra list gets its own fault; tail is
  // still untouched on either return.
  if (!in.CanRead(uint64_t{extraCount} * kTuneExtraEntryBytes)) return TuneFault::ExtrasCutShort;
  const uint64_t recordBytes = TuneRecordBytes(header.major, header.minor);
  // Summed in 64 bits so that huge counts cannot wrap. Two extras and three samples with every
  // field take 8 + 4 + 3 * 18 = 66 bytes.
  const uint64_t declared = uint64_t{extraCount} * kTuneExtraEntryBytes + kTuneSizeDeltaBytes + sampleCount * recordBytes;
  if (!in.CanRead(declared)) return TuneFault::RecordsCutShort;

  tail.extraEntries.resize(extraCount);
  for (uint32_t& extra : tail.extraEntries) extra = in.U32LE();
  tail.sizeDelta = in.I32LE();
  // Fresh records give the fields an older version lacks their defaults.
  tail.records.assign(sampleCount, SampleReference{});
  for (SampleReference& record : tail.records) {
    record.packIndex = in.U32LE();
    record.sourceLength = in.U32LE();
    if (has(kTuneHasPosition)) record.position = in.U32LE();
    if (has(kTuneHasTransform)) {
      // An unknown transform fails when the sample is rebuilt.
      record.transform = static_cast<SampleTransform>(in.U8());
      record.parameter = in.U32LE();
      record.volume = in.U8();
    }
  }
  return in.Ok() ? TuneFault::None : TuneFault::RecordsCutShort;
}

}  // namespace zab
