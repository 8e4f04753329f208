// A file written beside its target and renamed to the target's name. Without
// replacing, the rename fails when that name is taken: two writers cannot both
// think they made the file, and an existing one is never replaced by a check
// that came late. Replacing, the name is given to the new file whatever held
// it, a link included, as `xz -f` and `gzip -f` do: nothing is written through
// a link or into a FIFO that stands where an output belongs.
#include "stream/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "stream/descriptor_io.h"

namespace zab {
namespace {

// Only a name that is there is taken: a path that cannot be looked at (its
// folder missing or a file, the name too long) goes on to the write, which
// fails with that reason and never replaces anything.
bool NameTaken(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The most a file without a name holds in memory while it is copied to a
// file beside its target.
constexpr uint64_t kCopyStretchBytes = uint64_t{1} << 20;

}  // namespace

FileOutcome CommitOutputFile(PendingFile& file, bool replace, Durability durability) {
  return file.Commit(replace, durability == Durability::kSynced);
}

FileOutcome WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                            Durability durability) {
  if (!replace && NameTaken(path)) return FileOutcome::Exists;
  PendingFile file;
  if (!file.Create(path) || !WriteAll(file.fd(), bytes)) return FileOutcome::Failed;
  return CommitOutputFile(file, replace, durability);
}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool UnnamedFile::Open(const std::string& path) {
  Discard();
  const size_t slash = path.rfind('/');
  if (slash == path.size() - 1) return errno = EISDIR, false;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

bool UnnamedFile::Write(const std::string& path, std::span<const uint8_t> bytes) {
  return Open(path) && WriteAll(fd_, bytes);
}

// A kernel without O_TMPFILE takes it for O_DIRECTORY and answers EISDIR; a
// file system without files that have no name answers EOPNOTSUPP, or EINVAL
// on some older kernels.
bool UnnamedFile::Unsupported(int why) { return why == EOPNOTSUPP || why == EISDIR || why == EINVAL; }

void UnnamedFile::Discard() {
  const int why = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  errno = why;
}

// A second name for the open file: the descriptor itself where the process
// may, else its entry in /proc.
bool UnnamedFile::LinkAs(const std::string& name) const {
  if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Without either way to name it, its bytes go through the file beside, a
// stretch at a time: a streamed pack can be far larger than memory allows.
FileOutcome UnnamedFile::CopyInPlace(bool replace, Durability durability) {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return FileOutcome::Failed;
  if (!replace && NameTaken(path_)) return FileOutcome::Exists;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  std::vector<uint8_t> stretch(static_cast<size_t>(std::min<uint64_t>(size, kCopyStretchBytes)));
  PendingFile file;
  if (!file.Create(path_)) return FileOutcome::Failed;
  for (uint64_t done = 0; done < size;) {
    std::span<uint8_t> part(stretch.data(), static_cast<size_t>(std::min<uint64_t>(size - done, stretch.size())));
    if (ReadAllAt(fd_, done, part) != 0 || !WriteAll(file.fd(), part)) return FileOutcome::Failed;
    done += part.size();
  }
  return CommitOutputFile(file, replace, durability);
}

FileOutcome UnnamedFile::Commit(bool replace, Durability durability) {
  if (fd_ < 0) return errno = EBADF, FileOutcome::Failed;
  FileOutcome result = FileOutcome::Done;
  if (durability == Durability::kSynced && ::fsync(fd_) != 0) {
    result = FileOutcome::Failed;
  } else if (!replace) {
    // A name that is taken, a link that leads nowhere too, stays as it is.
    if (!LinkAs(path_)) result = errno == EEXIST ? FileOutcome::Exists : CopyInPlace(false, durability);
  } else {
    // Linked under the temporary name first, then renamed over whatever
    // holds the name, so that the name never lacks a whole file.
    std::string temporary;
    bool linked = false;
    for (int attempt = 0; attempt < 64 && !linked; ++attempt) {
      temporary = TemporaryName(path_);
      linked = LinkAs(temporary);
      if (!linked && errno != EEXIST) break;
    }
    if (!linked) {
      result = CopyInPlace(true, durability);
    } else if (::rename(temporary.c_str(), path_.c_str()) != 0) {
      const int why = errno;
      ::unlink(temporary.c_str());
      errno = why;
      result = FileOutcome::Failed;
    }
  }
  Discard();
  return result;
}

bool StreamedOutputFile::Create(const std::string& path) {
  Discard();
  target_ = path;
  if (unnamed_.Open(path)) return true;
  if (!UnnamedFile::Unsupported(errno) || !named_.Create(path)) return false;
  hasName_ = true;
  return true;
}

int StreamedOutputFile::fd() const { return hasName_ ? named_.fd() : unnamed_.fd(); }

const std::string& StreamedOutputFile::temporaryPath() const {
  static const std::string kNone;
  return hasName_ ? named_.path() : kNone;
}

FileOutcome StreamedOutputFile::Commit(bool replace) {
  if (hasName_) {
    hasName_ = false;
    return CommitOutputFile(named_, replace, Durability::kSynced);  // which syncs the folder
  }
  const FileOutcome result = unnamed_.Commit(replace, Durability::kSynced);
  if (result == FileOutcome::Done) SyncFolderOf(target_);
  return result;
}

void StreamedOutputFile::Discard() {
  unnamed_.Discard();
  named_.Discard();
  hasName_ = false;
}

}  // namespace zab
