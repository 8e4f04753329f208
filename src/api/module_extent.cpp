// How long a module's own headers say it is: libzab's answer to "cut short,
// or not of this format at all?" for a module the encoder refuses.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "api/api_objects.h"
#include "modules/it_format.h"
#include "modules/mod_format.h"
#include "modules/s3m_format.h"
#include "modules/xm_format.h"
#include "stream/byte_reader.h"

using namespace zabapi;

namespace {

using zab::ByteReader;

// How long a module's headers say it is: every header, table, pattern and
// sample they point to must lie inside the file. `exact` is false when the
// file ends inside the headers, so only a lower bound is known.
struct Extent {
  uint64_t end = 0;
  bool exact = true;
  bool known = false;  // the signature matched and the counts could be read

  void Need(uint64_t position) { end = std::max(end, position); }
  // A field of `width` bytes at `position`: its value, or a lower bound noted.
  uint64_t Field(std::span<const uint8_t> module, uint64_t position, uint64_t width, bool bigEndian = false) {
    Need(position + width);
    ByteReader in(module);
    if (!in.Seek(position) || !in.CanRead(width)) return exact = false, 0;
    if (width == 1) return in.U8();
    if (width == 2) return bigEndian ? in.U16BE() : in.U16LE();
    return in.U32LE();
  }
};

std::string TextAt(std::span<const uint8_t> module, size_t at, size_t width) {
  ByteReader in(module);
  if (!in.Seek(at) || !in.CanRead(width)) return {};
  return std::string(in.Text(width));
}

bool Starts(std::span<const uint8_t> module, size_t at, std::string_view magic) {
  return TextAt(module, at, magic.size()) == magic;
}

// Impulse Tracker: the order, instrument, sample and pattern tables after
// the 192-byte header; each sample header's data; each pattern's packed rows.
Extent ItExtent(std::span<const uint8_t> m) {
  using namespace zab::it;
  Extent e;
  if (!Starts(m, 0, kFileSignature)) return e;
  e.known = true;
  uint64_t orders = e.Field(m, kOrderCount, 2), instruments = e.Field(m, kInstrumentCount, 2);
  uint64_t samples = e.Field(m, kSampleCount, 2), patterns = e.Field(m, kPatternCount, 2);
  uint64_t table = kOrderList + orders;
  for (uint64_t i = 0; i < instruments && e.exact; ++i) {
    uint64_t at = e.Field(m, table + kTableEntryBytes * i, 4);
    if (e.exact) e.Need(at + kInstrumentHeaderBytes);
  }
  table += kTableEntryBytes * instruments;
  for (uint64_t i = 0; i < samples && e.exact; ++i) {
    uint64_t header = e.Field(m, table + kTableEntryBytes * i, 4);
    uint64_t flags = e.Field(m, header + kFlags, 1), frames = e.Field(m, header + kLength, 4);
    uint64_t data = e.Field(m, header + kDataPointer, 4);
    if (e.exact) e.Need(header + kSampleHeaderBytes);
    if (e.exact && (flags & kFlagHasData) && !(flags & kFlagCompressed) && frames > 0)
      e.Need(data + frames * ((flags & kFlag16Bit) ? 2 : 1) * ((flags & kFlagStereo) ? 2 : 1));
  }
  table += kTableEntryBytes * samples;
  for (uint64_t i = 0; i < patterns && e.exact; ++i) {
    uint64_t at = e.Field(m, table + kTableEntryBytes * i, 4);
    if (e.exact && at != 0) e.Need(at + kPatternHeaderBytes + e.Field(m, at + kPackedLength, 2));
  }
  return e;
}

// Fast Tracker 2: the header, then each pattern and each instrument with its
// sample headers, then the instrument's sample data, all in file order.
Extent XmExtent(std::span<const uint8_t> m) {
  using namespace zab::xm;
  Extent e;
  if (!Starts(m, 0, kIdText)) return e;
  e.known = true;
  uint64_t at = kHeaderSize + e.Field(m, kHeaderSize, 4);
  uint64_t patterns = e.Field(m, kPatternCount, 2), instruments = e.Field(m, kInstrumentCount, 2);
  for (uint64_t i = 0; i < patterns && e.exact; ++i)
    at += e.Field(m, at + kPatternHeaderLength, 4) + e.Field(m, at + kPackedSize, 2);
  for (uint64_t i = 0; i < instruments && e.exact; ++i) {
    uint64_t size = e.Field(m, at + kInstrumentSize, 4), count = e.Field(m, at + kSampleCount, 2);
    uint64_t headerSize = count > 0 ? e.Field(m, at + kSampleHeaderSize, 4) : 0;
    at += size;
    uint64_t data = 0;
    for (uint64_t s = 0; s < count && e.exact; ++s) data += e.Field(m, at + s * headerSize + kSampleLength, 4);
    at += count * headerSize + data;
  }
  e.Need(at);
  return e;
}

// Scream Tracker 3: instruments and patterns at paragraph pointers.
Extent S3mExtent(std::span<const uint8_t> m) {
  using namespace zab::s3m;
  Extent e;
  if (!Starts(m, kSignature, kSignatureText)) return e;
  e.known = true;
  uint64_t orders = e.Field(m, kOrderCount, 2), instruments = e.Field(m, kInstrumentCount, 2);
  uint64_t patterns = e.Field(m, kPatternCount, 2);
  uint64_t table = kOrderList + orders;
  for (uint64_t i = 0; i < instruments && e.exact; ++i) {
    uint64_t at = kParagraph * e.Field(m, table + kPointerBytes * i, 2);
    if (!e.exact || e.Field(m, at + kType, 1) != kTypePcm) continue;
    e.Need(at + kInstrumentHeaderBytes);
    uint64_t data = kParagraph * ((e.Field(m, at + kDataPointerHigh, 1) << 16) | e.Field(m, at + kDataPointer, 2));
    uint64_t length = e.Field(m, at + kLength, 4), flags = e.Field(m, at + kFlags, 1);
    if (e.exact && length > 0)
      e.Need(data + length * ((flags & kFlagStereo) ? 2 : 1) * ((flags & kFlag16Bit) ? 2 : 1));
  }
  table += kPointerBytes * instruments;
  for (uint64_t i = 0; i < patterns && e.exact; ++i) {
    uint64_t at = kParagraph * e.Field(m, table + kPointerBytes * i, 2);
    if (e.exact && at != 0) e.Need(at + e.Field(m, at + kPatternLength, 2));
  }
  return e;
}

// ProTracker and its kin (31 samples and a signature at 1080 naming the
// channels): the header, the patterns the order table reaches, the samples.
Extent ModExtent(std::span<const uint8_t> m) {
  using namespace zab::mod;
  Extent e;
  std::string tag = TextAt(m, kSignature, kSignatureFieldBytes);
  if (tag.size() != kSignatureFieldBytes) return e;
  auto digit = [](char c) { return static_cast<uint64_t>(c - '0'); };
  uint64_t channels = 0;
  if (tag == "M.K." || tag == "M!K!" || tag == "FLT4" || tag == "4CHN") channels = 4;
  else if (tag.substr(1) == "CHN" && tag[0] >= '1' && tag[0] <= '9') channels = digit(tag[0]);
  else if (tag.substr(2) == "CH" && tag[0] >= '1' && tag[0] <= '3' && tag[1] >= '0' && tag[1] <= '9')
    channels = 10 * digit(tag[0]) + digit(tag[1]);
  if (channels == 0) return e;
  e.known = true;
  uint64_t highest = 0;
  for (uint64_t i = 0; i < kOrderCount; ++i) highest = std::max(highest, e.Field(m, kLongOrders + i, 1));
  uint64_t at = kLongPatterns + (highest + 1) * kBytesPerChannel * channels;
  for (uint64_t i = 0; i < kLongLayoutSamples; ++i)
    at += 2 * e.Field(m, kSampleHeaders + kSampleHeaderBytes * i + kSampleWords, 2, true);
  e.Need(at);
  return e;
}

Extent ExtentOf(int format, std::span<const uint8_t> module) {
  switch (format) {
    case ZAB_FORMAT_IT: return ItExtent(module);
    case ZAB_FORMAT_XM: return XmExtent(module);
    case ZAB_FORMAT_S3M: return S3mExtent(module);
    case ZAB_FORMAT_MOD: return ModExtent(module);
    default: break;
  }
  return {};
}

}  // namespace

extern "C" {

ZAB_API int zab_module_extent_query(int format, const void* module, size_t module_size, zab_module_extent* extent) {
  if ((module == nullptr && module_size != 0) || extent == nullptr) return ZAB_E_ARGUMENT;
  if (!zab::IsModuleFormatNumber(format)) return ZAB_E_ARGUMENT;
  if (!FitsFormats(module_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    Extent e = ExtentOf(format, std::span<const uint8_t>(static_cast<const uint8_t*>(module), module_size));
    *extent = zab_module_extent{e.known ? 1 : 0, e.exact ? 1 : 0, e.end};
    return ZAB_OK;
  });
}

}  // extern "C"
