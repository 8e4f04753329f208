// A file written beside its target and renamed to the target's name without
// replacing, which fails when that name is taken: two writers cannot both
// think they made the file, and an existing one is never replaced by a check
// that came late.
#include "api/file_output.h"

#include <unistd.h>

#include <cerrno>

#include "stream/output_file.h"
#include "zab.h"

namespace zabapi {
namespace {

int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return ZAB_E_EXISTS;
  zab::PendingFile file;
  if (!file.Create(path) || !zab::WriteAll(file.fd(), bytes)) return ZAB_E_WRITE;
  switch (file.Commit(false)) {
    case zab::PendingFile::Outcome::Done: return ZAB_OK;
    case zab::PendingFile::Outcome::Exists: return ZAB_E_EXISTS;
    case zab::PendingFile::Outcome::Failed: break;
  }
  return ZAB_E_WRITE;
}

}  // namespace

int WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace) {
  if (!replace) return WriteNewFile(path, bytes);
  return zab::WriteFileAtomically(path, bytes.data(), bytes.size()) ? ZAB_OK : ZAB_E_WRITE;
}

}  // namespace zabapi
