// Reads the sample encodings, titles and versions that module headers record.
#include "module_analysis.h"

#include <cstdio>

#include "stream/byte_reader.h"

namespace zabcli {

namespace {

using zab::ByteReader;

// Impulse Tracker sample header fields.
constexpr uint8_t kItFlagSixteenBit = 0x02;
constexpr uint8_t kItFlagStereo = 0x04;
constexpr uint8_t kItFlagCompressed = 0x08;
constexpr uint8_t kItConvertSigned = 0x01;
constexpr uint8_t kItConvertDelta = 0x04;
// The order list starts here. The table of sample header pointers comes after it and after the
// instrument pointers, so ItCandidates adds both lengths: 10 orders and 2 instruments put the
// table at 192 + 10 + 8 = 210.
constexpr size_t kItSampleTableStart = 192;

// Scream Tracker 3 header field at offset 42: 1 signed samples, 2 unsigned.
constexpr size_t kS3mSampleFormatOffset = 42;

// `position` is the data pointer from an IT sample header, the value PairItEncodings compares with
// the position in the handler's entry.
struct Candidate {
  uint32_t position;
  SampleEncoding encoding;
};

// The signed bit is tested first, so the delta bit counts only for signed samples: 0x01 gives
// Signed, 0x05 Delta, and 0x04 Unsigned.
SampleEncoding ItEncoding(uint8_t convert) {
  if ((convert & kItConvertSigned) == 0) return SampleEncoding::Unsigned;
  if ((convert & kItConvertDelta) != 0) return SampleEncoding::Delta;
  return SampleEncoding::Signed;
}

// Every uncompressed IT sample with data, in the order of the sample table.
std::vector<Candidate> ItCandidates(std::span<const uint8_t> module) {
  std::vector<Candidate> found;
  ByteReader in(module);
  if (!in.Seek(32)) return found;
  uint16_t orders = in.U16LE();
  uint16_t instruments = in.U16LE();
  uint16_t samples = in.U16LE();
  // The factors are 64-bit so that the sum cannot wrap. A table that does not fit in the module
  // gives an empty list, and the loop can then read its pointers without checking each one.
  if (!in.Seek(kItSampleTableStart + orders + 4ull * instruments) || !in.CanRead(4ull * samples)) return found;
  for (uint16_t i = 0; i < samples; ++i) {
    uint32_t header = in.U32LE();
    // A second reader visits the header, so `in` keeps its place in the pointer table.
    ByteReader h(module);
    // One bad header discards the whole list, since a list with a gap could pair later samples
    // with the wrong header. The skips put the flags at offset 18 of the header, the convert byte
    // at 46, the length at 48 and the data pointer at 72.
    if (!h.Seek(header) || !h.Expect("IMPS") || !h.Skip(14)) return {};
    uint8_t flags = h.U8();
    h.Skip(27);
    uint8_t convert = h.U8();
    h.Skip(1);
    uint64_t frames = h.U32LE();
    h.Skip(20);
    uint32_t pointer = h.U32LE();
    if (!h.Ok()) return {};
    // The length counts frames, so 1000 frames of 16-bit stereo are 1000 * 2 * 2 = 4000 bytes.
    // Only zero matters below: such a sample has no data to pair.
    uint64_t bytes = frames * ((flags & kItFlagSixteenBit) ? 2 : 1) * ((flags & kItFlagStereo) ? 2 : 1);
    if ((flags & kItFlagCompressed) != 0 || bytes == 0) continue;
    found.push_back({pointer, ItEncoding(convert)});
  }
  return found;
}

// One header field speaks for the whole module. A header too short to hold it, or a value other
// than 1 and 2, gives Unknown.
SampleEncoding S3mEncoding(std::span<const uint8_t> module) {
  ByteReader in(module);
  if (!in.Seek(kS3mSampleFormatOffset)) return SampleEncoding::Unknown;
  uint16_t format = in.U16LE();
  if (!in.Ok()) return SampleEncoding::Unknown;
  return format == 1 ? SampleEncoding::Signed : format == 2 ? SampleEncoding::Unsigned : SampleEncoding::Unknown;
}

// Gives each listed sample the encoding of the IT header it came from. The
// handler's list is the candidates less the ones it cut away, in the same
// order, so a forward walk pairs them; anything that does not pair up is
// left Unknown, which keeps its entry raw.
void PairItEncodings(std::span<const uint8_t> module, std::vector<ModuleSample>& samples) {
  std::vector<Candidate> candidates = ItCandidates(module);
  // Shared by all samples and never moved back. With candidates at 100, 300 and 500 and samples at
  // 100 and 500, the second sample passes over 300.
  size_t next = 0;
  for (ModuleSample& s : samples) {
    while (next < candidates.size() && candidates[next].position != s.entry.position) ++next;
    if (next == candidates.size()) {
      // A sample without a match also resets those already paired, because a broken walk makes the
      // earlier matches doubtful too.
      for (ModuleSample& t : samples) t.encoding = SampleEncoding::Unknown;
      return;
    }
    // Moving on after a match lets two samples with the same position take two successive headers.
    s.encoding = candidates[next++].encoding;
  }
}

std::string HeaderText(std::span<const uint8_t> module, size_t offset, size_t width) {
  ByteReader in(module);
  if (!in.Seek(offset) || !in.CanRead(width)) return {};
  return Printable(in.Text(width));
}

uint16_t HeaderU16(std::span<const uint8_t> module, size_t offset) {
  ByteReader in(module);
  in.Seek(offset);
  return in.U16LE();
}

// The high byte is printed without padding and the low byte as two hex digits, so 0x0214 becomes
// "2.14".
std::string Hex(uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%02x", value >> 8, value & 0xFF);
  return text;
}

}  // namespace

const char* EncodingName(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::Signed: return "signed";
    case SampleEncoding::Unsigned: return "unsigned";
    case SampleEncoding::Delta: return "delta";
    case SampleEncoding::Unknown: break;
  }
  return "unknown";
}

bool AnalyseModule(std::span<const uint8_t> module, zab::ModuleType type, std::vector<ModuleSample>& samples) {
  samples.clear();
  auto handler = zab::CreateHandler(type);
  if (!handler || type > zab::kTypeMod) return false;
  zab::SampleOffsetList list;
  if (handler->SampleOffsets(module, list) != 0) return false;
  // Copied only once the handler has succeeded, so a false result leaves `samples` empty.
  for (const auto& entry : list.entries) samples.push_back({entry, SampleEncoding::Unknown});
  switch (type) {
    case zab::kTypeMod:
      for (ModuleSample& s : samples) s.encoding = SampleEncoding::Signed;
      break;
    case zab::kTypeXm:
      for (ModuleSample& s : samples) s.encoding = SampleEncoding::Delta;
      break;
    case zab::kTypeS3m: {
      SampleEncoding encoding = S3mEncoding(module);
      for (ModuleSample& s : samples) s.encoding = encoding;
      break;
    }
    case zab::kTypeIt: PairItEncodings(module, samples); break;
    default: break;
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out;
  // Bytes from 0x80 up fail one of the two tests whether char is signed or not, so they become '?'
  // on every platform.
  for (char c : text) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ModuleTitle(std::span<const uint8_t> module, zab::ModuleType type) {
  switch (type) {
    case zab::kTypeIt: return HeaderText(module, 4, 26);
    case zab::kTypeXm: return HeaderText(module, 17, 20);
    case zab::kTypeS3m: return HeaderText(module, 0, 28);
    case zab::kTypeMod: return HeaderText(module, 0, 20);
    default: return {};
  }
}

std::string ModuleVersion(std::span<const uint8_t> module, zab::ModuleType type) {
  switch (type) {
    case zab::kTypeIt:
      return "made with " + Hex(HeaderU16(module, 40)) + ", compatible with " + Hex(HeaderU16(module, 42));
    case zab::kTypeXm: return Hex(HeaderU16(module, 58));
    case zab::kTypeS3m: {
      char text[48];
      std::snprintf(text, sizeof text, "tracker 0x%04x, %s samples", HeaderU16(module, 40),
                    EncodingName(S3mEncoding(module)));
      return text;
    }
    case zab::kTypeMod: {
      std::string signature = HeaderText(module, 1080, 4);
      // HeaderText has already turned unprintable bytes into '?' and cut trailing blanks, so four
      // characters without a '?' mean a readable tag, such as "M.K.".
      return signature.size() == 4 && signature.find('?') == std::string::npos ? "signature " + signature
                                                                                 : "no signature";
    }
    default: return {};
  }
}

}  // namespace zabcli
