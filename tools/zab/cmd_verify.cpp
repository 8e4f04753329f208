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
#include "module_query.h"
#include "files.h"
#include "password.h"
#include "zab.h"

namespace zabcli {

namespace {

// Runs the modules through two passes that share one list of jobs. The first reads and encodes
// each module into a single Encoder, leaving the tune beside the original bytes; the pack is then
// built once, since its entries serve the whole batch. The second pass hands pack and tunes to a
// Decoder with its own context, so nothing is carried over from the encoder's, and compares the
// result with the kept original. A job that fails in the first pass is skipped in the second, and
// is therefore reported once. Batch collects the outcomes and supplies the exit status.
const std::initializer_list<std::string_view> kModuleExtensions = {".it", ".xm", ".s3m", ".mod"};
// Stands for "no noise at all". Being the largest double, it is also the neutral start for
// std::min, so the first finite ratio replaces it.
constexpr double kIdentical = std::numeric_limits<double>::infinity();

// Keeps the original module in memory until its tune has been decoded; `encoded` stays false after
// a failed read or encode, and the decoding pass skips such a job.
struct Job {
  InputFile input;
  int format = ZAB_FORMAT_UNKNOWN;
  std::vector<uint8_t> module;
  std::vector<uint8_t> tune;
  bool encoded = false;
};

// When structureSame is true, `difference` may still hold text from the first exact comparison, so
// read it only when structureSame is false.
struct Comparison {
  bool structureSame = false;  // everything but the sample data (all of it without --vorbis)
  std::string difference;      // what differs, when not structureSame
  uint32_t samplesChanged = 0;
  uint32_t samples = 0;
  double worstSnr = kIdentical;  // dB, over the samples that changed
};

// 16-bit values are read as little-endian pairs, whatever the host's byte order: bytes 0x00 0x80
// make 0x8000, which is -32768. The caller keeps i below the number of values, not of bytes.
int64_t SampleValue(std::span<const uint8_t> bytes, size_t i, uint16_t bits) {
  if (bits == 16) return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return static_cast<int8_t>(bytes[i]);
}

// Signal-to-noise ratio of `decoded` against `original`, both signed PCM.
double SignalToNoise(std::span<const uint8_t> original, std::span<const uint8_t> decoded, uint16_t bits) {
  // Both spans must have the same length, as only the original's is looked at. For values 100,
  // -100 decoded as 99, -100 the signal is 20000 and the noise 1, giving 10 * log10(20000), about
  // 43.0 dB.
  size_t values = bits == 16 ? original.size() / 2 : original.size();
  double signal = 0, noise = 0;
  for (size_t i = 0; i < values; ++i) {
    double x = static_cast<double>(SampleValue(original, i, bits));
    double e = x - static_cast<double>(SampleValue(decoded, i, bits));
    signal += x * x;
    noise += e * e;
  }
  // Tested before the silent-signal case, so a silent sample that came back silent counts as
  // identical, not as -inf; it also avoids dividing by zero.
  if (noise == 0) return kIdentical;
  // A silent original with any noise would give log10(0); the lowest value is returned outright,
  // so it wins every later std::min.
  if (signal == 0) return -kIdentical;
  return 10.0 * std::log10(signal / noise);
}

// Without a difference in the shared part this returns the shorter length, so the result means
// "equal" only when the caller knows that both sizes match.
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
  // Lengths are named first, because a byte position says little once the sizes differ.
  c.difference = original.size() != decoded.size()
                     ? "came back " + std::to_string(decoded.size()) + " bytes long instead of " +
                           std::to_string(original.size())
                     : "differs from byte " + std::to_string(FirstDifference(original, decoded)) + " on";
  return c;
}

// The module's samples as the encoder reads them; empty when it cannot.
std::vector<zab_module_sample> SamplesOf(std::span<const uint8_t> module, int format) {
  zab_module_info info{};
  // The first query passes no array and just learns the sample count; the second fills an array of
  // that size. A failure of either gives an empty list, which CompareLossy takes as "no samples to
  // excuse".
  if (zab_module_query(format, module.data(), module.size(), &info, nullptr, 0) != ZAB_OK) return {};
  std::vector<zab_module_sample> samples(info.sample_count);
  if (zab_module_query(format, module.data(), module.size(), &info, samples.data(), samples.size()) != ZAB_OK)
    return {};
  return samples;
}

// The position is tested first so that the subtraction cannot wrap, and no sum is formed that
// might overflow. With size 100, position 90 and length 20, 20 <= 10 fails and the sample is
// outside.
bool Inside(size_t size, const zab_module_sample& sample) {
  return sample.position <= size && sample.length <= size - sample.position;
}

// Lossy samples may differ; so may nothing else, nor any sample that was not
// plain signed PCM (its entry stayed raw).
Comparison CompareLossy(std::span<const uint8_t> original, std::span<const uint8_t> decoded, int format) {
  // The exact result doubles as the fallback: with unequal lengths or an unreadable sample list,
  // its failure and message are returned unchanged.
  Comparison c = CompareExact(original, decoded);
  if (c.structureSame || original.size() != decoded.size()) return c;
  std::vector<zab_module_sample> samples = SamplesOf(original, format);
  if (samples.empty()) return c;
  c.samples = static_cast<uint32_t>(samples.size());
  // One flag per module byte marks what some sample covers. Overlapping samples just set the same
  // flags again, and samples reaching past the end excuse nothing.
  std::vector<uint8_t> inSample(original.size(), 0);
  for (const zab_module_sample& s : samples)
    if (Inside(original.size(), s)) std::fill_n(inSample.begin() + s.position, s.length, 1);
  // Runs before the samples are judged, so once it passes, every differing byte lies in a sample
  // that fits the module.
  for (size_t i = 0; i < original.size(); ++i)
    if (original[i] != decoded[i] && inSample[i] == 0) {
      c.difference = "differs outside the sample data, at byte " + std::to_string(i);
      return c;
    }
  for (size_t n = 0; n < samples.size(); ++n) {
    const zab_module_sample& e = samples[n];
    if (!Inside(original.size(), e)) continue;
    auto a = original.subspan(e.position, e.length);
    auto b = decoded.subspan(e.position, e.length);
    if (FirstDifference(a, b) == a.size()) continue;
    // Reported by 1-based number. Mono signed PCM is the one layout allowed to change here, and
    // the one SignalToNoise can read.
    if (e.encoding != ZAB_ENCODING_SIGNED || e.channels != 1) {
      c.difference = "sample " + std::to_string(n + 1) + " (" + zab_encoding_name(e.encoding) +
                     ", so stored raw) came back different";
      return c;
    }
    ++c.samplesChanged;
    // Keeps the lowest ratio: samples at 42 dB and 38 dB leave 38 dB.
    c.worstSnr = std::min(c.worstSnr, SignalToNoise(a, b, e.bits));
  }
  c.structureSame = true;
  return c;
}

// The infinities are caught before formatting, since they stand for special cases rather than
// measured ratios.
std::string Decibels(double snr) {
  if (snr == kIdentical) return "identical";
  if (snr == -kIdentical) return "-inf dB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", snr);
  return text;
}

// A context holding the batch's pack and password, for decoding its tunes.
class Decoder {
 public:
  Decoder() : context_(zab_context_new()) {}
  ~Decoder() { zab_context_free(context_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Must succeed before Decode is called. The password is set ahead of the pack, and a context
  // that could not be made fails here, before any library call uses it.
  bool Use(const std::string& password, std::span<const uint8_t> pack) {
    return context_ != nullptr && zab_set_password(context_, password.c_str()) == ZAB_OK &&
           zab_use_pack_memory(context_, pack.data(), pack.size()) == ZAB_OK;
  }

  // `module` is assigned only on success. The bytes are copied out before zab_free releases the
  // library's buffer.
  bool Decode(const Job& job, std::vector<uint8_t>& module, std::string& error) const {
    void* bytes = nullptr;
    size_t size = 0;
    int result = zab_decode(context_, job.tune.data(), job.tune.size(), &bytes, &size);
    if (result == ZAB_E_NOT_TUNE) error = "the library could not read its tune back";
    else if (result != ZAB_OK) error = "cannot be turned back into a module (the tune or its pack is damaged)";
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    if (result == ZAB_OK) module.assign(begin, begin + size);
    zab_free(bytes);
    return result == ZAB_OK;
  }

 private:
  zab_context* context_;
};

// "MOD", "XM": how the summary names a format.
std::string FormatLabel(int format) {
  // Indexed by the format constant itself, so the labels must stay in the order of the ZAB_FORMAT
  // constants, with IT at 0; anything outside that range gives "?".
  static const char* const kLabels[] = {"IT", "XM", "S3M", "MOD"};
  return format >= ZAB_FORMAT_IT && format <= ZAB_FORMAT_MOD ? kLabels[format] : "?";
}

// One bad module does not stop the batch: its failure is recorded and the loop goes on. Every tune
// must be made before the pack is built, as each Encode call may add entries to it.
void EncodeAll(Encoder& encoder, std::vector<Job>& jobs, Batch& batch) {
  batch.Stage("reading and matching", jobs.size());
  for (Job& job : jobs) {
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::string error;
    job.format = zab_format_from_name(TypedName(name).c_str());
    // An empty string means no objection. The check comes before ReadWholeFile, so a refused
    // module is not loaded.
    error = OversizedModule(job.input.source, job.format, false);
    if (!error.empty() || !ReadWholeFile(job.input.source, job.module, error) ||
        !encoder.Encode(name, job.module, job.tune, error)) {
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
  // Refused before any input is collected: a password that was given but does not scramble would
  // leave the pack unprotected against the user's wish.
  if (password.given() && !PasswordScrambles(password))
    return PrintError(KeyZeroRefusal(o.passwordFile)), kExitUsage;
  std::vector<MissingInput> missing;
  std::vector<Job> jobs;
  for (InputFile& input : CollectInputs(o.inputs, kModuleExtensions, missing)) jobs.emplace_back().input = input;
  // Inputs that are all missing do not end the run here; they go on to be counted and reported as
  // failures.
  if (jobs.empty() && missing.empty()) return PrintError("no modules (.it .xm .s3m .mod) among the inputs"), 1;

  EncodeChoice choice;
  ChooseVorbis(o.vorbis, o.minSnr, choice);
  choice.lzo = !o.noLzo;  // as encode: LZO1X unless told otherwise
  Encoder encoder(password.text, "verify.dul", choice);
  if (!encoder.Ready(error)) return PrintError(error), kExitSomeFailed;
  // Missing inputs are part of the total, because each is reported through Failed like a module
  // that could not be encoded.
  Batch batch(choice.vorbis ? "verified" : "identical", jobs.size() + missing.size());
  batch.SetLabels("modules", "tunes");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  EncodeAll(encoder, jobs, batch);

  batch.Stage(choice.vorbis ? "building the pack, coding entries as Vorbis" : "building the pack", 0);
  std::vector<uint8_t> pack;
  // Declared after `pack`, so it is destroyed first and the bytes it was given outlive its
  // context.
  Decoder decoder;
  if (!encoder.PackBytes(pack, error) || !decoder.Use(password.text, pack))
    return PrintError("the pack could not be built" + (error.empty() ? "" : ": " + error)), kExitSomeFailed;
  const zab_pack_figures figures = encoder.figures();
  std::map<std::string, double> worstByFormat;
  batch.Stage("decoding and comparing", static_cast<size_t>(std::count_if(
                                             jobs.begin(), jobs.end(), [](const Job& j) { return j.encoded; })));
  for (Job& job : jobs) {
    if (!job.encoded) continue;
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::vector<uint8_t> decoded;
    if (!decoder.Decode(job, decoded, error)) {
      batch.Failed(name, error);
      continue;
    }
    Comparison c = choice.vorbis ? CompareLossy(job.module, decoded, job.format) : CompareExact(job.module, decoded);
    if (!c.structureSame) {
      batch.Failed(name, c.difference);
      continue;
    }
    std::string format = FormatLabel(job.format);
    // try_emplace starts a format at kIdentical and otherwise returns the entry already there, so
    // the worst ratio builds up over the modules: 42 dB, identical, then 38 dB ends at 38 dB.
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
      // JSON has no infinity, so a silent sample that gained noise is written as null.
      details["worst_snr_db"] = std::isfinite(c.worstSnr) ? nlohmann::json(c.worstSnr) : nlohmann::json(nullptr);
    }
    batch.Succeeded(name, job.module.size(), job.tune.size(), std::move(details));
  }
  batch.AddOut("pack", pack.size());
  batch.Note("pack", {{"entries", encoder.entryCount()}, {"vorbis_entries", figures.vorbis_entries}});
  if (choice.vorbis) {
    batch.Note("vorbis", VorbisJson(choice, encoder.vorbisFigures()));
    nlohmann::json worstJson = nlohmann::json::object();
    // Null here covers both infinities: a format whose modules all came back identical, and one
    // with noise in a silent sample. The text line below tells them apart.
    for (const auto& [format, snr] : worstByFormat)
      worstJson[format] = std::isfinite(snr) ? nlohmann::json(snr) : nlohmann::json(nullptr);
    batch.Note("worst_snr_db_by_format", std::move(worstJson));
    batch.Line("pack entries: " + std::to_string(encoder.entryCount()) + ", " + std::to_string(figures.vorbis_entries) +
               " Vorbis-coded");
    std::string line;
    for (const auto& [format, worst] : worstByFormat)
      line += (line.empty() ? "" : ", ") + format + " " + Decibels(worst);
    batch.Line("worst signal-to-noise ratio by format: " + line);
    batch.Line(VorbisLine(choice, encoder.vorbisFigures()));
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
