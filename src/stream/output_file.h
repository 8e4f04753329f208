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

// What putting a file in place came to: it has its name, the name was taken
// (only without replacing; what held it is as it was), or it failed (errno
// tells why); on anything but Done nothing of the new file is left.
using FileOutcome = PendingFile::Outcome;

// Whether a file is synced before it takes its name (and its folder after):
// what other files depend on is (a pack, the checksum file beside it);
// outputs that can be made again (modules, tunes, containers) are only
// renamed into place, as xz, zstd and gzip leave theirs.
enum class Durability { kRenamed, kSynced };

// Gives a written temporary file its target's name.
FileOutcome CommitOutputFile(PendingFile& file, bool replace, Durability durability);

// Exists only without `replace` (`path` names something already, which is
// left as it was). The bytes go to a new file beside the target (synced
// first when asked) that takes the target's name, so no reader sees half a
// file and nothing is left behind on failure. Replacing, a link or a FIFO at
// `path` is replaced, not written through.
FileOutcome WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace,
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

  // False with errno telling why (EOPNOTSUPP, EISDIR or EINVAL where the
  // file system makes no such files).
  bool Write(const std::string& path, std::span<const uint8_t> bytes);
  // The file alone, for a writer that fills it through fd() piece by piece;
  // false as Write.
  bool Open(const std::string& path);
  int fd() const { return fd_; }
  // Whether Open failed, with `why`, only because the file system makes no
  // file without a name there.
  static bool Unsupported(int why);
  // Gives the file its target's name as WriteOutputFile does (synced first
  // when asked). The folder is not synced: a caller that syncs syncs it
  // once for all the files it put there. Either way the file is given up.
  FileOutcome Commit(bool replace, Durability durability);
  // Gives the file up (as the destructor does), leaving errno as it was.
  void Discard();

 private:
  bool LinkAs(const std::string& name) const;
  FileOutcome CopyInPlace(bool replace, Durability durability);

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
  // False with errno telling why.
  bool Create(const std::string& path);
  int fd() const;
  // Empty while the file has no name.
  const std::string& temporaryPath() const;
  // Syncs the file, gives it its target's name as UnnamedFile::Commit does,
  // and syncs the folder. Either way the file is given up.
  FileOutcome Commit(bool replace);
  // Gives the file up, leaving errno as it was.
  void Discard();

 private:
  UnnamedFile unnamed_;
  PendingFile named_;  // only where no unnamed file could be made
  bool hasName_ = false;
  std::string target_;
};

}  // namespace zab
