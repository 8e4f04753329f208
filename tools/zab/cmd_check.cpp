// zab check: like xz -t, checks tunes and their pack without writing
// anything. Every entry each tune needs must be in its pack and pass its
// check (signature, or Ogg Vorbis that decodes), and every tune must rebuild
// into a module of the length it records.
#include "batch.h"
#include "commands.h"
#include "files.h"
#include "integrity.h"
#include "password.h"
#include "tune_file.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kTuneExtensions = {".zab", ".zal"};

// "" when the tune passes; `moduleBytes` is the module it rebuilds.
std::string CheckOne(const InputFile& input, const Password& password, PackFiles& packs, uint64_t& tuneBytes,
                     uint64_t& moduleBytes) {
  std::vector<uint8_t> tune;
  TuneLayout layout;
  std::string error;
  if (!ReadWholeFile(input.source, tune, error) || !ReadTuneLayout(tune, layout, error)) return error;
  tuneBytes = tune.size();
  if (RecordedExtension(layout).empty()) return "the tune records no module format it was made from";
  const std::vector<uint8_t>* pack = packs.Get(input.source.string(), layout.packName, error);
  if (pack == nullptr) return error;
  if (std::string problem = CheckTunePack(layout, *pack, password); !problem.empty()) return problem;
  if (!RebuildsInMemory(tune, *pack, password, moduleBytes, error)) return error;
  int64_t expected = int64_t{layout.imageLength} - layout.sizeDelta;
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
  batch.Stage("checking", tunes.size());
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  PackFiles packs;
  for (const InputFile& tune : tunes) {
    std::string name = tune.source.string();
    batch.Begin(name);
    uint64_t tuneBytes = 0, moduleBytes = 0;
    std::string problem = CheckOne(tune, password, packs, tuneBytes, moduleBytes);
    if (!problem.empty()) {
      batch.Failed(name, problem);
      continue;
    }
    batch.Line("passed  " + name);
    batch.Succeeded(tuneBytes, moduleBytes);
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
