// ZABConvertZAB and ZABConvertMOD: load, build, write the output atomically.
// The output file is only touched once the build has succeeded, and it is
// replaced as a whole, so a failed call never leaves a damaged file behind.
#include <string>

#include "convert/format_table.h"
#include "zabdll/library_state.h"
#include "zabdll.h"

using namespace zab;

namespace {

// Load and build on the one converter: 3 when the load fails, 6 when the
// build does. Out of memory counts as a failure of the step it hit.
int32_t LoadAndBuild(TuneConverter& converter, const std::string& inPath, bool toTune, OutputBuffer& output) {
  converter.SetKey(State().passwordValue);
  if (Guarded(1, [&] { return converter.LoadFromFile(inPath); }) != 0) return kCantOpenFile;
  // A module is written from the held image and its samples as they are.
  if (Guarded(1, [&] { return converter.BuildOutput(output, toTune, !toTune); }) != 0) {
    output.Clear();
    return kCantConvert;
  }
  return kNoError;
}

// A tune rebuilt into the module it came from, its samples left in the pack
// cache until the write: the module is written from views of the image and
// of the entries, and only the samples that had to be made (scaled,
// reversed, joined) are copies. 3 when the load fails, 6 when the rebuild does.
int32_t LoadAndRebuild(TuneConverter& converter, const std::string& inPath, StretchSink& module) {
  converter.SetKey(State().passwordValue);
  converter.SetDefersSamples(true);
  const int32_t loaded = Guarded(1, [&] { return converter.LoadFromFile(inPath); });
  converter.SetDefersSamples(false);
  if (loaded != 0) return kCantOpenFile;
  if (Guarded(1, [&] { return converter.RebuildInto(module); }) != 0) return kCantConvert;
  return kNoError;
}

// No path is a file that cannot be created.
bool WriteOutput(const char* outPath, OutputBuffer& output) {
  bool written = outPath != nullptr && WriteFileAtomically(outPath, output.Content());
  output.Clear();
  return written;
}

}  // namespace

extern "C" {

ZABDLL_API int32_t ZABConvertZAB(const char* in_path, const char* out_path, int32_t release_pack) {
  CallLock lock;
  if (!State().initialised) return kNotInited;
  return Guarded(kCantConvert, [&] {
    // No path has no extension, and so no type.
    std::string inPath(in_path != nullptr ? in_path : "");
    if (TypeFromPath(inPath) != kTypeZab) return int32_t{kNotAZab};
    TuneConverter& converter = *State().converter;
    StretchSink module;
    if (int32_t code = LoadAndRebuild(converter, inPath, module)) return code;
    if (out_path == nullptr || !WriteFileAtomically(out_path, module.stretches())) {
      converter.ClearPackCache();
      return int32_t{kCantCreateOutput};
    }
    if (release_pack != 0) converter.ClearPackCache();
    return int32_t{kNoError};
  });
}

ZABDLL_API int32_t ZABConvertMOD(const char* in_path, const char* out_path) {
  CallLock lock;
  if (!State().initialised) return kNotInited;
  return Guarded(kCantConvert, [&] {
    std::string inPath(in_path != nullptr ? in_path : "");
    if (TypeFromPath(inPath) == kTypeZab) return int32_t{kZabToZab};
    TuneConverter& converter = *State().converter;
    OutputBuffer output;
    if (int32_t code = LoadAndBuild(converter, inPath, true, output)) return code;
    if (!WriteOutput(out_path, output)) return int32_t{kCantCreateOutput};
    return int32_t{kNoError};
  });
}

}  // extern "C"
