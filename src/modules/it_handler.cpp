// ItHandler: where the samples of Impulse Tracker modules lie.
#include "modules/it_handler.h"

namespace zab {

int32_t ItHandler::SampleOffsets(std::span<const uint8_t>, SampleOffsetList&) { return 1; }

int32_t ItHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, "", image);
}

}  // namespace zab
