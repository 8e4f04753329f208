// Where a password comes from: a file named by --password-file, or the
// environment variable ZAB_PASSWORD; never the command line, where other
// users' process lists would show it. The text is never printed.
#pragma once

#include <string>

namespace zabcli {

inline constexpr const char* kPasswordVariable = "ZAB_PASSWORD";

struct Password {
  std::string text;  // empty: no password
  bool given() const { return !text.empty(); }
  ~Password();       // overwrites the text before the memory is released
};

// Reads the password from `file` (when not empty) or from ZAB_PASSWORD. A file
// holds the password on its first line; the line ending is not part of it.
// False, with `error` saying why, when the file cannot be read or is empty.
bool ReadPassword(const std::string& file, Password& password, std::string& error);

// The key a pack is scrambled with is the password sum modulo 251; a password
// whose key is 0 would leave the pack unscrambled, which the encoder refuses.
bool PasswordScrambles(const Password& password);
// The refusal of such a password, naming where it came from (`file`, or
// ZAB_PASSWORD when `file` is empty).
std::string KeyZeroRefusal(const std::string& file);

}  // namespace zabcli
