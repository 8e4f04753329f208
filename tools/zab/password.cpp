// Reading the password without ever putting it on a command line.
#include "password.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "batch.h"
#include "files.h"
#include "ui.h"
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

namespace {

// As ssh says of a private key others may read: the password is read all
// the same (refusing would only push users to put it in the environment),
// and the warning says how to close the file.
void WarnWhenOthersCanReadIt(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const unsigned mode = static_cast<unsigned>(info.st_mode) & 07777u;
  if ((mode & 077u) == 0 || Quiet()) return;
  char permissions[8];
  std::snprintf(permissions, sizeof permissions, "%04o", mode);
  std::fprintf(stderr,
               "zab: warning: the password file %s is open to others (permissions %s): only its owner should "
               "be able to read it (chmod 600 %s)\n",
               ForTerminal(file).c_str(), permissions, ForTerminal(file).c_str());
}

}  // namespace

bool ReadPassword(const std::string& file, Password& password, std::string& error) {
  if (file.empty()) {
    const char* value = std::getenv(kPasswordVariable);
    password.text = value != nullptr ? value : "";
    return true;
  }
  WarnWhenOthersCanReadIt(file);
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(file, bytes, error)) {
    error = "password file " + file + ": " + error;
    return false;
  }
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
  password.text.assign(reinterpret_cast<const char*>(bytes.data()), end);
  Wipe(bytes.data(), bytes.size());
  if (password.text.empty()) {
    error = "password file " + file + ": its first line is empty";
    return false;
  }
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
