// The tool's side of checksum files (music.dul.sums beside music.dul, or a
// data unit of a container): encode and --append write them with the pack,
// before any tune; check and decode verify a pack, each tune and each
// rebuilt module against them, and say once where there is none that only
// the weaker signature check applies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zab.h"

namespace zabcli {

// The checksum file of the pack at `packPath`: the pack's name with ".sums"
// added, beside it. The whole pack name stays in it, so that the file sorts
// beside its pack and names it; ".sums" is no other tool's format (a
// ".sha256" would invite `sha256sum -c`, which cannot read it).
inline constexpr const char* kChecksumSuffix = ".sums";
std::string ChecksumPathOf(const std::string& packPath);

struct ChecksumsFree {
  void operator()(zab_checksums* s) const { zab_checksums_free(s); }
};
using Checksums = std::unique_ptr<zab_checksums, ChecksumsFree>;

// "zab: note: ..." on stderr, unless --quiet.
void NoteToUser(const std::string& text);

// What the signature check alone misses, for the note said where no
// checksum file is found.
extern const char* const kSignatureOnly;

// What a check that found a difference says: `subject` names what was
// checked ("its pack music/music.dul"), `sums` the checksum file.
std::string ChecksumFaultText(const zab_checksum_fault& fault, const std::string& subject, const std::string& sums);
// Why a checksum file that cannot be read stops the check.
std::string DamagedChecksumsText(const std::string& sums);

// Verification during a decode or check run: each pack's checksum file is
// read once, and the pack checked against it once.
class ChecksumGuard {
 public:
  // "" when the pack at `packPath` (whose bytes are `pack`) matches its
  // checksum file, or has none (said once, as a note); else why not.
  std::string PackProblem(const std::string& packPath, std::span<const uint8_t> pack);
  // The same and then the tune at `tunePath`: "" when it is recorded with
  // these bytes, or there is no checksum file, or it is not recorded (said
  // as a note); else why not.
  std::string TuneProblem(const std::string& packPath, std::span<const uint8_t> pack, const std::string& tunePath,
                          std::span<const uint8_t> tune);
  // TuneProblem's verdict from the pack file, of which only the length, the
  // header and the tune's own entries are read (the whole pack is never
  // checked, nor read): the same for every tune, at a tune's cost.
  std::string TuneProblemInFile(const std::string& packPath, const std::string& tunePath,
                                std::span<const uint8_t> tune);
  // For a check: the whole pack file against its checksum file, read a MiB
  // at a time (never held), once per pack: "" when it matches or has none.
  std::string PackFileProblem(const std::string& packPath);
  // The tune's verdict after PackFileProblem: where the pack's entries
  // differ, by the entries the tune needs (read from the file), else by what
  // the whole pack's check found; then the tune's own record.
  std::string TuneProblemInCheckedFile(const std::string& packPath, const std::string& tunePath,
                                       std::span<const uint8_t> tune);
  // A check of the module the tune at `tune` rebuilds into, to be given its
  // pieces as they come and ended by ModuleCheckProblem; null when the pack
  // has no checksum file or the tune records no module.
  struct ModuleCheckEnd {
    void operator()(zab_module_check* c) const { zab_checksums_module_end(c, nullptr); }
  };
  using ModuleCheck = std::unique_ptr<zab_module_check, ModuleCheckEnd>;
  ModuleCheck BeginModuleCheck(const std::string& packPath, std::span<const uint8_t> tune);
  // Ends it: "" when the pieces were the module recorded.
  std::string ModuleCheckProblem(const std::string& packPath, ModuleCheck check);
  // The module a tune rebuilt into: "" when it is the one recorded, or none is.
  std::string ModuleProblem(const std::string& packPath, std::span<const uint8_t> tune,
                            std::span<const uint8_t> module);

  // A container: its own checksum unit against its pack unit. `label` names
  // the container in messages.
  std::string ContainerProblem(const std::string& label, const zab_container* container,
                               std::span<const uint8_t> pack);
  // A tune unit, recorded (by the names unit) under `tuneName` ("" when not).
  std::string UnitProblem(const std::string& label, const std::string& tuneName, std::span<const uint8_t> tune);
  std::string UnitModuleProblem(const std::string& label, std::span<const uint8_t> tune,
                                std::span<const uint8_t> module);

  // True once any pack or container was found with checksums.
  bool sawChecksums() const { return sawChecksums_; }
  // True when the pack at `packPath` was checked against a checksum file.
  bool Checksummed(const std::string& packPath) const {
    auto known = packs_.find(packPath);
    return known != packs_.end() && known->second.sums != nullptr;
  }

 private:
  struct PackState {
    Checksums sums;
    std::string problem;  // what the whole pack's check found
    // Entries (or the header) differ: each tune is judged by the entries it needs.
    bool byEntries = false;
    bool checkedWhole = false;  // the whole pack was checked (StateOf)
  };
  // The pack's checksum file, read once (its problem, or none without one).
  PackState& SumsOf(const std::string& packPath);
  PackState& StateOf(const std::string& packPath, std::span<const uint8_t> pack);
  std::string TuneRecordProblem(PackState& state, const std::string& packPath, const std::string& tunePath,
                                std::span<const uint8_t> tune);
  void NoteMissing(const std::string& what);

  std::map<std::string, PackState> packs_;
  std::map<std::string, PackState> containers_;
  bool toldMissing_ = false;
  bool sawChecksums_ = false;
};

// Writing the checksum file of an encode run.
class ChecksumWriter {
 public:
  // Starts the run's checksums. With `append`, the pack's checksum file (if
  // it has one) is read and the pack checked against it, and its tunes are
  // kept: false, with `error`, when either is damaged. A checksum file
  // there already is kept in memory, to be put back should the pack not be
  // written.
  bool Begin(const std::string& packPath, bool append, std::string& error);
  // A tune of this run under its file name, with the module it was made from.
  void RecordTune(const std::string& name, std::span<const uint8_t> tune, std::span<const uint8_t> module);
  void ForgetTune(const std::string& name);
  // Before the pack is written: the old checksum file goes (its folder
  // synced), so that a run stopped between the pack and its checksum file
  // leaves a pack without one (the weaker check), never one that names
  // another pack.
  bool SetAside(std::string& error);
  // Once the pack is in place: records it and puts the checksum file beside
  // it (synced, renamed, the folder synced).
  bool Write(std::string& error);
  // The pack was not written: the old checksum file, if there was one, is
  // put back.
  void Restore();

 private:
  std::string packPath_;
  std::string sumsPath_;
  Checksums sums_;
  std::vector<uint8_t> old_;  // the checksum file there before, as it was
  bool hadOld_ = false;
};

// A container's checksum unit and names unit, for orn create.
// The checksum file beside the pack at `packPath`, read and the pack's bytes
// checked against it: false with `error` when either is damaged; `bytes`
// stays empty when there is none.
bool ReadChecksumsBeside(const std::string& packPath, std::span<const uint8_t> pack, std::vector<uint8_t>& bytes,
                         Checksums& sums, std::string& error);

}  // namespace zabcli
