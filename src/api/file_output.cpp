// A file written beside its target and renamed to the target's name. Without
// replacing, the rename fails when that name is taken: two writers cannot both
// think they made the file, and an existing one is never replaced by a check
// that came late. Replacing, the name is given to the new file whatever held
// it, a link included, as `xz -f` and `gzip -f` do: nothing is written through
// a link or into a FIFO that stands where an output belongs.
#include "api/file_output.h"

#include <sys/stat.h>

#include <cerrno>

#include "stream/output_file.h"
#include "zab.h"

namespace zabapi {
namespace {

// Only a name that is there is taken: a path that cannot be looked at (its
// folder missing or a file, the name too long) goes on to the write, which
// fails with that reason and never replaces anything.
bool NameTaken(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

int CommitOutputFile(zab::PendingFile& file, bool replace) {
  switch (file.Commit(replace)) {
    case zab::PendingFile::Outcome::Done: return ZAB_OK;
    case zab::PendingFile::Outcome::Exists: return ZAB_E_EXISTS;
    case zab::PendingFile::Outcome::Failed: break;
  }
  return ZAB_E_WRITE;
}

int WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace) {
  if (!replace && NameTaken(path)) return ZAB_E_EXISTS;
  zab::PendingFile file;
  if (!file.Create(path) || !zab::WriteAll(file.fd(), bytes)) return ZAB_E_WRITE;
  return CommitOutputFile(file, replace);
}

}  // namespace zabapi
