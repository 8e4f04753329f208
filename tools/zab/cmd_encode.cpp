// zab encode: every module becomes a tune, all their samples go into one
// pack, stored once. Tunes are held in memory until the pack is written, so a
// pack that cannot be written leaves no tunes that point at nothing.
#include <algorithm>
#include <map>

#include "batch.h"
#include "commands.h"
#include "encoder.h"
#include "files.h"
#include "password.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kModuleExtensions = {".it", ".xm", ".s3m", ".mod"};

struct Job {
  InputFile input;
  fs::path output;
  std::vector<uint8_t> tune;
  uint64_t moduleBytes = 0;
  bool encoded = false;
};

struct PackTarget {
  fs::path path;
  std::string name;
};

bool ChoosePackTarget(const EncodeOptions& o, PackTarget& target) {
  fs::path given(o.pack);
  target.name = given.filename().string();
  if (target.name.empty() || target.name == "." || target.name == "..") {
    PrintError("--pack " + o.pack + ": give the pack's file name, such as music.dul");
    return false;
  }
  if (target.name.size() > zab::kPackNameChars) {
    PrintError("--pack " + o.pack + ": a tune records at most 26 characters of its pack's name, and \"" +
               target.name + "\" has " + std::to_string(target.name.size()));
    return false;
  }
  target.path = (given.has_parent_path() ? given : fs::path(o.outputDir) / given).lexically_normal();
  return true;
}

// Tunes look for their pack in their own folder; folders other than the
// pack's get a hard link to it (a copy where links cannot be made).
class PackPlacer {
 public:
  explicit PackPlacer(const PackTarget& pack) : pack_(pack) {}
  bool PlaceBeside(const fs::path& tune, std::string& error) {
    fs::path folder = tune.parent_path();
    auto [it, added] = placed_.emplace(folder, "");
    if (added) {
      std::error_code ec;
      fs::path here = folder.empty() ? fs::path(".") : folder;
      fs::create_directories(here, ec);
      fs::path there = pack_.path.parent_path().empty() ? fs::path(".") : pack_.path.parent_path();
      if (!fs::equivalent(here, there, ec) && !LinkOrCopyAtomically(pack_.path, folder / pack_.name, it->second))
        it->second = "cannot place the pack beside it: " + it->second;
    }
    error = it->second;
    return error.empty();
  }

 private:
  const PackTarget& pack_;
  std::map<fs::path, std::string> placed_;  // folder -> error ("" placed)
};

void EncodeAll(Encoder& encoder, std::vector<Job>& jobs, Batch& batch) {
  batch.Stage("reading and matching", jobs.size());
  for (Job& job : jobs) {
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::vector<uint8_t> module;
    std::string error;
    if (!ReadWholeFile(job.input.source, module, error) || !encoder.Encode(name, module, job.tune, error)) {
      batch.Failed(name, error);
      continue;
    }
    job.moduleBytes = module.size();
    job.encoded = true;
  }
}

void WriteTunes(std::vector<Job>& jobs, const PackTarget& pack, Batch& batch) {
  PackPlacer placer(pack);
  batch.Stage("writing the tunes", static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(),
                                                                     [](const Job& j) { return j.encoded; })));
  for (Job& job : jobs) {
    if (!job.encoded) continue;
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::string error;
    if (!placer.PlaceBeside(job.output, error) || !WriteFileAtomically(job.output, job.tune, error)) {
      batch.Failed(name, error);
      continue;
    }
    batch.Succeeded(name, job.moduleBytes, job.tune.size(), {{"output", job.output.string()}});
  }
}

bool CheckOutputs(const std::vector<Job>& jobs, const PackTarget& pack) {
  std::vector<InputFile> inputs;
  std::vector<fs::path> outputs;
  for (const Job& job : jobs) {
    if (job.output == pack.path) {
      PrintError(job.input.source.string() + " would be written over the pack " + pack.path.string());
      return false;
    }
    inputs.push_back(job.input);
    outputs.push_back(job.output);
  }
  Collision c;
  if (FindCollision(inputs, outputs, c)) {
    PrintError(c.first.string() + " and " + c.second.string() + " would both be written to " + c.output.string() +
               "; nothing was written");
    return false;
  }
  return true;
}

}  // namespace

int RunEncode(const EncodeOptions& o) {
  PackTarget pack;
  if (!ChoosePackTarget(o, pack)) return kExitUsage;
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  if (password.given() && !PasswordScrambles(password)) {
    PrintError("this password gives the key 0, which would leave the pack unscrambled; choose another");
    return kExitUsage;
  }

  std::vector<MissingInput> missing;
  std::vector<Job> jobs;
  for (InputFile& input : CollectInputs(o.inputs, kModuleExtensions, missing)) {
    Job& job = jobs.emplace_back();
    job.output = OutputPath(o.outputDir, input, ".zab");
    job.input = std::move(input);
  }
  if (!CheckOutputs(jobs, pack)) return kExitUsage;
  if (jobs.empty() && missing.empty())
    return PrintError("no modules (.it .xm .s3m .mod) among the inputs"), kExitSomeFailed;

  int32_t sum = password.given() ? zabtools::PasswordSum(password.text) : 0;
  Encoder encoder(sum, pack.name);
  if (o.append) {
    std::error_code ec;
    if (!fs::exists(pack.path, ec))
      return PrintError("--append: " + pack.path.string() + " does not exist"), kExitSomeFailed;
    if (!encoder.LoadPack(pack.path.string(), error)) return PrintError("--append: " + error), kExitSomeFailed;
  }
  uint32_t entriesBefore = encoder.entryCount();

  Batch batch("encoded", jobs.size() + missing.size());
  batch.SetLabels("modules", "tunes");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  EncodeAll(encoder, jobs, batch);

  PackChoice choice;
  choice.vorbis = o.vorbis.has_value();
  if (o.vorbis) choice.quality = *o.vorbis;
  batch.Stage(choice.vorbis ? "coding the pack's entries as Vorbis" : "laying out the pack", 0);
  PackPlan plan = encoder.Plan(choice);
  bool anyEncoded = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.encoded; });
  if (anyEncoded || o.append) {
    batch.Stage("writing the pack", 0);
    std::vector<uint8_t> packBytes = WritePackFile(plan, o.lzo, sum);
    if (packBytes.empty() || !WriteFileAtomically(pack.path, packBytes, error)) {
      PrintError("the pack " + pack.path.string() + " could not be written" + (error.empty() ? "" : ": " + error) +
                 "; no tune was written");
      for (Job& job : jobs)
        if (job.encoded) batch.Failed(job.input.source.string(), "not written, since its pack could not be");
    } else {
      WriteTunes(jobs, pack, batch);
      batch.AddOut("pack", packBytes.size());
      std::string line = "pack:      " + pack.path.string() + ", " + std::to_string(encoder.entryCount()) +
                         " entries (" + std::to_string(encoder.entryCount() - entriesBefore) + " new";
      if (plan.vorbisEntries > 0) line += ", " + std::to_string(plan.vorbisEntries) + " Vorbis-coded";
      if (plan.keptVorbisEntries > 0)
        line += ", " + std::to_string(plan.keptVorbisEntries) + " of them as the appended pack had them";
      if (plan.unpackedEntries > 0)
        line += ", " + std::to_string(plan.unpackedEntries) +
                " Vorbis entries of the appended pack now raw for samples that need it";
      batch.Line(line + ")");
      batch.Note("pack", {{"file", pack.path.string()}, {"entries", encoder.entryCount()},
                          {"new_entries", encoder.entryCount() - entriesBefore},
                          {"vorbis_entries", plan.vorbisEntries}, {"bytes", packBytes.size()}});
    }
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
