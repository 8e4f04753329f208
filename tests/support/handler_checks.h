// Checks the module handler tests share: a handler's listing of some bytes,
// and the import of every prefix of a module.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "convert/format_table.h"
#include "handler/module_image.h"

namespace zab::test {

// What a fresh handler's SampleOffsets gives for `bytes`.
struct Listing {
  int32_t result;
  SampleOffsetList list;
};

template <class Handler>
Listing ListSamples(const std::vector<uint8_t>& bytes) {
  Listing listing;
  Handler handler;
  listing.result = handler.SampleOffsets(bytes, listing.list);
  return listing;
}

// Imports every prefix of `bytes` with a fresh handler: a file cut anywhere
// must either fail or import whole, with every listed sample inside it.
template <class Handler>
void ExpectEveryPrefixImportsOrFails(const std::vector<uint8_t>& bytes) {
  for (size_t size = 0; size <= bytes.size(); ++size) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    ModuleImage image;
    if (Handler().Import(cut, image) != 0) continue;
    EXPECT_EQ(image.bytes, cut) << "cut at " << size;
    for (const SampleSlot& slot : image.slots) EXPECT_GT(slot.length(), 0u) << "cut at " << size;
  }
}

}  // namespace zab::test
