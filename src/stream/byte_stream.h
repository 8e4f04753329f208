// ByteStream: the library's one stream type. A file reader, a reader over a
// buffer the caller owns, or a memory writer that collects output. Reads are
// bounded by the stream's size; seeks are not, and a read past the end
// delivers nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zab {

// What tells one version of a file from another: the device and inode it
// lives on, its size, and its modification time to the nanosecond; and its
// change time, which a program that puts the modification time back (cp -p,
// touch -r) cannot put back.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A regular file below 4 GiB opened for reading without blocking (FIFOs,
// devices, folders and empty paths turned away), with its size, or -1.
int OpenRegularFile(const std::string& path, uint32_t& size);
// The identity of the open file `fd`; false when it cannot be asked.
bool FileIdentityOf(int fd, FileIdentity& identity);

class ByteSource;

class ByteStream {
 public:
  // None when the path cannot be opened as a regular file (directories, FIFOs,
  // devices, empty paths and files of 4 GiB or more included); opening never
  // blocks.
  static std::unique_ptr<ByteStream> OpenFileReader(const std::string& path);
  // The caller keeps the buffer alive until the stream is gone.
  static std::unique_ptr<ByteStream> OpenMemoryReader(const uint8_t* buffer, uint32_t size);
  static std::unique_ptr<ByteStream> OpenMemoryWriter();
  // A reader of its own over a shared source (see ByteSource), which it
  // keeps alive; many such streams read one source at once.
  static std::unique_ptr<ByteStream> OpenSourceReader(std::shared_ptr<const ByteSource> source);

  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream();

  // Copies up to `count` bytes from the current position; returns how many.
  uint32_t Read(uint8_t* destination, uint32_t count);
  // Reads exactly `count` bytes, or fails with the position unchanged and
  // `destination` zero-filled.
  bool ReadExact(uint8_t* destination, uint32_t count);
  // Appends to a memory writer; returns `count`. Readers are never written:
  // they return 0 and stay as they are.
  uint32_t Write(const uint8_t* source, uint32_t count);
  // Makes room in a memory writer for `count` more bytes, so that output of
  // a known size grows its buffer once; readers ignore it.
  void Reserve(uint32_t count);
  void SeekRelative(int32_t delta);
  void SeekAbsolute(uint32_t offset);

  uint32_t size() const { return size_; }
  uint32_t position() const { return position_; }
  // Bytes between the position and the end; 0 when the position is past it.
  uint32_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }
  const std::string& name() const { return name_; }
  bool IsWriter() const { return kind_ == Kind::kMemoryWriter; }

  // The identity of the file a file reader reads, as it is now; false for
  // memory streams and when the file cannot be asked.
  bool Identity(FileIdentity& identity) const;

  // A memory writer hands its collected bytes over; it is empty afterwards.
  std::vector<uint8_t> TakeBuffer();
  // The bytes of a memory stream (reader or writer); empty for a file.
  const uint8_t* data() const { return base_; }

  // The shared source a source reader reads; none for the other kinds.
  const std::shared_ptr<const ByteSource>& source() const { return source_; }

 private:
  enum class Kind { kFileReader, kMemoryReader, kMemoryWriter, kSourceReader };
  explicit ByteStream(Kind kind) : kind_(kind) {}

  Kind kind_;
  const uint8_t* base_ = nullptr;  // memory reader: caller's bytes; writer: buffer_.data()
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  std::string name_;
  std::vector<uint8_t> buffer_;  // memory writer only
  int fd_ = -1;                  // file reader only
  std::shared_ptr<const ByteSource> source_;  // source reader only
};

}  // namespace zab
