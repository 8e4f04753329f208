// zab decode: tunes back into modules through the library's exported calls,
// exactly as a host program would convert them. Each module is written by the
// library into a temporary file beside its target, then renamed into place;
// an existing module is replaced only with -f.
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "batch.h"
#include "cleanup.h"
#include "commands.h"
#include "container/orn_pack.h"
#include "files.h"
#include "integrity.h"
#include "unit_index.h"
#include "library_session.h"
#include "pack_file.h"
#include "password.h"
#include "tune_file.h"
#include "ui.h"
#include "zabdll.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kTuneExtensions = {".zab", ".zal"};

struct Job {
  InputFile input;
  fs::path output;
  uint64_t tuneBytes = 0;
  uint32_t unitIndex = 0;  // --orn only
  std::string error;       // set when the tune cannot be decoded at all
  std::string packName;    // as the tune records it
  std::string packPath;    // where the library will look for the pack
  TuneLayout layout;
};

bool ReadHeader(std::span<const uint8_t> tune, TuneLayout& layout, std::string& error) {
  if (!ReadTuneLayout(tune, layout, error)) return false;
  if (SourceExtensionLower(layout).empty()) {
    error = "the tune records no module format it was made from (\"" + EscapedBytes(layout.sourceExtension) + "\")";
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

// Runs one library conversion into a temporary file and renames it into place.
template <class Convert>
void DecodeOne(Job& job, bool force, Batch& batch, Convert convert) {
  std::string name = job.input.source.string();
  batch.Begin(name);
  std::string error;
  fs::path temp = ReserveTempBeside(job.output, error);
  if (temp.empty()) return batch.Failed(name, error);
  int32_t result = ZAB_NO_ERROR;
  {
    // The library writes through a temporary file of its own; an interrupt
    // waits until the call is over so that none is left.
    SignalShield shield;
    result = convert(temp.string());
  }
  if (result != ZAB_NO_ERROR) {
    DiscardTemp(temp);
    return batch.Failed(name, LibraryMessage(result));
  }
  std::error_code ec;
  uint64_t size = fs::file_size(temp, ec);
  if (!CommitTemp(temp, job.output, force, error)) return batch.Failed(name, error);
  batch.Succeeded(name, job.tuneBytes, size, {{"output", job.output.string()}});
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
    std::vector<uint8_t> bytes;
    TuneLayout layout;
    if (ReadWholeFile(input.source, bytes, job.error) &&
        ReadHeader(bytes, layout, job.error)) {
      job.output = (fs::path(o.outputDir) / input.relative.parent_path() /
                    DecodedName(input.relative.stem().string(), RecordedExtension(layout)))
                       .lexically_normal();
      job.tuneBytes = bytes.size();
      job.packName = layout.packName;
      job.packPath = PackPathOf(input.source.string(), layout.packName);
      if (IsPlainFileName(job.packName)) packs.insert(job.packPath);
      job.layout = std::move(layout);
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
  LibrarySession library(password);
  if (!library.ok()) return PrintError("the library refused to start: " + LibraryMessage(library.initResult())), 1;
  PackFiles packFiles;
  for (Job& job : jobs) {
    std::string name = job.input.source.string();
    // Nothing is handed to the library unless every entry the tune needs passes.
    const std::vector<uint8_t>* pack = nullptr;
    if (job.error.empty()) pack = packFiles.Get(name, job.packName, job.error);
    if (pack != nullptr) job.error = CheckTunePack(job.layout, *pack, password);
    if (!job.error.empty()) {
      batch.Failed(name, job.error);
      continue;
    }
    DecodeOne(job, o.force, batch,
              [&](const std::string& temp) { return ZABConvertZAB(name.c_str(), temp.c_str(), 1); });
  }
  batch.AddIn(packs.size() == 1 ? "pack" : "packs", PackBytes(packs));
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

std::string UnitTuneError(const zab::OrnUnit& unit, const zab::OrnUnit& pack, TuneLayout& layout,
                          const Password& password) {
  std::string error;
  if (unit.type != zab::kOrnUnitTune) return "unit of type " + std::to_string(unit.type) + " is not a tune";
  if (!ReadHeader(unit.data, layout, error)) return error;
  return CheckTunePack(layout, pack.data, password);
}

std::string ContainerPackError(const zab::OrnPack& container, const Password& password) {
  const zab::OrnUnit* unit = container.UnitAt(container.FindByType(0, zab::kOrnUnitPack));
  if (unit == nullptr) return LibraryMessage(ZAB_ORN_NO_DUL);
  PackHeader header;
  std::string error;
  if (!ReadPackHeader(unit->data, header, error)) return "its pack unit: " + error;
  if (header.scrambled && !password.given())
    return "its pack is scrambled; give its password (--password-file or ZAB_PASSWORD)";
  return {};
}

int DecodeContainer(const DecodeOptions& o, const Password& password) {
  zab::OrnPack container;
  std::vector<uint8_t> start;
  std::string error;
  // The library opens the path as it is: a FIFO or a device is refused first.
  if (!ReadFileStart(o.container, 4, start, error)) return PrintError(o.container + ": " + error), kExitSomeFailed;
  if (container.ReadFile(o.container) != 0)
    return PrintError(o.container + ": " + LibraryMessage(ZAB_CANT_OPEN_ORN)), kExitSomeFailed;
  std::string packError = ContainerPackError(container, password);
  if (!packError.empty()) return PrintError(o.container + ": " + packError), kExitSomeFailed;

  LibrarySession library(password);
  if (!library.ok()) return PrintError("the library refused to start: " + LibraryMessage(library.initResult())), 1;
  int32_t opened = ZABLoadORN(o.container.c_str());
  if (opened != ZAB_NO_ERROR) return PrintError(o.container + ": " + LibraryMessage(opened)), kExitSomeFailed;

  std::vector<std::string> ids = o.inputs;
  if (ids.empty())
    for (uint32_t i = 0; i < container.count(); ++i)
      if (container.UnitAt(i)->type == zab::kOrnUnitTune) ids.emplace_back(container.UnitAt(i)->Id());
  std::vector<Job> jobs;
  UnitIndex units(container);
  const zab::OrnUnit& pack = *container.UnitAt(container.FindByType(0, zab::kOrnUnitPack));
  for (const std::string& id : ids) {
    Job job;
    job.input = {o.container + ":" + EscapedBytes(id), id};
    TuneLayout layout;
    if (!units.Find(id, job.unitIndex)) {
      job.error = "no unit has this ID";
    } else {
      const zab::OrnUnit& unit = *container.UnitAt(job.unitIndex);
      job.error = UnitTuneError(unit, pack, layout, password);
      job.tuneBytes = unit.size();
      if (job.error.empty())
        job.output = fs::path(o.outputDir) / DecodedName(FileNameFromId(std::string(unit.Id())), RecordedExtension(layout));
    }
    jobs.push_back(std::move(job));
  }
  if (RefuseCollisions(jobs)) return ZABCloseORN(), kExitUsage;
  InstallInterruptHandlers();
  if (RefuseReplacing(jobs, o.force)) return ZABCloseORN(), kExitSomeFailed;

  Batch batch("decoded", jobs.size());
  batch.SetLabels("tunes", "modules");
  batch.AddIn("pack", pack.size());
  batch.Stage("decoding", jobs.size());
  for (Job& job : jobs) {
    if (!job.error.empty()) {
      batch.Failed(job.input.source.string(), job.error);
      continue;
    }
    int32_t index = static_cast<int32_t>(job.unitIndex);
    DecodeOne(job, o.force, batch, [&](const std::string& temp) { return ZABLoadORNUnit(index, temp.c_str()); });
  }
  ZABCloseORN();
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

// decode -c: the library writes only to paths, so the module is written into
// a private folder and copied from there to standard output.
int DecodeToStdout(DecodeOptions o, const Password& password) {
  size_t count = o.inputs.size();
  if (count != 1 || (o.container.empty() && fs::is_directory(o.inputs.front())))
    return PrintError("decode -c: give exactly one tune" + std::string(o.container.empty() ? "" : " ID")), kExitUsage;
  if (::isatty(STDOUT_FILENO) == 1)
    return PrintError("decode -c: standard output is a terminal; redirect it to a file or a player"), kExitUsage;
  InstallInterruptHandlers();
  std::string folder = (fs::temp_directory_path() / "zab-decode-XXXXXX").string();
  std::optional<SignalShield> shield(std::in_place);  // from the folder's making to the module's listing
  if (::mkdtemp(folder.data()) == nullptr || !RegisterTempFolder(folder))
    return PrintError("decode -c: no private folder for the module: " + std::string(std::strerror(errno))),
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
