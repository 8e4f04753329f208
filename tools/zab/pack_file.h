// The tool's side of DUL packs: reading a pack's header, loading a whole pack
// into the converter's cache for --append, and choosing for each cache entry
// how the pack stores it (raw, or Vorbis-coded when that is safe).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "module_analysis.h"
#include "pack/sample_pack.h"
#include "packwriter/pack_writer.h"
#include "tune_file.h"

namespace zabcli {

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
bool ReadPackFileHeader(const std::string& path, PackHeader& header, std::string& error);

// Loads every entry of the pack at `path`, data included (Vorbis entries
// decoded), into `pack`, which must be empty and hold the password's key.
// Refuses a scrambled pack when the key is 0.
bool LoadWholePack(const std::string& path, zab::SamplePack& pack, std::string& error);
// The same without the check, for describing a pack: sizes, kinds and names
// are never scrambled.
bool LoadAllEntries(const std::string& path, zab::SamplePack& pack, std::string& error);

// Entries shorter than this stay raw under --vorbis: the Vorbis headers alone
// take a few KiB, so short samples would grow.
inline constexpr uint32_t kMinVorbisBytes = 8192;

// Which cache entries only plain signed PCM samples refer to.
class EntryUse {
 public:
  // Notes the entries the tune's records name (the Joined second entries
  // too) as used by the module sample of the same position.
  void NoteTune(const TuneLayout& tune, const std::vector<ModuleSample>& samples);
  bool OnlySignedUsers(uint32_t index) const;
  bool Used(uint32_t index) const;

 private:
  void Note(uint32_t index, bool plainSigned);
  std::vector<uint8_t> state_;  // 0 unused, 1 only signed users, 2 some other user
};

struct PackChoice {
  bool vorbis = false;
  float quality = 0.4f;
};

struct PackPlan {
  std::vector<zabtools::PackEntry> entries;
  uint32_t vorbisEntries = 0;
  uint32_t recodedEntries = 0;  // entries of an appended pack that were Vorbis and are coded again
};

// One pack entry per cache entry, in index order. An entry is Vorbis-coded
// when --vorbis is given, it is mono, at least kMinVorbisBytes long, and every
// sample of this batch that refers to it is plain signed PCM; an entry that no
// sample of this batch uses (one loaded by --append) keeps the kind it had.
PackPlan PlanPack(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice);

}  // namespace zabcli
