// ItHandler: finds the sample data of Impulse Tracker modules; the module bytes are never changed.
#pragma once

#include "handler/format_handler.h"

namespace zab {

class ItHandler : public FormatHandler {
 public:
  int32_t Import(std::span<const uint8_t> data, ModuleImage& image) override;
  int32_t Export(OutputBuffer&, const ModuleImage&) override { return 0; }
  int32_t SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list) override;
  std::string HeaderTitle(std::span<const uint8_t> data) const override;
  std::string HeaderVersion(std::span<const uint8_t> data) const override;
  ModuleExtent Extent(std::span<const uint8_t> data) const override;
};

}  // namespace zab
