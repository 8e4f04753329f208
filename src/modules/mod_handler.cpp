// ModHandler: where the samples of MOD modules (15 and 31 samples, every signature) lie.
// MOD files carry no sample pointers: the data of the samples follows the
// patterns in header order, so every position follows from the header area
// (sample headers, order table, signature) alone.
#include "modules/mod_handler.h"

#include <algorithm>
#include <array>

#include "stream/byte_reader.h"

namespace zab {
namespace {

constexpr uint32_t kModTitleBytes = 20;
constexpr uint32_t kModNameBytes = 22;
constexpr uint32_t kModHeaderTailBytes = 6;  // finetune, volume, loop start, loop length
constexpr uint32_t kModOrderCount = 128;
constexpr uint32_t kModShortLayoutSamples = 15;
constexpr uint32_t kModLongLayoutSamples = 31;
constexpr uint32_t kModSignatureBytes = 4;
constexpr uint32_t kModBytesPerChannel = 64 * 4;  // 64 rows of 4-byte notes
constexpr uint32_t kFlt8PatternBytes = 2048;
constexpr uint32_t kDefaultChannels = 4;

// Bytes that may stand in a sample name. The 22 bytes after the fifteenth
// sample header are a name in a 31-sample file and the song length, restart
// byte and first orders in a 15-sample one; a byte outside this set there
// means the latter.
constexpr std::array<bool, 256> MakeNameCharacters() {
  std::array<bool, 256> allowed{};
  for (size_t c = 0x20; c <= 0x7E; ++c) allowed[c] = true;
  for (size_t c : {0x00u, 0x01u, 0x0Du, 0x0Eu, 0xC4u, 0xCDu, 0xE4u, 0xFFu}) allowed[c] = true;
  return allowed;
}
constexpr std::array<bool, 256> kNameCharacters = MakeNameCharacters();

bool IsNameText(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return kNameCharacters[b]; });
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint32_t CountIfInRange(int n, int highest) {
  return n >= 1 && n <= highest ? static_cast<uint32_t>(n) : kDefaultChannels;
}

struct PatternLayout {
  uint32_t channels = kDefaultChannels;
  bool flt8 = false;
};

// The channel count the 4 signature bytes at offset 1080 give.
PatternLayout LayoutFromSignature(std::span<const uint8_t> s) {
  auto is = [&](size_t from, std::string_view text) {
    return std::equal(text.begin(), text.end(), s.subspan(from).begin(),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
  PatternLayout layout;
  if (is(2, "CH")) {
    if (IsDigit(s[1])) layout.channels = CountIfInRange(10 * (s[0] - '0') + (s[1] - '0'), 31);
  } else if (is(1, "CHN")) {
    layout.channels = CountIfInRange(s[0] - '0', 9);
  } else if (is(0, "TDZ")) {
    layout.channels = CountIfInRange(s[3] - '0', 9);
  } else if (is(0, "CD81") || is(0, "OCTA")) {
    layout.channels = 8;
  } else if (is(0, "FLT8")) {
    layout.channels = 8;
    layout.flt8 = true;
  }
  return layout;
}

struct HeaderSample {
  std::string name;
  uint32_t byteLength = 0;  // as the header states it
};

HeaderSample ReadSampleHeader(ByteReader& reader) {
  HeaderSample sample;
  sample.name = reader.Text(kModNameBytes);
  sample.byteLength = 2u * reader.U16BE();
  reader.Skip(kModHeaderTailBytes);
  return sample;
}

}  // namespace

int32_t ModHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  list.Release();
  ByteReader reader(data);
  reader.Seek(kModTitleBytes);

  std::vector<HeaderSample> samples;
  for (uint32_t i = 0; i < kModShortLayoutSamples; ++i) samples.push_back(ReadSampleHeader(reader));

  // Offset 470: the sixteenth sample's name, or the song length, the restart
  // byte and the first 20 orders.
  std::span<const uint8_t> probe = reader.Bytes(kModNameBytes);
  if (!reader.Ok()) return 1;
  const bool longLayout = IsNameText(probe);
  std::array<uint8_t, kModOrderCount> orders{};
  if (longLayout) {
    reader.Seek(reader.Position() - kModNameBytes);
    for (uint32_t i = kModShortLayoutSamples; i < kModLongLayoutSamples; ++i)
      samples.push_back(ReadSampleHeader(reader));
    reader.Skip(2);  // song length, restart position
  } else {
    reader.Seek(reader.Position() - kModNameBytes + 2);
  }
  reader.CopyTo(orders.data(), orders.size());

  PatternLayout layout;
  if (longLayout) {
    std::span<const uint8_t> signature = reader.Bytes(kModSignatureBytes);
    if (!reader.Ok()) return 1;
    layout = LayoutFromSignature(signature);
  }
  if (!reader.Ok()) return 1;

  // Orders past the song length count too; FLT8 patterns are counted in pairs.
  uint32_t highest = 0;
  for (uint8_t order : orders) highest = std::max<uint32_t>(highest, layout.flt8 ? order >> 1 : order);
  const uint64_t patternBytes = layout.flt8 ? kFlt8PatternBytes : uint64_t{layout.channels} * kModBytesPerChannel;
  uint64_t position = reader.Position() + (uint64_t{highest} + 1) * patternBytes;

  // A sample that runs past the end of the file is cut there; one that starts
  // at or past it has no data. The next sample's place still follows from
  // the header's length, so the positions stay those of the complete file.
  for (const HeaderSample& sample : samples) {
    if (sample.byteLength == 0) continue;
    uint32_t length = LengthInImage(data.size(), position, sample.byteLength);
    list.AddEntry(length, static_cast<uint32_t>(std::min<uint64_t>(position, UINT32_MAX)), length, 1, 8,
                  sample.name, 0, SampleEncoding::Signed);
    position += sample.byteLength;
  }
  return 0;
}

int32_t ModHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  ByteReader reader(data);
  std::string title = reader.Text(kModTitleBytes);
  return ImportModule(*this, data, title, image);
}

}  // namespace zab
