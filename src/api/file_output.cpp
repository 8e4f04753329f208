// A file written beside its target and linked to the target's name, which
// fails when that name is taken: two writers cannot both think they made
// the file, and an existing one is never replaced by a check that came late.
#include "api/file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "stream/output_file.h"
#include "zab.h"

namespace zabapi {
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return true;
}

void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return ZAB_E_EXISTS;
  std::string pattern = path + ".zab-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ZAB_E_WRITE;
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  int result = ZAB_E_WRITE;
  if (ok && ::link(name.data(), path.c_str()) == 0)
    result = ZAB_OK;
  else if (ok && errno == EEXIST)
    result = ZAB_E_EXISTS;
  ::unlink(name.data());
  if (result == ZAB_OK) SyncFolder(FolderOf(path));
  return result;
}

}  // namespace

int WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace) {
  if (!replace) return WriteNewFile(path, bytes);
  return zab::WriteFileAtomically(path, bytes.data(), bytes.size()) ? ZAB_OK : ZAB_E_WRITE;
}

}  // namespace zabapi
