/*
 * Parses a pack's leading fields in one forward pass, the version deciding which follow; the other
 * two functions wrap that parse, one wording its fault, one fetching the bytes from a stream.
 */
#include "pack/pack_header.h"

#include <array>
#include <cstring>

#include "pack/pack_format.h"
#include "stream/byte_reader.h"

namespace zab {

PackHeaderFault ReadPackHeaderFault(std::span<const uint8_t> bytes, PackHeader& header) {
  ByteReader in(bytes);
  auto magic = in.Bytes(kPackMagicBytes);
  header.major = in.U8();
  header.minor = in.U8();
  // Input ending within the first six bytes is NotPack, not CutShort, even if it starts with the
  // magic.
  if (!in.Ok() || std::memcmp(magic.data(), kPackMagic, kPackMagicBytes) != 0)
    return PackHeaderFault::NotPack;
  const PackLayout layout{header.major, header.minor, false};
  // Leaves scrambled, compressed and count as the caller had them.
  if (!layout.Supported()) return PackHeaderFault::Newer;
  // A 1.22 header lacks this byte and takes 11 bytes; a 1.23 header takes 12.
  header.scrambled = layout.Has(kPackHasScrambled) ? in.U8() != 0 : false;
  header.compressed = in.U8() != 0;
  header.count = in.U32LE();
  return in.Ok() ? PackHeaderFault::None : PackHeaderFault::CutShort;
}

bool ReadPackHeader(std::span<const uint8_t> bytes, PackHeader& header, std::string& error) {
  switch (ReadPackHeaderFault(bytes, header)) {
    case PackHeaderFault::None: return true;
    case PackHeaderFault::NotPack: error = "not a DUL pack (no \"DUL1\" header)"; break;
    case PackHeaderFault::Newer:
      error = "pack version " + std::to_string(header.major) + "." + std::to_string(header.minor) +
              " is newer than " + std::to_string(kPackMajor) + "." + std::to_string(kPackMinor) +
              ", the newest this tool reads";
      break;
    case PackHeaderFault::CutShort: error = "pack header is cut short"; break;
  }
  return false;
}

bool ReadPackHeaderOf(ByteStream& stream, PackHeader& header) {
  std::array<uint8_t, 32> head{};  // past the longest pack header of any version
  stream.SeekAbsolute(0);
  const uint32_t got = stream.Read(head.data(), static_cast<uint32_t>(head.size()));
  std::string error;
  // Bounded by `got`, so that a short stream is refused instead of the array's zeros being read as
  // fields.
  return ReadPackHeader(std::span<const uint8_t>(head.data(), got), header, error);
}

}  // namespace zab
