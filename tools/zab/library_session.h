// The library as a host program uses it: initialised for interface 1.4 (so
// the container calls are there), with the password set through
// ZABSetPassword, released at the end.
#pragma once

#include <cstdint>
#include <string>

#include "password.h"

namespace zabcli {

class LibrarySession {
 public:
  explicit LibrarySession(const Password& password);
  ~LibrarySession();
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

  bool ok() const { return initResult_ == 0; }
  int initResult() const { return initResult_; }

 private:
  int initResult_;
};

// The library's answer for a result code, said for a user.
std::string LibraryMessage(int32_t code);

}  // namespace zabcli
