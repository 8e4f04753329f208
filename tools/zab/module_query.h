// What libzab says of a module: its format, title and version, and its
// samples as a tune's records follow them, each with its encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zab.h"

namespace zabcli {

struct ModuleReport {
  zab_module_info info{};
  std::vector<zab_module_sample> samples;
};

// False when libzab cannot list the module's samples as a module of the
// ZAB_FORMAT_ `format`.
bool QueryModule(std::span<const uint8_t> module, int format, ModuleReport& report);

}  // namespace zabcli
