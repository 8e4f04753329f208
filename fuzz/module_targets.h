// How the fuzz inputs name a module format: by the rows of the library's
// format table, so a new module format is fuzzed once it has a row (and a
// target in fuzz/CMakeLists.txt and fuzz/run.sh).
//  - A module target is named by its format's extension: "it" for ".IT".
//  - The round trip's first byte numbers a module row in table order with
//    bits 0-1 (the low ones) and 4-7, modulo the number of module rows;
//    bits 2 and 3 are the pack's options. With the four formats of today
//    bits 0-1 alone pick the format, as they always have, so kept seeds and
//    findings mean what they meant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/format_table.h"

namespace zabfuzz {

inline const std::vector<const zab::FormatRow*>& ModuleRows() {
  static const std::vector<const zab::FormatRow*> rows = zab::Formats().ModuleRows();
  return rows;
}

// The row's extension in lower case, with its dot (".it").
inline std::string LowerExtension(const zab::FormatRow& row) {
  std::string extension = row.extension;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

inline std::string TargetName(const zab::FormatRow& row) { return LowerExtension(row).substr(1); }

// The module format a target name names; kTypeUnknown for any other name.
inline zab::ModuleType ModuleTypeOfTarget(std::string_view target) {
  for (const zab::FormatRow* row : ModuleRows())
    if (TargetName(*row) == target) return row->type;
  return zab::kTypeUnknown;
}

inline const zab::FormatRow& RoundTripFormat(uint8_t options) {
  const unsigned bits = options;
  const unsigned number = (bits & 3u) | ((bits >> 4u) << 2u);
  return *ModuleRows()[number % ModuleRows().size()];
}

// The bits of the round trip's first byte that pick `type`; 0 (the first
// module format) for a type that is not a module format.
inline uint8_t RoundTripFormatBits(zab::ModuleType type) {
  for (size_t i = 0; i < ModuleRows().size(); ++i)
    if (ModuleRows()[i]->type == type) return static_cast<uint8_t>((i & 3u) | ((i >> 2u) << 4u));
  return 0;
}

}  // namespace zabfuzz
