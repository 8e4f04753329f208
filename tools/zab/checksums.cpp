// Checksum files in encode, decode, check and orn: reading and checking
// them through libzab, and the words the tool says about what they find.
#include "checksums.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "batch.h"
#include "cleanup.h"
#include "files.h"
#include "integrity.h"
#include "ui.h"

namespace zabcli {

// Turns libzab's checksum results into sentences for the user, where an empty string means nothing
// stands against going on. ChecksumGuard keeps one state per pack path and one per container
// label; the first call for a key reads its checksums, and later calls reuse them and any
// whole-pack verdict. The module checks and the unit checks only look a state up, so they need an
// earlier pack, tune or container call on the same guard. ChecksumWriter serves a run that writes
// a pack: Begin, the tunes, SetAside, the pack itself, then Write, or Restore when the pack was
// not written.
const char* const kSignatureOnly =
    "only the signature check applies, which misses damage in the first half of a sample, in a second stereo "
    "channel, in a Vorbis entry that still decodes and in the tunes' own bytes, and another pack of the same name "
    "whose entries are long enough";

namespace {

void Note(const std::string& text) { NoteToUser(text); }

std::string FileNameOf(const std::string& path) {
  // "music/music.dul.sums" has its last slash at 5, so the name starts at 6: "music.dul.sums". A
  // path without a slash is returned whole.
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// What a check that found a difference says; `subject` names what was
// checked ("its pack music/music.dul"), `sums` the checksum file.
std::string FaultText(const zab_checksum_fault& f, const std::string& subject, const std::string& sums) {
  // The tune and module sentences leave `subject` out; the pack ones start with it. A part not
  // listed here still gets a sentence from the default.
  switch (f.part) {
    case ZAB_SUMS_PACK_LENGTH:
      return subject + " is not the pack " + sums + " records: it has " + std::to_string(f.length) +
             " bytes, the recorded one " + std::to_string(f.recorded_length) +
             " (another collection's pack of the same name, or one cut short or grown)";
    case ZAB_SUMS_PACK_HEADER:
    case ZAB_SUMS_PACK_ENTRY: {
      // Built from up to three pieces. A header fault with no entries gives "its header differs";
      // a header fault with one differing entry, 5, gives "its header and entry 5 differ"; an
      // entry fault with `differing` 3 and `entry` 5 gives "entry 5 (and 2 more) differ".
      std::string text = subject + " is damaged: ";
      if (f.part == ZAB_SUMS_PACK_HEADER) text += "its header";
      if (f.part == ZAB_SUMS_PACK_HEADER && f.differing > 0) text += " and ";
      if (f.differing > 0) text += "entry " + std::to_string(f.entry);
      if (f.differing > 1) text += " (and " + std::to_string(f.differing - 1) + " more)";
      if (f.differing == 0 && f.part != ZAB_SUMS_PACK_HEADER) text += "its bytes";
      // The verb is plural when more than one thing is named: two or more entries, or the header
      // together with one entry.
      text += std::string(f.differing > 1 || (f.differing == 1 && f.part == ZAB_SUMS_PACK_HEADER) ? " differ" : " differs") +
              " from what " + sums + " records";
      return text;
    }
    case ZAB_SUMS_TUNE: return "the tune is damaged: its bytes differ from what " + sums + " records for it";
    case ZAB_SUMS_MODULE:
      return "it rebuilds into a module that differs from the one " + sums + " records for it";
    default: return subject + " differs from what " + sums + " records";
  }
}

std::string DamagedSums(const std::string& sums) {
  return sums + " is damaged, or not a checksum file this zab reads: nothing is checked against it (move it away "
                "to check with the weaker signature alone)";
}

}  // namespace

std::string ChecksumFaultText(const zab_checksum_fault& fault, const std::string& subject, const std::string& sums) {
  return FaultText(fault, subject, sums);
}

std::string DamagedChecksumsText(const std::string& sums) { return DamagedSums(sums); }

void NoteToUser(const std::string& text) {
  if (Quiet()) return;
  std::fprintf(stderr, "zab: note: %s\n", ForTerminal(text).c_str());
}

std::string ChecksumPathOf(const std::string& packPath) { return packPath + kChecksumSuffix; }

void ChecksumGuard::NoteMissing(const std::string& what) {
  // One flag serves packs and containers alike, so a guard explains the weaker check once, for the
  // first pack or container found without checksums, and stays silent for later ones.
  if (toldMissing_) return;
  toldMissing_ = true;
  Note(what + ": " + kSignatureOnly);
}

ChecksumGuard::PackState& ChecksumGuard::SumsOf(const std::string& packPath) {
  if (auto known = packs_.find(packPath); known != packs_.end()) return known->second;
  // The entry is made before the file is read, so a failure or an absence is remembered too and
  // neither is looked into again. Callers may hold the reference while other packs are added,
  // because a std::map does not move its elements.
  PackState& state = packs_[packPath];
  const std::string sumsPath = ChecksumPathOf(packPath);
  zab_checksums* read = nullptr;
  errno = 0;
  const int result = zab_checksums_read_file(sumsPath.c_str(), &read);
  if (result == ZAB_E_READ) {
    std::error_code ec;
    // Only a file that is not there counts as having no checksums. symlink_status does not follow
    // links, so a link that leads nowhere counts as a file that cannot be read and becomes a
    // problem, as does a path whose status cannot be had.
    if (fs::symlink_status(sumsPath, ec).type() == fs::file_type::not_found)
      NoteMissing("no checksum file beside " + packPath + " (" + FileNameOf(sumsPath) + ")");
    else
      state.problem = sumsPath + " cannot be read";
    // After a missing file both `sums` and `problem` are empty. The callers test for that pair and
    // let the pack pass; a file that exists but fails to read has a `problem` and does not pass.
    return state;
  }
  if (result != ZAB_OK) {
    state.problem = result == ZAB_E_BAD_CHECKSUMS ? DamagedSums(sumsPath) : zab_result_message(result);
    return state;
  }
  state.sums.reset(read);
  sawChecksums_ = true;
  return state;
}

ChecksumGuard::PackState& ChecksumGuard::StateOf(const std::string& packPath, std::span<const uint8_t> pack) {
  PackState& state = SumsOf(packPath);
  // The whole-pack check runs at most once per path, and only with checksums that were read. Later
  // calls get the first verdict, whatever `pack` they bring.
  if (state.checkedWhole || !state.sums || !state.problem.empty()) return state;
  state.checkedWhole = true;
  const std::string sumsPath = ChecksumPathOf(packPath);
  zab_checksum_fault fault{};
  const int checked = zab_checksums_verify_pack(state.sums.get(), pack.data(), pack.size(), &fault);
  // Set only when the fault reported is in the entries. A header or length fault leaves it false,
  // and `problem` then counts against every tune of the pack.
  state.byEntries = checked == ZAB_E_CHECKSUM && fault.part == ZAB_SUMS_PACK_ENTRY;
  if (checked == ZAB_E_CHECKSUM)
    state.problem = FaultText(fault, "its pack " + packPath, sumsPath);
  else if (checked == ZAB_E_NOT_RECORDED)
    state.problem = sumsPath + " records no pack";
  else if (checked != ZAB_OK)
    state.problem = zab_result_message(checked);
  return state;
}

std::string ChecksumGuard::PackProblem(const std::string& packPath, std::span<const uint8_t> pack) {
  return StateOf(packPath, pack).problem;
}

std::string ChecksumGuard::TuneProblem(const std::string& packPath, std::span<const uint8_t> pack,
                                       const std::string& tunePath, std::span<const uint8_t> tune) {
  // StateOf comes first because it fills in `byEntries`, which decides whether the whole pack's
  // verdict or the tune's own entries count.
  PackState& state = StateOf(packPath, pack);
  zab_checksum_fault fault{};
  if (state.byEntries) {
    // Damage in entries the tune does not need leaves it be.
    const int result =
        zab_checksums_verify_tune_entries(state.sums.get(), pack.data(), pack.size(), tune.data(), tune.size(), &fault);
    if (result == ZAB_E_CHECKSUM) return FaultText(fault, "its pack " + packPath, ChecksumPathOf(packPath));
  } else if (!state.problem.empty() || !state.sums) {
    // Also the way out without a checksum file: `problem` is then empty, and the tune passes
    // without a look at its record. TuneRecordProblem relies on this, as it uses `sums` without
    // testing it.
    return state.problem;
  }
  return TuneRecordProblem(state, packPath, tunePath, tune);
}

std::string ChecksumGuard::TuneProblemInFile(const std::string& packPath, const std::string& tunePath,
                                             std::span<const uint8_t> tune) {
  PackState& state = SumsOf(packPath);
  // `problem` normally comes from reading the checksum file here. If a whole-pack check ran
  // earlier on this guard, its verdict is in the same field and stops the tune, even when only
  // other entries differ; TuneProblemInCheckedFile is the one to call after such a check.
  if (!state.problem.empty() || !state.sums) return state.problem;
  zab_checksum_fault fault{};
  const std::string sumsPath = ChecksumPathOf(packPath);
  // The pack's length and header and the tune's own entries, read from the
  // file: what the decode reads of the pack, whatever its size.
  const int checked =
      zab_checksums_verify_tune_entries_file(state.sums.get(), packPath.c_str(), tune.data(), tune.size(), &fault);
  if (checked == ZAB_E_CHECKSUM) return FaultText(fault, "its pack " + packPath, sumsPath);
  // A checksum file without a record of its pack is a problem, whereas a tune without a record
  // only earns a note in TuneRecordProblem.
  if (checked == ZAB_E_NOT_RECORDED) return sumsPath + " records no pack";
  if (checked == ZAB_E_READ) return PackLabel(packPath) + " cannot be read";
  if (checked != ZAB_OK) return zab_result_message(checked);
  return TuneRecordProblem(state, packPath, tunePath, tune);
}

std::string ChecksumGuard::PackFileProblem(const std::string& packPath) {
  PackState& state = SumsOf(packPath);
  // StateOf uses the same flag, so whichever of the two checks a pack first, from memory or from
  // the file, settles the verdict for both.
  if (state.checkedWhole || !state.sums || !state.problem.empty()) return state.problem;
  state.checkedWhole = true;
  const std::string sumsPath = ChecksumPathOf(packPath);
  zab_checksum_fault fault{};
  const int checked = zab_checksums_verify_pack_file(state.sums.get(), packPath.c_str(), &fault);
  state.byEntries = checked == ZAB_E_CHECKSUM && fault.part == ZAB_SUMS_PACK_ENTRY;
  if (checked == ZAB_E_CHECKSUM)
    state.problem = FaultText(fault, "its pack " + packPath, sumsPath);
  else if (checked == ZAB_E_NOT_RECORDED)
    state.problem = sumsPath + " records no pack";
  else if (checked == ZAB_E_READ)
    state.problem = PackLabel(packPath) + " cannot be read";
  else if (checked != ZAB_OK)
    state.problem = zab_result_message(checked);
  return state.problem;
}

std::string ChecksumGuard::TuneProblemInCheckedFile(const std::string& packPath, const std::string& tunePath,
                                                    std::span<const uint8_t> tune) {
  // Called for the state it leaves behind; its text is dropped because a fault in the entries need
  // not concern this tune. SumsOf then finds the same state without reading again.
  PackFileProblem(packPath);
  PackState& state = SumsOf(packPath);
  if (state.byEntries) {
    // Damage in entries the tune does not need leaves it be.
    zab_checksum_fault fault{};
    const int result =
        zab_checksums_verify_tune_entries_file(state.sums.get(), packPath.c_str(), tune.data(), tune.size(), &fault);
    if (result == ZAB_E_CHECKSUM) return FaultText(fault, "its pack " + packPath, ChecksumPathOf(packPath));
    if (result == ZAB_E_READ) return PackLabel(packPath) + " cannot be read";
  } else if (!state.problem.empty() || !state.sums) {
    return state.problem;
  }
  return TuneRecordProblem(state, packPath, tunePath, tune);
}

std::string ChecksumGuard::TuneRecordProblem(PackState& state, const std::string& packPath,
                                             const std::string& tunePath, std::span<const uint8_t> tune) {
  zab_checksum_fault fault{};
  // Tunes are looked up by file name alone, so the folder a tune lies in plays no part in the
  // match.
  const std::string name = FileNameOf(tunePath);
  const int result = zab_checksums_verify_tune(state.sums.get(), name.c_str(), tune.data(), tune.size(), &fault);
  if (result == ZAB_OK) return {};
  // Not a failure: by now the pack, or the part of it the tune needs, has been checked. The note
  // is said for each such tune, since NoteMissing's flag does not cover it.
  if (result == ZAB_E_NOT_RECORDED) {
    Note(tunePath + " is not recorded in " + ChecksumPathOf(packPath) +
         " (made by another writer, or renamed and changed): its pack is checked, the tune by the signature alone");
    return {};
  }
  if (result == ZAB_E_CHECKSUM) return FaultText(fault, tunePath, ChecksumPathOf(packPath));
  return zab_result_message(result);
}

ChecksumGuard::ModuleCheck ChecksumGuard::BeginModuleCheck(const std::string& packPath,
                                                          std::span<const uint8_t> tune) {
  // Uses find rather than SumsOf, so it never opens a checksum file. For a pack this guard has not
  // met, the result is null, the same as for one without checksums.
  auto known = packs_.find(packPath);
  if (known == packs_.end() || !known->second.sums) return nullptr;
  zab_module_check* check = nullptr;
  if (zab_checksums_module_begin(known->second.sums.get(), tune.data(), tune.size(), &check) != ZAB_OK) return nullptr;
  return ModuleCheck(check);
}

std::string ChecksumGuard::ModuleCheckProblem(const std::string& packPath, ModuleCheck check) {
  // Null means BeginModuleCheck had nothing to compare with, so the module passes.
  if (!check) return {};
  zab_checksum_fault fault{};
  // Ending the check also disposes of it, and ModuleCheck's deleter makes the same call. release()
  // gives up ownership first, so that the check is not ended twice.
  const int result = zab_checksums_module_end(check.release(), &fault);
  if (result == ZAB_OK) return {};
  if (result == ZAB_E_CHECKSUM) return FaultText(fault, "the module", ChecksumPathOf(packPath));
  return zab_result_message(result);
}

std::string ChecksumGuard::ModuleProblem(const std::string& packPath, std::span<const uint8_t> tune,
                                         std::span<const uint8_t> module) {
  auto known = packs_.find(packPath);
  if (known == packs_.end() || !known->second.sums) return {};
  zab_checksum_fault fault{};
  const int result = zab_checksums_verify_module(known->second.sums.get(), tune.data(), tune.size(), module.data(),
                                                 module.size(), &fault);
  // A tune with no module on record passes without a note.
  if (result == ZAB_OK || result == ZAB_E_NOT_RECORDED) return {};
  if (result == ZAB_E_CHECKSUM) return FaultText(fault, "the module", ChecksumPathOf(packPath));
  return zab_result_message(result);
}

std::string ChecksumGuard::ContainerProblem(const std::string& label, const zab_container* container,
                                            std::span<const uint8_t> pack) {
  // The label is the key as well as the name in messages: two containers given the same label
  // would share one verdict.
  if (auto known = containers_.find(label); known != containers_.end()) return known->second.problem;
  PackState& state = containers_[label];
  zab_checksums* read = nullptr;
  const int result = zab_checksums_read_container(container, &read);
  // The state stays in the map with neither sums nor problem, so a repeated call returns "" at
  // once and the unit checks below pass.
  if (result == ZAB_E_NO_UNIT) {
    NoteMissing(label + " carries no checksum unit");
    return {};
  }
  if (result != ZAB_OK)
    return state.problem = result == ZAB_E_BAD_CHECKSUMS ? DamagedSums("its checksum unit") : zab_result_message(result);
  state.sums.reset(read);
  sawChecksums_ = true;
  zab_checksum_fault fault{};
  const int checked = zab_checksums_verify_pack(state.sums.get(), pack.data(), pack.size(), &fault);
  if (checked == ZAB_E_CHECKSUM) state.problem = FaultText(fault, "its pack unit", "its checksum unit");
  else if (checked == ZAB_E_NOT_RECORDED) state.problem = "its checksum unit records no pack";
  else if (checked != ZAB_OK) state.problem = zab_result_message(checked);
  return state.problem;
}

std::string ChecksumGuard::UnitProblem(const std::string& label, const std::string& tuneName,
                                       std::span<const uint8_t> tune) {
  auto known = containers_.find(label);
  if (known == containers_.end() || !known->second.sums) return {};
  // Unlike a pack's tunes, units are not judged by the entries they need: a fault in the
  // container's pack fails every tune unit in it.
  if (!known->second.problem.empty()) return known->second.problem;
  zab_checksum_fault fault{};
  // An empty name is handed over as a null pointer, for a tune unit that the names unit does not
  // name.
  const int result = zab_checksums_verify_tune(known->second.sums.get(), tuneName.empty() ? nullptr : tuneName.c_str(),
                                               tune.data(), tune.size(), &fault);
  if (result == ZAB_OK) return {};
  if (result == ZAB_E_NOT_RECORDED) {
    Note(label + ": a tune unit is not recorded in its checksum unit: it is checked by the signature alone");
    return {};
  }
  if (result == ZAB_E_CHECKSUM) return FaultText(fault, "the unit", "its checksum unit");
  return zab_result_message(result);
}

std::string ChecksumGuard::UnitModuleProblem(const std::string& label, std::span<const uint8_t> tune,
                                             std::span<const uint8_t> module) {
  auto known = containers_.find(label);
  if (known == containers_.end() || !known->second.sums) return {};
  zab_checksum_fault fault{};
  const int result = zab_checksums_verify_module(known->second.sums.get(), tune.data(), tune.size(), module.data(),
                                                 module.size(), &fault);
  if (result == ZAB_OK || result == ZAB_E_NOT_RECORDED) return {};
  if (result == ZAB_E_CHECKSUM) return FaultText(fault, "the module", "its checksum unit");
  return zab_result_message(result);
}

bool ReadChecksumsBeside(const std::string& packPath, std::span<const uint8_t> pack, std::vector<uint8_t>& bytes,
                         Checksums& sums, std::string& error) {
  // Both outputs are emptied first, so a true return with empty `bytes` means there was no
  // checksum file. After a false return they may still be filled, as when the pack differs, so
  // callers must go by the result.
  bytes.clear();
  sums.reset();
  const std::string sumsPath = ChecksumPathOf(packPath);
  std::error_code ec;
  if (fs::symlink_status(sumsPath, ec).type() == fs::file_type::not_found) return true;
  if (!ReadWholeFile(sumsPath, bytes, error)) return false;
  zab_checksums* read = nullptr;
  if (zab_checksums_read_memory(bytes.data(), bytes.size(), &read) != ZAB_OK) {
    error = DamagedSums(sumsPath);
    return false;
  }
  sums.reset(read);
  zab_checksum_fault fault{};
  const int checked = zab_checksums_verify_pack(read, pack.data(), pack.size(), &fault);
  if (checked == ZAB_OK) return true;
  error = checked == ZAB_E_CHECKSUM ? FaultText(fault, packPath, sumsPath) : std::string(zab_result_message(checked));
  return false;
}

bool ChecksumWriter::Begin(const std::string& packPath, bool append, std::string& error) {
  packPath_ = packPath;
  sumsPath_ = ChecksumPathOf(packPath);
  std::error_code ec;
  hadOld_ = fs::symlink_status(sumsPath_, ec).type() != fs::file_type::not_found;
  // Read even without `append`, because SetAside removes the file and Restore can only put back
  // what is held here.
  if (hadOld_ && !ReadWholeFile(sumsPath_, old_, error)) return false;
  zab_checksums* made = nullptr;
  if (append && hadOld_) {
    zab_checksums* read = nullptr;
    // The comma makes this set `error` and then return false; the other short failure returns in
    // this class work the same way.
    if (zab_checksums_read_memory(old_.data(), old_.size(), &read) != ZAB_OK)
      return error = DamagedSums(sumsPath_), false;
    Checksums old(read);
    zab_checksum_fault fault{};
    // The existing pack has to match before anything is added. Write records the pack file as it
    // finds it, so damage let through here would be recorded as the right content.
    const int checked = zab_checksums_verify_pack_file(read, packPath.c_str(), &fault);
    if (checked == ZAB_E_CHECKSUM) return error = FaultText(fault, packPath, sumsPath_) + "; nothing was written", false;
    if (checked != ZAB_OK) return error = packPath + ": " + zab_result_message(checked), false;
    if (zab_checksums_new(read, &made) != ZAB_OK) return error = "out of memory", false;
  } else {
    if (append) Note("no checksum file beside " + packPath + ": the entries it has are checked by the signature alone");
    if (zab_checksums_new(nullptr, &made) != ZAB_OK) return error = "out of memory", false;
  }
  sums_.reset(made);
  return true;
}

void ChecksumWriter::RecordTune(const std::string& name, std::span<const uint8_t> tune,
                                std::span<const uint8_t> module) {
  // Without a successful Begin there are no sums and the tune is passed over; Write then fails, so
  // the gap does not go unreported.
  if (sums_) zab_checksums_record_tune(sums_.get(), name.c_str(), tune.data(), tune.size(), module.data(), module.size());
}

void ChecksumWriter::ForgetTune(const std::string& name) {
  if (sums_) zab_checksums_forget_tune(sums_.get(), name.c_str());
}

bool ChecksumWriter::SetAside(std::string& error) {
  if (!hadOld_) return true;
  // A file that is already gone is as good as removed, so ENOENT is no error.
  if (::unlink(sumsPath_.c_str()) != 0 && errno != ENOENT)
    return error = "cannot remove " + sumsPath_ + ": " + std::strerror(errno), false;
  // A bare "music.dul" has an empty parent path, and "." stands in for it; "music/music.dul" gives
  // "music". The sync comes before the pack is written, so that the removal is on disk first.
  return SyncFolder(fs::path(packPath_).parent_path().empty() ? fs::path(".") : fs::path(packPath_).parent_path(),
                    error);
}

bool ChecksumWriter::Write(std::string& error) {
  if (!sums_) return error = "out of memory", false;
  // Takes the record from the file at `packPath_`, so the finished pack must already be there
  // under its final name.
  int result = zab_checksums_record_pack_file(sums_.get(), packPath_.c_str());
  if (result != ZAB_OK) return error = packPath_ + ": " + zab_result_message(result), false;
  int reason = 0;
  {
    // Synced and put in place by the library as the pack is, whole or not
    // at all; an interrupt waits until the call is over.
    SignalShield shield;
    errno = 0;
    result = zab_checksums_write_file(sums_.get(), sumsPath_.c_str(), 1);
    // Saved at once, before the shield's destructor and the building of the message can change
    // errno. It is used only for ZAB_E_WRITE; other results have the library's own text.
    reason = errno;
  }
  if (result != ZAB_OK)
    return error = sumsPath_ + " could not be written: " +
                   (result == ZAB_E_WRITE ? std::strerror(reason) : zab_result_message(result)),
           false;
  return true;
}

void ChecksumWriter::Restore() {
  // Without this test, a run that found no checksum file would leave an empty one beside the pack,
  // since `old_` is then empty.
  if (!hadOld_) return;
  std::string error;
  WriteFileAtomically(sumsPath_, old_, true, error);
}

}  // namespace zabcli
