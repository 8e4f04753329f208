// How libzab puts the files it writes in place: a new file beside the target
// takes the target's name, replacing whatever held it or only where there is
// none yet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stream/output_file.h"

namespace zabapi {

// Whether a file is synced before it takes its name (and its folder after):
// what other files depend on is (a pack, the checksum file beside it);
// outputs that can be made again (modules, tunes, containers) are only
// renamed into place, as xz, zstd and gzip leave theirs.
enum class Durability { kRenamed, kSynced };

// Gives a written temporary file its target's name: ZAB_OK, ZAB_E_EXISTS
// (without `replace`, the name was taken) or ZAB_E_WRITE; on anything but
// ZAB_OK the temporary file is gone.
int CommitOutputFile(zab::PendingFile& file, bool replace, Durability durability);

// ZAB_OK, ZAB_E_EXISTS (only without `replace`: `path` names something
// already, which is left as it was) or ZAB_E_WRITE. The bytes go to a new
// file beside the target (synced first when asked) that takes the target's
// name, so no reader sees half a file and nothing is left behind on failure.
// Replacing, a link or a FIFO at `path` is replaced, not written through.
int WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                    Durability durability = Durability::kSynced);

// A whole file written now into a file without a name in its target's
// folder, and given the target's name later: many can be made while other
// work goes on and be put in place once they may, and nothing of one is
// left before it has its name, however the process ends.
class UnnamedFile {
 public:
  UnnamedFile() = default;
  ~UnnamedFile();  // an unnamed file goes with its descriptor
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;

  // ZAB_OK, or ZAB_E_WRITE with errno telling why (EOPNOTSUPP, EISDIR or
  // EINVAL where the file system makes no such files).
  int Write(const std::string& path, std::span<const uint8_t> bytes);
  // The file alone, for a writer that fills it through fd() piece by piece:
  // ZAB_OK or ZAB_E_WRITE as Write.
  int Open(const std::string& path);
  int fd() const { return fd_; }
  // Whether Open failed, with `why`, only because the file system makes no
  // file without a name there.
  static bool Unsupported(int why);
  // Gives the file its target's name as WriteOutputFile does (synced first
  // when asked): ZAB_OK, ZAB_E_EXISTS (without `replace`, the name was
  // taken) or ZAB_E_WRITE (errno tells why). The folder is not synced: a
  // caller that syncs syncs it once for all the files it put there. Either
  // way the file is given up.
  int Commit(bool replace, Durability durability);
  // Gives the file up (as the destructor does), leaving errno as it was.
  void Discard();

 private:
  bool LinkAs(const std::string& name) const;
  int CopyInPlace(bool replace, Durability durability);

  std::string path_;
  int fd_ = -1;
};

// A file made piece by piece (a pack streamed entry by entry) and put in
// place at the end. It has no name until then where the file system makes
// files without one, so nothing of it is left however the process ends;
// elsewhere it is made under the temporary name beside its target, which
// temporaryPath() tells a host that must remove it should it be stopped.
class StreamedOutputFile {
 public:
  // ZAB_OK or ZAB_E_WRITE (errno tells why).
  int Create(const std::string& path);
  int fd() const;
  // Empty while the file has no name.
  const std::string& temporaryPath() const;
  // Syncs the file, gives it its target's name as UnnamedFile::Commit does,
  // and syncs the folder: ZAB_OK, ZAB_E_EXISTS or ZAB_E_WRITE (errno tells
  // why). Either way the file is given up.
  int Commit(bool replace);
  // Gives the file up, leaving errno as it was.
  void Discard();

 private:
  UnnamedFile unnamed_;
  zab::PendingFile named_;  // only where no unnamed file could be made
  bool hasName_ = false;
  std::string target_;
};

}  // namespace zabapi
