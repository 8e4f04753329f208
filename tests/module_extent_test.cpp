// Each module handler's Extent, the walk behind zab_module_extent_query:
// whole modules of every format are exact and lie inside their file, every
// prefix cut before the extent is seen as cut short, and headers whose counts
// promise more than the file holds end the walk at the file's end (or where
// it stops moving) instead of stepping over the same bytes again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/format_table.h"
#include "support/fixture_modules.h"

namespace {

using zabtest::Bytes;
using zabtest::TrackerSample;

zab::ModuleExtent ExtentOf(zab::ModuleType type, const Bytes& bytes, size_t length) {
  return zab::CreateHandler(type)->Extent(std::span<const uint8_t>(bytes.data(), length));
}

struct Module {
  const char* what;
  zab::ModuleType type;
  Bytes bytes;
};

std::vector<Module> FixtureModules() {
  const std::vector<TrackerSample> samples = {{.frames = 300}, {.frames = 120, .sixteenBit = true, .stereo = true}};
  return {{"IT", zab::kTypeIt, zabtest::MakeFixtureIt(samples)},
          {"XM", zab::kTypeXm, zabtest::MakeFixtureXm(samples)},
          {"S3M", zab::kTypeS3m, zabtest::MakeFixtureS3m(samples)},
          {"MOD", zab::kTypeMod, zabtest::MakeFixtureMod({200, 64})}};
}

TEST(ModuleExtent, WholeModulesAreExactAndEveryShorterPrefixIsCutShort) {
  for (const Module& m : FixtureModules()) {
    SCOPED_TRACE(m.what);
    const zab::ModuleExtent whole = ExtentOf(m.type, m.bytes, m.bytes.size());
    ASSERT_TRUE(whole.known && whole.exact);
    EXPECT_LE(whole.end, m.bytes.size());
    EXPECT_GT(whole.end, m.bytes.size() - 64) << "the samples at the end are counted";
    for (size_t length = 0; length < whole.end; ++length) {
      const zab::ModuleExtent part = ExtentOf(m.type, m.bytes, length);
      ASSERT_TRUE(!part.known || part.end > length) << "cut at " << length;
    }
    for (size_t length = whole.end; length <= m.bytes.size(); ++length) {
      const zab::ModuleExtent part = ExtentOf(m.type, m.bytes, length);
      ASSERT_TRUE(part.known && part.exact && part.end == whole.end) << "cut at " << length;
    }
  }
}

TEST(ModuleExtent, OtherFormatsAndMissingSignaturesAreNotKnown) {
  for (const Module& m : FixtureModules()) {
    for (const Module& other : FixtureModules()) {
      if (other.type == m.type) continue;
      SCOPED_TRACE(std::string(m.what) + " read as " + other.what);
      EXPECT_FALSE(ExtentOf(other.type, m.bytes, m.bytes.size()).known);
    }
  }
  const Bytes tune(2000, 0);
  EXPECT_FALSE(ExtentOf(zab::kTypeZab, tune, tune.size()).known) << "a tune has no module extent";
}

void PutU16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void PutU32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// 128-byte headers whose counts are all 65,535: the walks end within the
// file's bytes, and where the bytes run out the answer says the file is cut
// short. The first is the XM whose walk once took 65,535 x 65,535 steps
// (tests/regressions/endless-instruments-1.xm).
TEST(ModuleExtent, CountsBeyondTheFileEndTheWalk) {
  struct Case {
    const char* what;
    zab::ModuleType type;
    Bytes bytes;
    bool exact;
    uint64_t end;  // when exact
  };
  auto xm = [](uint32_t firstWord, uint16_t samplesField) {
    Bytes b(128, 0);
    std::memcpy(b.data(), "Extended Module: ", 17);
    PutU16(b, 70, 0xFFFF);
    PutU16(b, 72, 0xFFFF);
    PutU32(b, 60, firstWord);  // the header size, then the first pattern's and instrument's sizes
    PutU16(b, 87, samplesField);
    return b;
  };
  Bytes longPattern = xm(0, 0);
  PutU16(longPattern, 67, 300);
  Bytes it(128, 0);
  std::memcpy(it.data(), "IMPM", 4);
  for (size_t at : {size_t{32}, size_t{34}, size_t{36}, size_t{38}}) PutU16(it, at, 0xFFFF);
  Bytes s3m(128, 0);
  std::memcpy(s3m.data() + 44, "SCRM", 4);
  for (size_t at : {size_t{32}, size_t{34}, size_t{36}}) PutU16(s3m, at, 0xFFFF);
  const Case cases[] = {
      // Patterns and instruments of no bytes: every one left is the same bytes again.
      {"XM, empty instruments of 65,535 empty samples", zab::kTypeXm, xm(0, 0xFFFF), true, 93},
      {"XM, empty instruments without samples", zab::kTypeXm, xm(0, 0), true, 89},
      // Tables read entry by entry, and a pattern that runs past the end.
      {"XM, a 300-byte pattern", zab::kTypeXm, longPattern, false, 0},
      {"IT, 65,535 of everything", zab::kTypeIt, it, false, 0},
      {"S3M, 65,535 of everything", zab::kTypeS3m, s3m, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zab::ModuleExtent e = ExtentOf(c.type, c.bytes, c.bytes.size());
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.exact, c.exact);
    if (c.exact) EXPECT_EQ(e.end, c.end);
    else EXPECT_GT(e.end, c.bytes.size());
  }
}

}  // namespace
