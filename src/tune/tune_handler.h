// TuneHandler: reads a ZAB tune into a ModuleImage (Import: expand the image,
// load the named pack entries, rebuild every sample) and writes one from a
// module image (Export: mark the samples, compress, match against the pack
// cache, append what it lacks).
#pragma once

#include <string>

#include "convert/format_handler.h"

namespace zab {

class ByteStream;
class SamplePack;

class TuneHandler : public FormatHandler {
 public:
  int32_t Import(std::span<const uint8_t> data, ModuleImage& image) override;
  int32_t Export(OutputBuffer& output, const ModuleImage& image) override;
  // Export with the given handler of the image's format listing the samples.
  int32_t ExportListedBy(FormatHandler& source, OutputBuffer& output, const ModuleImage& image);

  void SetPackPath(std::string path) { packPath = std::move(path); }
  void SetPack(SamplePack* cache) { pack = cache; }
  void SetPackStream(ByteStream* stream) { packStream = stream; }

 private:
  std::string packPath;             // the pack name a written tune records
  SamplePack* pack = nullptr;       // the converter's cache, not owned
  ByteStream* packStream = nullptr; // the open container's pack, not owned
  ModuleType sourceType = kTypeIt;  // what the tune was made from, as Import reads it
};

}  // namespace zab
