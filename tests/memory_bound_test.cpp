// libzab's decoding calls held to the memory rule (256 MiB + 16 x the bytes
// read + 1.25 x the bytes written) on tunes that ask for far more module than
// tune and pack hold, and the context's memory limit at and past what a tune
// asks for.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture_pack.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"
#include "support/tracker_builders.h"
#include "support/zab_handles.h"
#include "zab.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::MeasuredCall;
using zabtest::RunMeasured;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kHeaderBytes = 64;

using Context = zabtest::ZabContext;

// A MOD-named tune whose image is a header and one marker per record, each
// record naming entry 0 whole.
Bytes MarkerTune(uint32_t records, uint32_t sampleLength, uint32_t imageTail = 0) {
  zabtest::TuneFixture tune;
  tune.packName = "amp.dul";
  tune.image.assign(kHeaderBytes, 0);
  std::memcpy(tune.image.data(), "big", 3);
  for (uint32_t i = 0; i < records; ++i) tune.image.insert(tune.image.end(), {'Z', 'A', 'B', '_'});
  tune.image.resize(tune.image.size() + imageTail, 0);
  for (uint32_t i = 0; i < records; ++i) {
    zabtest::TuneRecordFixture record;
    record.sourceLength = sampleLength;
    record.position = kHeaderBytes + i * sampleLength;
    tune.records.push_back(record);
  }
  tune.sizeDelta = static_cast<int32_t>(int64_t{records} * 4 - int64_t{records} * sampleLength);
  return zabtest::MakeTune(tune);
}

// Counts what zab_decode_to hands over, holding none of it.
int CountPieces(void* user, const void*, size_t size, uint64_t) {
  *static_cast<uint64_t*>(user) += size;
  return 0;
}

struct Amplifier {
  const char* name;
  uint32_t records;       // each naming the pack's one entry
  uint32_t entryLength;   // its silent PCM, LZO1X-compressed in the pack
  uint32_t imageTail;     // zeros after the markers, which the image's LZO1X shrinks
  bool rebuilt;           // the decoding calls are measured too, not only the query
};

const Amplifier kAmplifiers[] = {
    // The module is 600 times the entry: held twice, it passes the rule.
    {"1 MiB entry named 600 times", 600, 1 << 20, 0, true},
    // One entry expanding to 190 MiB from a 760 KB pack.
    {"one entry of 190 MiB", 1, 190u << 20, 0, true},
    // An image of 400 MiB from 1.6 MB of tune, whose title is asked for:
    // the rebuild expands it a window at a time, never whole.
    {"image expanding to 400 MiB", 1, 1 << 20, 400u << 20, true},
};

TEST(MemoryBound, EveryDecodingCallStaysWithinTheRule) {
  for (const Amplifier& a : kAmplifiers) {
    SCOPED_TRACE(a.name);
    Bytes pack = zabtest::SilentPack(1, a.entryLength);
    Bytes tune = MarkerTune(a.records, a.entryLength, a.imageTail);
    const uint64_t read = pack.size() + tune.size();
    const uint64_t module = uint64_t{kHeaderBytes} + a.imageTail + uint64_t{a.records} * a.entryLength;
    Context context;
    ASSERT_EQ(zab_use_pack_memory(context.c, pack.data(), pack.size()), ZAB_OK);

    struct Path {
      const char* name;
      uint64_t written;
      std::function<int32_t()> call;
    };
    const Path paths[] = {
        {"zab_decode", module,
         [&]() -> int32_t {
           void* out = nullptr;
           size_t size = 0;
           int result = zab_decode(context.c, tune.data(), tune.size(), &out, &size);
           if (result == ZAB_OK && size != module) result = -2;
           zab_free(out);
           return result;
         }},
        {"zab_decode_to", 0,
         [&]() -> int32_t {
           uint64_t counted = 0, told = 0;
           int result = zab_decode_to(context.c, tune.data(), tune.size(), CountPieces, &counted, &told);
           if (result == ZAB_OK && (counted != module || told != module)) result = -2;
           return result;
         }},
        {"zab_tune_query", 0,
         [&]() -> int32_t {
           zab_tune_info info{};
           int result = zab_tune_query(tune.data(), tune.size(), &info, nullptr, 0);
           if (result == ZAB_OK && std::string(info.title) != "big") result = -2;
           return result;
         }},
    };
    for (const Path& path : paths) {
      SCOPED_TRACE(path.name);
      if (!a.rebuilt && std::string(path.name) != "zab_tune_query") continue;
      MeasuredCall call = RunMeasured(path.call);
      ASSERT_TRUE(call.returned) << call.Describe();
      EXPECT_EQ(call.result, ZAB_OK) << call.Describe();
      const uint64_t bound = zabtest::MemoryRuleBound(read, path.written);
      EXPECT_LE(call.peakBytes, bound) << call.Describe();
      std::printf("[ memory ] %s, %s: read %llu, wrote %llu, peak %.1f MiB (bound %.1f MiB)\n", a.name, path.name,
                  static_cast<unsigned long long>(read), static_cast<unsigned long long>(path.written),
                  static_cast<double>(call.peakBytes) / kMiB, static_cast<double>(bound) / kMiB);
    }
  }
}

TEST(MemoryBound, DecodingInPiecesGivesTheModuleAndStopsWhenAsked) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  zabtest::ModFixture fixture;
  fixture.title = "pieces";
  fixture.samples.emplace_back("lead", zabtest::NoiseBytes(2000, 3));
  fixture.samples.emplace_back("bass", zabtest::NoiseBytes(900, 4));
  const Bytes song = zabtest::MakeMod(fixture);
  void* tuneData = nullptr;
  size_t tuneSize = 0;
  ASSERT_EQ(zab_encode(encoder.c, ZAB_FORMAT_MOD, song.data(), song.size(), &tuneData, &tuneSize), ZAB_OK);
  const Bytes tune(static_cast<uint8_t*>(tuneData), static_cast<uint8_t*>(tuneData) + tuneSize);
  zab_free(tuneData);
  void* packData = nullptr;
  size_t packSize = 0;
  ASSERT_EQ(zab_pack_write_memory(encoder.c, &packData, &packSize), ZAB_OK);
  Context decoder;
  ASSERT_EQ(zab_use_pack_memory(decoder.c, packData, packSize), ZAB_OK);
  zab_free(packData);

  struct Gathered {
    Bytes bytes;
    uint64_t told = 0;
    size_t calls = 0;
    size_t stopAfter = ~size_t{0};
  };
  auto gather = [](void* user, const void* bytes, size_t size, uint64_t moduleSize) -> int {
    auto& g = *static_cast<Gathered*>(user);
    if (size == 0) return 1;  // never given
    g.told = moduleSize;
    g.bytes.insert(g.bytes.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
    return ++g.calls >= g.stopAfter ? 1 : 0;
  };
  Gathered whole;
  uint64_t length = 0;
  ASSERT_EQ(zab_decode_to(decoder.c, tune.data(), tune.size(), gather, &whole, &length), ZAB_OK);
  EXPECT_EQ(whole.bytes, song);
  EXPECT_EQ(whole.told, song.size());
  EXPECT_EQ(length, song.size());
  EXPECT_GT(whole.calls, 2u) << "the samples come as pieces of their own";

  Gathered stopped;
  stopped.stopAfter = 1;
  EXPECT_EQ(zab_decode_to(decoder.c, tune.data(), tune.size(), gather, &stopped, &length), ZAB_E_CANCELLED);
  EXPECT_EQ(stopped.calls, 1u);
  EXPECT_EQ(length, 0u);

  EXPECT_EQ(zab_decode_to(decoder.c, tune.data(), tune.size(), nullptr, nullptr, nullptr), ZAB_E_ARGUMENT);
  Context packless;
  EXPECT_EQ(zab_decode_to(packless.c, tune.data(), tune.size(), gather, &whole, nullptr), ZAB_E_NO_PACK);
}

TEST(MemoryBound, AContextsLimitRefusesATuneAskingForMoreAndNamesWhatItAsked) {
  // Ten records of a 1 MiB entry: the tune asks for its image and 10 MiB.
  const Bytes pack = zabtest::SilentPack(1, 1 << 20);
  const Bytes tune = MarkerTune(10, 1 << 20);
  zab_tune_layout layout{};
  ASSERT_EQ(zab_tune_layout_query(tune.data(), tune.size(), &layout, nullptr, 0), ZAB_OK);
  const uint64_t asked = layout.image_length + uint64_t{10} * (1 << 20);

  struct Case {
    const char* what;
    uint64_t limit;
    int expected;
  };
  const Case cases[] = {
      {"no limit", 0, ZAB_OK},
      {"the limit is what it asks", asked, ZAB_OK},
      {"one byte less", asked - 1, ZAB_E_MEMORY_LIMIT},
      {"far less", 1 << 20, ZAB_E_MEMORY_LIMIT},
      {"above the library's own ceiling", uint64_t{8} << 30, ZAB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context context;
    ASSERT_EQ(zab_use_pack_memory(context.c, pack.data(), pack.size()), ZAB_OK);
    ASSERT_EQ(zab_set_memory_limit(context.c, c.limit), ZAB_OK);
    for (int piecewise = 0; piecewise < 2; ++piecewise) {
      void* out = nullptr;
      size_t size = 0;
      uint64_t counted = 0;
      int result = piecewise ? zab_decode_to(context.c, tune.data(), tune.size(), CountPieces, &counted, nullptr)
                             : zab_decode(context.c, tune.data(), tune.size(), &out, &size);
      zab_free(out);
      EXPECT_EQ(result, c.expected) << (piecewise ? "zab_decode_to" : "zab_decode");
      EXPECT_EQ(zab_memory_asked(context.c), c.expected == ZAB_E_MEMORY_LIMIT ? asked : 0);
    }
  }
  EXPECT_EQ(zab_set_memory_limit(nullptr, 1), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_memory_asked(nullptr), 0u);
  EXPECT_STRNE(zab_result_message(ZAB_E_MEMORY_LIMIT), "unknown result");
}

TEST(MemoryBound, AnImagePastTheLimitIsRefusedBeforeItIsExpanded) {
  // 200 MiB of image from 800 KB of tune; a limit of 32 MiB refuses it from
  // its recorded length, so the call never holds it.
  const Bytes pack = zabtest::SilentPack(1, 1 << 20);
  const Bytes tune = MarkerTune(1, 1 << 20, 200u << 20);
  Context context;
  ASSERT_EQ(zab_use_pack_memory(context.c, pack.data(), pack.size()), ZAB_OK);
  ASSERT_EQ(zab_set_memory_limit(context.c, 32 * kMiB), ZAB_OK);
  MeasuredCall call = RunMeasured([&]() -> int32_t {
    void* out = nullptr;
    size_t size = 0;
    int result = zab_decode(context.c, tune.data(), tune.size(), &out, &size);
    if (result == ZAB_E_MEMORY_LIMIT && zab_memory_asked(context.c) < (200u << 20)) result = -2;
    zab_free(out);
    return result;
  });
  ASSERT_TRUE(call.returned) << call.Describe();
  EXPECT_EQ(call.result, ZAB_E_MEMORY_LIMIT) << call.Describe();
  EXPECT_LT(call.peakBytes - call.baselineBytes, 32 * kMiB) << call.Describe();
}

TEST(MemoryBound, ATunesImageLeavesLessForTheEntriesItNames) {
  // A Vorbis entry of a few hundred bytes padded to 125 MiB of PCM, named
  // four times: 500 MiB of samples, which one load may decode (it decodes
  // the entry once). Beside 600 MiB of image the tune asks for more than the
  // rebuilt-module ceiling, and is refused from what it declares: were the
  // entries held to the whole ceiling, the entry would be decoded and the
  // image expanded before the rebuild found the sum too large.
  constexpr uint32_t kEntryLength = 125u << 20;
  constexpr uint32_t kMentions = 4;
  const Bytes pack = zab::WritePack(
      {}, std::vector<zab::PackEntry>{zabtest::MakeVorbisEntry(zabtest::FixtureVorbisStream(), kEntryLength, 16, 1)});
  const Bytes bigImage = MarkerTune(kMentions, kEntryLength, 600u << 20);
  const Bytes smallImage = MarkerTune(kMentions, kEntryLength);
  Context context;
  ASSERT_EQ(zab_use_pack_memory(context.c, pack.data(), pack.size()), ZAB_OK);

  for (int piecewise = 0; piecewise < 2; ++piecewise) {
    SCOPED_TRACE(piecewise ? "zab_decode_to" : "zab_decode");
    MeasuredCall call = RunMeasured([&]() -> int32_t {
      if (piecewise) {
        uint64_t counted = 0;
        return zab_decode_to(context.c, bigImage.data(), bigImage.size(), CountPieces, &counted, nullptr);
      }
      void* out = nullptr;
      size_t size = 0;
      const int result = zab_decode(context.c, bigImage.data(), bigImage.size(), &out, &size);
      zab_free(out);
      return result;
    });
    ASSERT_TRUE(call.returned) << call.Describe();
    EXPECT_EQ(call.result, ZAB_E_DECODE) << call.Describe();
    const uint64_t bound = zabtest::MemoryRuleBound(pack.size() + bigImage.size(), 0);
    EXPECT_LE(call.peakBytes, bound) << call.Describe();
    EXPECT_LT(call.peakBytes - call.baselineBytes, 64 * kMiB) << "nothing expanded or decoded: " << call.Describe();
    std::printf("[ memory ] 600 MiB image and 500 MiB of entries: peak %.1f MiB (bound %.1f MiB)\n",
                static_cast<double>(call.peakBytes) / kMiB, static_cast<double>(bound) / kMiB);
  }

  // The same records beside a small image fit, and rebuild every sample.
  uint64_t counted = 0, told = 0;
  ASSERT_EQ(zab_decode_to(context.c, smallImage.data(), smallImage.size(), CountPieces, &counted, &told), ZAB_OK);
  EXPECT_EQ(counted, kHeaderBytes + uint64_t{kMentions} * kEntryLength);
  EXPECT_EQ(told, counted);
}

TEST(WritersRefuseWhatReadersRefuse, AModuleWhoseEntriesWouldExpandPastOneLoadIsNotEncoded) {
  // One sample of 193 MiB: raw, its pack loads as it is read; LZO1X-coded,
  // the load would expand it past the 192 MiB one load may grow.
  zab::test::ItModule it;
  zab::test::ItSample sample;
  sample.frames = 193u << 20;
  sample.data.assign(sample.frames, 0);
  sample.data[12345] = 7;
  it.samples.push_back(std::move(sample));
  const Bytes module = zab::test::MakeIt(it).bytes;
  it = {};
  for (int lzo = 0; lzo < 2; ++lzo) {
    SCOPED_TRACE(lzo ? "LZO1X entries" : "raw entries");
    Context context;
    zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, lzo, ZAB_LZO_FAST, 0.0f};
    ASSERT_EQ(zab_pack_begin(context.c, "big.dul", &options), ZAB_OK);
    void* tune = nullptr;
    size_t size = 0;
    const int result = zab_encode(context.c, ZAB_FORMAT_IT, module.data(), module.size(), &tune, &size);
    zab_free(tune);
    zab_ceiling ceiling{};
    ASSERT_EQ(zab_encode_ceiling(context.c, &ceiling), ZAB_OK);
    if (lzo) {
      EXPECT_EQ(result, ZAB_E_CEILING);
      EXPECT_EQ(tune, nullptr);
      EXPECT_EQ(ceiling.ceiling, ZAB_CEILING_GROWTH);
      EXPECT_EQ(ceiling.asked, uint64_t{193} << 20);
      EXPECT_EQ(ceiling.limit, uint64_t{192} << 20);
    } else {
      EXPECT_EQ(result, ZAB_OK);
      EXPECT_EQ(ceiling.ceiling, ZAB_CEILING_NONE);
    }
  }
}

}  // namespace
