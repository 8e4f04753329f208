// The container reader.
#include "container/orn_pack.h"

namespace zab {

std::string_view OrnUnit::Id() const {
  size_t n = 0;
  while (n < id.size() && id[n] != 0) ++n;
  return std::string_view(id.data(), n);
}

OrnPack::OrnPack() {}
int32_t OrnPack::ReadFile(const std::string&) { return 1; }
uint32_t OrnPack::AddUnit(std::span<const uint8_t>, std::string_view, uint8_t) { return NotFound; }
uint32_t OrnPack::FindById(std::string_view) const { return NotFound; }
uint32_t OrnPack::FindByType(uint32_t, uint8_t) const { return NotFound; }
const OrnUnit* OrnPack::UnitAt(uint32_t index) const { return index < units_.size() ? &units_[index] : nullptr; }
void OrnPack::Clear() { units_.clear(); }

}  // namespace zab
