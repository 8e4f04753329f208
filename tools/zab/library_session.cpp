// Opening and closing the library for decoding, as a host program would.
#include "library_session.h"

#include <vector>

#include "ui.h"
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

std::string LibraryMessage(int32_t code) { return UserMessage(code); }

std::string FileNameFromId(const std::string& id) {
  auto hex = [](uint8_t byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{'%', kDigits[byte >> 4], kDigits[byte & 15]};
  };
  bool onlyDots = id.find_first_not_of('.') == std::string::npos;
  if (id.empty()) return hex(0);
  std::string name;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~' || c == '+' || (c == '.' && !onlyDots);
    name += plain ? std::string(1, c) : hex(static_cast<uint8_t>(c));
  }
  return name;
}

}  // namespace zabcli
