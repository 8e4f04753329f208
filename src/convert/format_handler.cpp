// The handler factory, the type table and the sample list.
#include "convert/format_handler.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "modules/it_handler.h"
#include "modules/mod_handler.h"
#include "modules/s3m_handler.h"
#include "modules/xm_handler.h"
#include "stream/byte_reader.h"
#include "tune/tune_handler.h"

namespace zab {

const ExtensionRow extensionTable[8] = {
    {".IT", "Impulse Tracker Module"}, {".XM", "Fast Tracker Module"},  {".S3M", "Scream Tracker Module"},
    {".MOD", "MOD Module"},            {".ZAB", "Carnodel Sound Format"}, {".ZAL", "Carnodel Tune File"},
    {"XXX", "XXX"},                    {"XXX", "XXX"},
};

void SampleOffsetList::AddEntry(uint32_t byteLength, uint32_t position, uint32_t frameCount, uint8_t channels,
                                uint8_t bits, std::string_view name, uint32_t rate, SampleEncoding encoding) {
  if (byteLength == 0) return;
  Entry& e = entries.emplace_back();
  e.byteLength = byteLength;
  e.position = position;
  e.frameCount = frameCount;
  e.channels = channels;
  e.bits = bits;
  e.rate = rate;
  e.encoding = encoding;
  SetNameText(e.name, name);
}

int32_t FormatHandler::SampleOffsets(std::span<const uint8_t>, SampleOffsetList&) { return 1; }

int32_t ImportModule(FormatHandler& handler, std::span<const uint8_t> data, std::string_view title,
                     ModuleImage& image) {
  SampleOffsetList list;
  if (handler.SampleOffsets(data, list) != 0) return 1;
  // Every slot copies its sample, so the copies may add up to the file at
  // most: samples of a module never share bytes, while a crafted sample table
  // can point thousands of entries at the same megabyte of data.
  uint64_t copied = 0;
  for (const auto& e : list.entries) {
    if (!FitsIn(data.size(), e.position, e.byteLength)) return 1;
    copied += e.byteLength;
  }
  if (copied > data.size()) return 1;
  image.SetTitle(title);
  image.slots.resize(list.count());
  image.sourceLengths.resize(list.count());
  for (uint32_t i = 0; i < list.count(); ++i) {
    const auto& e = list.entries[i];
    SampleSlot& slot = image.slots[i];
    slot.data.assign(data.begin() + e.position, data.begin() + e.position + e.byteLength);
    slot.channels = e.channels;
    slot.bits = e.bits;
    slot.frameCount = e.frameCount;
    slot.rate = e.rate;
    slot.name = e.name;
    image.sourceLengths[i] = e.byteLength;
  }
  image.bytes.assign(data.begin(), data.end());
  return 0;
}

uint32_t LengthInImage(uint64_t imageSize, uint64_t position, uint64_t byteLength) {
  if (position >= imageSize) return 0;
  return static_cast<uint32_t>(std::min(byteLength, imageSize - position));
}

std::unique_ptr<FormatHandler> CreateHandler(uint32_t type) {
  switch (static_cast<uint8_t>(type)) {
    case kTypeIt: return std::make_unique<ItHandler>();
    case kTypeXm: return std::make_unique<XmHandler>();
    case kTypeS3m: return std::make_unique<S3mHandler>();
    case kTypeMod: return std::make_unique<ModHandler>();
    case kTypeZab:
    case kTypeZal: return std::make_unique<TuneHandler>();
    default: return nullptr;
  }
}

ModuleType TypeFromPath(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return kTypeUnknown;
  std::string_view ext = path.substr(dot);
  // Letter case is folded for ASCII letters only, whatever the host's locale:
  // under a Turkish locale "i" and "I" are not each other's case, and under
  // a Latin-5 one 0xFD would fold to "I".
  auto asciiUpper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  auto equalIgnoringCase = [&](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
  };
  for (uint8_t row = 0; row <= kTypeZal; ++row)
    if (equalIgnoringCase(ext, extensionTable[row].extension)) return row == kTypeZal ? kTypeZab : ModuleType(row);
  return kTypeUnknown;
}

}  // namespace zab
