// The spool's file and the entries it holds in memory.
#include "pack/entry_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

namespace zab {

namespace {

// A file without a name in `folder`: O_TMPFILE, or, where the file system
// cannot make one, tmpfile()'s in the temporary folder, which is unlinked as
// soon as it is made.
int OpenUnnamed(const std::string& folder) {
  if (!folder.empty()) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  std::FILE* spare = std::tmpfile();
  if (spare == nullptr) return -1;
  const int fd = ::fcntl(::fileno(spare), F_DUPFD_CLOEXEC, 0);
  std::fclose(spare);
  return fd;
}

// The errno of a failed write (ENOSPC for one that wrote nothing), 0 when it
// succeeded.
int WriteAt(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The errno of a failed read (EIO for a file that ends before the entry
// does), 0 when it succeeded.
int ReadAt(int fd, std::span<uint8_t> bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::unique_ptr<EntrySpool> EntrySpool::Open(const std::string& folder, uint64_t heldCeiling) {
  const int fd = OpenUnnamed(folder);
  if (fd < 0) return nullptr;
  return std::unique_ptr<EntrySpool>(new EntrySpool(fd, heldCeiling));
}

EntrySpool::~EntrySpool() { ::close(fd_); }

std::optional<uint64_t> EntrySpool::Add(uint32_t index, std::span<const uint8_t> pcm) {
  if (full_) return std::nullopt;
  const uint64_t offset = end_;
  // What a failed write put in the file lies past every entry; none follows.
  if (WriteAt(fd_, pcm, offset) != 0) {
    full_ = true;
    return std::nullopt;
  }
  end_ += pcm.size();
  // A new entry is read next, when the index files it.
  Hold(index, std::make_shared<const std::vector<uint8_t>>(pcm.begin(), pcm.end()));
  return offset;
}

EntrySpool::Bytes EntrySpool::Read(uint32_t index, uint64_t offset, uint32_t length) {
  auto at = held_.find(index);
  if (at != held_.end()) {
    recent_.splice(recent_.begin(), recent_, at->second.recent);
    return at->second.bytes;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(length);
  if (int error = ReadAt(fd_, *bytes, offset); error != 0) {
    if (error_ == 0) error_ = error;
    std::fill(bytes->begin(), bytes->end(), 0);
  }
  Bytes read = std::move(bytes);
  Hold(index, read);
  return read;
}

int EntrySpool::ReadStretch(uint64_t offset, std::span<uint8_t> out) const { return ReadAt(fd_, out, offset); }

void EntrySpool::Forget() {
  held_.clear();
  recent_.clear();
  heldBytes_ = 0;
}

void EntrySpool::Hold(uint32_t index, Bytes bytes) {
  if (bytes->size() > heldCeiling_) return;
  while (!recent_.empty() && heldBytes_ + bytes->size() > heldCeiling_) {
    auto oldest = held_.find(recent_.back());
    heldBytes_ -= oldest->second.bytes->size();
    held_.erase(oldest);
    recent_.pop_back();
  }
  recent_.push_front(index);
  heldBytes_ += bytes->size();
  held_.insert_or_assign(index, HeldEntry{std::move(bytes), recent_.begin()});
}

}  // namespace zab
