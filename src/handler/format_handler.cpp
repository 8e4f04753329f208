// The sample list, a module handler's import, and the look-ups over a table of formats.
#include "handler/format_handler.h"

#include <algorithm>
#include <cstdio>

#include "stream/byte_reader.h"

namespace zab {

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
std::string FormatHandler::HeaderTitle(std::span<const uint8_t>) const { return {}; }

ModuleExtent FormatHandler::Extent(std::span<const uint8_t>) const { return {}; }
std::string FormatHandler::HeaderVersion(std::span<const uint8_t>) const { return {}; }

std::string PrintableText(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string TrackerVersionText(uint16_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%02x", version >> 8, version & 0xFF);
  return text;
}

const char* EncodingName(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::Signed: return "signed";
    case SampleEncoding::Unsigned: return "unsigned";
    case SampleEncoding::Delta: return "delta";
    case SampleEncoding::Unknown: break;
  }
  return "unknown";
}

int32_t ImportModule(FormatHandler& handler, std::span<const uint8_t> data, std::string_view title,
                     ModuleImage& image) {
  SampleOffsetList list;
  if (handler.SampleOffsets(data, list) != 0) return 1;
  // Every slot copies its sample (unless the image keeps them in its bytes,
  // which refuses the same tables), so the copies may add up to the file at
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
    if (image.samplesInBytes) {
      slot.inBytesAt = e.position;
      slot.inBytesLength = e.byteLength;
    } else {
      slot.data.assign(data.begin() + e.position, data.begin() + e.position + e.byteLength);
    }
    slot.channels = e.channels;
    slot.bits = e.bits;
    slot.frameCount = e.frameCount;
    slot.rate = e.rate;
    slot.name = e.name;
    image.sourceLengths[i] = e.byteLength;
  }
  // The caller may have read the file into the image's bytes already, or
  // keep them for as long as the image is held.
  bool alreadyKept = data.data() == image.bytes.data() && data.size() == image.bytes.size();
  if (!alreadyKept && image.lendsBytes)
    image.lentBytes = data;
  else if (!alreadyKept)
    image.bytes.assign(data.begin(), data.end());
  image.listing = std::make_shared<const SampleOffsetList>(std::move(list));
  return 0;
}

uint32_t LengthInImage(uint64_t imageSize, uint64_t position, uint64_t byteLength) {
  if (position >= imageSize) return 0;
  return static_cast<uint32_t>(std::min(byteLength, imageSize - position));
}

const FormatRow* FormatTable::Find(ModuleType type) const {
  for (const FormatRow& row : rows_)
    if (row.type == type) return &row;
  return nullptr;
}

std::unique_ptr<FormatHandler> FormatTable::Create(ModuleType type) const {
  const FormatRow* row = Find(type);
  return row ? row->create() : nullptr;
}

bool FormatTable::IsModule(ModuleType type) const {
  const FormatRow* row = Find(type);
  return row != nullptr && row->kind == FormatKind::Module;
}

std::vector<const FormatRow*> FormatTable::ModuleRows() const {
  std::vector<const FormatRow*> modules;
  for (const FormatRow& row : rows_)
    if (row.kind == FormatKind::Module) modules.push_back(&row);
  return modules;
}

const char* FormatTable::ExtensionOf(ModuleType type) const {
  const FormatRow* row = Find(type);
  return row ? row->extension : "";
}

const char* FormatTable::NameOf(ModuleType type) const {
  const FormatRow* row = Find(type);
  return row ? row->name : "unknown";
}

ModuleType FormatTable::TypeFromPath(std::string_view path) const {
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
  // A tune held in a container unit is loaded as any other tune.
  for (const FormatRow& row : rows_)
    if (equalIgnoringCase(ext, row.extension)) return row.type == kTypeZal ? kTypeZab : row.type;
  return kTypeUnknown;
}

}  // namespace zab
