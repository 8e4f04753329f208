// A DUL sample pack as the fuzzers and the hostile-input tests see it: the
// header and every entry with its stored stream expanded and descrambled.
// Serialize writes any version's layout (compressing and scrambling as the
// header says); Parse reads one back, so a mutator can change the Vorbis
// stream inside a compressed or scrambled entry and keep the pack readable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"

namespace zabtest {

struct PackModelEntry {
  bool empty = false;         // kind 62 from 1.29: nothing follows the kind byte
  uint8_t kind = 0;           // from 1.28
  uint32_t pcmLength = 0;     // from 1.28
  std::array<uint8_t, 30> signature{};
  std::vector<uint8_t> stream;  // the stored stream, expanded and descrambled
  uint8_t bits = 8;             // from 1.26
  uint8_t channels = 1;         // from 1.26
  uint32_t rate = 0;            // from 1.36
  std::array<char, 26> name{};  // from 1.28
};

struct PackModel {
  uint8_t major = 1;
  uint8_t minor = 36;
  uint8_t scrambled = 0;  // from 1.23
  uint8_t compressed = 0;
  std::vector<PackModelEntry> entries;

  bool Has(uint8_t from) const { return major == 1 && minor >= from; }
};

inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// `key` is the descramble key the reader will use (the password sum modulo 251).
inline std::vector<uint8_t> SerializePack(const PackModel& m, int32_t key) {
  std::vector<uint8_t> out = {'D', 'U', 'L', '1', m.major, m.minor};
  if (m.Has(23)) out.push_back(m.scrambled);
  out.push_back(m.compressed);
  PutU32(out, static_cast<uint32_t>(m.entries.size()));
  for (const PackModelEntry& e : m.entries) {
    if (m.Has(29) && e.empty) {
      out.push_back(62);
      continue;
    }
    if (m.Has(28)) {
      out.push_back(e.kind);
      PutU32(out, e.pcmLength);
    }
    out.insert(out.end(), e.signature.begin(), e.signature.end());
    std::vector<uint8_t> stored = e.stream;
    if (m.Has(23) && m.scrambled)
      for (uint8_t& b : stored) b = static_cast<uint8_t>(b + key);
    if (m.compressed) {
      std::vector<uint8_t> block;
      uint32_t blockLength = 0;
      zab::LzoCompress(stored.data(), static_cast<uint32_t>(stored.size()), zab::LzoLevel::Fast, &block, &blockLength);
      PutU32(out, blockLength);
      out.insert(out.end(), block.begin(), block.end());
      PutU32(out, static_cast<uint32_t>(stored.size()));
    } else {
      PutU32(out, static_cast<uint32_t>(stored.size()));
      out.insert(out.end(), stored.begin(), stored.end());
    }
    if (m.Has(26)) {
      out.push_back(e.bits);
      out.push_back(e.channels);
    }
    if (m.Has(36)) PutU32(out, e.rate);
    if (m.Has(28)) out.insert(out.end(), e.name.begin(), e.name.end());
  }
  return out;
}

// None when the bytes are not a complete pack of a version the layout knows.
// `maxStream` bounds what one entry may expand to.
inline std::optional<PackModel> ParsePack(std::span<const uint8_t> bytes, int32_t key,
                                          uint32_t maxStream = 1u << 20) {
  zab::ByteReader in(bytes);
  PackModel m;
  if (!in.Expect("DUL1")) return std::nullopt;
  m.major = in.U8();
  m.minor = in.U8();
  if (m.major > 1 || (m.major == 1 && m.minor > 36)) return std::nullopt;
  if (m.Has(23)) m.scrambled = in.U8();
  m.compressed = in.U8();
  uint32_t count = in.U32LE();
  if (!in.Ok() || count > in.Remaining() / 31) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    PackModelEntry e;
    if (m.Has(28)) {
      e.kind = in.U8();
      if (m.Has(29) && e.kind == 62) {
        e.empty = true;
        e.kind = 0;
        m.entries.push_back(e);
        continue;
      }
      e.pcmLength = in.U32LE();
    }
    in.CopyTo(e.signature.data(), e.signature.size());
    if (m.compressed) {
      uint32_t blockLength = in.U32LE();
      auto block = in.Bytes(blockLength);
      uint32_t storedSize = in.U32LE();
      if (!in.Ok() || storedSize > maxStream) return std::nullopt;
      uint32_t produced = 0;
      if (zab::LzoExpand(block.data(), blockLength, storedSize, &e.stream, &produced) != 0)
        return std::nullopt;
    } else {
      uint32_t storedSize = in.U32LE();
      auto stored = in.Bytes(storedSize);
      if (!in.Ok() || storedSize > maxStream) return std::nullopt;
      e.stream.assign(stored.begin(), stored.end());
    }
    if (m.Has(23) && m.scrambled)
      for (uint8_t& b : e.stream) b = static_cast<uint8_t>(b - key);
    if (m.Has(26)) {
      e.bits = in.U8();
      e.channels = in.U8();
    }
    if (m.Has(36)) e.rate = in.U32LE();
    if (m.Has(28)) in.CopyTo(e.name.data(), e.name.size());
    if (!in.Ok()) return std::nullopt;
    m.entries.push_back(std::move(e));
  }
  return m;
}

}  // namespace zabtest
