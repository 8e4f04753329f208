// The five container calls: open a container and make its first DUL unit the
// source of samples, look units up, convert a tune unit, close the container.
// A container is open exactly while openPackStream exists.
#include <string>

#include "stream/byte_source.h"
#include "zabdll/library_state.h"
#include "zabdll.h"

using namespace zab;

namespace {

// The common checks: 15 before initialisation, 14 for callers without containers.
int32_t CommonCheck() {
  const LibraryState& s = State();
  if (!s.initialised) return kNotInited;
  if (!s.container) return kWrongVersion;
  return kNoError;
}

// The checks of the calls that need an open container: the common ones, then 11.
int32_t OpenCheck() {
  if (int32_t c = CommonCheck()) return c;
  if (!State().openPackStream) return kOrnNotOpen;
  return kNoError;
}

// The converter reads its pack from the container only while a unit converts,
// whichever way the conversion ends.
class PackStreamScope {
 public:
  PackStreamScope(TuneConverter& converter, ByteStream* stream, const SharedPack* walk) : converter_(converter) {
    converter_.SetPackStream(stream);
    converter_.SetSharedPack(walk);
  }
  ~PackStreamScope() {
    converter_.SetPackStream(nullptr);
    converter_.SetSharedPack(nullptr);
  }
  PackStreamScope(const PackStreamScope&) = delete;
  PackStreamScope& operator=(const PackStreamScope&) = delete;

 private:
  TuneConverter& converter_;
};

int32_t LoadOrn(const char* path) {
  LibraryState& s = State();
  if (int32_t c = CommonCheck()) return c;
  if (s.openPackStream) return kOrnAlreadyOpen;
  if (path == nullptr || s.container->ReadFile(path) != 0) return kCantOpenOrn;
  // NotFound is a number a unit index can take: a container of 667 units or
  // more with no pack answers it, and must not be served unit 666 as its pack.
  const uint32_t packIndex = s.container->FindByType(0, kOrnUnitPack);
  const OrnUnit* pack = packIndex == NotFound ? nullptr : s.container->UnitAt(packIndex);
  if (!pack) {
    s.container->Clear();
    return kOrnNoDul;
  }
  // Walked once for every unit; the cache keeps its copy of the walk, so a
  // unit load reads only its own entries. Made before the stream, which
  // says the container is open.
  std::shared_ptr<const SharedPack> walk = SharedPack::Walk(ByteSource::Borrow(pack->data.data(), pack->size()));
  s.openPackStream = ByteStream::OpenMemoryReader(pack->data.data(), pack->size());
  s.openPackWalk = std::move(walk);
  return kNoError;
}

// Builds the module of one unit; the converter's pack stream is the
// container's only inside this function.
int32_t BuildUnit(const OrnUnit& unit, OutputBuffer& output) {
  LibraryState& s = State();
  TuneConverter& converter = *s.converter;
  converter.SetKey(s.passwordValue);
  PackStreamScope scope(converter, s.openPackStream.get(), s.openPackWalk.get());
  // Whatever the unit's type: the tune reader turns away anything not a tune.
  if (converter.LoadFromMemory(unit.data, kTypeZal) != 0) return kOrnCantOpenUnit;
  // Written from the held image and its samples as they are.
  if (converter.BuildOutput(output, false, true) != 0) return kCantConvert;
  return kNoError;
}

int32_t LoadOrnUnit(int32_t index, const char* outPath) {
  LibraryState& s = State();
  if (int32_t c = OpenCheck()) return c;
  const OrnUnit* unit = s.container->UnitAt(static_cast<uint32_t>(index));
  if (!unit) return kOrnUnitNotFound;
  OutputBuffer output;
  if (int32_t c = BuildUnit(*unit, output)) return c;
  if (outPath == nullptr || !WriteFileAtomically(outPath, output.Content())) {
    s.converter->ClearPackCache();
    return kCantCreateOutput;
  }
  // The pack cache keeps the unit's entries for a following ZABConvertMOD.
  return kNoError;
}

}  // namespace

extern "C" {

ZABDLL_API int32_t ZABLoadORN(const char* path) {
  CallLock lock;
  int32_t result = Guarded(kCantOpenOrn, [&] { return LoadOrn(path); });
  // Out of memory after the units were read: hold none of them, as for any
  // container that did not open.
  LibraryState& s = State();
  if (result == kCantOpenOrn && s.container && !s.openPackStream) s.container->Clear();
  return result;
}

ZABDLL_API int32_t ZABCloseORN(void) {
  CallLock lock;
  return Guarded(kOrnNotOpen, [] {
    LibraryState& s = State();
    if (int32_t c = OpenCheck()) return c;
    // The stream and the walk read the pack unit's bytes, so they go before the units do.
    if (s.openPackWalk) s.converter->pack().ForgetWalk(*s.openPackWalk);
    s.openPackWalk.reset();
    s.openPackStream.reset();
    s.container->Clear();
    s.converter->ClearPackCache();
    return int32_t{kNoError};
  });
}

ZABDLL_API int32_t ZABGetORNUnitID(const char* id) {
  CallLock lock;
  return Guarded(kOrnUnitNotFound, [&] {
    if (int32_t c = OpenCheck()) return c;
    if (id == nullptr) return int32_t{kOrnUnitNotFound};  // no ID names no unit
    uint32_t index = State().container->FindById(id);
    if (index == NotFound) return int32_t{kOrnUnitNotFound};
    // The index shares the integer with the codes: 11, 12, 14 and 15 are
    // indices here as well.
    return static_cast<int32_t>(index);
  });
}

ZABDLL_API int32_t ZABGetORNUnitType(int32_t index) {
  CallLock lock;
  return Guarded(-1, [&] {
    if (OpenCheck() != kNoError) return -1;
    // Compared unsigned, so every negative index is past the end.
    const OrnUnit* unit = State().container->UnitAt(static_cast<uint32_t>(index));
    return unit ? int32_t{unit->type} : -1;
  });
}

ZABDLL_API int32_t ZABLoadORNUnit(int32_t index, const char* out_path) {
  CallLock lock;
  return Guarded(kOrnCantOpenUnit, [&] { return LoadOrnUnit(index, out_path); });
}

}  // extern "C"
