// The container writer: the header, then each unit's fixed fields and data.
#include "container/orn_writer.h"

#include <algorithm>
#include <limits>

#include "container/orn_pack.h"

namespace zab {

namespace {

// Builds a container in two passes over the units: the first checks and sums the sizes, so a
// refusal comes before a byte is written, and the second appends to a buffer reserved once. Field
// order and widths must stay those that OrnPack::ReadBytes takes.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  // Low byte first on any host: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// `width` bytes: the text's first bytes, then zero bytes.
void PutPadded(std::vector<uint8_t>& out, std::string_view text, size_t width) {
  size_t n = std::min(text.size(), width);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), width - n, 0);
}

}  // namespace

std::vector<uint8_t> WriteOrn(std::string_view banner, std::span<const OrnUnitInput> units) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  uint64_t total = zab::kOrnHeaderBytes;
  for (const OrnUnitInput& unit : units) {
    // A longer size would lose its high bits in the 32-bit field. The empty result is distinct
    // from a container without units, which still has its header.
    if (unit.data.size() > kMax32) return {};
    total += zab::kOrnUnitHeaderBytes + unit.data.size();
  }
  if (units.size() > kMax32) return {};

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  out.insert(out.end(), zab::kOrnMagic.begin(), zab::kOrnMagic.end());
  out.push_back(zab::kOrnMajor);
  out.push_back(zab::kOrnMinor);
  PutPadded(out, banner, zab::kOrnBannerBytes);
  PutU32(out, static_cast<uint32_t>(units.size()));
  for (const OrnUnitInput& unit : units) {
    out.push_back(unit.type);
    PutPadded(out, unit.id, zab::kOrnIdChars);
    PutU32(out, static_cast<uint32_t>(unit.data.size()));
    out.insert(out.end(), unit.data.begin(), unit.data.end());
  }
  return out;
}

}  // namespace zab
