// Where libzab writes the pack it built: a file or a buffer. The one place
// that hands a pack plan to the pack writer, so the writer can change how it
// produces its bytes (streaming them to the file) without the calls noticing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzo/lzo_block.h"
#include "api/pack_file.h"

namespace zabapi {

struct PackWriteChoice {
  bool lzo = false;
  zab::LzoLevel level = zab::LzoLevel::Fast;
  int32_t passwordSum = 0;  // scrambles the pack when its key is not 0
};

// The pack file in memory; false when the writer produced nothing.
bool WritePackToMemory(const zabcli::PackPlan& plan, const PackWriteChoice& choice, std::vector<uint8_t>& out);
// The pack file at `path`, replacing it as a whole, its length in `written`;
// false when anything fails (and the old file, if any, is still there).
bool WritePackToFile(const zabcli::PackPlan& plan, const PackWriteChoice& choice, const std::string& path,
                     uint64_t& written);

}  // namespace zabapi
