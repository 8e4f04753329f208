// The output writer: a module or tune file replaces its target as a whole,
// through a temporary file beside it that is renamed over it, so a failed
// call never leaves a damaged file where a good one stood. Outputs are not
// synced, as xz, zstd and gzip do not sync theirs: a module or a tune can be
// made again from what it came from. What other files depend on (a pack, the
// file beside it that vouches for it) is synced before it is named.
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

// The steps the writers beside this one (the tools' and libzab's, which
// register or refuse names of their own) share with it.
// Writes every byte to `fd`, again after an interrupted or short write.
bool WriteAll(int fd, std::span<const uint8_t> bytes);
// Syncs a folder, so that the entries renamed into it reach the disk.
bool SyncFolder(const std::string& folder);
// Syncs the folder `path` lies in ("." for a bare name).
void SyncFolderOf(const std::string& path);
// Renames without replacing: renameat2's RENAME_NOREPLACE, or on a file
// system without it a hard link of the new name (which fails on an existing
// one) and the removal of the old. errno is EEXIST when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to);

// The temporary name beside `target` that every writer of the library uses
// (see PendingFile), with a new random tail each time; not checked to be
// free. Empty when `target` names no file ("folder/").
std::string TemporaryName(const std::string& target);

// A new file beside its target under a temporary name, for a writer that
// makes its content piece by piece (a pack streamed entry by entry). The name
// is the one every writer of the library uses: the target's name cut to 64
// bytes, ".zabtmp-" and a random tail, so it fits wherever the target's name
// fits. Until Commit succeeds the file is removed when the object goes.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the file, mode 0666 less the umask. False (errno tells why)
  // when it cannot be made.
  bool Create(const std::string& target);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  enum class Outcome { Done, Exists, Failed };
  // Closes the file and gives it the target's name: over whatever has it
  // with `replace`, else only when the name is free (Exists when it is not).
  // With `synced` the file is synced before and the folder after. On
  // anything but Done the file is removed and errno tells why.
  Outcome Commit(bool replace, bool synced);
  // Removes the file (done by the destructor too), leaving errno as it was.
  void Discard();

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace zab
