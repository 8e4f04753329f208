// zab verify: encodes every module into one pack and decodes it again, all in
// memory, and says per module whether it came back byte-identical. With
// --vorbis the sample data is lossy, so it says whether everything else came
// back identical and how far the worst sample strayed (signal-to-noise ratio).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "batch.h"
#include "commands.h"
#include "encoder.h"
#include "files.h"
#include "library_session.h"
#include "module_query.h"
#include "password.h"
#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "zabdll.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kModuleExtensions = {".it", ".xm", ".s3m", ".mod"};
constexpr double kIdentical = std::numeric_limits<double>::infinity();

struct Job {
  InputFile input;
  zab::ModuleType type = zab::kTypeUnknown;
  std::vector<uint8_t> module;
  std::vector<uint8_t> tune;
  bool encoded = false;
};

struct Comparison {
  bool structureSame = false;  // everything but the sample data (all of it without --vorbis)
  std::string difference;      // what differs, when not structureSame
  uint32_t samplesChanged = 0;
  uint32_t samples = 0;
  double worstSnr = kIdentical;  // dB, over the samples that changed
};

int64_t SampleValue(std::span<const uint8_t> bytes, size_t i, uint16_t bits) {
  if (bits == 16) return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return static_cast<int8_t>(bytes[i]);
}

// Signal-to-noise ratio of `decoded` against `original`, both signed PCM.
double SignalToNoise(std::span<const uint8_t> original, std::span<const uint8_t> decoded, uint16_t bits) {
  size_t values = bits == 16 ? original.size() / 2 : original.size();
  double signal = 0, noise = 0;
  for (size_t i = 0; i < values; ++i) {
    double x = static_cast<double>(SampleValue(original, i, bits));
    double e = x - static_cast<double>(SampleValue(decoded, i, bits));
    signal += x * x;
    noise += e * e;
  }
  if (noise == 0) return kIdentical;
  if (signal == 0) return -kIdentical;
  return 10.0 * std::log10(signal / noise);
}

size_t FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

Comparison CompareExact(std::span<const uint8_t> original, std::span<const uint8_t> decoded) {
  Comparison c;
  if (original.size() == decoded.size() && FirstDifference(original, decoded) == original.size()) {
    c.structureSame = true;
    return c;
  }
  c.difference = original.size() != decoded.size()
                     ? "came back " + std::to_string(decoded.size()) + " bytes long instead of " +
                           std::to_string(original.size())
                     : "differs from byte " + std::to_string(FirstDifference(original, decoded)) + " on";
  return c;
}

// Lossy samples may differ; so may nothing else, nor any sample that was not
// plain signed PCM (its entry stayed raw).
Comparison CompareLossy(std::span<const uint8_t> original, std::span<const uint8_t> decoded, zab::ModuleType type) {
  Comparison c = CompareExact(original, decoded);
  if (c.structureSame || original.size() != decoded.size()) return c;
  ModuleReport report;
  if (!QueryModule(original, type, report)) return c;
  const std::vector<zab_module_sample>& samples = report.samples;
  c.samples = static_cast<uint32_t>(samples.size());
  std::vector<uint8_t> inSample(original.size(), 0);
  for (const zab_module_sample& s : samples)
    if (zab::FitsIn(original.size(), s.position, s.length)) std::fill_n(inSample.begin() + s.position, s.length, 1);
  for (size_t i = 0; i < original.size(); ++i)
    if (original[i] != decoded[i] && inSample[i] == 0) {
      c.difference = "differs outside the sample data, at byte " + std::to_string(i);
      return c;
    }
  for (size_t n = 0; n < samples.size(); ++n) {
    const zab_module_sample& e = samples[n];
    if (!zab::FitsIn(original.size(), e.position, e.length)) continue;
    auto a = original.subspan(e.position, e.length);
    auto b = decoded.subspan(e.position, e.length);
    if (FirstDifference(a, b) == a.size()) continue;
    if (e.encoding != ZAB_ENCODING_SIGNED || e.channels != 1) {
      c.difference = "sample " + std::to_string(n + 1) + " (" + zab_encoding_name(e.encoding) +
                     ", so stored raw) came back different";
      return c;
    }
    ++c.samplesChanged;
    c.worstSnr = std::min(c.worstSnr, SignalToNoise(a, b, e.bits));
  }
  c.structureSame = true;
  return c;
}

std::string Decibels(double snr) {
  if (snr == kIdentical) return "identical";
  if (snr == -kIdentical) return "-inf dB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", snr);
  return text;
}

bool DecodeInMemory(const Job& job, std::span<const uint8_t> pack, int32_t passwordSum, std::vector<uint8_t>& module,
                    std::string& error) {
  zab::TuneConverter converter;
  converter.SetKey(passwordSum);
  auto stream = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  int32_t loaded = converter.LoadFromMemory(job.tune, zab::kTypeZal);
  zab::OutputBuffer output;
  int32_t built = loaded == 0 ? converter.BuildOutput(output, false) : 1;
  converter.SetPackStream(nullptr);
  if (loaded != 0) error = "the library could not read its tune back";
  if (loaded == 0 && built != 0) error = LibraryMessage(ZAB_CANT_CONVERT);
  module = std::move(output.data);
  return loaded == 0 && built == 0;
}

void EncodeAll(Encoder& encoder, std::vector<Job>& jobs, Batch& batch) {
  batch.Stage("reading and matching", jobs.size());
  for (Job& job : jobs) {
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::string error;
    job.type = zab::TypeFromPath(name);
    if (!ReadWholeFile(job.input.source, job.module, error) || !encoder.Encode(name, job.module, job.tune, error)) {
      batch.Failed(name, error);
      continue;
    }
    job.encoded = true;
  }
}

}  // namespace

int RunVerify(const VerifyOptions& o) {
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  if (password.given() && !PasswordScrambles(password))
    return PrintError("this password gives the key 0, which would leave the pack unscrambled; choose another"),
           kExitUsage;
  std::vector<MissingInput> missing;
  std::vector<Job> jobs;
  for (InputFile& input : CollectInputs(o.inputs, kModuleExtensions, missing)) jobs.emplace_back().input = input;
  if (jobs.empty() && missing.empty()) return PrintError("no modules (.it .xm .s3m .mod) among the inputs"), 1;

  int32_t sum = password.given() ? zabtools::PasswordSum(password.text) : 0;
  Encoder encoder(sum, "verify.dul");
  Batch batch(o.vorbis ? "verified" : "identical", jobs.size() + missing.size());
  batch.SetLabels("modules", "tunes");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  EncodeAll(encoder, jobs, batch);

  PackChoice choice;
  choice.vorbis = o.vorbis.has_value();
  if (o.vorbis) choice.quality = *o.vorbis;
  batch.Stage(choice.vorbis ? "building the pack, coding entries as Vorbis" : "building the pack", 0);
  PackPlan plan;
  std::vector<uint8_t> pack = encoder.PackBytes(choice, o.lzo, plan);
  std::map<std::string, double> worstByFormat;
  batch.Stage("decoding and comparing", static_cast<size_t>(std::count_if(
                                             jobs.begin(), jobs.end(), [](const Job& j) { return j.encoded; })));
  for (Job& job : jobs) {
    if (!job.encoded) continue;
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::vector<uint8_t> decoded;
    if (!DecodeInMemory(job, pack, sum, decoded, error)) {
      batch.Failed(name, error);
      continue;
    }
    Comparison c = o.vorbis ? CompareLossy(job.module, decoded, job.type) : CompareExact(job.module, decoded);
    if (!c.structureSame) {
      batch.Failed(name, c.difference);
      continue;
    }
    std::string format = zab::ExtensionOf(job.type);
    format.erase(0, 1);  // the dot
    double& worst = worstByFormat.try_emplace(format, kIdentical).first->second;
    worst = std::min(worst, c.worstSnr);
    nlohmann::json details = {{"result", c.samplesChanged == 0 ? "identical" : "lossy"}};
    if (c.samplesChanged == 0) {
      batch.Line("identical  " + name);
    } else {
      batch.Line("lossy      " + name + ": all but the sample data identical; " + std::to_string(c.samplesChanged) +
                 " of " + std::to_string(c.samples) + " samples lossy, the worst at " + Decibels(c.worstSnr));
      details["lossy_samples"] = c.samplesChanged;
      details["samples"] = c.samples;
      details["worst_snr_db"] = std::isfinite(c.worstSnr) ? nlohmann::json(c.worstSnr) : nlohmann::json(nullptr);
    }
    batch.Succeeded(name, job.module.size(), job.tune.size(), std::move(details));
  }
  batch.AddOut("pack", pack.size());
  batch.Note("pack", {{"entries", encoder.entryCount()}, {"vorbis_entries", plan.vorbisEntries}});
  if (o.vorbis) {
    nlohmann::json worstJson = nlohmann::json::object();
    for (const auto& [format, snr] : worstByFormat)
      worstJson[format] = std::isfinite(snr) ? nlohmann::json(snr) : nlohmann::json(nullptr);
    batch.Note("worst_snr_db_by_format", std::move(worstJson));
    batch.Line("pack entries: " + std::to_string(encoder.entryCount()) + ", " + std::to_string(plan.vorbisEntries) +
               " Vorbis-coded");
    std::string line;
    for (const auto& [format, worst] : worstByFormat)
      line += (line.empty() ? "" : ", ") + format + " " + Decibels(worst);
    batch.Line("worst signal-to-noise ratio by format: " + line);
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
