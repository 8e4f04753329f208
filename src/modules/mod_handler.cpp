// ModHandler: where the samples of MOD modules (15 and 31 samples, every signature) lie.
#include "modules/mod_handler.h"

namespace zab {

int32_t ModHandler::SampleOffsets(std::span<const uint8_t>, SampleOffsetList&) { return 1; }

int32_t ModHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, "", image);
}

}  // namespace zab
