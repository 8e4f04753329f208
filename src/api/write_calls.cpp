// libzab's whole-file writer: the one way the library's users put a file in
// place, through the temporary-file steps every writer of the library shares.
#include "api/api_objects.h"
#include "zab_files.h"

using namespace zab;

// A file written and not yet named.
struct zab_prepared_file {
  zab::UnnamedFile file;
};

extern "C" {

ZAB_API int zab_write_file(const char* path, const void* data, size_t size, int flags) {
  if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) return ZAB_E_ARGUMENT;
  if ((flags & ~(ZAB_WRITE_REPLACE | ZAB_WRITE_SYNC)) != 0) return ZAB_E_ARGUMENT;
  const bool replace = (flags & ZAB_WRITE_REPLACE) != 0;
  const auto durability = (flags & ZAB_WRITE_SYNC) != 0 ? zab::Durability::kSynced : zab::Durability::kRenamed;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  return Guarded([&]() -> int { return ResultOf(zab::WriteOutputFile(path, bytes, replace, durability)); });
}

ZAB_API int zab_file_prepare(const char* path, const void* data, size_t size, zab_prepared_file** file) {
  if (file) *file = nullptr;
  if (path == nullptr || *path == '\0' || (data == nullptr && size != 0) || file == nullptr) return ZAB_E_ARGUMENT;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  return Guarded([&]() -> int {
    auto prepared = std::make_unique<zab_prepared_file>();
    if (!prepared->file.Write(path, bytes)) return ZAB_E_WRITE;
    *file = prepared.release();
    return ZAB_OK;
  });
}

ZAB_API int zab_file_commit(zab_prepared_file* file, int replace) {
  if (file == nullptr) return ZAB_E_ARGUMENT;
  std::unique_ptr<zab_prepared_file> owned(file);
  return Guarded([&]() -> int { return ResultOf(owned->file.Commit(replace != 0, zab::Durability::kRenamed)); });
}

ZAB_API void zab_file_discard(zab_prepared_file* file) { delete file; }

}  // extern "C"
