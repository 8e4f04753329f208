// What the tracker handlers share: reading the fields of a fixed-layout
// record at their offsets, listing a sample whose data may run past the end
// of a damaged or truncated module, and reading a fixed text field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "handler/format_handler.h"
#include "stream/byte_reader.h"

namespace zab {

// Reads the fields of one record (a file header, a sample header) at their
// offsets from the record's start, so that the code reads like the layout
// table. A field that is not inside the image reads as zero and fails the
// reader for good: a record is read field by field and checked once, with
// Ok().
class FieldReader {
 public:
  FieldReader(std::span<const uint8_t> image, uint64_t recordStart) : reader_(image), start_(recordStart) {}

  uint8_t U8(uint64_t offset) { return At(offset) ? reader_.U8() : 0; }
  int8_t I8(uint64_t offset) { return At(offset) ? reader_.I8() : 0; }
  uint16_t U16LE(uint64_t offset) { return At(offset) ? reader_.U16LE() : 0; }
  uint16_t U16BE(uint64_t offset) { return At(offset) ? reader_.U16BE() : 0; }
  uint32_t U32LE(uint64_t offset) { return At(offset) ? reader_.U32LE() : 0; }
  // The `width` bytes at `offset`, viewed in the image; empty when they are not there.
  std::span<const uint8_t> Bytes(uint64_t offset, size_t width) {
    return At(offset) ? reader_.Bytes(width) : std::span<const uint8_t>{};
  }
  // A fixed-width text field, ended at its first NUL.
  std::string Text(uint64_t offset, size_t width) { return At(offset) ? reader_.Text(width) : std::string{}; }

  bool Ok() const { return reader_.Ok(); }

 private:
  bool At(uint64_t offset) { return reader_.Seek(start_ + offset); }

  ByteReader reader_;
  uint64_t start_;
};

// True when `bytes` are exactly the characters of `text` (a signature).
inline bool Equals(std::span<const uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// `target`, or the end of an image of `imageSize` bytes when the target lies
// past it: a walk that skips over data a truncated file lacks goes on at the
// end, where its next read fails.
constexpr uint64_t ClampToEnd(uint64_t imageSize, uint64_t target) { return std::min(target, imageSize); }

// Lists a sample of `byteLength` bytes at `position`, keeping only the part
// that the image holds: data running past the end is cut there and the frame
// count shrinks to the whole frames left; data starting at or past the end
// gives no entry. Lengths are 64-bit because header length fields multiplied
// by the frame size can exceed 32 bits.
inline void AddSampleInImage(SampleOffsetList& list, uint64_t imageSize, uint64_t position, uint64_t byteLength,
                             uint32_t frameCount, uint8_t channels, uint8_t bits, std::string_view name,
                             uint32_t rate, SampleEncoding encoding) {
  uint32_t held = LengthInImage(imageSize, position, byteLength);
  if (held == 0) return;
  if (held < byteLength) frameCount = held / (channels * (bits / 8u));
  list.AddEntry(held, static_cast<uint32_t>(position), frameCount, channels, bits, name, rate, encoding);
}

// The text field of `width` bytes at `offset`, ended at its first NUL; empty
// when the field is not inside `data`.
inline std::string TextAt(std::span<const uint8_t> data, uint64_t offset, size_t width) {
  FieldReader field(data, offset);
  std::string text = field.Text(0, width);
  return field.Ok() ? text : std::string{};
}

// The walk behind a handler's Extent. Every field it reads, and every end
// it is told of, pushes the extent out; a field that is not inside the image
// reads as 0 and leaves only a lower bound (`exact` false), after which the
// handler's loops stop. The walk starts once the signature ending at
// `signatureEnd` matched: the signature is part of the module too.
class ExtentWalk {
 public:
  ExtentWalk(std::span<const uint8_t> image, uint64_t signatureEnd) : image_(image) {
    extent_.known = true;
    Need(signatureEnd);
  }

  void Need(uint64_t position) { extent_.end = std::max(extent_.end, position); }
  // The `width`-byte field (1, 2 or 4) at `position`, little-endian unless
  // `bigEndian`; 0 and a lower bound noted when it is not inside the image.
  uint64_t Field(uint64_t position, uint64_t width, bool bigEndian = false) {
    Need(position + width);
    ByteReader in(image_);
    if (!in.Seek(position) || !in.CanRead(width)) {
      extent_.exact = false;
      return 0;
    }
    if (width == 1) return in.U8();
    if (width == 2) return bigEndian ? in.U16BE() : in.U16LE();
    return in.U32LE();
  }
  bool exact() const { return extent_.exact; }
  const ModuleExtent& extent() const { return extent_; }

 private:
  std::span<const uint8_t> image_;
  ModuleExtent extent_;
};

// True when the image holds the characters of `text` at `offset`.
inline bool StartsWith(std::span<const uint8_t> data, uint64_t offset, std::string_view text) {
  FieldReader field(data, offset);
  return Equals(field.Bytes(0, text.size()), text) && field.Ok();
}

}  // namespace zab
