// Write-beside-and-rename, with the in-place cases it cannot cover.
#include "stream/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "stream/descriptor_io.h"

namespace zab {
namespace {

// The temporary name is the target's name cut to this many bytes, the marker
// and a random tail, so that it fits wherever the target's name fits.
constexpr size_t kTempPrefixBytes = 64;
constexpr char kTempMarker[] = ".zabtmp-";
constexpr size_t kTempRandomChars = 6;
constexpr int kTempAttempts = 64;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool Close() {
    if (fd_ < 0) return true;
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_;
};

// Opens for writing without waiting: a FIFO without a reader fails at once
// instead of blocking. Writes then block as usual.
int OpenForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RandomTail() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[kTempRandomChars] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // The tail only has to differ from names already there, which O_EXCL checks.
    static uint32_t counter = 0;
    uint32_t seed = static_cast<uint32_t>(::getpid()) * 2654435761u + ++counter;
    for (uint8_t& b : random) b = static_cast<uint8_t>(seed >>= 3);
  }
  std::string tail;
  for (uint8_t b : random) tail.push_back(kChars[b % (sizeof kChars - 1)]);
  return tail;
}

// A new file beside `target`, created with mode 0666 so that the umask
// decides its permissions as it would for any new file.
int CreateTemporary(const std::string& target, std::string& tempPath) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tempPath = TemporaryName(target);
    if (tempPath.empty()) return errno = EISDIR, -1;  // "folder/" names a folder, never a file
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteInPlace(FileDescriptor& fd, bool regular, std::span<const std::span<const uint8_t>> stretches) {
  if (regular && ::ftruncate(fd.get(), 0) != 0) return false;
  bool ok = WriteStretches(fd.get(), stretches) == 0;
  return fd.Close() && ok;
}

std::string Resolved(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

}  // namespace

std::string TemporaryName(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return {};
  return folder + name.substr(0, kTempPrefixBytes) + kTempMarker + RandomTail();
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  std::span<const uint8_t> stretches[] = {bytes};
  return WriteStretches(fd, stretches) == 0;
}

bool SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool WriteFileAtomically(const std::string& path, std::span<const std::span<const uint8_t>> stretches) {
  if (path.empty()) return false;
  // Only a link needs its target worked out; a name that is none is the
  // file itself, wherever the folders on its way lead.
  struct stat existing {};
  bool exists = ::lstat(path.c_str(), &existing) == 0;
  const bool link = exists && S_ISLNK(existing.st_mode);
  if (link) exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return false;
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device or a FIFO (/dev/null, a pipe to a player) is written to as it
    // is: renaming over it would replace the node itself.
    FileDescriptor fd(OpenForWriting(path));
    return fd.valid() && WriteInPlace(fd, false, stretches);
  }

  // A symbolic link keeps pointing where it did, at the replaced file.
  const std::string target = exists && link ? Resolved(path) : path;
  FileDescriptor current;
  mode_t mode = 0;
  if (exists) {
    // Replacing a file is writing it: one that cannot be opened for writing
    // stays as it is. Opening it neither truncates nor changes it.
    current.Reset(OpenForWriting(target));
    struct stat info {};
    if (!current.valid() || ::fstat(current.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Its permissions carry over to the new content, but a set-ID bit on a
    // file the library wrote would make a program of whatever it holds.
    mode = info.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }

  std::string tempPath;
  FileDescriptor temp(CreateTemporary(target, tempPath));
  if (!temp.valid()) return exists && WriteInPlace(current, true, stretches);
  bool ok = WriteStretches(temp.get(), stretches) == 0;
  if (exists) ok = ::fchmod(temp.get(), mode) == 0 && ok;
  ok = temp.Close() && ok;
  if (ok) ok = ::rename(tempPath.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tempPath.c_str());
    return false;
  }
  return true;
}

bool PendingFile::Create(const std::string& target) {
  Discard();
  fd_ = CreateTemporary(target, path_);
  if (fd_ < 0) {
    path_.clear();
    return false;
  }
  target_ = target;
  return true;
}

PendingFile::Outcome PendingFile::Commit(bool replace, bool synced) {
  if (fd_ < 0) return errno = EBADF, Outcome::Failed;
  bool ok = !synced || ::fsync(fd_) == 0;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok) ok = replace ? ::rename(path_.c_str(), target_.c_str()) == 0 : RenameNoReplace(path_, target_);
  if (!ok) {
    Outcome outcome = errno == EEXIST && !replace ? Outcome::Exists : Outcome::Failed;
    Discard();
    return outcome;
  }
  path_.clear();
  if (synced) SyncFolderOf(target_);
  return Outcome::Done;
}

// Cleaning up keeps errno: it tells the caller why the step before failed.
void PendingFile::Discard() {
  const int reason = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  errno = reason;
}

bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size) {
  std::span<const uint8_t> whole(bytes, size);
  return WriteFileAtomically(path, std::span<const std::span<const uint8_t>>(&whole, 1));
}

}  // namespace zab
