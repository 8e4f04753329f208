// S3mHandler: where the samples of Scream Tracker 3 modules lie.
#include "modules/s3m_handler.h"

namespace zab {

int32_t S3mHandler::SampleOffsets(std::span<const uint8_t>, SampleOffsetList&) { return 1; }

int32_t S3mHandler::Import(std::span<const uint8_t> data, ModuleImage& image) {
  return ImportModule(*this, data, "", image);
}

}  // namespace zab
