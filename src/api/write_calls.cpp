// libzab's whole-file writer: the one way the library's users put a file in
// place, through the temporary-file steps every writer of the library shares.
#include "api/api_objects.h"
#include "api/file_output.h"

using namespace zabapi;

extern "C" {

ZAB_API int zab_write_file(const char* path, const void* data, size_t size, int replace) {
  if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) return ZAB_E_ARGUMENT;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  return Guarded([&]() -> int { return WriteOutputFile(path, bytes, replace != 0); });
}

}  // extern "C"
