// The password sum.
#include "pack/password_sum.h"

namespace zab {

int32_t PasswordSum(std::string_view password) {
  uint32_t total = 0;
  for (char c : password) {
    if (c == '\0') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    total += static_cast<uint32_t>(int32_t{static_cast<int8_t>(c)});
  }
  // Modulo 2^32 into the signed range, as C++20 defines the conversion.
  return static_cast<int32_t>(total);
}

}  // namespace zab
