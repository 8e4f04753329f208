// What the tracker handlers share: listing a sample whose data may run past
// the end of a damaged or truncated module, and reading a fixed text field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "handler/format_handler.h"
#include "stream/byte_reader.h"

namespace zab {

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
  ByteReader reader(data);
  if (!reader.Seek(offset) || !reader.CanRead(width)) return {};
  return reader.Text(width);
}

// Moves to `target`, or to the end when the target lies past it, so that a
// skip over data that a truncated file lacks makes the next read fail.
inline void SkipToOrEnd(ByteReader& reader, uint64_t target) {
  reader.Seek(target < reader.Size() ? target : reader.Size());
}

}  // namespace zab
