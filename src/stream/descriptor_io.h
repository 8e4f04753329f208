// Whole stretches of bytes to and from a file descriptor: the system may
// move fewer bytes than asked, or be interrupted, and every caller wants all
// or a reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zab {

// Writes the stretches one after the other, in as few gathered writes as the
// system takes, again after an interrupted or short write: from `offset` when
// one is given (the file position stays where it was), else at the file
// position. 0, or the errno of the write that failed (EIO for one that wrote
// nothing); errno is left so too.
int WriteStretches(int fd, std::span<const std::span<const uint8_t>> stretches,
                   std::optional<uint64_t> offset = std::nullopt);

// Reads into `bytes` from `offset` on, again after an interrupted or short
// read, until they are full or the file ends or fails; the file position
// stays where it was. How many bytes were read (a file that shrank under its
// reader gives what it still has).
size_t ReadUpToAt(int fd, uint64_t offset, std::span<uint8_t> bytes);

// Fills `bytes` from `offset` on, again after an interrupted or short read;
// the file position stays where it was. 0, or the errno of the read that
// failed (EIO when the file ends first); errno is left so too.
int ReadAllAt(int fd, uint64_t offset, std::span<uint8_t> bytes);

}  // namespace zab
