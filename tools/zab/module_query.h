// What libzab says of a module: its format, title and version, and its
// samples as a tune's records follow them, each with its encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

// The most a tune may rebuild to (zab.h: ZAB_CEILING_MODULE), and so the
// largest module that becomes a tune.
inline constexpr uint64_t kLargestModule = uint64_t{1} << 30;

// Why a module file of the ZAB_FORMAT_ `format` past kLargestModule is
// refused before it is read whole, from its size and its first bytes; ""
// when it is not past it (or is standard input). Its first bytes show it is
// not of its format ("not a Fast Tracker 2 module"), or its headers say it
// takes far less than its size, or else it is too large to become a tune.
// With `describing` (zab info), a file whose headers say it is that large,
// or that runs past the first bytes, is not refused: it is read and
// described.
std::string OversizedModule(const std::filesystem::path& path, int format, bool describing);

}  // namespace zabcli
