// The tune reader and the tune writer.
#include "tune/tune_handler.h"

#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "tune/tune_format.h"

namespace zab {

int32_t TuneHandler::Import(std::span<const uint8_t>, ModuleImage&) { return 1; }

int32_t TuneHandler::Export(OutputBuffer&, const ModuleImage&) { return 1; }

}  // namespace zab
