// zab check: like xz -t, checks tunes, packs and containers without writing
// anything; a folder checks every tune, pack and container in it. Where a
// pack has its checksum file (music.dul.sums), every byte of the pack, of
// each tune and of each module a tune rebuilds into is checked against it;
// every entry a tune needs must also pass its signature check (or be Ogg
// Vorbis that decodes), and every tune must rebuild into a module of the
// length it records. A file is told by its first bytes, whatever its name.
#include <cstring>
#include <iterator>

#include "batch.h"
#include "checksums.h"
#include "commands.h"
#include "files.h"
#include "integrity.h"
#include "password.h"
#include "reading.h"
#include "zab.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kCheckedExtensions = {".zab", ".zal", ".dul", ".orn"};

enum class Kind { Tune, Pack, Container, Other };

Kind KindOf(const fs::path& path, std::string& error) {
  std::vector<uint8_t> start;
  if (!ReadFileStart(path, 4, start, error)) return Kind::Other;
  auto is = [&](const char* magic) { return start.size() == 4 && std::memcmp(start.data(), magic, 4) == 0; };
  if (is("ZAB1")) return Kind::Tune;
  if (is("DUL1")) return Kind::Pack;
  if (start.size() == 4 && (std::memcmp(start.data(), "ORN1", 4) == 0 || std::memcmp(start.data(), "orn1", 4) == 0))
    return Kind::Container;
  error = "not a tune, a pack or a container";
  return Kind::Other;
}

// "" when the tune passes; `moduleBytes` is the module it rebuilds. As a
// host decodes: the tune read once, its pack's context (one per pack, which
// walked the pack once) rebuilding it; the pack's checksum file, where there
// is one, checked against the whole pack file once, read a MiB at a time.
// The entry check, which reads the whole pack, runs only to say why a tune
// did not rebuild.
std::string CheckTuneFile(PackContexts& contexts, const InputFile& input, const Password& password, PackFiles& packs,
                          ChecksumGuard& guard, uint64_t& tuneBytes, uint64_t& moduleBytes) {
  std::vector<uint8_t> bytes;
  TuneReport tune;
  std::string error;
  const std::string name = input.source.string();
  if (!ReadWholeFile(input.source, bytes, error) || !ReadTune(bytes, tune, error)) return error;
  tuneBytes = bytes.size();
  if (tune.info.extension[0] == '\0') return "the tune records no module format it was made from";
  if (!packs.Check(name, tune.info.pack_name, error)) return error;
  const std::string packPath = PackPathOf(name, tune.info.pack_name);
  if (std::string problem = guard.TuneProblemInCheckedFile(packPath, name, bytes); !problem.empty()) return problem;
  Library* library = contexts.Get(name, tune.info.pack_name, error);
  if (library == nullptr) return error;
  int result = ZAB_OK;
  // The module is never held: each piece is counted, and checked against
  // the module's checksum where one is recorded.
  ChecksumGuard::ModuleCheck check = guard.BeginModuleCheck(packPath, bytes);
  if (!RebuildLength(*library, bytes, packPath, moduleBytes, error, &result, check.get()))
    return result == ZAB_E_DECODE ? WhyNotRebuilt(*library, bytes, packPath, password) : error;
  if (std::string problem = guard.ModuleCheckProblem(packPath, std::move(check)); !problem.empty()) return problem;
  return LengthProblem(tune.layout, moduleBytes);
}

// The Joined records of the tunes beside the pack that name it: they explain
// the entries that are Joined heads to the signature check.
std::vector<zab_sample_record> JoinedRecordsBeside(const fs::path& packPath) {
  std::vector<zab_sample_record> joined;
  std::vector<uint8_t> bytes;
  const std::string packName = packPath.filename().string();
  const fs::path folder = packPath.parent_path().empty() ? fs::path(".") : packPath.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!HasExtension(it->path(), {".zab", ".zal"})) continue;
    std::string error;
    TuneReport tune;
    if (!ReadWholeFile(it->path(), bytes, error) || !ReadTune(bytes, tune, error) || packName != tune.info.pack_name)
      continue;
    std::copy_if(tune.records.begin(), tune.records.end(), std::back_inserter(joined),
                 [](const zab_sample_record& r) { return r.transform == ZAB_TRANSFORM_JOINED; });
  }
  return joined;
}

// Every entry of a pack file: against its checksum file, and by its signature.
std::string CheckPackFile(Library& library, const InputFile& input, const Password& password, ChecksumGuard& guard,
                          uint64_t& packBytes) {
  const std::string path = input.source.string();
  // Its header only: the checks read the rest from the file.
  constexpr size_t kHeaderBytes = 32;
  std::vector<uint8_t> start;
  std::string error;
  zab_pack_info header{};
  uint64_t size = 0;
  if (!ReadFileHead(input.source, kHeaderBytes, start, size, error) || !ReadPackHeader(start, header, error))
    return error;
  packBytes = size;
  if (std::string problem = guard.PackFileProblem(path); !problem.empty()) return problem;
  // Every byte is as its checksum file records: nothing the signatures could
  // add (a wrong password shows in the check of each tune).
  if (guard.Checksummed(path)) return {};
  if (header.scrambled && !password.given())
    return "the pack is scrambled; give its password (--password-file or ZAB_PASSWORD)";
  const std::vector<zab_sample_record> joined = JoinedRecordsBeside(input.source);
  uint32_t entry = 0;
  const int result = zab_check_pack_file_records(library.context(), path.c_str(), joined.data(), joined.size(),
                                                 nullptr, &entry);
  if (result == ZAB_OK) return {};
  if (result == ZAB_E_ENTRY) return "wrong password or damaged pack (entry " + std::to_string(entry) + ")";
  return zab_result_message(result);
}

struct UnitJob {
  uint32_t index = 0;
  std::string label;  // CONTAINER:ID
};

// A container: its pack unit and every tune unit, each a result of its own.
void CheckContainer(Library& library, const InputFile& input, const Password& password, ChecksumGuard& guard,
                    Batch& batch) {
  const std::string path = input.source.string();
  zab_container* opened = nullptr;
  if (zab_container_open_file(path.c_str(), &opened) != ZAB_OK) return batch.Failed(path, kNotAContainer);
  Container container(opened);
  uint32_t packIndex = 0;
  Unit pack;
  if (!FirstPackUnit(opened, packIndex)) return batch.Failed(path, "the container holds no pack");
  if (!ReadUnit(opened, packIndex, pack)) return batch.Failed(path, "out of memory");
  const std::string packLabel = path + ":" + EscapedBytes(pack.info.id);
  batch.Begin(packLabel);
  std::string packProblem = guard.ContainerProblem(path, opened, pack.data);
  if (packProblem.empty()) packProblem = ScrambledWithoutPassword(pack.data, kPackUnitLabel, password);
  if (!packProblem.empty()) {
    batch.Failed(packLabel, packProblem);
  } else {
    batch.Succeeded(packLabel, pack.data.size(), pack.data.size());
  }
  for (uint32_t i = 0; i < zab_container_unit_count(opened); ++i) {
    Unit unit;
    if (!ReadUnit(opened, i, unit) || unit.info.type != ZAB_UNIT_TUNE) continue;
    const std::string label = path + ":" + EscapedBytes(unit.info.id);
    batch.Begin(label);
    if (!packProblem.empty()) {
      batch.Failed(label, "not checked, since the container's pack failed");
      continue;
    }
    char tuneName[256] = "";
    zab_container_unit_names(opened, i, tuneName, sizeof tuneName, nullptr, 0);
    TuneReport tune;
    std::string error;
    std::string problem = !ReadTune(unit.data, tune, error) ? error : guard.UnitProblem(path, tuneName, unit.data);
    void* data = nullptr;
    size_t size = 0;
    if (problem.empty()) {
      // The library's own checks first; the entry check, which walks the
      // whole pack unit, only says why a unit did not rebuild.
      const int result = zab_container_decode(library.context(), opened, i, &data, &size);
      if (result == ZAB_E_DECODE || result == ZAB_E_PASSWORD) {
        problem = CheckTunePack(library, unit.data, pack.data, kPackUnitLabel, password);
        if (problem.empty())
          problem = result == ZAB_E_PASSWORD ? WrongPassword(kPackUnitLabel) : NotRebuilt(kPackUnitLabel);
      } else if (result == ZAB_E_MEMORY_LIMIT) {
        problem = MemoryLimitText(library);
      } else if (result != ZAB_OK) {
        problem = result == ZAB_E_NO_MEMORY ? "out of memory" : NotRebuilt(kPackUnitLabel);
      }
    }
    std::unique_ptr<void, LibraryFree> module(data);
    const std::span<const uint8_t> moduleBytes(static_cast<const uint8_t*>(data), size);
    if (problem.empty()) problem = guard.UnitModuleProblem(path, unit.data, moduleBytes);
    if (problem.empty()) problem = LengthProblem(tune.layout, size);
    if (!problem.empty()) {
      batch.Failed(label, problem);
      continue;
    }
    batch.Succeeded(label, unit.data.size(), size);
  }
}

// How many results a container gives: its pack and each tune unit.
size_t ContainerResults(const fs::path& path) {
  zab_container* opened = nullptr;
  if (zab_container_open_file(path.c_str(), &opened) != ZAB_OK) return 1;
  Container container(opened);
  size_t count = 1;
  for (uint32_t i = 0; i < zab_container_unit_count(opened); ++i) {
    zab_unit_info info{};
    if (zab_container_unit(opened, i, &info) == ZAB_OK && info.type == ZAB_UNIT_TUNE) ++count;
  }
  return count;
}

}  // namespace

int RunCheck(const CheckOptions& o) {
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  std::vector<MissingInput> missing;
  std::vector<InputFile> inputs = CollectInputs(o.inputs, kCheckedExtensions, missing);
  if (inputs.empty() && missing.empty())
    return PrintError("no tunes, packs or containers (.zab .zal .dul .orn) among the inputs"), kExitSomeFailed;

  std::vector<std::pair<Kind, std::string>> kinds;
  size_t results = missing.size();
  for (const InputFile& input : inputs) {
    std::string why;
    Kind kind = KindOf(input.source, why);
    kinds.emplace_back(kind, why);
    results += kind == Kind::Container ? ContainerResults(input.source) : 1;
  }
  Batch batch("passed", results);
  batch.SetLabels("files", "modules and packs");
  batch.WithoutRatio();
  batch.Stage("checking", results);
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  Library library(password);
  if (library.context() == nullptr) return PrintError("out of memory"), kExitSomeFailed;
  PackFiles packs;
  PackContexts contexts(password);
  ChecksumGuard guard;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const InputFile& input = inputs[i];
    const std::string name = input.source.string();
    if (kinds[i].first == Kind::Container) {
      CheckContainer(library, input, password, guard, batch);
      continue;
    }
    batch.Begin(name);
    uint64_t bytesIn = 0, bytesOut = 0;
    std::string problem = kinds[i].second;
    if (kinds[i].first == Kind::Tune) {
      problem = CheckTuneFile(contexts, input, password, packs, guard, bytesIn, bytesOut);
    } else if (kinds[i].first == Kind::Pack) {
      problem = CheckPackFile(library, input, password, guard, bytesIn);
      bytesOut = bytesIn;
    }
    if (!problem.empty()) {
      batch.Failed(name, problem);
      continue;
    }
    batch.Succeeded(bytesIn, bytesOut);
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
