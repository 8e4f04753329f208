// The process-wide state behind the exported calls, and the guard that keeps
// every failure, out-of-memory included, a result code at the boundary.
#pragma once

#include <cstdint>
#include <pthread.h>

#include <memory>
#include <new>

#include "container/orn_pack.h"
#include "convert/tune_converter.h"
#include "stream/byte_stream.h"
#include "stream/output_file.h"
#include "zabdll.h"

namespace zab {

struct LibraryState {
  bool initialised = false;
  uint8_t callerMajor = 0;
  uint8_t callerMinor = 0;
  std::unique_ptr<TuneConverter> converter;
  std::unique_ptr<OrnPack> container;        // callers of 1.4 or lower only
  std::unique_ptr<ByteStream> openPackStream;  // reads the open container's pack unit
  // The pack unit walked once when the container opened, which every unit
  // loads from; none when the walk refused it (the stream is read then).
  std::shared_ptr<const SharedPack> openPackWalk;
  int32_t passwordValue = 0;
};

LibraryState& State();

// The one lock of the library: each of the twelve calls holds it from its
// first step to its last, so a host that calls them from several threads at
// once gets each call's result as if they had come one after the other,
// never a call working on state another is changing. (The calls were made
// for one thread; the lock turns the mistake of calling from more into a
// wait.) No call calls another while it holds it.
class CallLock {
 public:
  // A plain pthread mutex: locking it throws nothing, and it is constant-
  // initialised, there before any call whatever the order in which a host's
  // static constructors run.
  CallLock() noexcept { ::pthread_mutex_lock(&mutex_); }
  ~CallLock() { ::pthread_mutex_unlock(&mutex_); }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  static pthread_mutex_t mutex_;
};

// Versions reported by ZABGetVersion, by `which`.
struct VersionRow {
  uint8_t major;
  uint8_t minor;
};
inline constexpr VersionRow kVersions[4] = {{1, 10}, {1, 20}, {1, 36}, {1, 0}};

// The result codes of the exported calls, by the header's definitions.
enum ErrorCode : int32_t {
  kNoError = ZAB_NO_ERROR,
  kBadInternalMod = ZAB_BAD_INTERNAL_MOD,
  kFileNotFound = ZAB_FILE_NOT_FOUND,
  kCantOpenFile = ZAB_CANT_OPEN_FILE,
  kCantCreateOutput = ZAB_CANT_CREATE_OUTPUT,
  kNotAZab = ZAB_NOT_A_ZAB,
  kCantConvert = ZAB_CANT_CONVERT,
  kZabToZab = ZAB_ZAB_TO_ZAB,
  kCantOpenOrn = ZAB_CANT_OPEN_ORN,
  kOrnNoDul = ZAB_ORN_NO_DUL,
  kOrnAlreadyOpen = ZAB_ORN_ALREADY_OPEN,
  kOrnNotOpen = ZAB_ORN_NOT_OPEN,
  kOrnUnitNotFound = ZAB_ORN_UNIT_NOT_FOUND,
  kOrnCantOpenUnit = ZAB_ORN_CANT_OPEN_UNIT,
  kWrongVersion = ZAB_WRONG_VERSION,
  kNotInited = ZAB_NOT_INITED,
};
// Codes run from 0 to the last, with no gaps; ZABErrorStr has a message for each.
inline constexpr int32_t kResultCodeCount = ZAB_NOT_INITED + 1;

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
