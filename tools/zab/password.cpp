// Reading the password without ever putting it on a command line.
#include "password.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "files.h"
#include "zab.h"

namespace zabcli {

namespace {

// The volatile writes must be carried out even though nothing reads the memory afterwards; a plain
// memset just before release could be optimised away.
void Wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}

}  // namespace

Password::~Password() { Wipe(text.data(), text.size()); }

bool ReadPassword(const std::string& file, Password& password, std::string& error) {
  if (file.empty()) {
    const char* value = std::getenv(kPasswordVariable);
    // An unset variable means no password and still succeeds, whereas a file with an empty first
    // line is refused below.
    password.text = value != nullptr ? value : "";
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(file, bytes, error)) {
    error = "password file " + file + ": " + error;
    return false;
  }
  // Stopping at either character handles both kinds of line ending: "abc\r\n" gives end = 3.
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
  password.text.assign(reinterpret_cast<const char*>(bytes.data()), end);
  // Done before the checks, so the refusals below also return with this copy overwritten.
  Wipe(bytes.data(), bytes.size());
  if (password.text.empty()) {
    error = "password file " + file + ": its first line is empty";
    return false;
  }
  // The password reaches libzab as a C string, which would end at the NUL: "ab", NUL, "cd" would
  // count as "ab".
  if (password.text.find('\0') != std::string::npos) {
    error = "password file " + file + ": the password holds a NUL byte";
    Wipe(password.text.data(), password.text.size());
    password.text.clear();
    return false;
  }
  return true;
}

bool PasswordScrambles(const Password& password) {
  return zab_password_scrambles(password.text.c_str()) != 0;
}

std::string KeyZeroRefusal(const std::string& file) {
  std::string source = file.empty() ? std::string("the password in ") + kPasswordVariable : "password file " + file;
  return source + ": this password gives the key 0, which would leave the pack unscrambled; choose another";
}

}  // namespace zabcli
