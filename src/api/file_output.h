// How libzab puts the files it writes in place: a new file beside the target
// takes the target's name, replacing whatever held it or only where there is
// none yet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zab {
class PendingFile;
}

namespace zabapi {

// Gives a written temporary file its target's name: ZAB_OK, ZAB_E_EXISTS
// (without `replace`, the name was taken) or ZAB_E_WRITE; on anything but
// ZAB_OK the temporary file is gone.
int CommitOutputFile(zab::PendingFile& file, bool replace);

// ZAB_OK, ZAB_E_EXISTS (only without `replace`: `path` names something
// already, which is left as it was) or ZAB_E_WRITE. The bytes go to a new
// file beside the target, synced before it takes the target's name, so no
// reader sees half a file and nothing is left behind on failure. Replacing,
// a link or a FIFO at `path` is replaced, not written through.
int WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace);

}  // namespace zabapi
