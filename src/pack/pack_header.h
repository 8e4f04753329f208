// A DUL pack's header read on its own (version, scrambling, compression and
// the entry count it claims), for describing a pack and for the checks that
// read one without walking its entries. Every read is bounded by the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stream/byte_stream.h"

namespace zab {

// Why a pack's header cannot be read.
enum class PackHeaderFault { None, NotPack, Newer, CutShort };

struct PackHeader {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool scrambled = false;
  bool compressed = false;
  uint32_t count = 0;
};

// False, with `error` saying what is wrong, for bytes that are not a pack of a
// version the library reads.
bool ReadPackHeader(std::span<const uint8_t> bytes, PackHeader& header, std::string& error);
// The same without the words: the version is set whenever the first bytes are there.
PackHeaderFault ReadPackHeaderFault(std::span<const uint8_t> bytes, PackHeader& header);
// The header of the pack the stream reads, from its first bytes (as many as
// the longest header of any version takes); false for one ReadPackHeader refuses.
bool ReadPackHeaderOf(zab::ByteStream& stream, PackHeader& header);

}  // namespace zab
