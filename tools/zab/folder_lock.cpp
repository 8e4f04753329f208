// The folder lock of zab encode.
#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "batch.h"

namespace zabcli {

// Takes an exclusive lock through the folder's own descriptor, trying once without blocking so
// that the wait can be announced before it begins. The descriptor stays in fd_ after a failed lock
// too, and closing it here ends the lock.
FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::Acquire(const std::filesystem::path& folder, std::string& error) {
  std::filesystem::path here = folder.empty() ? std::filesystem::path(".") : folder;
  fd_ = ::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot open the folder " + here.string() + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) {
    error = "cannot lock the folder " + here.string() + ": " + std::strerror(errno);
    return false;
  }
  PrintError("another zab is writing to " + here.string() + "; waiting for it to finish");
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can cut the wait short; that is no failure, so it starts again.
    if (errno == EINTR) continue;
    error = "cannot lock the folder " + here.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace zabcli
