// Writes ORN container files (version 1.0): a banner and units of any type,
// each under an ID of up to 8 characters. libzab, the tests and the fuzzers
// write them with this; libzabdll only reads containers and does not link it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zab {

struct OrnUnitInput {
  // Stored byte for byte, at most 8 of them, padded with zero bytes; an ID of
  // 8 characters has no terminator, and one with a NUL inside is kept as given.
  std::string id;
  uint8_t type = 0;  // 1 tune, 2 DUL sample pack, anything else other data
  std::vector<uint8_t> data;
};

// The whole container file; at most 100 bytes of the banner are kept. Empty
// when a unit or the unit count does not fit the format's 32-bit fields.
std::vector<uint8_t> WriteOrn(std::string_view banner, std::span<const OrnUnitInput> units);

}  // namespace zab
