// libzab's container calls: a container is read whole into its own object,
// and a tune unit is rebuilt with the samples of the container's pack unit.
#include <cstring>

#include "api/api_objects.h"

using namespace zabapi;

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// IDs compare like strncasecmp over 8 characters.
bool SameId(std::string_view stored, const char* id) {
  size_t length = strnlen(id, zab::kOrnIdChars);
  if (length != stored.size()) return false;
  for (size_t i = 0; i < length; ++i)
    if (AsciiLower(stored[i]) != AsciiLower(id[i])) return false;
  return true;
}

int Open(zab_container** container, const auto& read) {
  return Guarded([&]() -> int {
    auto opened = std::make_unique<zab_container>();
    if (read(opened->units) != 0) return ZAB_E_BAD_CONTAINER;
    *container = opened.release();
    return ZAB_OK;
  });
}

}  // namespace

extern "C" {

ZAB_API int zab_container_open_file(const char* path, zab_container** container) {
  if (container) *container = nullptr;
  if (path == nullptr || container == nullptr) return ZAB_E_ARGUMENT;
  // Told apart from a damaged container: the file is not there to read.
  if (!zab::ByteStream::OpenFileReader(path)) return ZAB_E_READ;
  return Open(container, [&](zab::OrnPack& units) { return units.ReadFile(path); });
}

ZAB_API int zab_container_open_memory(const void* data, size_t size, zab_container** container) {
  if (container) *container = nullptr;
  if ((data == nullptr && size != 0) || container == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(size)) return ZAB_E_TOO_LARGE;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  return Open(container, [&](zab::OrnPack& units) { return units.ReadBytes(bytes); });
}

ZAB_API void zab_container_close(zab_container* container) { delete container; }

ZAB_API uint32_t zab_container_unit_count(const zab_container* container) {
  return container ? container->units.count() : 0;
}

ZAB_API int zab_container_unit(const zab_container* container, uint32_t index, zab_unit_info* info) {
  if (container == nullptr || info == nullptr) return ZAB_E_ARGUMENT;
  const zab::OrnUnit* unit = container->units.UnitAt(index);
  if (!unit) return ZAB_E_NO_UNIT;
  zab_unit_info result{};
  std::string_view id = unit->Id();
  std::memcpy(result.id, id.data(), id.size());
  result.type = unit->type;
  result.size = unit->size();
  *info = result;
  return ZAB_OK;
}

ZAB_API int zab_container_find(const zab_container* container, const char* id, uint32_t* index) {
  if (container == nullptr || id == nullptr || index == nullptr) return ZAB_E_ARGUMENT;
  // Not the container's own look-up: it answers 666 for no match, which is
  // also the index of a container's 667th unit.
  for (uint32_t i = 0; i < container->units.count(); ++i) {
    if (SameId(container->units.UnitAt(i)->Id(), id)) {
      *index = i;
      return ZAB_OK;
    }
  }
  return ZAB_E_NO_UNIT;
}

ZAB_API int zab_container_unit_data(const zab_container* container, uint32_t index, void** data, size_t* size) {
  ClearOutput(data, size);
  if (container == nullptr || data == nullptr || size == nullptr) return ZAB_E_ARGUMENT;
  const zab::OrnUnit* unit = container->units.UnitAt(index);
  if (!unit) return ZAB_E_NO_UNIT;
  return Guarded([&]() -> int { return HandOut(unit->data, data, size); });
}

ZAB_API int zab_container_decode(zab_context* context, const zab_container* container, uint32_t index,
                                 void** module, size_t* module_size) {
  ClearOutput(module, module_size);
  if (context == nullptr || container == nullptr || module == nullptr || module_size == nullptr)
    return ZAB_E_ARGUMENT;
  const zab::OrnPack& units = container->units;
  const zab::OrnUnit* unit = units.UnitAt(index);
  if (!unit) return ZAB_E_NO_UNIT;
  const zab::OrnUnit* pack = units.UnitAt(units.FindByType(0, zab::kOrnUnitPack));
  if (!pack) return ZAB_E_NO_CONTAINER_PACK;
  return Guarded([&]() -> int {
    // A stream of its own for every call: the container is only read.
    auto stream = zab::ByteStream::OpenMemoryReader(pack->data.data(), pack->size());
    return DecodeWithPack(context->passwordSum, *stream, unit->data, module, module_size);
  });
}

}  // extern "C"
