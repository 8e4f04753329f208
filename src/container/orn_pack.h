// OrnPack: an ORN container in memory, its units (tunes, the DUL pack, other
// data) each under an ID of up to 8 characters and a type byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format_limits.h"

namespace zab {

inline constexpr uint32_t NotFound = 666;  // what the look-ups give for no match
inline constexpr uint8_t kOrnUnitTune = 1;
inline constexpr uint8_t kOrnUnitPack = 2;

struct OrnUnit {
  std::vector<uint8_t> data;
  std::array<char, kOrnIdChars> id{};  // NUL-padded; no terminator at 8 characters
  uint8_t type = 0;

  uint32_t size() const { return static_cast<uint32_t>(data.size()); }
  std::string_view Id() const;
};

class OrnPack {
 public:
  OrnPack();

  // Appends the units of a container file. 1 when the file cannot be opened,
  // its magic is wrong, or it runs past its end (then nothing is kept).
  int32_t ReadFile(const std::string& path);
  uint32_t AddUnit(std::span<const uint8_t> data, std::string_view id, uint8_t type);
  uint32_t FindById(std::string_view id) const;
  uint32_t FindByType(uint32_t n, uint8_t type) const;
  const OrnUnit* UnitAt(uint32_t index) const;
  void Clear();

  uint32_t count() const { return static_cast<uint32_t>(units_.size()); }
  const std::array<char, kOrnBannerBytes>& banner() const { return banner_; }

 private:
  std::vector<OrnUnit> units_;
  std::array<char, kOrnBannerBytes> banner_{};
};

}  // namespace zab
