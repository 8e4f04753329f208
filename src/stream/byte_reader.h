// The one bounded reader over a byte span that every parser uses. A read that
// does not fit leaves the position where it was, yields zero, and sets a sticky
// failure flag, so a parser can do a run of reads and check Ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace zab {

// True when [position, position + length) lies inside a buffer of `size` bytes.
// Written so that it cannot overflow.
constexpr bool FitsIn(uint64_t size, uint64_t position, uint64_t length) {
  return position <= size && length <= size - position;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t Size() const { return bytes_.size(); }
  size_t Position() const { return position_; }
  size_t Remaining() const { return bytes_.size() - position_; }
  bool Ok() const { return ok_; }
  void Fail() { ok_ = false; }
  std::span<const uint8_t> Whole() const { return bytes_; }

  bool CanRead(uint64_t count) const { return ok_ && count <= Remaining(); }

  bool Seek(uint64_t position) {
    if (!ok_ || position > bytes_.size()) return Failed();
    position_ = static_cast<size_t>(position);
    return true;
  }
  bool Skip(uint64_t count) {
    if (!CanRead(count)) return Failed();
    position_ += static_cast<size_t>(count);
    return true;
  }

  uint8_t U8() {
    if (!CanRead(1)) return Failed(), 0;
    return bytes_[position_++];
  }
  uint16_t U16LE() {
    if (!CanRead(2)) return Failed(), 0;
    uint16_t v = static_cast<uint16_t>(bytes_[position_] | (bytes_[position_ + 1] << 8));
    position_ += 2;
    return v;
  }
  uint16_t U16BE() {
    if (!CanRead(2)) return Failed(), 0;
    uint16_t v = static_cast<uint16_t>((bytes_[position_] << 8) | bytes_[position_ + 1]);
    position_ += 2;
    return v;
  }
  uint32_t U32LE() {
    if (!CanRead(4)) return Failed(), 0;
    const uint8_t* p = bytes_.data() + position_;
    position_ += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  int32_t I32LE() { return static_cast<int32_t>(U32LE()); }
  int8_t I8() { return static_cast<int8_t>(U8()); }

  // A view of the next `count` bytes; empty (and failed) when they are not there.
  std::span<const uint8_t> Bytes(uint64_t count) {
    if (!CanRead(count)) return Failed(), std::span<const uint8_t>{};
    auto view = bytes_.subspan(position_, static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    return view;
  }
  // Copies `count` bytes into `out`; zero-fills `out` on failure.
  bool CopyTo(void* out, size_t count) {
    if (!CanRead(count)) {
      std::memset(out, 0, count);
      return Failed();
    }
    std::memcpy(out, bytes_.data() + position_, count);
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
    if (!CanRead(magic.size())) return Failed();
    if (std::memcmp(bytes_.data() + position_, magic.data(), magic.size()) != 0) return Failed();
    position_ += magic.size();
    return true;
  }

 private:
  bool Failed() {
    ok_ = false;
    return false;
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace zab
