// The one bounded reader that every parser uses, over a byte span or over a
// stream seen through a small window. A read that does not fit leaves the
// position where it was, yields zero, and sets a sticky failure flag, so a
// parser can do a run of reads and check Ok() once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "stream/byte_stream.h"

namespace zab {

// True when [position, position + length) lies inside a buffer of `size` bytes.
// Written so that it cannot overflow.
constexpr bool FitsIn(uint64_t size, uint64_t position, uint64_t length) {
  return position <= size && length <= size - position;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : view_(bytes), size_(bytes.size()) {}
  // Over the whole of `stream`, from its first byte, through `window`: a read
  // that is not in view refills the window from the stream at the position,
  // so a walk over fixed fields costs a read per window, and a long skip costs
  // no read at all. Bytes() and Text() give at most a window's worth; CopyTo
  // of more reads straight into its destination. The stream and the window
  // stay the caller's.
  ByteReader(ByteStream& stream, std::span<uint8_t> window)
      : stream_(&stream), window_(window), size_(stream.size()), refillBytes_(window.size()) {}

  size_t Size() const { return size_; }
  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }
  bool Ok() const { return ok_; }
  void Fail() { ok_ = false; }
  // The whole input of a reader over a span.
  std::span<const uint8_t> Whole() const { return view_; }

  bool CanRead(uint64_t count) const { return ok_ && count <= Remaining(); }

  // After a skip of `longSkip` bytes or more, a stream reader refills only
  // `readAhead` bytes (the fields a walk needs before its next skip), not a
  // whole window: past long data, a window would mostly hold data unread.
  void SetSkipReadAhead(size_t longSkip, size_t readAhead) {
    longSkip_ = longSkip;
    readAhead_ = readAhead;
  }

  bool Seek(uint64_t position) {
    if (!ok_ || position > size_) return Failed();
    position_ = static_cast<size_t>(position);
    return true;
  }
  bool Skip(uint64_t count) {
    if (!CanRead(count)) return Failed();
    position_ += static_cast<size_t>(count);
    if (stream_ != nullptr && readAhead_ > 0 && count >= longSkip_) refillBytes_ = readAhead_;
    return true;
  }

  uint8_t U8() {
    if (!InView(1)) return Failed(), 0;
    return At(position_++)[0];
  }
  uint16_t U16LE() {
    if (!InView(2)) return Failed(), 0;
    const uint8_t* p = At(position_);
    position_ += 2;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  uint16_t U16BE() {
    if (!InView(2)) return Failed(), 0;
    const uint8_t* p = At(position_);
    position_ += 2;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  uint32_t U32LE() {
    if (!InView(4)) return Failed(), 0;
    const uint8_t* p = At(position_);
    position_ += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  int32_t I32LE() { return static_cast<int32_t>(U32LE()); }
  int8_t I8() { return static_cast<int8_t>(U8()); }

  // A view of the next `count` bytes; empty (and failed) when they are not
  // there. Over a stream the view lasts until the next read.
  std::span<const uint8_t> Bytes(uint64_t count) {
    if (!InView(count)) return Failed(), std::span<const uint8_t>{};
    std::span<const uint8_t> view(At(position_), static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    return view;
  }
  // Copies `count` bytes into `out`; zero-fills `out` on failure.
  bool CopyTo(void* out, size_t count) {
    if (stream_ != nullptr && count > window_.size()) return CopyFromStream(out, count);
    if (!InView(count)) {
      if (count > 0) std::memset(out, 0, count);
      return Failed();
    }
    if (count > 0) std::memcpy(out, At(position_), count);
    position_ += count;
    return true;
  }
  // A fixed-width text field: the bytes up to the first NUL, at most `width`.
  std::string Text(size_t width) {
    auto view = Bytes(width);
    size_t n = 0;
    while (n < view.size() && view[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(view.data()), n);
  }
  // Compares the next bytes with `magic` and consumes them when equal.
  bool Expect(std::string_view magic) {
    if (!InView(magic.size())) return Failed();
    if (std::memcmp(At(position_), magic.data(), magic.size()) != 0) return Failed();
    position_ += magic.size();
    return true;
  }

 private:
  bool Failed() {
    ok_ = false;
    return false;
  }

  const uint8_t* At(size_t position) const { return view_.data() + (position - viewStart_); }

  // True when the next `count` bytes lie inside the input and are in view,
  // refilling a stream's window when they are not.
  bool InView(uint64_t count) {
    if (!CanRead(count)) return false;
    if (position_ >= viewStart_ && count <= view_.size() && position_ - viewStart_ <= view_.size() - count)
      return true;
    return Refill(static_cast<size_t>(count));
  }

  bool Refill(size_t count) {
    if (stream_ == nullptr || count > window_.size()) return false;
    size_t length = std::min(std::max(count, refillBytes_), Remaining());
    stream_->SeekAbsolute(static_cast<uint32_t>(position_));
    uint32_t got = stream_->Read(window_.data(), static_cast<uint32_t>(length));
    refillBytes_ = window_.size();
    if (got < count) return false;  // the file shrank under us
    viewStart_ = position_;
    view_ = std::span<const uint8_t>(window_.data(), got);
    return true;
  }

  bool CopyFromStream(void* out, size_t count) {
    stream_->SeekAbsolute(static_cast<uint32_t>(position_));
    if (!CanRead(count) || !stream_->ReadExact(static_cast<uint8_t*>(out), static_cast<uint32_t>(count))) {
      std::memset(out, 0, count);
      return Failed();
    }
    position_ += count;
    return true;
  }

  ByteStream* stream_ = nullptr;   // the stream a window reader refills from
  std::span<uint8_t> window_;      // the caller's buffer for it
  std::span<const uint8_t> view_;  // the bytes in view: the whole span, or what the window holds
  size_t viewStart_ = 0;           // the position of view_[0]
  size_t size_ = 0;
  size_t position_ = 0;
  size_t refillBytes_ = 0;
  size_t longSkip_ = 0;
  size_t readAhead_ = 0;
  bool ok_ = true;
};

}  // namespace zab
