// How the tool reads tunes, packs and containers: through libzab, one context
// per run, with libzab's reasons turned into the words the tool says.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "password.h"
#include "zab.h"

namespace zabcli {

// The run's libzab context, holding the password (if any).
class Library {
 public:
  explicit Library(const Password& password);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Null only when memory ran out.
  zab_context* context() const { return context_.get(); }
  // Makes the pack file at `path` the one tunes are rebuilt from, unless it
  // is already; a libzab result.
  int UsePackFile(const std::string& path);
  // The --memory-limit the context holds decodes to (0: none but the library's).
  uint64_t memoryLimit() const { return memoryLimit_; }

 private:
  std::string packPath_;  // the pack in use; empty when none
  uint64_t memoryLimit_ = 0;
  struct Free {
    void operator()(zab_context* c) const { zab_context_free(c); }
  };
  std::unique_ptr<zab_context, Free> context_;
};

// Why a decode gave ZAB_E_MEMORY_LIMIT, as xz says it: "rebuilding it needs
// 1.0 GiB of memory, more than the limit of 512.0 MiB (--memory-limit)".
std::string MemoryLimitText(const Library& library);

// The SIZE of --memory-limit: bytes, or a number with the suffix K, M or G
// (also KiB, MiB, GiB, KB, MB, GB: powers of 1024, as xz reads them); 0 or
// "max" for no limit but the library's own. False for anything else.
bool ParseMemoryLimit(const std::string& text, uint64_t& bytes);

// What a tune's header and records say.
struct TuneReport {
  zab_tune_info info{};
  zab_tune_layout layout{};
  std::vector<zab_sample_record> records;
  std::vector<uint32_t> extras;
};

// The whole tune; false with `error` saying what is wrong.
bool ReadTune(std::span<const uint8_t> tune, TuneReport& report, std::string& error);
// "" when a rebuilt module has the length its tune records (its image's
// length less what cutting the samples out changed); else why not. A tune
// rebuilt from another collection's pack of the same name, or from a damaged
// one, mostly comes out of another length.
std::string LengthProblem(const zab_tune_layout& layout, size_t moduleBytes);
// Its header (and the title in its image) alone.
bool ReadTuneHeader(std::span<const uint8_t> tune, zab_tune_info& info, std::string& error);
// A pack's header alone.
bool ReadPackHeader(std::span<const uint8_t> pack, zab_pack_info& info, std::string& error);

// Pack entries a tune needs: every record's entry and every extra entry.
std::vector<uint32_t> EntriesNeeded(const TuneReport& tune);

const char* TransformName(int transform);

// What a failed entry check says, naming the pack as `packLabel` ("its pack
// out/music.dul"); "" when it passed.
std::string EntryCheckText(const zab_entry_check& check, const std::string& packLabel);

// Why a container cannot be opened, as the tool says it.
inline constexpr const char* kNotAContainer = "not a container the library can open";

// Owns an open container.
struct ContainerCloser {
  void operator()(zab_container* c) const { zab_container_close(c); }
};
using Container = std::unique_ptr<zab_container, ContainerCloser>;

// Releases what the library handed out.
struct LibraryFree {
  void operator()(void* bytes) const { zab_free(bytes); }
};

// A unit's description and the library's copy of its bytes, held as the
// library handed it out (a pack unit is most of a container: a second copy
// would double what extracting it costs).
struct Unit {
  zab_unit_info info{};
  std::unique_ptr<void, LibraryFree> held;
  std::span<const uint8_t> data;
};
bool ReadUnit(const zab_container* container, uint32_t index, Unit& unit);
// The index of the container's first pack unit; false when it has none.
bool FirstPackUnit(const zab_container* container, uint32_t& index);

// Unit IDs of a container may hold any byte; outputs are named after them.
// Letters, digits and - _ . ~ + stand as they are, every other byte as %XX
// ('%' itself too), so the name never leaves the output folder and gives the
// ID back exactly. An empty ID, and one of dots only, is written all in %XX.
std::string FileNameFromId(const std::string& id);

}  // namespace zabcli
