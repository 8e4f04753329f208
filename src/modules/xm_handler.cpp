// XmHandler: where the samples of Fast Tracker 2 extended modules lie.
#include "modules/xm_handler.h"

namespace zab {

int32_t XmHandler::SampleOffsets(std::span<const uint8_t>, SampleOffsetList&) { return 1; }

int32_t XmHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, "", image);
}

}  // namespace zab
