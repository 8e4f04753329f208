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

// The file layout: magic, two version bytes, the banner and the unit count,
// then per unit a type byte, the ID and the data size before the data.
inline constexpr std::string_view kOrnMagic = "ORN1";  // compared without regard to case
inline constexpr uint8_t kOrnMajor = 1;
inline constexpr uint8_t kOrnMinor = 0;
inline constexpr size_t kOrnHeaderBytes = 4 + 1 + 1 + kOrnBannerBytes + 4;
inline constexpr size_t kOrnUnitHeaderBytes = 1 + kOrnIdChars + 4;

// The banner a container holds until it reads one from a file.
inline constexpr std::string_view kOrnDefaultBanner = "ORN container - zab";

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
  // The same for a container held in memory; the units copy their bytes.
  int32_t ReadBytes(std::span<const uint8_t> bytes);
  // Appends a unit holding a copy of `data`; at most 8 characters of `id`,
  // ending at a NUL, name it. Returns its index.
  uint32_t AddUnit(std::span<const uint8_t> data, std::string_view id, uint8_t type);
  // The lowest index whose ID equals `id` without regard to ASCII letter case,
  // comparing at most 8 characters and stopping at a NUL; NotFound if none.
  uint32_t FindById(std::string_view id) const;
  // The index of the n-th unit (from 0) of the given type; NotFound if none.
  uint32_t FindByType(uint32_t n, uint8_t type) const;
  const OrnUnit* UnitAt(uint32_t index) const;
  // Drops every unit; the banner stays.
  void Clear();

  uint32_t count() const { return static_cast<uint32_t>(units_.size()); }
  const std::array<char, kOrnBannerBytes>& banner() const { return banner_; }

 private:
  std::vector<OrnUnit> units_;
  std::array<char, kOrnBannerBytes> banner_{};
};

}  // namespace zab
