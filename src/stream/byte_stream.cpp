// File and memory streams. File readers use positioned reads, so the stream's
// own position is the only file position there is.
#include "stream/byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format_limits.h"
#include "stream/byte_source.h"
#include "stream/descriptor_io.h"

namespace zab {

int OpenRegularFile(const std::string& path, uint32_t& size) {
  if (path.empty()) return -1;
  // Only regular files are read. A FIFO or a device is turned away before it
  // is opened, and the open cannot block either (a FIFO swapped in between
  // opens at once without a writer and fails the check below).
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) > kMaxFileSize) {
    ::close(fd);
    return -1;
  }
  size = static_cast<uint32_t>(info.st_size);
  return fd;
}

std::unique_ptr<ByteStream> ByteStream::OpenFileReader(const std::string& path) {
  uint32_t size = 0;
  int fd = OpenRegularFile(path, size);
  if (fd < 0) return nullptr;
  std::unique_ptr<ByteStream> stream(new ByteStream(Kind::kFileReader));
  stream->fd_ = fd;
  stream->size_ = size;
  stream->name_ = path;
  return stream;
}

std::unique_ptr<ByteStream> ByteStream::OpenSourceReader(std::shared_ptr<const ByteSource> source) {
  std::unique_ptr<ByteStream> stream(new ByteStream(Kind::kSourceReader));
  stream->size_ = source->size();
  stream->base_ = source->data();
  stream->name_ = source->name();
  stream->source_ = std::move(source);
  return stream;
}

std::unique_ptr<ByteStream> ByteStream::OpenMemoryReader(const uint8_t* buffer, uint32_t size) {
  std::unique_ptr<ByteStream> stream(new ByteStream(Kind::kMemoryReader));
  stream->base_ = buffer;
  stream->size_ = buffer ? size : 0;
  return stream;
}

std::unique_ptr<ByteStream> ByteStream::OpenMemoryWriter() {
  return std::unique_ptr<ByteStream>(new ByteStream(Kind::kMemoryWriter));
}

ByteStream::~ByteStream() {
  if (fd_ >= 0) ::close(fd_);
}

uint32_t ByteStream::Read(uint8_t* destination, uint32_t count) {
  uint32_t n = std::min(count, remaining());
  if (n == 0) return 0;
  if (kind_ == Kind::kFileReader) {
    // A file that shrank under us delivers what it still has.
    n = static_cast<uint32_t>(ReadUpToAt(fd_, position_, {destination, n}));
  } else if (kind_ == Kind::kSourceReader && base_ == nullptr) {
    n = source_->ReadAt(position_, destination, n);
  } else {
    std::memcpy(destination, base_ + position_, n);
  }
  position_ += n;
  return n;
}

bool ByteStream::ReadExact(uint8_t* destination, uint32_t count) {
  uint32_t start = position_;
  if (count <= remaining() && Read(destination, count) == count) return true;
  // A failed read leaves nothing half-filled behind.
  if (count > 0) std::memset(destination, 0, count);
  position_ = start;
  return false;
}

uint32_t ByteStream::Write(const uint8_t* source, uint32_t count) {
  if (kind_ != Kind::kMemoryWriter) return 0;
  // The library only appends, so the data always ends at size_.
  buffer_.insert(buffer_.end(), source, source + count);
  base_ = buffer_.data();
  size_ = static_cast<uint32_t>(buffer_.size());
  position_ = size_;
  return count;
}

void ByteStream::Reserve(uint32_t count) {
  if (kind_ != Kind::kMemoryWriter) return;
  buffer_.reserve(buffer_.size() + count);
  base_ = buffer_.data();
}

void ByteStream::SeekRelative(int32_t delta) {
  position_ = static_cast<uint32_t>(static_cast<int64_t>(position_) + delta);
}

void ByteStream::SeekAbsolute(uint32_t offset) { position_ = offset; }

bool FileIdentityOf(int fd, FileIdentity& identity) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.size = static_cast<uint64_t>(info.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec);
  identity.changedSeconds = static_cast<int64_t>(info.st_ctim.tv_sec);
  identity.changedNanoseconds = static_cast<int64_t>(info.st_ctim.tv_nsec);
  return true;
}

bool ByteStream::Identity(FileIdentity& identity) const {
  if (kind_ == Kind::kSourceReader) return source_->Identity(identity);
  return kind_ == Kind::kFileReader && FileIdentityOf(fd_, identity);
}

std::vector<uint8_t> ByteStream::TakeBuffer() {
  std::vector<uint8_t> taken;
  taken.swap(buffer_);
  base_ = nullptr;
  size_ = 0;
  position_ = 0;
  return taken;
}

}  // namespace zab
