// One writer per folder: an advisory lock (flock) on the folder itself, so no
// lock file is left behind, and a lock of a killed run ends with it.
#pragma once

#include <filesystem>
#include <string>

namespace zabcli {

// Held until destruction. A second zab that wants the folder waits, saying so.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Acquire(const std::filesystem::path& folder, std::string& error);

 private:
  int fd_ = -1;
};

}  // namespace zabcli
