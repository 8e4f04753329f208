// The conversion core: Splice, the type table, the handler factory, the sample
// list, and the converter's load, build and sample re-insertion.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "convert/format_table.h"
#include "convert/tune_converter.h"
#include "handler/module_image.h"
#include "modules/it_handler.h"
#include "modules/mod_handler.h"
#include "modules/s3m_handler.h"
#include "modules/xm_handler.h"
#include "support/fixture_modules.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"
#include "tune/tune_handler.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Seq(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(Splice, ReplacesCutsAndInserts) {
  const Bytes source = Seq(10);
  struct Case {
    uint32_t at, cut;
    Bytes insert, expected;
  };
  const Case cases[] = {
      {2, 4, {0xA, 0xB, 0xC, 0xD}, {0, 1, 0xA, 0xB, 0xC, 0xD, 6, 7, 8, 9}},  // same length
      {3, 2, {}, {0, 1, 2, 5, 6, 7, 8, 9}},                                  // removes only
      {10, 0, {0xEE}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE}},                 // inserts at the end
      {0, 10, {}, {}},                                                        // removes everything
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(Splice(source, c.at, c.cut, c.insert, out)) << c.at;
    EXPECT_EQ(out, c.expected) << c.at;
  }
}

TEST(Splice, MarkerAtStartGrowsByTheInsert) {
  const Bytes source = Seq(20);
  const Bytes insert = zabtest::NoiseBytes(100, 1);
  Bytes out;
  ASSERT_TRUE(Splice(source, 0, 4, insert, out));
  ASSERT_EQ(out.size(), source.size() + 96);
  EXPECT_TRUE(std::equal(insert.begin(), insert.end(), out.begin()));
  EXPECT_TRUE(std::equal(source.begin() + 4, source.end(), out.begin() + 100));
}

TEST(Splice, RefusesACutOutsideTheSource) {
  const Bytes source = Seq(10);
  Bytes out = {1, 2, 3};
  EXPECT_FALSE(Splice(source, 8, 4, {}, out));
  EXPECT_FALSE(Splice(source, 11, 0, {}, out));
  EXPECT_FALSE(Splice(source, 0xFFFFFFFFu, 2, {}, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(TypeFromPath, ExtensionsInAnyCase) {
  struct Case {
    const char* path;
    ModuleType type;
  };
  const Case cases[] = {
      {"song.it", kTypeIt},        {"SONG.It", kTypeIt},      {"a.xm", kTypeXm},   {"x.s3m", kTypeS3m},
      {"b.MoD", kTypeMod},         {"a.zab", kTypeZab},       {"a.ZAL", kTypeZab}, {"noextension", kTypeUnknown},
      {"dir.old/song", kTypeUnknown}, {"song.XXX", kTypeUnknown}, {"song.txt", kTypeUnknown},
      {"song.it.bak", kTypeUnknown},  {"dir/.it", kTypeIt},     {"song.", kTypeUnknown}, {"", kTypeUnknown},
      // The extension is what follows the last dot, wherever other dots are.
      {"dir.v1/song.it", kTypeIt},    {"my.song.it", kTypeIt},  {"a.mod.xm", kTypeXm}, {"dir.it/song", kTypeUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeFromPath(c.path), c.type) << c.path;
}

TEST(CreateHandler, OneHandlerPerFormat) {
  EXPECT_NE(dynamic_cast<ItHandler*>(CreateHandler(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<XmHandler*>(CreateHandler(1).get()), nullptr);
  EXPECT_NE(dynamic_cast<S3mHandler*>(CreateHandler(2).get()), nullptr);
  EXPECT_NE(dynamic_cast<ModHandler*>(CreateHandler(3).get()), nullptr);
  EXPECT_NE(dynamic_cast<TuneHandler*>(CreateHandler(4).get()), nullptr);
  EXPECT_NE(dynamic_cast<TuneHandler*>(CreateHandler(5).get()), nullptr);
  EXPECT_EQ(CreateHandler(6), nullptr);
  EXPECT_EQ(CreateHandler(7), nullptr);
  // Only the low 8 bits count.
  EXPECT_NE(dynamic_cast<ModHandler*>(CreateHandler(0x103).get()), nullptr);
  EXPECT_EQ(CreateHandler(0x107), nullptr);
}

// Each row's extension names its type, and a type without a row shows as
// unknown (the tools and libzab print these names).
TEST(FormatTable, RowsNameTheirTypesAndOtherTypesAreUnknown) {
  for (ModuleType type : {kTypeIt, kTypeXm, kTypeS3m, kTypeMod, kTypeZab, kTypeZal}) {
    const std::string extension = ExtensionOf(type);
    EXPECT_EQ(TypeFromPath("song" + extension), type == kTypeZal ? kTypeZab : type) << extension;
    EXPECT_STRNE(FormatNameOf(type), "unknown") << extension;
    EXPECT_NE(CreateHandler(type), nullptr) << extension;
  }
  EXPECT_STREQ(FormatNameOf(kTypeMod), "MOD Module");
  for (ModuleType type : {ModuleType{6}, kTypeUnknown, ModuleType{200}}) {
    EXPECT_STREQ(ExtensionOf(type), "") << int(type);
    EXPECT_STREQ(FormatNameOf(type), "unknown") << int(type);
  }
}

// Every row comes back through each look-up the converter, libzab and the
// tools make, and the module rows keep the numbers callers see.
TEST(FormatTable, EveryRowComesBackThroughTheLookUps) {
  std::vector<ModuleType> modules;
  for (const FormatRow& row : Formats().rows()) {
    SCOPED_TRACE(row.extension);
    EXPECT_EQ(Formats().Find(row.type), &row) << "one row per type";
    EXPECT_STREQ(ExtensionOf(row.type), row.extension);
    EXPECT_STREQ(FormatNameOf(row.type), row.name);
    const ModuleType loadedAs = row.type == kTypeZal ? kTypeZab : row.type;
    std::string lower = row.extension;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(TypeFromPath(std::string("dir.v1/my.song") + row.extension), loadedAs);
    EXPECT_EQ(TypeFromPath("song" + lower), loadedAs);
    EXPECT_NE(CreateHandler(row.type), nullptr);
    const bool module = row.kind == FormatKind::Module;
    EXPECT_EQ(IsModuleFormat(row.type), module);
    EXPECT_EQ(IsModuleFormatNumber(row.type), module);
    if (module) modules.push_back(row.type);
  }
  EXPECT_EQ(modules, (std::vector<ModuleType>{kTypeIt, kTypeXm, kTypeS3m, kTypeMod}));
  std::vector<ModuleType> listed;
  for (const FormatRow* row : Formats().ModuleRows()) listed.push_back(row->type);
  EXPECT_EQ(listed, modules);
  for (int64_t number : {int64_t{-1}, int64_t{6}, int64_t{7}, int64_t{200}, int64_t{256}, int64_t{259}, INT64_MAX})
    EXPECT_FALSE(IsModuleFormatNumber(number)) << number;
  EXPECT_FALSE(IsModuleFormat(kTypeUnknown));
}

// A file that ends before the header's fields has no title, and its version
// reads the missing numbers as 0; a tune records neither.
TEST(FormatTable, HeaderTitleAndVersionOfAFileCutBeforeThem) {
  const std::map<ModuleType, std::string> versions = {{kTypeIt, "made with 0.00, compatible with 0.00"},
                                                       {kTypeXm, "0.00"},
                                                       {kTypeS3m, "tracker 0x0000, unknown samples"},
                                                       {kTypeMod, "no signature"},
                                                       {kTypeZab, ""},
                                                       {kTypeZal, ""}};
  const Bytes cut(3, 'x');
  for (const FormatRow& row : Formats().rows()) {
    SCOPED_TRACE(row.extension);
    auto handler = row.create();
    EXPECT_EQ(handler->HeaderTitle({}), "");
    ASSERT_TRUE(versions.count(row.type));
    EXPECT_EQ(handler->HeaderVersion({}), versions.at(row.type));
    EXPECT_EQ(handler->HeaderVersion(cut), versions.at(row.type));
  }
}

TEST(SampleOffsetList, AddEntrySkipsEmptyAndCutsNames) {
  SampleOffsetList list;
  list.AddEntry(0, 10, 0, 1, 8, "empty", 0);
  EXPECT_EQ(list.count(), 0u);
  list.AddEntry(4, 10, 4, 2, 16, "abcdefghijklmnopqrstuvwxyz0123", 8363);
  list.AddEntry(6, 20, 6, 1, 8, "abc", 0);
  ASSERT_EQ(list.count(), 2u);
  const auto& a = list.entries[0];
  EXPECT_EQ(a.byteLength, 4u);
  EXPECT_EQ(a.position, 10u);
  EXPECT_EQ(a.frameCount, 4u);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.bits, 16);
  EXPECT_EQ(a.rate, 8363u);
  EXPECT_EQ(std::string(a.name.data()), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(a.name[26], 0);
  NameText expected{};
  std::memcpy(expected.data(), "abc", 3);
  EXPECT_EQ(list.entries[1].name, expected);
}

// A stripped image as the tune reader leaves it: markers in place of the
// samples, slots holding the samples, positions in the source module.
struct Stripped {
  Bytes source;
  ModuleImage image;
};

Stripped StripAt(const Bytes& source, const std::vector<std::pair<uint32_t, uint32_t>>& samples) {
  Stripped s;
  s.source = source;
  uint32_t copied = 0;
  for (auto [at, length] : samples) {
    s.image.bytes.insert(s.image.bytes.end(), source.begin() + copied, source.begin() + at);
    s.image.bytes.insert(s.image.bytes.end(), {'Z', 'A', 'B', '_'});
    copied = at + length;
    SampleSlot slot;
    slot.data.assign(source.begin() + at, source.begin() + at + length);
    s.image.slots.push_back(slot);
    s.image.storedOffsets.push_back(at);
    s.image.sourceLengths.push_back(length);
  }
  s.image.bytes.insert(s.image.bytes.end(), source.begin() + copied, source.end());
  return s;
}

TEST(ReinsertSamples, PutsEachSampleBackWhereItStood) {
  // A: 100 bytes at 500, B: 50 bytes at 700. Stripped, A's marker is at 500
  // and B's at 604; putting A back moves B's marker to 700.
  Stripped s = StripAt(zabtest::NoiseBytes(1000, 7), {{500, 100}, {700, 50}});
  ASSERT_EQ(s.image.size(), 1000u - 96 - 46);
  ASSERT_EQ(Bytes(s.image.bytes.begin() + 604, s.image.bytes.begin() + 608), (Bytes{'Z', 'A', 'B', '_'}));
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  ASSERT_EQ(converter.ReinsertSamples(out, handler, s.image), 0);
  EXPECT_EQ(out.data, s.source);
}

TEST(ReinsertSamples, SameResultAsSplicingOneAfterTheOther) {
  Stripped s = StripAt(zabtest::NoiseBytes(3000, 9), {{10, 1}, {40, 4}, {100, 900}, {1004, 2}, {2000, 999}});
  Bytes expected = s.image.bytes;
  for (uint32_t i = 0; i < s.image.sampleCount(); ++i) {
    Bytes next;
    ASSERT_TRUE(Splice(expected, s.image.storedOffsets[i], 4, s.image.slots[i].data, next));
    expected.swap(next);
  }
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  ASSERT_EQ(converter.ReinsertSamples(out, handler, s.image), 0);
  EXPECT_EQ(out.data, expected);
  EXPECT_EQ(out.data, s.source);
}

TEST(ReinsertSamples, EmptySlotKeepsItsMarker) {
  Stripped s = StripAt(zabtest::NoiseBytes(200, 3), {{20, 1}, {50, 10}});
  s.image.slots[1].data.clear();
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  ASSERT_EQ(converter.ReinsertSamples(out, handler, s.image), 0);
  Bytes expected = s.source;
  // The one-byte sample replaces its 4 marker bytes; the empty one's stay.
  expected.erase(expected.begin() + 50, expected.begin() + 60);
  expected.insert(expected.begin() + 50, {'Z', 'A', 'B', '_'});
  EXPECT_EQ(out.data, expected);
}

TEST(ReinsertSamples, NoSamplesGivesTheImage) {
  ModuleImage image;
  image.bytes = Seq(30);
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  ASSERT_EQ(converter.ReinsertSamples(out, handler, image), 0);
  EXPECT_EQ(out.data, image.bytes);
}

// Samples of 10 bytes each at 20 and 50 of a 100-byte source, stripped and
// put back by ReinsertSamples at `positions`; the output starts non-empty,
// so a refusal shows that it was emptied.
struct Reinserted {
  ModuleImage image;
  int32_t result;
  Bytes out;
};

Reinserted ReinsertTwoSamples(const std::vector<uint32_t>& positions) {
  Stripped s = StripAt(zabtest::NoiseBytes(100, 5), {{20, 10}, {50, 10}});
  s.image.storedOffsets = positions;
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  out.data = {1};
  const int32_t result = converter.ReinsertSamples(out, handler, s.image);
  return {s.image, result, out.data};
}

TEST(ReinsertSamples, RefusesPositionsThatDoNotFit) {
  struct Case {
    const char* what;
    std::vector<uint32_t> positions;
  };
  // Samples of 10 bytes each in a 100-byte source (stripped: 88 bytes; 94
  // once the first sample is back).
  const Case cases[] = {
      {"past the end", {20, 200}},
      {"marker cut by the end", {20, 95}},
      {"first marker cut by the end", {86, 20}},
  };
  for (const Case& c : cases) {
    const Reinserted r = ReinsertTwoSamples(c.positions);
    EXPECT_EQ(r.result, 1) << c.what;
    EXPECT_TRUE(r.out.empty()) << c.what;
  }
}

// The loop as it reads: each sample in place of the 4 bytes at its position
// in the bytes as they are, in record order, no correction; nullopt when the
// 4 bytes are not all there.
std::optional<Bytes> SpliceOneAfterTheOther(const ModuleImage& image, const std::vector<uint32_t>& positions) {
  Bytes work = image.bytes;
  for (size_t i = 0; i < image.slots.size(); ++i) {
    const Bytes& data = image.slots[i].data;
    if (data.empty()) continue;
    if (uint64_t{positions[i]} + 4 > work.size()) return std::nullopt;
    work.erase(work.begin() + positions[i], work.begin() + positions[i] + 4);
    work.insert(work.begin() + positions[i], data.begin(), data.end());
  }
  return work;
}

TEST(ReinsertSamples, ListsThatAreNotAscendingAreSplicedInRecordOrder) {
  struct Case {
    const char* what;
    std::vector<uint32_t> positions;
  };
  // Samples of 10 bytes each at 20 and 50 in a 100-byte source.
  const Case cases[] = {
      {"descending", {50, 20}},
      {"inside the sample put back before", {20, 25}},
      {"before the first sample", {20, 5}},
      {"the same position twice", {20, 20}},
      {"one byte on from the first", {20, 21}},
  };
  for (const Case& c : cases) {
    const Reinserted r = ReinsertTwoSamples(c.positions);
    ASSERT_EQ(r.result, 0) << c.what;
    EXPECT_EQ(r.out, SpliceOneAfterTheOther(r.image, c.positions).value()) << c.what;
  }
}

TEST(ReinsertSamples, EqualsThePlainLoopOnRandomPositionLists) {
  std::mt19937 random(12);
  // A draw from 0 to n - 1 (the engine's values are 32-bit, in a wider type).
  auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  int ascending = 0, spliced = 0, refused = 0;
  for (uint32_t round = 0; round < 3000; ++round) {
    ModuleImage image;
    image.bytes = zabtest::NoiseBytes(4 + below(200), round);
    const uint32_t count = 1 + below(8);
    std::vector<uint32_t> positions;
    uint32_t next = 1 + below(20);
    for (uint32_t i = 0; i < count; ++i) {
      SampleSlot slot;
      // Lengths from 0 (the marker stays) to longer than the image; the
      // lengths 1 to 3 shrink the bytes behind them.
      slot.data = zabtest::NoiseBytes(below(5) == 0 ? below(4) : below(300), 1000u + round * 8u + i);
      image.slots.push_back(slot);
      // Half the lists ascend as real tunes record them; the rest go anywhere.
      if (round % 2 == 0) {
        positions.push_back(next);
        next += slot.length() + below(30);
      } else {
        positions.push_back(1 + below(400));
      }
    }
    image.storedOffsets = positions;
    std::optional<Bytes> expected = SpliceOneAfterTheOther(image, positions);
    TuneConverter converter;
    ModHandler handler;
    OutputBuffer out;
    int32_t result = converter.ReinsertSamples(out, handler, image);
    ASSERT_EQ(result == 0, expected.has_value()) << "round " << round;
    if (expected) {
      ASSERT_EQ(out.data, *expected) << "round " << round;
    }
    if (!expected) ++refused;
    else if (round % 2 == 0) ++ascending;
    else ++spliced;
  }
  // Every kind of list was seen.
  EXPECT_GT(ascending, 100);
  EXPECT_GT(spliced, 100);
  EXPECT_GT(refused, 100);
}

// Thousands of short samples at positions anywhere in the bytes as they
// grow: deep in the splice's tree, stretches cut again and again, markers
// across the joins of earlier samples.
TEST(ReinsertSamples, EqualsThePlainLoopOnLongUnorderedLists) {
  std::mt19937 random(34);
  auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  int spliced = 0;
  for (uint32_t round = 0; round < 20; ++round) {
    ModuleImage image;
    image.bytes = zabtest::NoiseBytes(8 + below(64), round);
    std::vector<uint32_t> positions;
    uint64_t length = image.size();
    for (uint32_t i = 0; i < 3000; ++i) {
      SampleSlot slot;
      // Lengths 1 to 3 shrink the bytes, so only where they stay long enough.
      const uint32_t sampleLength = length < 12 ? 4 + below(9) : below(13);
      slot.data = zabtest::NoiseBytes(sampleLength, 5000u + round * 4000u + i);
      // Inside the bytes as they will be; in every fifth list the last
      // marker is cut by the end.
      const uint32_t last = static_cast<uint32_t>(length - 4);
      positions.push_back(i == 2999 && round % 5 == 0 ? last + 1 : 1 + below(std::max(last, 1u)));
      if (!slot.data.empty()) length = length - 4 + slot.data.size();
      image.slots.push_back(std::move(slot));
    }
    image.storedOffsets = positions;
    const std::optional<Bytes> expected = SpliceOneAfterTheOther(image, positions);
    TuneConverter converter;
    ModHandler handler;
    OutputBuffer out;
    ASSERT_EQ(converter.ReinsertSamples(out, handler, image) == 0, expected.has_value()) << "round " << round;
    if (expected) {
      ASSERT_TRUE(out.data == *expected) << "round " << round;
      ++spliced;
    }
  }
  EXPECT_EQ(spliced, 16);
}

TEST(ReinsertSamples, ReadsPositionsFromTheHeadersWithoutStoredOffsets) {
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", zabtest::NoiseBytes(600, 1)}, {"b", {}}, {"c", zabtest::NoiseBytes(300, 2)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  const uint32_t start = zabtest::ModSampleStart(fixture);
  Stripped s = StripAt(mod, {{start, 600}, {start + 600, 300}});
  s.image.storedOffsets.assign(2, 0);  // a tune before positions were recorded
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  ASSERT_EQ(converter.ReinsertSamples(out, handler, s.image), 0);
  EXPECT_EQ(out.data, mod);
}

TEST(ReinsertSamples, FailsWhenTheHeadersListFewerSamples) {
  class Failing : public ModHandler {
   public:
    int32_t SampleOffsets(std::span<const uint8_t>, SampleOffsetList&) override { return 1; }
  };
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", zabtest::NoiseBytes(600, 1)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  Stripped s = StripAt(mod, {{zabtest::ModSampleStart(fixture), 600}});
  s.image.storedOffsets.clear();
  s.image.slots.push_back(s.image.slots[0]);  // one slot more than the headers list
  TuneConverter converter;
  ModHandler handler;
  OutputBuffer out;
  EXPECT_EQ(converter.ReinsertSamples(out, handler, s.image), 1);
  s.image.slots.pop_back();
  Failing failing;
  EXPECT_EQ(converter.ReinsertSamples(out, failing, s.image), 1);
  EXPECT_EQ(converter.ReinsertSamples(out, handler, s.image), 0);
}

class ConverterFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir.File(name); }
  zabtest::TempDir dir;
};

zabtest::ModFixture TwoSampleMod() {
  zabtest::ModFixture fixture;
  fixture.title = "two samples";
  fixture.samples = {{"first", zabtest::NoiseBytes(500, 11)}, {"second", zabtest::NoiseBytes(80, 12)}};
  return fixture;
}

TEST_F(ConverterFiles, LoadsAModuleIntoTheImage) {
  const Bytes mod = zabtest::MakeMod(TwoSampleMod());
  zabtest::WriteFileBytes(Path("song.MOD"), mod);
  TuneConverter converter;
  EXPECT_EQ(converter.type(), kTypeUnknown);
  ASSERT_EQ(converter.LoadFromFile(Path("song.MOD")), 0);
  EXPECT_TRUE(converter.loaded());
  EXPECT_EQ(converter.type(), kTypeMod);
  EXPECT_EQ(converter.title(), "two samples");
  EXPECT_EQ(Bytes(converter.image().Content().begin(), converter.image().Content().end()), mod);
  ASSERT_EQ(converter.image().sampleCount(), 2u);
  EXPECT_EQ(converter.image().slots[1].data, zabtest::NoiseBytes(80, 12));
}

TEST_F(ConverterFiles, UnknownExtensionReleasesTheHeldImage) {
  const Bytes mod = zabtest::MakeMod(TwoSampleMod());
  zabtest::WriteFileBytes(Path("song.mod"), mod);
  zabtest::WriteFileBytes(Path("song.txt"), mod);
  TuneConverter converter;
  ASSERT_EQ(converter.LoadFromFile(Path("song.mod")), 0);
  EXPECT_EQ(converter.LoadFromFile(Path("song.txt")), 1);
  EXPECT_FALSE(converter.loaded());
  EXPECT_EQ(converter.image().sampleCount(), 0u);
  EXPECT_TRUE(converter.image().Content().empty());
}

TEST_F(ConverterFiles, MissingFileKeepsTheHeldImage) {
  const Bytes mod = zabtest::MakeMod(TwoSampleMod());
  zabtest::WriteFileBytes(Path("song.mod"), mod);
  TuneConverter converter;
  ASSERT_EQ(converter.LoadFromFile(Path("song.mod")), 0);
  EXPECT_EQ(converter.LoadFromFile(Path("missing.mod")), 1);
  EXPECT_TRUE(converter.loaded());
  EXPECT_EQ(Bytes(converter.image().Content().begin(), converter.image().Content().end()), mod);
}

TEST(Converter, FailedImportLeavesNothing) {
  TuneConverter converter;
  const Bytes mod = zabtest::MakeMod(TwoSampleMod());
  ASSERT_EQ(converter.LoadFromMemory(mod, kTypeMod), 0);
  const Bytes tooShort(100, 0);
  EXPECT_EQ(converter.LoadFromMemory(tooShort, kTypeMod), 1);
  EXPECT_FALSE(converter.loaded());
  EXPECT_TRUE(converter.image().bytes.empty());
  EXPECT_EQ(converter.image().sampleCount(), 0u);
  OutputBuffer out;
  EXPECT_EQ(converter.BuildOutput(out, true), 1);
  EXPECT_EQ(converter.BuildOutput(out, false), 1);
}

// A reset converter holds nothing and names no type, as a new one does.
TEST(Converter, ResetLeavesTheStateOfANewConverter) {
  TuneConverter converter;
  ASSERT_EQ(converter.LoadFromMemory(zabtest::MakeMod(TwoSampleMod()), kTypeMod), 0);
  converter.ResetImage();
  const TuneConverter fresh;
  EXPECT_EQ(converter.loaded(), fresh.loaded());
  EXPECT_EQ(converter.type(), fresh.type());
  EXPECT_EQ(converter.type(), kTypeUnknown);
  EXPECT_TRUE(converter.image().bytes.empty());
  OutputBuffer out;
  EXPECT_EQ(converter.BuildOutput(out, true), 1);
}

TEST(Converter, BuildsTheSameTuneTwiceFromOneImage) {
  TuneConverter converter;
  ASSERT_EQ(converter.LoadFromMemory(zabtest::MakeMod(TwoSampleMod()), kTypeMod), 0);
  OutputBuffer first, second;
  ASSERT_EQ(converter.BuildOutput(first, true), 0);
  // The second build finds the samples the first one added (the long one
  // matches, the short one is added again), so only the records differ.
  ASSERT_EQ(converter.BuildOutput(second, true), 0);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(converter.pack().count(), 3u);
  EXPECT_TRUE(converter.loaded());
}

TEST(Converter, PackNameGoesIntoWrittenTunes) {
  TuneConverter converter;
  ASSERT_EQ(converter.LoadFromMemory(zabtest::MakeMod(TwoSampleMod()), kTypeMod), 0);
  OutputBuffer plain, named;
  ASSERT_EQ(converter.BuildOutput(plain, true), 0);
  EXPECT_EQ(Bytes(plain.data.begin() + 6, plain.data.begin() + 32), Bytes(26, 0));
  converter.SetPackName("music.dul");
  ASSERT_EQ(converter.BuildOutput(named, true), 0);
  Bytes expected(26, 0);
  std::memcpy(expected.data(), "music.dul", 9);
  EXPECT_EQ(Bytes(named.data.begin() + 6, named.data.begin() + 32), expected);
  converter.ClearPackCache();
  EXPECT_EQ(converter.packName(), "");
  EXPECT_EQ(converter.pack().count(), 0u);
}

// A converter keeping the samples in the image's bytes, and one reading the
// module where its caller holds it as well, must write the tunes and pack
// entries one that copies them writes, and put the same samples back when it
// rebuilds:
// modules of each format, one whose second sample repeats the first (found
// in the pack) and one whose second sample ends with the first (kept as a
// head joined to the first's entry).
TEST(Converter, SamplesKeptInTheImageBytesWriteWhatCopiesWrite) {
  zabtest::ModFixture repeated = TwoSampleMod();
  repeated.samples[1].data = repeated.samples[0].data;
  zabtest::ModFixture joined = TwoSampleMod();
  joined.samples[1].data = zabtest::NoiseBytes(300, 13);
  joined.samples[1].data.insert(joined.samples[1].data.end(), joined.samples[0].data.begin(),
                                joined.samples[0].data.end());
  const std::vector<zabtest::TrackerSample> tracker = {{.frames = 700}, {.frames = 300, .sixteenBit = true}};
  struct Case {
    const char* name;
    Bytes module;
    ModuleType type;
  };
  const Case cases[] = {
      {"mod", zabtest::MakeMod(TwoSampleMod()), kTypeMod},
      {"mod repeating a sample", zabtest::MakeMod(repeated), kTypeMod},
      {"mod ending a sample with another", zabtest::MakeMod(joined), kTypeMod},
      {"xm", zabtest::MakeFixtureXm(tracker), kTypeXm},
      {"it", zabtest::MakeFixtureIt(tracker), kTypeIt},
      {"s3m", zabtest::MakeFixtureS3m(tracker), kTypeS3m},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuneConverter copying;
    ASSERT_EQ(copying.LoadFromMemory(c.module, c.type), 0);
    const ModuleImage& copied = copying.image();
    OutputBuffer copiedModule, copiedTune;
    ASSERT_EQ(copying.BuildOutput(copiedModule, false), 0);
    ASSERT_EQ(copying.BuildOutput(copiedTune, true), 0);
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(inPlace ? "module read in place" : "module copied");
      TuneConverter inBytes;
      inBytes.SetSamplesInBytes(true);
      inBytes.SetReadsModulesInPlace(inPlace);
      ASSERT_EQ(inBytes.LoadFromMemory(c.module, c.type), 0);
      const ModuleImage& image = inBytes.image();
      EXPECT_EQ(image.bytes.empty(), inPlace);
      EXPECT_TRUE(std::ranges::equal(image.Content(), c.module));
      ASSERT_EQ(image.sampleCount(), copied.sampleCount());
      for (uint32_t i = 0; i < copied.sampleCount(); ++i) {
        EXPECT_TRUE(image.slots[i].data.empty());
        EXPECT_EQ(image.slots[i].length(), copied.slots[i].length());
        EXPECT_TRUE(std::ranges::equal(image.SampleBytes(i), copied.slots[i].data)) << "sample " << i;
      }
      OutputBuffer module, tune;
      ASSERT_EQ(inBytes.BuildOutput(module, false), 0);
      EXPECT_EQ(module.data, copiedModule.data);
      ASSERT_EQ(inBytes.BuildOutput(tune, true), 0);
      EXPECT_EQ(tune.data, copiedTune.data);
      ASSERT_EQ(inBytes.pack().count(), copying.pack().count());
      for (uint32_t e = 0; e < copying.pack().count(); ++e) {
        EXPECT_TRUE(std::ranges::equal(inBytes.pack().Data(e).bytes(), copying.pack().Data(e).bytes())) << "entry " << e;
        EXPECT_EQ(inBytes.pack().entry(e).signature, copying.pack().entry(e).signature) << "entry " << e;
      }
    }
  }
}

// The slots say where in the bytes their samples lie, not at which address:
// a copy of the image reads its own bytes once the converter has moved on.
TEST(Converter, CopyOfAnImageKeepingItsSamplesInItsBytesReadsItsOwn) {
  TuneConverter converter;
  converter.SetSamplesInBytes(true);
  ASSERT_EQ(converter.LoadFromMemory(zabtest::MakeMod(TwoSampleMod()), kTypeMod), 0);
  const ModuleImage copy = converter.image();
  zabtest::ModFixture other = TwoSampleMod();
  other.samples[1].data = zabtest::NoiseBytes(80, 99);
  ASSERT_EQ(converter.LoadFromMemory(zabtest::MakeMod(other), kTypeMod), 0);
  EXPECT_TRUE(std::ranges::equal(copy.SampleBytes(1), zabtest::NoiseBytes(80, 12)));
  EXPECT_TRUE(std::ranges::equal(converter.image().SampleBytes(1), zabtest::NoiseBytes(80, 99)));
}

}  // namespace
}  // namespace zab

namespace zab {
namespace {

// Turkish locales, built from the system's locale sources into a folder of
// the test's own, or an empty path when they cannot be built.
std::string TurkishLocales(const zabtest::TempDir& dir) {
  for (const char* charset : {"UTF-8", "ISO-8859-9"}) {
    std::string command = std::string("localedef -i tr_TR -f ") + charset + " " + dir.File(std::string("tr_TR.") + charset) +
                          " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
  }
  return dir.path();
}

TEST(TypeFromPath, FoldsOnlyAsciiLettersWhateverTheLocale) {
  zabtest::TempDir dir;
  std::string locales = TurkishLocales(dir);
  if (locales.empty()) GTEST_SKIP() << "no tr_TR locale source to build from";
  struct Case {
    const char* locale;
    const char* path;
    ModuleType type;
  };
  const Case cases[] = {
      {"tr_TR.UTF-8", "song.it", kTypeIt},
      {"tr_TR.UTF-8", "SONG.IT", kTypeIt},
      {"tr_TR.UTF-8", "mix.zal", kTypeZab},
      {"tr_TR.ISO-8859-9", "song.it", kTypeIt},
      {"tr_TR.ISO-8859-9", "song.\xFDt", kTypeUnknown},  // dotless i is no I
      {"tr_TR.ISO-8859-9", "song.\xDDT", kTypeUnknown},  // dotted capital I is no i
  };
  for (const Case& c : cases) {
    // In a child, so that the locale stays there.
    zabtest::MeasuredCall call = zabtest::RunMeasured([&] {
      ::setenv("LOCPATH", locales.c_str(), 1);
      if (std::setlocale(LC_ALL, c.locale) == nullptr) return int32_t{-1};
      return static_cast<int32_t>(TypeFromPath(c.path));
    });
    ASSERT_TRUE(call.returned);
    ASSERT_NE(call.result, -1) << c.locale << " did not load";
    EXPECT_EQ(call.result, c.type) << c.locale << " " << c.path;
  }
}

}  // namespace
}  // namespace zab
