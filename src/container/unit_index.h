// Looking a container's units up by ID, as the library does (without regard
// to letter case, at most 8 characters, the lowest index first), through an
// index built once: looking up every unit of a large container stays linear.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "container/orn_pack.h"

namespace zab {

class UnitIndex {
 public:
  UnitIndex() = default;
  explicit UnitIndex(const zab::OrnPack& container) {
    for (uint32_t i = container.count(); i-- > 0;) byId_[Key(container.UnitAt(i)->Id())] = i;
  }
  bool Find(const std::string& id, uint32_t& index) const {
    auto it = byId_.find(Key(id));
    if (it == byId_.end()) return false;
    index = it->second;
    return true;
  }

 private:
  static std::string Key(std::string_view id) {
    std::string key(id.substr(0, std::min(id.find('\0'), zab::kOrnIdChars)));
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  std::unordered_map<std::string, uint32_t> byId_;
};

}  // namespace zab
