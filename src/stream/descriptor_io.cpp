// The loops around short and interrupted reads and writes.
#include "stream/descriptor_io.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zab {

// Repeats system calls until the bytes are moved, the file ends or a call fails. WriteStretches
// keeps a list of pending pieces and trims it after each write. ReadUpToAt counts what arrived,
// and ReadAllAt turns a short count into the errno left by it.
int WriteStretches(int fd, std::span<const std::span<const uint8_t>> stretches, std::optional<uint64_t> offset) {
  std::vector<iovec> pending;
  pending.reserve(stretches.size());
  // Empty stretches are dropped, since a write of nothing but those returns 0 and would be
  // reported as EIO.
  for (std::span<const uint8_t> s : stretches)
    if (!s.empty()) pending.push_back({const_cast<uint8_t*>(s.data()), s.size()});
  size_t first = 0;
  while (first < pending.size()) {
    // A gathered write takes at most IOV_MAX pieces; the loop sends the rest.
    const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
    const ssize_t n = offset ? ::pwritev(fd, pending.data() + first, count, static_cast<off_t>(*offset))
                             : ::writev(fd, pending.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress and no reason: the device gave up
    if (n <= 0) return errno;
    if (offset) *offset += static_cast<uint64_t>(n);
    // Past the stretches written whole, into the one written in part.
    size_t done = static_cast<size_t>(n);
    while (first < pending.size() && done >= pending[first].iov_len) done -= pending[first++].iov_len;
    // With pieces of 4 and 10 bytes and n = 6, the first is passed and the second resumes at byte
    // 2 with 8 left.
    if (done > 0) {
      pending[first].iov_base = static_cast<uint8_t*>(pending[first].iov_base) + done;
      pending[first].iov_len -= done;
    }
  }
  return 0;
}

size_t ReadUpToAt(int fd, uint64_t offset, std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // the file ends first
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int ReadAllAt(int fd, uint64_t offset, std::span<uint8_t> bytes) {
  // errno is consulted only on a short count, where the loop has set it; an empty span gives 0
  // without a read.
  return ReadUpToAt(fd, offset, bytes) == bytes.size() ? 0 : errno;
}

}  // namespace zab
