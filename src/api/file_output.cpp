// A file written beside its target and renamed to the target's name without
// replacing, which fails when that name is taken: two writers cannot both
// think they made the file, and an existing one is never replaced by a check
// that came late.
#include "api/file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "stream/output_file.h"
#include "zab.h"

namespace zabapi {
namespace {

int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return ZAB_E_EXISTS;
  std::string pattern = path + ".zab-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ZAB_E_WRITE;
  bool ok = zab::WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && zab::RenameNoReplace(name.data(), path)) {
    zab::SyncFolderOf(path);
    return ZAB_OK;
  }
  int result = ok && errno == EEXIST ? ZAB_E_EXISTS : ZAB_E_WRITE;
  ::unlink(name.data());
  return result;
}

}  // namespace

int WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace) {
  if (!replace) return WriteNewFile(path, bytes);
  return zab::WriteFileAtomically(path, bytes.data(), bytes.size()) ? ZAB_OK : ZAB_E_WRITE;
}

}  // namespace zabapi
