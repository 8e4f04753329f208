// The container reader. A container is read whole and checked before anything
// of it is kept, so a file that runs past its end leaves the OrnPack as it was.
#include "container/orn_pack.h"

#include <algorithm>
#include <iterator>

#include "stream/byte_reader.h"
#include "stream/byte_stream.h"

namespace zab {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool MagicMatches(std::span<const uint8_t> bytes) {
  if (bytes.size() != kOrnMagic.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (AsciiLower(static_cast<char>(bytes[i])) != AsciiLower(kOrnMagic[i])) return false;
  }
  return true;
}

// The ID field's characters up to the first NUL, at most 8.
void StoreId(std::array<char, kOrnIdChars>& field, std::string_view text) {
  field.fill(0);
  for (size_t i = 0; i < field.size() && i < text.size() && text[i] != 0; ++i) field[i] = text[i];
}

// Compares like strncasecmp over 8 characters: a NUL on one side ends the
// comparison, and matches only a NUL on the other side.
bool IdEquals(const std::array<char, kOrnIdChars>& stored, std::string_view text) {
  for (size_t i = 0; i < stored.size(); ++i) {
    char a = stored[i];
    char b = i < text.size() ? text[i] : 0;
    if (AsciiLower(a) != AsciiLower(b)) return false;
    if (a == 0) return true;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::unique_ptr<ByteStream> stream = ByteStream::OpenFileReader(path);
  if (!stream) return false;
  bytes.resize(stream->size());
  return stream->ReadExact(bytes.data(), stream->size());
}

// Reads the units after the header. False when a count or a size runs past the end.
bool ReadUnits(ByteReader& in, std::vector<OrnUnit>& units) {
  uint32_t count = in.U32LE();
  if (!in.Ok()) return false;
  // Every unit takes at least its fixed fields, so the file bounds the count.
  if (count > in.Remaining() / kOrnUnitHeaderBytes) return false;
  units.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    OrnUnit unit;
    unit.type = in.U8();
    std::array<char, kOrnIdChars> rawId{};
    in.CopyTo(rawId.data(), rawId.size());
    uint32_t size = in.U32LE();
    std::span<const uint8_t> data = in.Bytes(size);
    if (!in.Ok()) return false;
    // An ID cut short by a NUL keeps nothing of the bytes after it.
    StoreId(unit.id, std::string_view(rawId.data(), rawId.size()));
    unit.data.assign(data.begin(), data.end());
    units.push_back(std::move(unit));
  }
  return true;
}

}  // namespace

std::string_view OrnUnit::Id() const {
  size_t n = 0;
  while (n < id.size() && id[n] != 0) ++n;
  return std::string_view(id.data(), n);
}

OrnPack::OrnPack() { std::copy(kOrnDefaultBanner.begin(), kOrnDefaultBanner.end(), banner_.begin()); }

int32_t OrnPack::ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return 1;
  return ReadBytes(bytes);
}

int32_t OrnPack::ReadBytes(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  if (!MagicMatches(in.Bytes(kOrnMagic.size()))) return 1;
  in.Skip(2);  // major and minor version: every container so far is 1.0
  std::array<char, kOrnBannerBytes> banner{};
  in.CopyTo(banner.data(), banner.size());
  std::vector<OrnUnit> units;
  if (!ReadUnits(in, units)) return 1;
  units_.reserve(units_.size() + units.size());
  std::move(units.begin(), units.end(), std::back_inserter(units_));
  banner_ = banner;
  return 0;
}

uint32_t OrnPack::AddUnit(std::span<const uint8_t> data, std::string_view id, uint8_t type) {
  OrnUnit unit;
  unit.data.assign(data.begin(), data.end());
  StoreId(unit.id, id);
  unit.type = type;
  units_.push_back(std::move(unit));
  return count() - 1;
}

uint32_t OrnPack::FindById(std::string_view id) const {
  for (uint32_t i = 0; i < count(); ++i) {
    if (IdEquals(units_[i].id, id)) return i;
  }
  return NotFound;
}

uint32_t OrnPack::FindByType(uint32_t n, uint8_t type) const {
  for (uint32_t i = 0; i < count(); ++i) {
    if (units_[i].type != type) continue;
    if (n == 0) return i;
    --n;
  }
  return NotFound;
}

const OrnUnit* OrnPack::UnitAt(uint32_t index) const { return index < count() ? &units_[index] : nullptr; }

void OrnPack::Clear() {
  units_.clear();
  units_.shrink_to_fit();
}

}  // namespace zab
