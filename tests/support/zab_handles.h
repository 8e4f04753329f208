// What a test of libzab holds: a context it owns for its whole life, and the
// buffers the library hands out, taken over as bytes and released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zab.h"

namespace zabtest {

// Owns a context for one test (or one thread of it).
struct ZabContext {
  zab_context* c = zab_context_new();
  ZabContext() = default;
  ZabContext(const ZabContext&) = delete;
  ZabContext& operator=(const ZabContext&) = delete;
  ~ZabContext() { zab_context_free(c); }
};

// Takes over a buffer the library handed out.
inline std::vector<uint8_t> Take(void* data, size_t size) {
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  zab_free(data);
  return bytes;
}

}  // namespace zabtest
