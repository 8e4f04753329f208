// Opening and closing the library for decoding, as a host program would.
#include "library_session.h"

#include <vector>

#include "zabdll.h"

namespace zabcli {

namespace {

// Interface 1.4 is the newest that still has the container calls.
constexpr int32_t kInterfaceMajor = 1;
constexpr int32_t kInterfaceMinor = 4;

}  // namespace

LibrarySession::LibrarySession(const Password& password) {
  initResult_ = InitZABDll(kInterfaceMajor, kInterfaceMinor);
  // ZABSetPassword lower-cases its buffer in place, so it gets a copy, which
  // is wiped afterwards.
  std::vector<char> text(password.text.begin(), password.text.end());
  text.push_back('\0');
  ZABSetPassword(text.data());
  for (volatile char& c : text) c = 0;
}

LibrarySession::~LibrarySession() {
  if (initResult_ == 0) FreeZABDll();
  std::vector<char> empty(1, '\0');
  ZABSetPassword(empty.data());
}

std::string LibraryMessage(int32_t code) {
  switch (code) {
    case ZAB_NO_ERROR: return "no error";
    case ZAB_CANT_OPEN_FILE: return "cannot be read (missing, damaged, or its pack is)";
    case ZAB_CANT_CREATE_OUTPUT: return "the output cannot be written";
    case ZAB_NOT_A_ZAB: return "not a tune (.zab or .zal)";
    case ZAB_CANT_CONVERT: return "cannot be turned back into a module (the tune or its pack is damaged)";
    case ZAB_ZAB_TO_ZAB: return "this is a tune already";
    case ZAB_CANT_OPEN_ORN: return "not a container the library can open";
    case ZAB_ORN_NO_DUL: return "the container holds no pack";
    case ZAB_ORN_ALREADY_OPEN: return "a container is open already";
    case ZAB_ORN_NOT_OPEN: return "no container is open";
    case ZAB_ORN_UNIT_NOT_FOUND: return "no unit has this ID";
    case ZAB_ORN_CANT_OPEN_UNIT: return "the unit is not a tune the library can read";
    case ZAB_WRONG_VERSION: return "the library does not offer this to callers of this interface version";
    case ZAB_NOT_INITED: return "the library is not initialised (or ran out of memory)";
    default: break;
  }
  const char* text = ZABErrorStr(code);
  return text != nullptr ? text : "unknown result " + std::to_string(code);
}

}  // namespace zabcli
