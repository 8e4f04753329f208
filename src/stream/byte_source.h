// ByteSource: bytes that any number of streams read at once, each at its own
// position, from any thread: a file (positioned reads), memory the caller
// keeps, memory the source owns, or a reader the host gives (one call at a
// time). A ByteStream over a source (ByteStream::OpenSourceReader) is what
// the parsers read it through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zab {

struct FileIdentity;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  uint32_t size() const { return size_; }
  // The bytes of a memory source; none for a file or a reader.
  virtual const uint8_t* data() const { return nullptr; }
  // Copies up to `count` bytes from `offset` (never past size()); returns how
  // many. Safe on any thread.
  virtual uint32_t ReadAt(uint32_t offset, uint8_t* destination, uint32_t count) const = 0;
  // The identity of a file source's file as it is now; false otherwise.
  virtual bool Identity(FileIdentity& identity) const;
  const std::string& name() const { return name_; }

  // A regular file below 4 GiB, kept open; none when it cannot be opened.
  static std::shared_ptr<const ByteSource> OpenFile(const std::string& path);
  // Memory the caller keeps unchanged for as long as the source lives.
  static std::shared_ptr<const ByteSource> Borrow(const uint8_t* bytes, uint32_t size);
  // Memory the source owns from now on.
  static std::shared_ptr<const ByteSource> Own(std::vector<uint8_t> bytes);
  // Bytes a host reads for the library: `read(offset, destination, count)`
  // returns how many it copied (fewer only at the end, or on failure). The
  // source calls it from one thread at a time.
  using ReadFunction = std::function<uint32_t(uint64_t offset, uint8_t* destination, uint32_t count)>;
  static std::shared_ptr<const ByteSource> FromReader(ReadFunction read, uint32_t size);

 protected:
  uint32_t size_ = 0;
  std::string name_;
};

}  // namespace zab
