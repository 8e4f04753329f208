// libzab's container calls: a container is read whole into its own object,
// and a tune unit is rebuilt with the samples of the container's pack unit.
#include <cstring>

#include "api/api_objects.h"
#include "stream/byte_source.h"
#include "format_limits.h"
#include "container/orn_writer.h"

using namespace zab;

namespace {

// A container is read from its bytes, which also give the version; the IDs
// are indexed once, so looking up every unit stays linear.
int Open(zab_container** container, std::span<const uint8_t> bytes) {
  auto opened = std::make_unique<zab_container>();
  if (opened->units.ReadBytes(bytes) != 0) return ZAB_E_BAD_CONTAINER;
  zab::ByteReader in(bytes);
  in.Skip(zab::kOrnMagic.size());
  opened->major = in.U8();
  opened->minor = in.U8();
  opened->byId = zab::UnitIndex(opened->units);
  IndexUnitNames(*opened);
  *container = opened.release();
  return ZAB_OK;
}

// Reads the stream to its full size; false means it delivered fewer bytes than it announced.
bool ReadWhole(zab::ByteStream& stream, std::vector<uint8_t>& bytes) {
  bytes.resize(stream.size());
  return stream.ReadExact(bytes.data(), stream.size());
}

}  // namespace

extern "C" {

ZAB_API int zab_container_open_file(const char* path, zab_container** container) {
  // Cleared before the argument check, so a caller that ignores the result still finds NULL. The
  // pointer is tested here because the check comes only on the next line.
  if (container) *container = nullptr;
  if (path == nullptr || container == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    // Told apart from a damaged container: the file is not there to read.
    std::unique_ptr<zab::ByteStream> stream = zab::ByteStream::OpenFileReader(path);
    if (!stream) return ZAB_E_READ;
    std::vector<uint8_t> bytes;
    // A file that opens but comes up short counts as a damaged container; ZAB_E_READ is kept for
    // one that cannot be opened.
    if (!ReadWhole(*stream, bytes)) return ZAB_E_BAD_CONTAINER;
    return Open(container, bytes);
  });
}

ZAB_API int zab_container_open_memory(const void* data, size_t size, zab_container** container) {
  if (container) *container = nullptr;
  // NULL data with size 0 is let through as an empty span, and Open then judges it like other
  // input.
  if ((data == nullptr && size != 0) || container == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(size)) return ZAB_E_TOO_LARGE;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  return Guarded([&]() -> int { return Open(container, bytes); });
}

// Deleting NULL does nothing, so closing a container that never opened is allowed. Buffers from
// zab_container_unit_data are copies and stay valid afterwards.
ZAB_API void zab_container_close(zab_container* container) { delete container; }

ZAB_API int zab_container_banner(const zab_container* container, char* banner) {
  if (container == nullptr || banner == nullptr) return ZAB_E_ARGUMENT;
  const auto& stored = container->units.banner();
  // The stored banner may fill its field without a terminating NUL, so the search for the end is
  // bounded by the field's size.
  std::string_view text(stored.data(), strnlen(stored.data(), stored.size()));
  // The caller's buffer must hold kOrnBannerBytes + 1 bytes however short the banner is, because
  // CopyText clears the whole width before copying.
  CopyText(banner, zab::kOrnBannerBytes + 1, text);
  return ZAB_OK;
}

ZAB_API uint32_t zab_container_unit_count(const zab_container* container) {
  // NULL answers 0, the same as an empty container, so a loop over the units simply does not run.
  return container ? container->units.count() : 0;
}

ZAB_API int zab_container_unit(const zab_container* container, uint32_t index, zab_unit_info* info) {
  if (container == nullptr || info == nullptr) return ZAB_E_ARGUMENT;
  const zab::OrnUnit* unit = container->units.UnitAt(index);
  if (!unit) return ZAB_E_NO_UNIT;
  // Starts out zeroed because the ID is copied without a terminator; the zeros behind it end the
  // text. The caller's struct is written only once the result is complete.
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
  return Guarded([&]() -> int {
    // At most kOrnIdChars characters of the caller's text are read, so a longer ID is looked up by
    // its beginning alone.
    return container->byId.Find(std::string(id, strnlen(id, zab::kOrnIdChars)), *index) ? ZAB_OK : ZAB_E_NO_UNIT;
  });
}

ZAB_API int zab_container_unit_data(const zab_container* container, uint32_t index, void** data, size_t* size) {
  ClearOutput(data, size);
  if (container == nullptr || data == nullptr || size == nullptr) return ZAB_E_ARGUMENT;
  const zab::OrnUnit* unit = container->units.UnitAt(index);
  if (!unit) return ZAB_E_NO_UNIT;
  // The caller gets a copy to release with zab_free. An empty unit gives a non-NULL buffer with
  // size 0.
  return Guarded([&]() -> int { return HandOut(unit->data, data, size); });
}

}  // extern "C"

namespace {

// The pack unit is walked once for every context and thread; the walk is
// told apart from every other one, so a proof of its key is never taken for
// another container's.
void WalkPackOnce(const zab_container& container, const zab::OrnUnit& pack) {
  std::call_once(container.packWalked, [&] {
    container.pack = zab::SharedPack::Walk(zab::ByteSource::Borrow(pack.data.data(), pack.size()));
  });
}

// The unit to decode and the container's pack unit, or the result that says
// which is missing.
int TuneAndPackUnits(const zab_container& container, uint32_t index, const zab::OrnUnit*& unit,
                     const zab::OrnUnit*& pack) {
  const zab::OrnPack& units = container.units;
  unit = units.UnitAt(index);
  if (!unit) return ZAB_E_NO_UNIT;
  pack = units.UnitAt(units.FindByType(0, zab::kOrnUnitPack));
  if (!pack) return ZAB_E_NO_CONTAINER_PACK;
  return ZAB_OK;
}

}  // namespace

extern "C" {

ZAB_API int zab_container_decode(zab_context* context, const zab_container* container, uint32_t index,
                                 void** module, size_t* module_size) {
  ClearOutput(module, module_size);
  if (context == nullptr || container == nullptr || module == nullptr || module_size == nullptr)
    return ZAB_E_ARGUMENT;
  const zab::OrnUnit* unit = nullptr;
  const zab::OrnUnit* pack = nullptr;
  if (int result = TuneAndPackUnits(*container, index, unit, pack)) return result;
  return Guarded([&]() -> int {
    WalkPackOnce(*container, *pack);
    if (container->pack) return DecodeToBuffer(*context, *container->pack, unit->data, module, module_size);
    // A unit the walk refused: read as it is, for the result a load of it gives.
    auto stream = zab::ByteStream::OpenMemoryReader(pack->data.data(), pack->size());
    return DecodeToBuffer(*context, *stream, unit->data, module, module_size);
  });
}

ZAB_API int zab_container_decode_to(zab_context* context, const zab_container* container, uint32_t index,
                                    zab_module_writer write, void* user, uint64_t* module_size) {
  if (module_size) *module_size = 0;
  if (context == nullptr || container == nullptr || write == nullptr) return ZAB_E_ARGUMENT;
  const zab::OrnUnit* unit = nullptr;
  const zab::OrnUnit* pack = nullptr;
  if (int result = TuneAndPackUnits(*container, index, unit, pack)) return result;
  return Guarded([&]() -> int {
    WalkPackOnce(*container, *pack);
    return DecodeToWriter(write, user, module_size, [&](zab::ModuleSink& sink) {
      if (container->pack) return DecodeWithSharedPack(*context, *container->pack, unit->data, sink);
      auto stream = zab::ByteStream::OpenMemoryReader(pack->data.data(), pack->size());
      return DecodeWithPack(*context, *stream, unit->data, sink);
    });
  });
}

ZAB_API int zab_container_version(const zab_container* container, uint8_t* major, uint8_t* minor) {
  if (container == nullptr) return ZAB_E_ARGUMENT;
  // Either output may be NULL when the caller wants just one of the numbers.
  if (major) *major = container->major;
  if (minor) *minor = container->minor;
  return ZAB_OK;
}

}  // extern "C"

namespace {

// The units as the container writer takes them; ZAB_OK or ZAB_E_ARGUMENT.
int UnitsOf(const zab_unit_input* units, size_t count, std::vector<zab::OrnUnitInput>& out) {
  if (units == nullptr && count != 0) return ZAB_E_ARGUMENT;
  uint64_t total = zab::kOrnHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    const zab_unit_input& unit = units[i];
    if (unit.id == nullptr || (unit.data == nullptr && unit.size != 0)) return ZAB_E_ARGUMENT;
    if (strnlen(unit.id, zab::kOrnIdChars + 1) > zab::kOrnIdChars) return ZAB_E_ARGUMENT;
    total += zab::kOrnUnitHeaderBytes + uint64_t{unit.size};
    if (total > zab::kMaxFileSize) return ZAB_E_TOO_LARGE;
  }
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(units[i].data);
    out.push_back({units[i].id, units[i].type, std::vector<uint8_t>(bytes, bytes + units[i].size)});
  }
  return ZAB_OK;
}

int BuildContainer(const char* banner, const zab_unit_input* units, size_t count, std::vector<uint8_t>& bytes) {
  std::vector<zab::OrnUnitInput> inputs;
  if (int result = UnitsOf(units, count, inputs)) return result;
  bytes = zab::WriteOrn(banner ? std::string_view(banner) : zab::kOrnDefaultBanner, inputs);
  return bytes.empty() ? ZAB_E_TOO_LARGE : ZAB_OK;
}

}  // namespace

extern "C" {

ZAB_API int zab_container_write_memory(const char* banner, const zab_unit_input* units, size_t count,
                                       void** container, size_t* container_size) {
  ClearOutput(container, container_size);
  if (container == nullptr || container_size == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::vector<uint8_t> bytes;
    if (int result = BuildContainer(banner, units, count, bytes)) return result;
    return HandOut(bytes, container, container_size);
  });
}

ZAB_API int zab_container_write_file(const char* path, int replace, const char* banner, const zab_unit_input* units,
                                     size_t count) {
  if (path == nullptr || *path == '\0') return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::vector<uint8_t> bytes;
    if (int result = BuildContainer(banner, units, count, bytes)) return result;
    return ResultOf(zab::WriteOutputFile(path, bytes, replace != 0, zab::Durability::kRenamed));
  });
}

}  // extern "C"
