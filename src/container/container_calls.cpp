// The five container calls.
#include "frame/library_state.h"
#include "zabdll.h"

using namespace zab;

namespace {

// The common checks: 15 before initialisation, 14 for callers without containers.
int32_t CommonCheck() {
  const LibraryState& s = State();
  // Tested first, so an uninitialised library gives kNotInited whatever the container flag holds.
  if (!s.initialised) return kNotInited;
  if (!s.container) return kWrongVersion;
  return kNoError;
}

}  // namespace

extern "C" {

ZABDLL_API int32_t ZABLoadORN(const char* path) {
  (void)path;
  // Relies on kNoError being zero: any other code goes straight to the caller.
  if (int32_t c = CommonCheck()) return c;
  return kCantOpenOrn;
}

ZABDLL_API int32_t ZABCloseORN(void) {
  if (int32_t c = CommonCheck()) return c;
  return kOrnNotOpen;
}

ZABDLL_API int32_t ZABGetORNUnitID(const char* id) {
  (void)id;
  if (int32_t c = CommonCheck()) return c;
  return kOrnNotOpen;
}

ZABDLL_API int32_t ZABGetORNUnitType(int32_t index) {
  (void)index;
  // The result is a unit type, not an error code, so a failed check gives -1 instead of 14 or 15,
  // which could pass for a type.
  if (CommonCheck() != kNoError) return -1;
  return -1;
}

ZABDLL_API int32_t ZABLoadORNUnit(int32_t index, const char* out_path) {
  (void)index;
  (void)out_path;
  if (int32_t c = CommonCheck()) return c;
  return kOrnNotOpen;
}

}  // extern "C"
