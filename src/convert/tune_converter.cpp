// The converter's load and build.
#include "convert/tune_converter.h"

#include "stream/byte_stream.h"
#include "tune/tune_handler.h"

namespace zab {

int32_t TuneConverter::LoadFromFile(const std::string&) { return 1; }
int32_t TuneConverter::LoadFromMemory(std::span<const uint8_t>, ModuleType) { return 1; }
int32_t TuneConverter::Load(ByteStream&, ModuleType) { return 1; }
int32_t TuneConverter::BuildOutput(OutputBuffer&, bool) { return 1; }
int32_t TuneConverter::ReinsertSamples(OutputBuffer&, FormatHandler&, const ModuleImage&) { return 1; }

void TuneConverter::ResetImage() {
  if (!loaded_) return;
  image_.Reset();
  loaded_ = false;
  type_ = kTypeIt;
}

void TuneConverter::ClearPackCache() {
  packName_.clear();
  pack_.Clear();
}

}  // namespace zab
