// Lifecycle, information and password calls.
#include "zabdll/library_state.h"

#include <iterator>
#include <string>

#include "pack/password_sum.h"
#include "zabdll.h"

namespace zab {

LibraryState& State() {
  static LibraryState state;
  return state;
}

pthread_mutex_t CallLock::mutex_ = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char* const kMessages[] = {
    "No Error",
    "Bad Internal Mod",
    "File Not Found",
    "Couldn't open file",
    "Couldn't create output mod",
    "Not a ZAB",
    "Couldn't convert ZAB to mod",
    "Can't convert ZAB to a ZAB",
    "Unable to open ORN pack",
    "ORN Pack contains no DUL pack",
    "ORN already ppened, close with ZABCloseORN",
    "ORN Pack not yet opened",
    "No unit was found in ORN with the ID specified",
    "Couldn't open ORN internal file",
    "Wrong Version",
    "Not Inited",
};
static_assert(std::size(kMessages) == kResultCodeCount, "one message for every result code");

// Drops the converter, the container and an open pack stream; the reader
// points into container bytes, so it goes first.
void ReleaseObjects(LibraryState& s) {
  s.openPackWalk.reset();
  s.openPackStream.reset();
  s.container.reset();
  s.converter.reset();
}

}  // namespace

}  // namespace zab

using namespace zab;

extern "C" {

ZABDLL_API int32_t InitZABDll(int32_t major, int32_t minor) {
  CallLock lock;
  if (major > 1 || (major == 1 && minor > 10)) return kWrongVersion;
  return Guarded(kNotInited, [&] {
    LibraryState& s = State();
    ReleaseObjects(s);
    s.initialised = false;
    s.callerMajor = static_cast<uint8_t>(major);
    s.callerMinor = static_cast<uint8_t>(minor);
    auto converter = std::make_unique<TuneConverter>();
    std::unique_ptr<OrnPack> container;
    if (s.callerMajor == 0 || (s.callerMajor == 1 && s.callerMinor <= 4)) container = std::make_unique<OrnPack>();
    s.converter = std::move(converter);
    s.container = std::move(container);
    s.initialised = true;
    return int32_t{kNoError};
  });
}

ZABDLL_API int32_t FreeZABDll(void) {
  CallLock lock;
  LibraryState& s = State();
  if (!s.initialised) return kNotInited;
  ReleaseObjects(s);
  s.initialised = false;
  return kNoError;
}

ZABDLL_API const char* ZABErrorStr(int32_t code) {
  CallLock lock;
  if (code < 0 || code >= kResultCodeCount) return nullptr;
  return kMessages[code];
}

ZABDLL_API int32_t ZABGetVersion(int32_t part, uint32_t which) {
  CallLock lock;
  if (which > 3) return 0;
  return part != 0 ? kVersions[which].major : kVersions[which].minor;
}

ZABDLL_API int32_t ZABSetPassword(char* text) {
  CallLock lock;
  // No text sets nothing: the password stays as it was.
  if (text == nullptr) return kNoError;
  // The caller's buffer is lower-cased in place; the sum is the one libzab
  // takes of the same text.
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  State().passwordValue = PasswordSum(text);
  return kNoError;
}

}  // extern "C"
