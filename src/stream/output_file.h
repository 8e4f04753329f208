// The output writer: a module or tune file replaces its target as a whole,
// through a temporary file beside it that is synced and renamed over it, so
// a failed call never leaves a damaged file where a good one stood.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zab {

// Writes the stretches, one after the other, as the whole content of `path`.
// False when the output cannot be created or written; no temporary file is
// left behind then, and an existing target is as it was unless it had to be
// written in place (below).
// - A new file gets mode 0666 less the umask; an existing one keeps its
//   permissions, but never a set-user-ID or set-group-ID bit.
// - An existing file that cannot be opened for writing is not replaced.
// - A symbolic link stays a link, to the replaced file.
// - A writable file in a folder where no temporary file can be made is
//   written in place.
// - A FIFO, a device or another file that is not regular is written in
//   place, opened so that it cannot block: a FIFO without a reader fails.
bool WriteFileAtomically(const std::string& path, std::span<const std::span<const uint8_t>> stretches);
bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size);

}  // namespace zab
