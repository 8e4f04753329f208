// Encoding modules into tunes on one converter, and writing the pack.
#include "encoder.h"

#include "files.h"
#include "library_session.h"
#include "module_analysis.h"
#include "tune_file.h"
#include "ui.h"
#include "zabdll.h"

namespace zabcli {

Encoder::Encoder(int32_t passwordSum, const std::string& packName) : passwordSum_(passwordSum) {
  converter_.SetKey(passwordSum);
  converter_.SetPackName(packName);
}

bool Encoder::LoadPack(const std::string& path, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes, error)) return error = path + ": " + error, false;
  if (!LoadWholePack(path, converter_.pack(), error)) return false;
  if (!ReadVorbisStreams(bytes, converter_.pack().key(), appended_.vorbisStreams, error))
    return error = path + ": " + error, false;
  appended_.count = converter_.pack().count();
  return true;
}

bool Encoder::Encode(const std::string& name, std::span<const uint8_t> module, std::vector<uint8_t>& tune,
                     std::string& error) {
  zab::ModuleType type = zab::TypeFromPath(name);
  if (type == zab::kTypeZab) {
    // Loading a tune would also empty the pack cache the batch is building.
    error = "this is a tune already; only modules (.it .xm .s3m .mod) are encoded";
    return false;
  }
  if (type > zab::kTypeMod) {
    error = "the extension names no module format (.it .xm .s3m .mod)";
    return false;
  }
  if (converter_.LoadFromMemory(module, type) != 0) {
    error = UnreadableModule(module, type);
    return false;
  }
  zab::OutputBuffer output;
  int32_t built = converter_.BuildOutput(output, true);
  converter_.ResetImage();
  if (built != 0) {
    error = "the library could not build its tune";
    return false;
  }
  TuneLayout layout;
  std::vector<ModuleSample> samples;
  if (!ReadTuneLayout(output.data, layout, error)) {
    error = "the library wrote a tune this tool cannot read back: " + error;
    return false;
  }
  if (!AnalyseModule(module, type, samples)) samples.clear();
  use_.NoteTune(layout, samples);
  tune = std::move(output.data);
  return true;
}

std::vector<uint8_t> WritePackFile(const PackPlan& plan, bool lzo, int32_t passwordSum) {
  zabtools::PackOptions options;
  options.major = zab::kPackMajor;
  options.minor = zab::kPackMinor;
  options.compressed = lzo;
  options.passwordSum = passwordSum;
  options.scrambled = zab::SamplePack::KeyFromSum(passwordSum) != 0;
  return zabtools::WritePack(options, plan.entries);
}

}  // namespace zabcli
