// Appends little-endian fields to a growing byte vector: the tune writer and
// the tools' pack and container writers build their files with it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zab {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16LE(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32LE(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void I32LE(int32_t v) { U32LE(static_cast<uint32_t>(v)); }
  void Bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // A fixed-width text field: at most `width` characters, padded with NULs.
  void Text(std::string_view text, size_t width) {
    for (size_t i = 0; i < width; ++i) out_.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace zab
