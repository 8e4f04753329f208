// The process-wide state behind the exported calls, and the guard that keeps
// every failure, out-of-memory included, a result code at the boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "container/orn_pack.h"
#include "convert/tune_converter.h"
#include "stream/byte_stream.h"
#include "stream/output_file.h"

namespace zab {

struct LibraryState {
  bool initialised = false;
  uint8_t callerMajor = 0;
  uint8_t callerMinor = 0;
  std::unique_ptr<TuneConverter> converter;
  std::unique_ptr<OrnPack> container;        // callers of 1.4 or lower only
  std::unique_ptr<ByteStream> openPackStream;  // reads the open container's pack unit
  int32_t passwordValue = 0;
};

LibraryState& State();

// Versions reported by ZABGetVersion, by `which`.
struct VersionRow {
  uint8_t major;
  uint8_t minor;
};
inline constexpr VersionRow kVersions[4] = {{1, 10}, {1, 20}, {1, 36}, {1, 0}};

// The result codes of the exported calls.
enum ErrorCode : int32_t {
  kNoError = 0,
  kBadInternalMod = 1,
  kFileNotFound = 2,
  kCantOpenFile = 3,
  kCantCreateOutput = 4,
  kNotAZab = 5,
  kCantConvert = 6,
  kZabToZab = 7,
  kCantOpenOrn = 8,
  kOrnNoDul = 9,
  kOrnAlreadyOpen = 10,
  kOrnNotOpen = 11,
  kOrnUnitNotFound = 12,
  kOrnCantOpenUnit = 13,
  kWrongVersion = 14,
  kNotInited = 15,
};

// Runs `body`; any exception (in practice std::bad_alloc) becomes `onFailure`.
template <class Body>
int32_t Guarded(int32_t onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace zab
