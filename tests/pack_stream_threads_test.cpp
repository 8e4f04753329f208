// The pack file written while tunes are encoded stays within its ceilings:
// a caller that hands over entries faster than the writer writes them waits
// for it instead of queueing them all, with the bytes of the pack written
// whole; and a progress that stops, or a writer that fails, still ends the
// wait. Given ceilings far smaller than the library's, so that a few
// entries pass them. Run under ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "encode/pack_output.h"
#include "pack/entry_spool.h"
#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "zab.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEntries = 36;

// Entries of 17 to 35 KB of tone or noise (compressed on the worker
// threads; noise falls back to a literal run), every fifth a small one the
// writer serialises itself.
Bytes EntryPcm(uint32_t i) {
  if (i % 5 == 4) return zabtest::NoiseBytes(900, i);
  const uint32_t length = 17000 + 500 * i;
  return i % 2 == 0 ? zabtest::MakeSinePcm(length, 8, 1, 20 + i) : zabtest::NoiseBytes(length, i);
}

void AddEntries(zab::SamplePack& pack, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const Bytes pcm = EntryPcm(i);
    pack.SetName(pack.Append(pcm, 1, 8, 0, 8363, Bytes(zab::kSignatureBytes, static_cast<uint8_t>('a' + i % 26))),
                 "entry " + std::to_string(i));
  }
}

uint64_t LargestEntry() {
  uint64_t largest = 0;
  for (uint32_t i = 0; i < kEntries; ++i) largest = std::max<uint64_t>(largest, EntryPcm(i).size());
  return largest;
}

struct Stream {
  zab::SamplePack pack;
  zab::EntryUse use;
  zab::PackChoice choice;
  zab::AppendedPack appended;
  PackWriteSource source{pack, use, choice, appended};
};

Bytes PackInMemory(const Stream& s, const PackWriteChoice& choice) {
  Bytes bytes;
  EXPECT_TRUE(WritePackToMemory(zab::PlanPack(s.pack, s.use, s.choice, s.appended), choice, bytes));
  return bytes;
}

TEST(PackStreamThreads, AFeedPastTheCeilingsWaitsForTheWriterAndTheBytesStayTheSame) {
  struct Case {
    const char* what;
    PackStreamCeilings ceilings;
  };
  const Case cases[] = {
      {"two entries", {2, uint64_t{1} << 30, uint64_t{1} << 30}},
      {"100 KB queued, 60 KB in flight", {1000, 100000, 60000}},
      {"one entry at a time", {1000, 1, 1}},
      {"the library's own", {}},
  };
  const uint64_t largest = LargestEntry();
  for (const Case& c : cases) {
    for (zab::LzoLevel level : {zab::LzoLevel::Fast, zab::LzoLevel::Best}) {
      for (bool spooled : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (level == zab::LzoLevel::Fast ? ", LZO1X-1" : ", LZO1X-999") +
                     (spooled ? ", spooled" : ""));
        zabtest::TempDir dir;
        Stream s;
        // A spool that holds nothing in memory, so that every entry is read back.
        if (spooled) {
          ASSERT_TRUE(s.pack.SpoolTo(dir.path(), 0));
        }
        PackWriteChoice choice;
        choice.lzo = true;
        choice.level = level;
        const std::string path = dir.File("streamed.dul");
        PackStreamer streamer;
        ASSERT_EQ(streamer.Start(path, choice, c.ceilings), ZAB_OK);
        // Fed as a batch of modules would be, the rest left to Finish.
        for (uint32_t upTo : {12u, 30u}) {
          AddEntries(s.pack, s.pack.count(), upTo);
          streamer.Feed(s.source);
        }
        AddEntries(s.pack, s.pack.count(), kEntries);
        zab::PackPlan plan;
        uint64_t written = 0;
        uint32_t told = 0;
        ASSERT_EQ(streamer.Finish(s.source, false, [&](uint32_t, uint32_t) { return ++told, true; }, plan, written),
                  ZAB_OK);
        const Bytes file = zabtest::ReadFile(path);
        EXPECT_EQ(written, file.size());
        EXPECT_TRUE(file == PackInMemory(s, choice));
        EXPECT_EQ(told, kEntries + 1) << "before every entry and once at the end";

        const PackStreamBacklog most = streamer.mostBehind();
        EXPECT_GE(most.entries, 1u);
        EXPECT_LE(most.entries, c.ceilings.queuedEntries);
        EXPECT_LE(most.bytes, std::max(c.ceilings.queuedBytes, largest));
        EXPECT_LE(most.inFlightBytes, std::max(c.ceilings.inFlightBytes, largest));
      }
    }
  }
}

// A progress that stops while the caller waits for room gives up the file.
TEST(PackStreamThreads, AProgressThatStopsWhileTheCallerWaitsGivesUpTheFile) {
  for (uint32_t stopAt : {0u, 3u, 20u}) {
    SCOPED_TRACE(stopAt);
    zabtest::TempDir dir;
    Stream s;
    AddEntries(s.pack, 0, kEntries);
    PackWriteChoice choice;
    choice.lzo = true;
    choice.level = zab::LzoLevel::Best;
    uint32_t calls = 0;
    {
      PackStreamer streamer;
      ASSERT_EQ(streamer.Start(dir.File("stopped.dul"), choice, {2, 1, 1}), ZAB_OK);
      auto progress = [&](uint32_t done, uint32_t) { return ++calls, done < stopAt; };
      zab::PackPlan plan;
      uint64_t written = 0;
      EXPECT_EQ(streamer.Finish(s.source, false, progress, plan, written), ZAB_E_CANCELLED);
    }
    EXPECT_EQ(calls, stopAt + 1) << "nothing told after the stop";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{}) << "the file beside goes with the streamer";
  }
}

// A writer that cannot read an entry back ends the wait of the caller
// feeding it, which then hands over nothing more; Finish tells why.
TEST(PackStreamThreads, AWriterThatFailsEndsTheWaitOfTheCallerFeedingIt) {
  zabtest::TempDir dir;
  Stream s;
  ASSERT_TRUE(s.pack.SpoolTo(dir.path(), 0));
  AddEntries(s.pack, 0, kEntries);
  PackWriteChoice choice;
  choice.lzo = true;
  PackStreamer streamer;
  ASSERT_EQ(streamer.Start(dir.File("failed.dul"), choice, {1, 1, 1}), ZAB_OK);
  s.pack.spool()->Flush();
  ASSERT_EQ(::ftruncate(s.pack.spool()->descriptor(), 0), 0);
  streamer.Feed(s.source);
  zab::PackPlan plan;
  uint64_t written = 0;
  errno = 0;
  EXPECT_EQ(streamer.Finish(s.source, false, {}, plan, written), ZAB_E_WRITE);
  EXPECT_EQ(errno, EIO) << "the spool came back short";
  EXPECT_LE(streamer.mostBehind().entries, 1u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{}) << "a failed write gives up the file at once";
}

// Vorbis entries coded on worker threads ahead of the plan, held to a floor:
// the streamed pack, spooled or not, is the pack planned in memory, and the
// plan counts every candidate once, in order.
TEST(PackStreamThreads, VorbisEntriesCodedAheadGiveThePackPlannedInMemory) {
  for (bool floor : {false, true}) {
    for (bool spooled : {false, true}) {
      SCOPED_TRACE(std::string(floor ? "floor" : "fixed quality") + (spooled ? ", spooled" : ""));
      zabtest::TempDir dir;
      Stream s;
      if (spooled) {
        ASSERT_TRUE(s.pack.SpoolTo(dir.path(), 0));
      }
      AddEntries(s.pack, 0, kEntries);
      // Every entry used by a plain signed sample, so each is a candidate.
      zab::TuneLayout tune;
      std::vector<zab_module_sample> samples(kEntries);
      for (uint32_t i = 0; i < kEntries; ++i) {
        tune.records.push_back(zab::SampleReference{i, 0, 0, zab::SampleTransform::Whole, 0, 100});
        samples[i].encoding = ZAB_ENCODING_SIGNED;
      }
      s.use.NoteTune(tune, samples);
      s.choice.vorbis = true;
      s.choice.quality = 0.0f;
      s.choice.floor = floor;
      s.choice.minSnr = 18;
      PackWriteChoice choice;
      const std::string path = dir.File("vorbis.dul");
      zab::PackPlan plan;
      uint64_t written = 0;
      ASSERT_EQ(StreamPackToFile(s.source, choice, path, false, {}, plan, written), ZAB_OK);
      EXPECT_TRUE(zabtest::ReadFile(path) == PackInMemory(s, choice));
      EXPECT_GT(plan.vorbisEntries, 0u);
      // The small noise entries are no candidates (under 2 KiB).
      EXPECT_EQ(plan.vorbisEntries + plan.belowFloorEntries + plan.tooLargeEntries, kEntries - kEntries / 5);
      EXPECT_EQ(plan.codedSnr.size(), plan.vorbisEntries);
      if (floor) {
        for (double snr : plan.codedSnr) EXPECT_GE(snr, 18.0);
      }
    }
  }
}

}  // namespace
}  // namespace zab
