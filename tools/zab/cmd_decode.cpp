// zab decode: tunes back into modules through libzab, exactly as a host
// program would rebuild them: one context per pack, given the pack once, each
// tune read once and rebuilt once in memory by the library, which refuses a
// wrong password and damage its entries show. Each module is written
// into a temporary file beside its target, then renamed into place; an
// existing module is replaced only with -f.
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "batch.h"
#include "checksums.h"
#include "cleanup.h"
#include "commands.h"
#include "files.h"
#include "integrity.h"
#include "password.h"
#include "reading.h"
#include "ui.h"
#include "zab.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kTuneExtensions = {".zab", ".zal"};

struct Job {
  InputFile input;
  std::vector<uint8_t> tune;  // read once, when the tunes are listed
  fs::path output;
  uint64_t tuneBytes = 0;
  zab_tune_layout layout{};  // what the tune records of its module's length
  uint32_t unitIndex = 0;  // --orn only
  std::string error;       // set when the tune cannot be decoded at all
  std::string packName;    // as the tune records it
  std::string packPath;    // where the pack is looked for
};

bool ReadHeader(std::span<const uint8_t> tune, TuneReport& report, std::string& error) {
  if (!ReadTune(tune, report, error)) return false;
  if (report.info.extension[0] == '\0') {
    error = "the tune records no module format it was made from";
    return false;
  }
  return true;
}

bool RefuseCollisions(const std::vector<Job>& jobs) {
  std::vector<InputFile> inputs;
  std::vector<fs::path> outputs;
  for (const Job& job : jobs) {
    if (!job.error.empty()) continue;
    inputs.push_back(job.input);
    outputs.push_back(job.output);
  }
  Collision c;
  if (!FindCollision(inputs, outputs, c)) return false;
  PrintError(c.first.string() + " and " + c.second.string() + " would both be written to " + c.output.string() +
             "; nothing was written");
  return true;
}

// A pack or a container given where a tune was expected: true, with what to do instead.
bool NotATuneButKnown(const fs::path& path, std::span<const uint8_t> bytes, std::string& error) {
  auto starts = [&](const char* magic) { return bytes.size() >= 4 && std::equal(magic, magic + 4, bytes.begin()); };
  if (starts("DUL1"))
    error = "a sample pack, not a tune: decode the tunes that name it (zab check " + path.string() + " checks it)";
  else if (starts("ORN1") || starts("orn1"))
    error = "a container, not a tune: decode its tunes with zab decode --orn " + path.string();
  else
    return false;
  return true;
}

std::span<const uint8_t> BytesOf(const std::vector<uint8_t>& module) { return module; }
std::span<const uint8_t> BytesOf(const ReadBuffer& module) { return module.bytes(); }

// Writes one rebuilt module (or says why there is none) into place.
template <class Module, class Rebuild>
void DecodeOne(Job& job, const DecodeOptions& o, Batch& batch, Module& module, Rebuild rebuild) {
  std::string name = job.input.source.string();
  batch.Begin(name);
  std::string error;
  if (!rebuild(module, error) || !WriteFileAtomically(job.output, BytesOf(module), o.force, o.sync, error))
    return batch.Failed(name, error);
  batch.Succeeded(name, job.tuneBytes, BytesOf(module).size(), {{"output", job.output.string()}});
}


// Nothing that exists is replaced without -f; true when something would be.
bool RefuseReplacing(const std::vector<Job>& jobs, bool force) {
  if (force) return false;
  std::vector<fs::path> outputs;
  for (const Job& job : jobs)
    if (job.error.empty()) outputs.push_back(job.output);
  std::vector<fs::path> existing = ExistingPaths(outputs);
  RefuseExisting(existing);
  return !existing.empty();
}

// The bytes of the packs the tunes use, each file counted once however many
// names (hard links of an older layout) it has.
uint64_t PackBytes(const std::set<std::string>& packs) {
  std::set<std::pair<dev_t, ino_t>> counted;
  uint64_t total = 0;
  for (const std::string& p : packs) {
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (counted.insert({info.st_dev, info.st_ino}).second) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

int DecodeFiles(const DecodeOptions& o, const Password& password) {
  std::vector<MissingInput> missing;
  std::vector<Job> jobs;
  std::set<std::string> packs;
  for (InputFile& input : CollectInputs(o.inputs, kTuneExtensions, missing)) {
    Job job;
    job.input = input;
    std::vector<uint8_t>& bytes = job.tune;
    TuneReport tune;
    if (ReadWholeFile(input.source, bytes, job.error) && !NotATuneButKnown(input.source, bytes, job.error) &&
        ReadHeader(bytes, tune, job.error)) {
      job.output = (fs::path(o.outputDir) / input.relative.parent_path() /
                    DecodedName(input.relative.stem().string(), tune.layout.recorded_extension))
                       .lexically_normal();
      job.tuneBytes = bytes.size();
      job.layout = tune.layout;
      job.packName = tune.info.pack_name;
      job.packPath = PackPathOf(input.source.string(), job.packName);
      if (zab_pack_name_stays_beside(job.packName.c_str())) packs.insert(job.packPath);
    }
    jobs.push_back(std::move(job));
  }
  if (RefuseCollisions(jobs)) return kExitUsage;
  if (jobs.empty() && missing.empty()) return PrintError("no tunes (.zab .zal) among the inputs"), kExitSomeFailed;
  InstallInterruptHandlers();
  if (RefuseReplacing(jobs, o.force)) return kExitSomeFailed;

  Batch batch("decoded", jobs.size() + missing.size());
  batch.SetLabels("tunes", "modules");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  batch.Stage("decoding", jobs.size());
  // As a host decodes: one context per pack, given it once; each tune read
  // once (above) and rebuilt once by the library, whose own checks (a wrong
  // password, damaged entries) stand in for a check before the decode. The
  // checksum file, where there is one, is checked against the bytes of the
  // pack the tune needs (its header and its entries, read from the file)
  // before anything is rebuilt: a tune of a pack of many entries costs its
  // own entries, not the pack's.
  PackContexts contexts(password);
  PackFiles packFiles;
  ChecksumGuard checksums;
  ReadBuffer modules;  // each module in turn, in the room the last one left
  for (Job& job : jobs) {
    std::string name = job.input.source.string();
    const bool packReadable = job.error.empty() && packFiles.Check(name, job.packName, job.error);
    // Its checksums first: they see any damage, and name it.
    if (packReadable) job.error = checksums.TuneProblemInFile(job.packPath, name, job.tune);
    Library* library = job.error.empty() ? contexts.Get(name, job.packName, job.error) : nullptr;
    if (library == nullptr) {
      batch.Failed(name, job.error);
      continue;
    }
    DecodeOne(job, o, batch, modules, [&](ReadBuffer& module, std::string& error) {
      int result = ZAB_OK;
      if (Rebuild(*library, job.tune, job.packPath, module, error, &result)) {
        error = checksums.ModuleProblem(job.packPath, job.tune, module.bytes());
        if (error.empty()) error = LengthProblem(job.layout, module.bytes().size());
        return error.empty();
      }
      // Said in detail, from the whole pack, only for a tune that failed.
      if (result == ZAB_E_DECODE) error = WhyNotRebuilt(*library, job.tune, job.packPath, password);
      return false;
    });
    std::vector<uint8_t>().swap(job.tune);
  }
  batch.AddIn(packs.size() == 1 ? "pack" : "packs", PackBytes(packs));
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

// Why a unit is no tune the decode can take; "" when it is. Its entries are
// judged by the decode itself.
std::string UnitTuneError(const Unit& unit, TuneReport& tune) {
  std::string error;
  if (unit.info.type != ZAB_UNIT_TUNE) return "unit of type " + std::to_string(unit.info.type) + " is not a tune";
  if (!ReadHeader(unit.data, tune, error)) return error;
  return {};
}

int DecodeContainer(const DecodeOptions& o, const Password& password) {
  std::vector<uint8_t> start;
  std::string error;
  // The path is opened as it is: a FIFO or a device is refused first.
  if (!ReadFileStart(o.container, 4, start, error)) return PrintError(o.container + ": " + error), kExitSomeFailed;
  zab_container* opened = nullptr;
  if (zab_container_open_file(o.container.c_str(), &opened) != ZAB_OK)
    return PrintError(o.container + ": " + kNotAContainer), kExitSomeFailed;
  Container container(opened);
  uint32_t packIndex = 0;
  Unit pack;
  if (!FirstPackUnit(opened, packIndex))
    return PrintError(o.container + ": the container holds no pack"), kExitSomeFailed;
  if (!ReadUnit(opened, packIndex, pack)) return PrintError(o.container + ": out of memory"), kExitSomeFailed;
  if (std::string packError = ScrambledWithoutPassword(pack.data, kPackUnitLabel, password); !packError.empty())
    return PrintError(o.container + ": " + packError), kExitSomeFailed;
  ChecksumGuard checksums;
  if (std::string problem = checksums.ContainerProblem(o.container, opened, pack.data); !problem.empty())
    return PrintError(o.container + ": " + problem + "; nothing was written"), kExitSomeFailed;
  Library library(password);
  if (library.context() == nullptr) return PrintError("out of memory"), 1;

  const uint32_t unitCount = zab_container_unit_count(opened);
  std::vector<std::string> ids = o.inputs;
  if (ids.empty())
    for (uint32_t i = 0; i < unitCount; ++i) {
      zab_unit_info info{};
      if (zab_container_unit(opened, i, &info) == ZAB_OK && info.type == ZAB_UNIT_TUNE) ids.emplace_back(info.id);
    }
  std::vector<Job> jobs;
  for (const std::string& id : ids) {
    Job job;
    job.input = {o.container + ":" + EscapedBytes(id), id};
    TuneReport tune;
    Unit unit;
    if (zab_container_find(opened, id.c_str(), &job.unitIndex) != ZAB_OK) {
      job.error = "no unit has this ID";
    } else if (!ReadUnit(opened, job.unitIndex, unit)) {
      job.error = "out of memory";
    } else {
      // The names the container records for the unit's files, if any.
      char tuneName[256] = "", moduleName[256] = "";
      zab_container_unit_names(opened, job.unitIndex, tuneName, sizeof tuneName, moduleName, sizeof moduleName);
      if (unit.info.type == ZAB_UNIT_TUNE) job.error = checksums.UnitProblem(o.container, tuneName, unit.data);
      if (job.error.empty()) job.error = UnitTuneError(unit, tune);
      job.tuneBytes = unit.info.size;
      job.layout = tune.layout;
      if (job.error.empty())
        job.output = fs::path(o.outputDir) /
                     (moduleName[0] != '\0' && zab_pack_name_stays_beside(moduleName)
                          ? std::string(moduleName)
                          : DecodedName(FileNameFromId(unit.info.id), tune.layout.recorded_extension));
    }
    jobs.push_back(std::move(job));
  }
  if (RefuseCollisions(jobs)) return kExitUsage;
  InstallInterruptHandlers();
  if (RefuseReplacing(jobs, o.force)) return kExitSomeFailed;

  Batch batch("decoded", jobs.size());
  batch.SetLabels("tunes", "modules");
  batch.AddIn("pack", pack.info.size);
  batch.Stage("decoding", jobs.size());
  std::vector<uint8_t> modules;
  for (Job& job : jobs) {
    if (!job.error.empty()) {
      batch.Failed(job.input.source.string(), job.error);
      continue;
    }
    DecodeOne(job, o, batch, modules, [&](std::vector<uint8_t>& module, std::string& rebuildError) {
      void* data = nullptr;
      size_t size = 0;
      int result = zab_container_decode(library.context(), opened, job.unitIndex, &data, &size);
      if (result == ZAB_E_DECODE) {
        // Said in detail by the entry check, only for a unit that failed.
        Unit unit;
        rebuildError = NotRebuilt(kPackUnitLabel);
        if (ReadUnit(opened, job.unitIndex, unit))
          if (std::string why = CheckTunePack(library, unit.data, pack.data, kPackUnitLabel, password); !why.empty())
            rebuildError = why;
        return false;
      }
      if (result != ZAB_OK)
        return rebuildError = result == ZAB_E_NO_MEMORY      ? "out of memory"
                              : result == ZAB_E_MEMORY_LIMIT ? MemoryLimitText(library)
                              : result == ZAB_E_PASSWORD     ? WrongPassword(kPackUnitLabel)
                                                             : NotRebuilt(kPackUnitLabel),
               false;
      const auto* bytes = static_cast<const uint8_t*>(data);
      module.assign(bytes, bytes + size);
      zab_free(data);
      Unit unit;
      if (!ReadUnit(opened, job.unitIndex, unit)) return rebuildError = "out of memory", false;
      rebuildError = checksums.UnitModuleProblem(o.container, unit.data, module);
      if (rebuildError.empty()) rebuildError = LengthProblem(job.layout, module.size());
      return rebuildError.empty();
    });
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace

namespace {

int DecodeAny(const DecodeOptions& o, const Password& password) {
  if (!o.container.empty()) return DecodeContainer(o, password);
  if (o.inputs.empty())
    return PrintError("decode: give the tunes (or folders) to decode, or --orn CONTAINER"), kExitUsage;
  return DecodeFiles(o, password);
}

// The one file the decode wrote under `folder`, copied to standard output.
// It is listed for removal first: an interrupt while a slow reader holds the
// copy up leaves neither it nor the folder behind.
bool CopyOutToStdout(const fs::path& folder, std::string& error, std::optional<SignalShield>& shield) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    RegisterTemp(entry.path().string());
    shield.reset();
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(entry.path(), bytes, error)) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
      return error = "standard output: " + std::string(std::strerror(errno)), false;
    return true;
  }
  return error = "the decode wrote no module", false;
}

// decode -c: the module is written as any decode writes it, into a private
// folder, and copied from there to standard output.
int DecodeToStdout(DecodeOptions o, const Password& password) {
  size_t count = o.inputs.size();
  if (count != 1 || (o.container.empty() && fs::is_directory(o.inputs.front())))
    return PrintError("decode -c: give exactly one tune" + std::string(o.container.empty() ? "" : " ID")), kExitUsage;
  if (::isatty(STDOUT_FILENO) == 1)
    return PrintError("decode -c: standard output is a terminal; redirect it to a file or a player"), kExitUsage;
  InstallInterruptHandlers();
  const fs::path temporary = fs::temp_directory_path();
  std::string folder = (temporary / "zab-decode-XXXXXX").string();
  std::optional<SignalShield> shield(std::in_place);  // from the folder's making to the module's listing
  if (::mkdtemp(folder.data()) == nullptr || !RegisterTempFolder(folder))
    return PrintError("decode -c: cannot make a private folder for the module in " + temporary.string() + ": " +
                      std::strerror(errno)),
           kExitSomeFailed;
  // As gzip -c and xz -c: nothing but errors unless -v asks for the summary,
  // which then goes to stderr.
  RegisterTempFolder(folder);
  Ui().stdoutTaken = true;
  if (Ui().verbosity == Verbosity::Normal) Ui().verbosity = Verbosity::Quiet;
  o.outputDir = folder;
  int status = DecodeAny(o, password);
  std::string error;
  if (status == kExitOk && !CopyOutToStdout(folder, error, shield)) {
    PrintError(error);
    status = kExitSomeFailed;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return status;
}

}  // namespace

int RunDecode(const DecodeOptions& o) {
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  if (o.toStdout) return DecodeToStdout(o, password);
  return DecodeAny(o, password);
}

}  // namespace zabcli
