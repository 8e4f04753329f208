// ModHandler: where the samples of MOD modules (15 and 31 samples, every
// signature) lie. MOD files carry no sample pointers: the data of the samples
// follows the patterns in header order, so every position follows from the
// header area (sample headers, order table, signature) alone. The layout is
// probed, the header area it implies is checked to be there, then read and
// walked. MOD has nothing to refuse: any signature is read, as 4 channels
// when it names none.
#include "modules/mod_handler.h"

#include <algorithm>
#include <array>
#include <string>

#include "modules/mod_format.h"
#include "modules/tracker_samples.h"

namespace zab {
namespace {

using namespace mod;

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

struct Layout {
  uint32_t samples = kShortLayoutSamples;
  uint64_t orders = kShortOrders;
  bool signature = false;
  uint64_t patterns = kShortPatterns;  // where the pattern data starts: the end of the header area
};

constexpr Layout kShortLayout{kShortLayoutSamples, kShortOrders, false, kShortPatterns};
constexpr Layout kLongLayout{kLongLayoutSamples, kLongOrders, true, kLongPatterns};

// False when the file ends before the bytes that tell the layouts apart.
bool ProbeLayout(std::span<const uint8_t> data, Layout& layout) {
  FieldReader fields(data, kLayoutProbe);
  std::span<const uint8_t> probe = fields.Bytes(0, kLayoutProbeBytes);
  if (!fields.Ok()) return false;
  layout = IsNameText(probe) ? kLongLayout : kShortLayout;
  return true;
}

struct HeaderSample {
  std::string name;
  uint32_t byteLength = 0;  // as the header states it
};

struct Header {
  std::vector<HeaderSample> samples;
  std::array<uint8_t, kOrderCount> orders{};
  std::span<const uint8_t> signature;  // empty in the 15-sample layout
};

// Reads the header area, which the caller has checked is there.
Header ReadHeader(std::span<const uint8_t> data, const Layout& layout) {
  Header header;
  for (uint32_t i = 0; i < layout.samples; ++i) {
    FieldReader fields(data, kSampleHeaders + kSampleHeaderBytes * i);
    HeaderSample& sample = header.samples.emplace_back();
    sample.name = fields.Text(kSampleName, kSampleNameBytes);
    sample.byteLength = 2u * fields.U16BE(kSampleWords);
  }
  FieldReader fields(data, layout.orders);
  std::span<const uint8_t> orders = fields.Bytes(0, kOrderCount);
  std::copy(orders.begin(), orders.end(), header.orders.begin());
  if (layout.signature) header.signature = FieldReader(data, kSignature).Bytes(0, kSignatureFieldBytes);
  return header;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint32_t CountIfInRange(int n, int highest) {
  return n >= 1 && n <= highest ? static_cast<uint32_t>(n) : kDefaultChannels;
}

struct PatternLayout {
  uint32_t channels = kDefaultChannels;
  bool flt8 = false;
};

// The channel count the 4 signature bytes give; 4 without a signature.
PatternLayout LayoutFromSignature(std::span<const uint8_t> s) {
  PatternLayout layout;
  if (s.size() != kSignatureFieldBytes) return layout;
  auto is = [&](size_t from, std::string_view text) { return Equals(s.subspan(from, text.size()), text); };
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

// Where the sample data starts: after as many patterns as the largest order
// asks for. Orders past the song length count too; FLT8 patterns are
// counted in pairs.
uint64_t SampleDataStart(const Header& header, const Layout& layout) {
  PatternLayout patterns = LayoutFromSignature(header.signature);
  uint32_t highest = 0;
  for (uint8_t order : header.orders) highest = std::max<uint32_t>(highest, patterns.flt8 ? order >> 1 : order);
  const uint64_t patternBytes =
      patterns.flt8 ? kFlt8PatternBytes : uint64_t{patterns.channels} * kBytesPerChannel;
  return layout.patterns + (uint64_t{highest} + 1) * patternBytes;
}

// A sample that runs past the end of the file is cut there; one that starts
// at or past it has no data. The next sample's place still follows from the
// header's length, so the positions stay those of the complete file. Every
// MOD sample is plain signed PCM.
void ListSamples(std::span<const uint8_t> data, const Header& header, uint64_t position, SampleOffsetList& list) {
  for (const HeaderSample& sample : header.samples) {
    if (sample.byteLength == 0) continue;
    uint32_t length = LengthInImage(data.size(), position, sample.byteLength);
    list.AddEntry(length, static_cast<uint32_t>(std::min<uint64_t>(position, UINT32_MAX)), length, 1, 8,
                  sample.name, 0, SampleEncoding::Signed);
    position += sample.byteLength;
  }
}

}  // namespace

int32_t ModHandler::SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) {
  list.Release();
  Layout layout;
  if (!ProbeLayout(data, layout)) return 1;
  if (data.size() < layout.patterns) return 1;
  Header header = ReadHeader(data, layout);
  ListSamples(data, header, SampleDataStart(header, layout), list);
  return 0;
}

int32_t ModHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, HeaderTitle(data), image);
}

std::string ModHandler::HeaderTitle(std::span<const uint8_t> data) const {
  return TextAt(data, mod::kTitle, mod::kTitleBytes);
}

// The signature of the 31-sample layout, when it is four printable characters.
std::string ModHandler::HeaderVersion(std::span<const uint8_t> data) const {
  std::string signature = PrintableText(TextAt(data, mod::kSignature, mod::kSignatureFieldBytes));
  return signature.size() == mod::kSignatureFieldBytes && signature.find('?') == std::string::npos
             ? "signature " + signature
             : "no signature";
}

// The 31-sample layout with a signature at 1080 naming the channels: the
// header, the patterns the order table reaches, the samples. Without such a
// signature (15 samples, or a tag naming no channels) the extent is not known.
ModuleExtent ModHandler::Extent(std::span<const uint8_t> data) const {
  using namespace mod;
  FieldReader field(data, kSignature);
  std::span<const uint8_t> bytes = field.Bytes(0, kSignatureFieldBytes);
  if (!field.Ok()) return {};
  std::string tag(bytes.begin(), bytes.end());
  auto digit = [](char c) { return static_cast<uint64_t>(c - '0'); };
  uint64_t channels = 0;
  if (tag == "M.K." || tag == "M!K!" || tag == "FLT4" || tag == "4CHN") channels = 4;
  else if (tag.substr(1) == "CHN" && tag[0] >= '1' && tag[0] <= '9') channels = digit(tag[0]);
  else if (tag.substr(2) == "CH" && tag[0] >= '1' && tag[0] <= '3' && tag[1] >= '0' && tag[1] <= '9')
    channels = 10 * digit(tag[0]) + digit(tag[1]);
  if (channels == 0) return {};
  ExtentWalk e(data, kSignature + kSignatureFieldBytes);
  uint64_t highest = 0;
  for (uint64_t i = 0; i < kOrderCount; ++i) highest = std::max(highest, e.Field(kLongOrders + i, 1));
  uint64_t at = kLongPatterns + (highest + 1) * kBytesPerChannel * channels;
  for (uint64_t i = 0; i < kLongLayoutSamples; ++i)
    at += 2 * e.Field(kSampleHeaders + kSampleHeaderBytes * i + kSampleWords, 2, true);
  e.Need(at);
  return e.extent();
}

}  // namespace zab
