// zab check: like xz -t, checks tunes and their pack without writing
// anything. Every entry each tune needs must be in its pack and pass its
// check (signature, or Ogg Vorbis that decodes), and every tune must rebuild
// into a module of the length it records.
#include "batch.h"
#include "commands.h"
#include "files.h"
#include "integrity.h"
#include "password.h"
#include "reading.h"
#include "zab.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kTuneExtensions = {".zab", ".zal"};

// "" when the tune passes; `moduleBytes` is the module it rebuilds.
std::string CheckOne(Library& library, const InputFile& input, const Password& password, PackFiles& packs,
                     uint64_t& tuneBytes, uint64_t& moduleBytes) {
  std::vector<uint8_t> bytes;
  TuneReport tune;
  std::string error;
  if (!ReadWholeFile(input.source, bytes, error) || !ReadTune(bytes, tune, error)) return error;
  tuneBytes = bytes.size();
  if (tune.info.extension[0] == '\0') return "the tune records no module format it was made from";
  const std::vector<uint8_t>* pack = packs.Get(input.source.string(), tune.info.pack_name, error);
  if (pack == nullptr) return error;
  const std::string packPath = PackPathOf(input.source.string(), tune.info.pack_name);
  if (std::string problem = CheckTunePack(library, bytes, *pack, PackLabel(packPath), password); !problem.empty())
    return problem;
  if (!RebuildLength(library, bytes, packPath, moduleBytes, error)) return error;
  int64_t expected = int64_t{tune.layout.image_length} - tune.layout.size_delta;
  if (static_cast<int64_t>(moduleBytes) != expected)
    return "it rebuilds " + std::to_string(moduleBytes) + " bytes, but records a module of " +
           std::to_string(expected);
  return {};
}

}  // namespace

int RunCheck(const CheckOptions& o) {
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  std::vector<MissingInput> missing;
  std::vector<InputFile> tunes = CollectInputs(o.inputs, kTuneExtensions, missing);
  if (tunes.empty() && missing.empty()) return PrintError("no tunes (.zab .zal) among the inputs"), kExitSomeFailed;

  Batch batch("passed", tunes.size() + missing.size());
  batch.SetLabels("tunes", "modules");
  batch.WithoutRatio();
  batch.Stage("checking", tunes.size());
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  Library library(password);
  if (library.context() == nullptr) return PrintError("out of memory"), kExitSomeFailed;
  PackFiles packs;
  for (const InputFile& tune : tunes) {
    std::string name = tune.source.string();
    batch.Begin(name);
    uint64_t tuneBytes = 0, moduleBytes = 0;
    std::string problem = CheckOne(library, tune, password, packs, tuneBytes, moduleBytes);
    if (!problem.empty()) {
      batch.Failed(name, problem);
      continue;
    }
    batch.Succeeded(tuneBytes, moduleBytes);
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
