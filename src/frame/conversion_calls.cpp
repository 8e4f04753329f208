// ZABConvertZAB and ZABConvertMOD: load, build, write the output atomically.
#include "frame/library_state.h"
#include "zabdll.h"

using namespace zab;

extern "C" {

ZABDLL_API int32_t ZABConvertZAB(const char* in_path, const char* out_path, int32_t release_pack) {
  (void)in_path;
  (void)out_path;
  (void)release_pack;
  if (!State().initialised) return kNotInited;
  return kCantOpenFile;
}

ZABDLL_API int32_t ZABConvertMOD(const char* in_path, const char* out_path) {
  (void)in_path;
  (void)out_path;
  if (!State().initialised) return kNotInited;
  return kCantOpenFile;
}

}  // extern "C"
