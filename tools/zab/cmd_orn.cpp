// zab orn create / extract: bundling a pack with its tunes (and any other
// files) into an ORN container, and writing a container's units out again.
// (zab orn list shares the container description of zab info.)
#include <cerrno>
#include <cstring>
#include <set>

#include "batch.h"
#include "checksums.h"
#include "cleanup.h"
#include "commands.h"
#include "files.h"
#include "reading.h"
#include "zab.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kTuneExtensions = {".zab", ".zal"};
constexpr const char* kBanner = "ORN container written by zab";
constexpr uint8_t kOrnUnitData = ZAB_UNIT_DATA;
// The IDs of the units zab writes of its own: the pack's checksum file and
// the units' file names. Taken before any tune's, so no tune gets them;
// they are told by their bytes, not by these IDs.
constexpr const char* kChecksumsId = "~sums";
constexpr const char* kNamesId = "~names";
constexpr size_t kIdChars = 8;  // the longest unit ID

struct UnitSource {
  std::string id;
  fs::path file;
  std::optional<uint8_t> type;  // given with :TYPE
};

// IDs compare without regard to letter case, as the library finds them.
class IdSet {
 public:
  bool Take(const std::string& id) { return taken_.insert(LowerCase(id)).second; }
  bool Has(const std::string& id) const { return taken_.count(LowerCase(id)) != 0; }

  // The name itself when it fits in 8 characters and is free; otherwise its
  // first characters and ~N, as short DOS names were made.
  std::string Derive(const std::string& name) {
    std::string base = name.empty() ? "unit" : name;
    if (base.size() <= kIdChars && Take(base)) return base;
    for (uint32_t n = 1;; ++n) {
      std::string suffix = "~" + std::to_string(n);
      std::string id = base.substr(0, kIdChars - suffix.size()) + suffix;
      if (Take(id)) return id;
    }
  }

 private:
  std::set<std::string> taken_;
};

bool ParseUnit(const std::string& option, UnitSource& unit) {
  size_t equals = option.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  unit.id = option.substr(0, equals);
  std::string rest = option.substr(equals + 1);
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos && colon + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", colon + 1) == std::string::npos && rest.size() - colon - 1 <= 3) {
    int type = std::stoi(rest.substr(colon + 1));
    if (type > 255) return false;
    unit.type = static_cast<uint8_t>(type);
    rest.resize(colon);
  }
  unit.file = rest;
  return !rest.empty() && unit.id.size() <= kIdChars && unit.id.find('\0') == std::string::npos;
}

uint8_t TypeByContent(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "ZAB1")) return ZAB_UNIT_TUNE;
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "DUL1")) return ZAB_UNIT_PACK;
  return kOrnUnitData;
}

// A tune in a container takes its samples from the container's pack, so it
// must have been made for that pack (tunes made through ZABConvertMOD record
// no pack name and cannot be checked by name) and name only entries it has.
// The pack is named by the path it was given as, so that a message names the
// file it is about.
std::string CheckTune(std::span<const uint8_t> bytes, const std::string& packPath, const zab_pack_info& pack) {
  TuneReport tune;
  std::string error;
  if (!ReadTune(bytes, tune, error)) return error;
  const std::string tunesPack = tune.info.pack_name;
  if (!tunesPack.empty() && LowerCase(tunesPack) != LowerCase(fs::path(packPath).filename().string()))
    return "made for the pack " + EscapedBytes(tunesPack) + ", not " + packPath;
  for (uint32_t entry : EntriesNeeded(tune))
    if (entry >= pack.entry_count)
      return "refers to pack entry " + std::to_string(entry) + ", but " + packPath + " has " +
             std::to_string(pack.entry_count);
  return {};
}

struct UnitBytes {
  std::string id;
  uint8_t type = 0;
  std::vector<uint8_t> data;
};

// The ID padded to a column, as `zab orn create` and `extract` list them.
std::string IdColumn(const std::string& id) { return id + std::string(id.size() < 10 ? 10 - id.size() : 1, ' '); }

}  // namespace

int RunOrnCreate(const OrnCreateOptions& o) {
  std::vector<UnitSource> extra;
  IdSet ids;
  for (const std::string& option : o.units) {
    UnitSource unit;
    if (!ParseUnit(option, unit)) {
      PrintError("--unit " + option +
                 ": give ID=FILE or ID=FILE:TYPE, with an ID of 1 to 8 characters and a TYPE of 0 to 255");
      return kExitUsage;
    }
    if (!ids.Take(unit.id)) return PrintError("--unit " + option + ": the ID " + unit.id + " is given twice"), kExitUsage;
    extra.push_back(unit);
  }
  ids.Take(kChecksumsId);
  ids.Take(kNamesId);
  std::vector<MissingInput> missing;
  std::vector<InputFile> tunes = CollectInputs(o.tunes, kTuneExtensions, missing);
  if (tunes.empty() && extra.empty() && missing.empty())
    return PrintError("orn create: give the tunes (or folders) to bundle"), kExitUsage;

  std::vector<fs::path> output{fs::path(o.output)};
  if (!o.force && !ExistingPaths(output).empty()) return RefuseExisting(output), kExitSomeFailed;

  std::vector<uint8_t> packBytes;
  zab_pack_info packHeader{};
  std::string error;
  if (!ReadWholeFile(o.pack, packBytes, error) || !ReadPackHeader(packBytes, packHeader, error))
    return PrintError(o.pack + ": " + error), kExitSomeFailed;
  std::string packName = fs::path(o.pack).filename().string();
  // The pack's checksum file goes into the container, once pack and tunes
  // are checked against it: a container is never made of damaged files.
  std::vector<uint8_t> sumsBytes;
  Checksums sums;
  if (!ReadChecksumsBeside(o.pack, packBytes, sumsBytes, sums, error)) return PrintError(error), kExitSomeFailed;
  if (!sums) NoteToUser("no checksum file beside " + o.pack + ": the container carries none");
  std::vector<zab_unit_name> names;
  std::vector<std::unique_ptr<std::string[]>> nameTexts;

  Batch batch("bundled", tunes.size() + extra.size() + missing.size());
  batch.SetLabels("tunes and units", "units");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  std::vector<UnitBytes> units;
  units.push_back({ids.Derive(fs::path(packName).stem().string()), ZAB_UNIT_PACK, packBytes});
  batch.Line(IdColumn(units.back().id) + o.pack + " (pack)");
  batch.AddIn("pack", packBytes.size());
  for (const InputFile& tune : tunes) {
    std::string name = tune.source.string();
    batch.Begin(name);
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(tune.source, bytes, error) || !(error = CheckTune(bytes, o.pack, packHeader)).empty()) {
      batch.Failed(name, error);
      continue;
    }
    const std::string tuneFile = tune.source.filename().string();
    zab_checksum_fault fault{};
    if (sums && zab_checksums_verify_tune(sums.get(), tuneFile.c_str(), bytes.data(), bytes.size(), &fault) ==
                    ZAB_E_CHECKSUM) {
      batch.Failed(name, "the tune is damaged: its bytes differ from what " + ChecksumPathOf(o.pack) + " records for it");
      continue;
    }
    UnitBytes unit{ids.Derive(tune.relative.stem().string()), ZAB_UNIT_TUNE, std::move(bytes)};
    // The names the unit's files had, so extract and decode give them back.
    TuneReport report;
    std::string headerError;
    auto texts = std::make_unique<std::string[]>(3);
    texts[0] = unit.id;
    texts[1] = tuneFile;
    if (ReadTune(unit.data, report, headerError))
      texts[2] = DecodedName(tune.source.stem().string(), report.layout.recorded_extension);
    names.push_back({texts[0].c_str(), texts[1].c_str(), texts[2].empty() ? nullptr : texts[2].c_str()});
    nameTexts.push_back(std::move(texts));
    batch.Line(IdColumn(unit.id) + name);
    units.push_back(std::move(unit));
  }
  for (const UnitSource& source : extra) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(source.file, bytes, error)) {
      batch.Failed(source.file.string(), error);
      continue;
    }
    uint8_t type = source.type.value_or(TypeByContent(bytes));
    batch.Line(IdColumn(source.id) + source.file.string() + " (type " + std::to_string(type) + ")");
    units.push_back({source.id, type, std::move(bytes)});
  }
  // A container missing some of the tunes asked for is not written at all.
  if (batch.failedCount() > 0) {
    PrintError(o.output + " was not written, since " + std::to_string(batch.failedCount()) +
               (batch.failedCount() == 1 ? " input" : " inputs") + " failed");
    batch.PrintSummary(stdout);
    return kExitSomeFailed;
  }
  const size_t bundled = units.size();  // the pack, the tunes and the units asked for
  if (!sumsBytes.empty()) units.push_back({kChecksumsId, kOrnUnitData, sumsBytes});
  if (!names.empty()) {
    void* data = nullptr;
    size_t size = 0;
    if (zab_unit_names_write_memory(names.data(), names.size(), &data, &size) != ZAB_OK)
      return PrintError(o.output + ": out of memory"), kExitSomeFailed;
    const auto* begin = static_cast<const uint8_t*>(data);
    units.push_back({kNamesId, kOrnUnitData, std::vector<uint8_t>(begin, begin + size)});
    zab_free(data);
  }
  InstallInterruptHandlers();
  std::vector<zab_unit_input> inputs;
  for (const UnitBytes& unit : units) inputs.push_back({unit.id.c_str(), unit.type, unit.data.data(), unit.data.size()});
  int written = ZAB_OK;
  int reason = 0;  // libzab leaves the system's reason for ZAB_E_WRITE in errno
  {
    // The library writes through a temporary file of its own; an interrupt
    // waits until the call is over so that none is left.
    SignalShield shield;
    written = zab_container_write_file(o.output.c_str(), o.force ? 1 : 0, kBanner, inputs.data(), inputs.size());
    reason = errno;
  }
  if (written != ZAB_OK) {
    PrintError(o.output + ": the container could not be written: " +
               (written == ZAB_E_WRITE ? std::strerror(reason) : zab_result_message(written)));
    return kExitSomeFailed;
  }
  std::error_code ec;
  const uint64_t containerBytes = fs::file_size(o.output, ec);
  for (size_t i = 1; i < bundled; ++i) batch.Succeeded(units[i].data.size(), units[i].data.size());
  batch.AddOut("pack", packBytes.size());
  batch.Line("container: " + o.output + ", " + std::to_string(units.size()) + " units, " +
             std::to_string(containerBytes) + " bytes");
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

namespace {

// The name the container's tunes record for their pack, when they agree on
// one and it is a plain file name: the pack unit is written under it so the
// extracted tunes decode beside it.
// The tune units are read one at a time for their headers, so that no more
// than one unit's bytes are held besides the container.
std::string PackNameOfTunes(const zab_container* container, const std::vector<Unit>& units) {
  std::string name;
  for (uint32_t i = 0; i < units.size(); ++i) {
    if (units[i].info.type != ZAB_UNIT_TUNE) continue;
    Unit unit;
    zab_tune_info tune{};
    std::string error;
    if (!ReadUnit(container, i, unit) || !ReadTuneHeader(unit.data, tune, error) || tune.pack_name[0] == '\0')
      continue;
    if (name.empty()) name = tune.pack_name;
    if (tune.pack_name != name) return {};
  }
  return zab_pack_name_stays_beside(name.c_str()) ? name : std::string();
}

// What a data unit zab wrote of its own holds, told by its first bytes.
enum class OwnUnit { None, Checksums, Names };
OwnUnit OwnUnitOf(const zab_container* container, uint32_t index, const Unit& described) {
  if (described.info.type != kOrnUnitData) return OwnUnit::None;
  Unit unit;
  if (!ReadUnit(container, index, unit)) return OwnUnit::None;
  auto starts = [&](std::string_view text) {
    return unit.data.size() >= text.size() && std::equal(text.begin(), text.end(), unit.data.begin());
  };
  return starts("zab checksums ") ? OwnUnit::Checksums : starts("zab unit names ") ? OwnUnit::Names : OwnUnit::None;
}

fs::path UnitFileName(const zab_container* container, uint32_t index, const Unit& unit, bool isTheTunesPack,
                      const std::string& tunesPackName, const std::string& packFileName, OwnUnit own) {
  if (isTheTunesPack && !tunesPackName.empty()) return tunesPackName;
  // The checksum file goes back beside the pack, under its name.
  if (own == OwnUnit::Checksums && !packFileName.empty()) return packFileName + kChecksumSuffix;
  if (unit.info.type == ZAB_UNIT_TUNE) {
    char tuneName[256] = "";
    if (zab_container_unit_names(container, index, tuneName, sizeof tuneName, nullptr, 0) == ZAB_OK &&
        tuneName[0] != '\0' && zab_pack_name_stays_beside(tuneName))
      return tuneName;
  }
  const uint8_t type = unit.info.type;
  const char* ext = type == ZAB_UNIT_TUNE ? ".zal" : type == ZAB_UNIT_PACK ? ".dul" : ".bin";
  return FileNameFromId(unit.info.id) + ext;
}

}  // namespace

int RunOrnExtract(const OrnExtractOptions& o) {
  std::vector<uint8_t> start;
  std::string readError;
  // The library opens the path as it is: a FIFO or a device is refused first.
  if (!ReadFileStart(o.container, 4, start, readError))
    return PrintError(o.container + ": " + readError), kExitSomeFailed;
  zab_container* opened = nullptr;
  if (zab_container_open_file(o.container.c_str(), &opened) != ZAB_OK)
    return PrintError(o.container + ": not an ORN container the library can read"), kExitSomeFailed;
  Container container(opened);
  // The units' descriptions only: each unit's bytes are copied when it is written.
  std::vector<Unit> all(zab_container_unit_count(opened));
  for (uint32_t i = 0; i < all.size(); ++i)
    if (zab_container_unit(opened, i, &all[i].info) != ZAB_OK)
      return PrintError(o.container + ": cannot read unit " + std::to_string(i)), kExitSomeFailed;
  std::vector<uint32_t> chosen;
  std::vector<MissingInput> missing;
  std::vector<OwnUnit> own(all.size());
  for (uint32_t i = 0; i < all.size(); ++i) own[i] = OwnUnitOf(opened, i, all[i]);
  // The names unit is what names the files; it is written only when asked for.
  if (o.ids.empty())
    for (uint32_t i = 0; i < all.size(); ++i)
      if (own[i] != OwnUnit::Names) chosen.push_back(i);
  for (const std::string& id : o.ids) {
    uint32_t index = 0;
    if (zab_container_find(opened, id.c_str(), &index) != ZAB_OK)
      missing.push_back({o.container + ":" + EscapedBytes(id), "no unit has this ID"});
    else
      chosen.push_back(index);
  }
  // The pack the library gives the tunes is the first pack unit.
  uint32_t tunesPack = 0;
  bool hasPack = FirstPackUnit(opened, tunesPack);
  std::string tunesPackName = PackNameOfTunes(opened, all);
  std::vector<InputFile> inputs;
  std::vector<fs::path> outputs;
  for (uint32_t index : chosen) {
    const Unit& unit = all[index];
    inputs.push_back({o.container + ":" + EscapedBytes(unit.info.id), {}});
    const std::string packFileName =
        hasPack ? UnitFileName(opened, tunesPack, all[tunesPack], true, tunesPackName, "", OwnUnit::None).string()
                : std::string();
    outputs.push_back(fs::path(o.outputDir) / UnitFileName(opened, index, unit, hasPack && index == tunesPack,
                                                           tunesPackName, packFileName, own[index]));
  }
  Collision c;
  if (FindCollision(inputs, outputs, c)) {
    PrintError(c.first.string() + " and " + c.second.string() + " would both be written to " + c.output.string() +
               "; nothing was written");
    return kExitUsage;
  }
  std::vector<fs::path> existing = ExistingPaths(outputs);
  if (!o.force && !existing.empty()) return RefuseExisting(existing), kExitSomeFailed;
  InstallInterruptHandlers();
  Batch batch("extracted", chosen.size() + missing.size());
  batch.SetLabels("units", "files");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  for (size_t i = 0; i < chosen.size(); ++i) {
    Unit unit;
    std::string error;
    batch.Begin(outputs[i].string());
    if (!ReadUnit(opened, chosen[i], unit)) {
      batch.Failed(inputs[i].source.string(), "out of memory");
      continue;
    }
    if (!WriteFileAtomically(outputs[i], unit.data, o.force, error)) {
      batch.Failed(inputs[i].source.string(), error);
      continue;
    }
    batch.Line(IdColumn(EscapedBytes(unit.info.id)) + outputs[i].string());
    batch.Succeeded(unit.info.size, unit.info.size);
  }
  std::string error;
  // A folder where nothing was written need not be there at all.
  if (batch.succeededCount() > 0 && !SyncFolder(o.outputDir, error)) PrintError(error);
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
