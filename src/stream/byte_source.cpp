// The four kinds of ByteSource.
#include "stream/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format_limits.h"
#include "stream/byte_stream.h"
#include "stream/descriptor_io.h"

namespace zab {
namespace {

// Serves byte ranges from a file descriptor, from memory or from a callback behind one interface.
// The factories at the end choose the class and return it as a shared pointer to const. Every
// ReadAt first clips the request against size_, which the constructors set. No read position is
// kept, so concurrent readers share just the descriptor, the bytes or the callback, and the
// callback alone is called under a lock.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint32_t size, std::string path) : fd_(fd) {
    size_ = size;
    name_ = std::move(path);
  }
  ~FileSource() override { ::close(fd_); }
  uint32_t ReadAt(uint32_t offset, uint8_t* destination, uint32_t count) const override {
    // The offset is tested first because the unsigned subtraction would wrap past the end. With
    // size_ 100 and count 20, offset 90 gives 10 and offset 100 gives 0.
    const uint32_t n = offset < size_ ? std::min(count, size_ - offset) : 0;
    // A file that shrank under us delivers what it still has.
    return static_cast<uint32_t>(ReadUpToAt(fd_, offset, {destination, n}));
  }
  bool Identity(FileIdentity& identity) const override { return FileIdentityOf(fd_, identity); }

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* bytes, uint32_t size, std::vector<uint8_t> owned)
      : owned_(std::move(owned)), bytes_(owned_.empty() ? bytes : owned_.data()) {
    // A null pointer forces size 0, so ReadAt never copies from it.
    size_ = bytes_ != nullptr ? size : 0;
  }
  const uint8_t* data() const override { return bytes_; }
  uint32_t ReadAt(uint32_t offset, uint8_t* destination, uint32_t count) const override {
    const uint32_t n = offset < size_ ? std::min(count, size_ - offset) : 0;
    if (n > 0) std::memcpy(destination, bytes_ + offset, n);
    return n;
  }

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* bytes_;
};

class ReaderSource final : public ByteSource {
 public:
  ReaderSource(ReadFunction read, uint32_t size) : read_(std::move(read)) { size_ = size; }
  uint32_t ReadAt(uint32_t offset, uint8_t* destination, uint32_t count) const override {
    const uint32_t n = offset < size_ ? std::min(count, size_ - offset) : 0;
    if (n == 0) return 0;
    // Held through the callback, which therefore must not read this same source: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(lock_);
    // A reader that claims more than it was asked for delivered n at most.
    return std::min(read_(offset, destination, n), n);
  }

 private:
  ReadFunction read_;
  mutable std::mutex lock_;
};

}  // namespace

bool ByteSource::Identity(FileIdentity&) const { return false; }

std::shared_ptr<const ByteSource> ByteSource::OpenFile(const std::string& path) {
  uint32_t size = 0;
  int fd = OpenRegularFile(path, size);
  if (fd < 0) return nullptr;
  // If make_shared throws, no FileSource exists to close the descriptor, so it is closed here
  // before the exception goes on.
  try {
    return std::make_shared<FileSource>(fd, size, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::shared_ptr<const ByteSource> ByteSource::Borrow(const uint8_t* bytes, uint32_t size) {
  return std::make_shared<MemorySource>(bytes, size, std::vector<uint8_t>{});
}

std::shared_ptr<const ByteSource> ByteSource::Own(std::vector<uint8_t> bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  if (bytes.empty()) return Borrow(nullptr, 0);
  return std::make_shared<MemorySource>(nullptr, size, std::move(bytes));
}

std::shared_ptr<const ByteSource> ByteSource::FromReader(ReadFunction read, uint32_t size) {
  return std::make_shared<ReaderSource>(std::move(read), size);
}

}  // namespace zab
