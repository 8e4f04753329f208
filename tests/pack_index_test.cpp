// The indexed FindInPack against the plain search in index order that it
// replaces: on many random packs and samples, built so that every kind of
// match (and near miss) occurs, both give the same entry, transform,
// parameter and volume. Also: the index follows appends, clears and loads.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pack/entry_spool.h"
#include "pack/sample_pack.h"
#include "support/pack_fixtures.h"
#include "tune/pack_index.h"
#include "tune/sample_match.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<uint32_t>;

const std::array<uint8_t, kSignatureBytes> kNoSignature{};

// The search the index must reproduce: every entry of the sample's channel
// count in index order, the first match wins.
PackMatch LinearFind(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits) {
  if (sample.size() <= kMinMatchLength) return {};
  for (uint32_t i = 0; i < pack.count(); ++i) {
    const PackSample& entry = pack.entry(i);
    if (entry.channels != channels) continue;
    if (std::optional<PackMatch> match = MatchPackSample(sample, channels, bits, entry, i)) return *match;
  }
  return {};
}

std::string Describe(const PackMatch& m) {
  if (!m.matched) return "no match";
  return "entry " + std::to_string(m.index) + " transform " + std::to_string(static_cast<int>(m.transform)) +
         " parameter " + std::to_string(m.parameter) + " volume " + std::to_string(m.volume);
}

uint32_t WidthOf(uint16_t bits) { return bits == 8 ? 1 : 2; }

Bytes Encode(const Values& values, uint32_t width) {
  Bytes out;
  out.reserve(values.size() * width);
  for (uint32_t v : values) {
    out.push_back(static_cast<uint8_t>(v));
    if (width == 2) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

Values Decode(const Bytes& bytes, uint32_t width) {
  Values out(bytes.size() / width);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = width == 1 ? bytes[k] : static_cast<uint32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  return out;
}

// Random entries and samples. Small alphabets, runs, repeated peaks and
// scaled copies make entries that nearly match one another, which is where a
// wrong filter would show.
class CaseMaker {
 public:
  explicit CaseMaker(uint32_t seed) : rng_(seed) {}

  uint32_t Pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
  bool Chance(uint32_t percent) { return Pick(1, 100) <= percent; }

  uint16_t Bits() {
    uint32_t r = Pick(0, 9);
    return r < 6 ? 8 : r < 9 ? 16 : 0;  // 0: an old pack's entry, read 16 bits wide
  }

  Values RandomValues(uint32_t count, uint32_t top) {
    Values v(count);
    for (uint32_t& x : v) x = Pick(0, top);
    return v;
  }

  Values EntryValues(uint32_t width) {
    const uint32_t full = width == 1 ? 0xFF : 0xFFFF;
    const uint32_t count = Chance(10) ? Pick(1, 20) : Pick(200, width == 1 ? 1400 : 800);
    switch (Pick(0, 7)) {
      case 0: return RandomValues(count, full);
      case 1: return RandomValues(count, 3);                 // tiny alphabet: peaks everywhere
      case 2: return RandomValues(count, full / 3);          // room to be scaled up
      case 3: return Values(count, Chance(50) ? 0 : Pick(1, full / 2));  // constant or silent
      case 4: {                                              // ends in zeros
        Values v = RandomValues(count, full / 2);
        std::fill(v.end() - Pick(0, count), v.end(), 0);
        return v;
      }
      case 5: {                                              // starts with a run
        Values v = RandomValues(count, 3);
        std::fill(v.begin(), v.begin() + Pick(0, count), Pick(0, 3));
        return v;
      }
      case 6: {                                              // a copy of an earlier entry, cut or reversed
        if (!made_.empty()) {
          Values v = made_[Pick(0, static_cast<uint32_t>(made_.size() - 1))];
          if (Chance(50)) std::reverse(v.begin(), v.end());
          v.resize(Pick(1, static_cast<uint32_t>(v.size())));
          return v;
        }
        return RandomValues(count, 7);
      }
      default: return RandomValues(count, 7);
    }
  }

  // Appends a random entry (sometimes stereo, sometimes with a trailing half
  // value, sometimes without data) and returns its index.
  uint32_t AddEntry(SamplePack& pack) {
    const uint16_t bits = Bits();
    const uint32_t width = WidthOf(bits);
    const uint16_t channels = Chance(10) ? 2 : Chance(5) ? 0 : 1;
    if (Chance(4)) return pack.Append({}, channels, bits, kKindRaw, 0, kNoSignature);  // not loaded
    Values values = EntryValues(width);
    made_.push_back(values);
    Bytes data = Encode(values, width);
    if (Chance(4)) data.push_back(static_cast<uint8_t>(Pick(0, 255)));  // a trailing half value
    return pack.Append(data, channels, bits, kKindRaw, 0, kNoSignature);
  }

  struct Sample {
    Bytes data;
    uint16_t channels;
    uint16_t bits;
  };

  // A sample made from an entry the way the matching relates them, or a
  // sample that almost is one.
  Sample SampleFor(const SamplePack& pack) {
    const PackSample& e = pack.entry(Pick(0, pack.count() - 1));
    Sample s{{}, e.channels, e.bits};
    if (Chance(5)) s.bits = s.bits == 8 ? 16 : 8;  // another width
    if (Chance(3)) s.channels = s.channels == 2 ? 1 : 2;
    const uint32_t width = WidthOf(e.bits);
    if (e.channels == 2 && Chance(80)) {
      s.data = e.data;
      if (Chance(20) && !s.data.empty()) s.data[Pick(0, static_cast<uint32_t>(s.data.size() - 1))] ^= 1;
      return s;
    }
    Values p = Decode(e.data, width);
    Values d;
    switch (Pick(0, 9)) {
      case 0: d = p; break;
      case 1: d.assign(p.begin(), p.begin() + Pick(0, static_cast<uint32_t>(p.size()))); break;  // prefix
      case 2: d.assign(p.rbegin(), p.rend()); break;                                               // reversed
      case 3: d.assign(p.rbegin(), p.rbegin() + Pick(0, static_cast<uint32_t>(p.size()))); break; // reversed suffix
      case 4: {  // joined: a head, then the entry
        d = Chance(50) ? RandomValues(Pick(1, 600), width == 1 ? 255 : 65535) : RandomValues(Pick(1, 600), 3);
        d.insert(d.end(), p.begin(), p.end());
        break;
      }
      case 5: d = Values(Pick(200, 1500), 0); break;  // silence
      case 6: {                                       // ends in silence
        d = RandomValues(Pick(1, 800), 7);
        d.insert(d.end(), Pick(1, 900), 0);
        break;
      }
      case 7: d = RandomValues(Pick(226, 1400), Chance(50) ? 3 : 255); break;
      default: {  // a copy with one value changed
        d = p;
        if (!d.empty()) d[Pick(0, static_cast<uint32_t>(d.size() - 1))] ^= 1;
        break;
      }
    }
    if (Chance(35)) {
      const uint32_t f = Pick(2, 3);  // exact multiples (3 cannot be rebuilt)
      const uint32_t head = Chance(30) ? Pick(0, static_cast<uint32_t>(d.size())) : 0;
      for (uint32_t k = head; k < d.size(); ++k) d[k] *= f;
    }
    // Keep the values in range of the sample's width (a wrapped value just misses).
    const uint32_t sampleWidth = WidthOf(s.bits);
    for (uint32_t& v : d) v &= sampleWidth == 1 ? 0xFF : 0xFFFF;
    s.data = Encode(d, sampleWidth);
    if (Chance(3)) s.data.push_back(0);
    return s;
  }

 private:
  std::mt19937 rng_;
  std::vector<Values> made_;
};

struct Tally {
  std::map<std::string, int> seen;
  void Count(const PackMatch& m) {
    static const char* kNames[] = {"whole", "reversed", "prefix", "joined", "reversed suffix"};
    if (!m.matched) {
      ++seen["none"];
      return;
    }
    std::string name = kNames[static_cast<int>(m.transform)];
    ++seen[name];
    if (m.volume == 0) ++seen["volume 0"];
    if (m.volume >= 200) ++seen["scaled"];
  }
};

// One query: both searches agree; like the tune writer, a sample that
// matched nothing is added (and a joined one adds its head).
void CheckAndGrow(SamplePack& pack, const CaseMaker::Sample& s, Tally& tally, const std::string& where) {
  const PackMatch linear = LinearFind(pack, s.data, s.channels, s.bits);
  const PackMatch indexed = FindInPack(pack, s.data, s.channels, s.bits);
  ASSERT_EQ(Describe(indexed), Describe(linear)) << where << ", sample of " << s.data.size() << " bytes, "
                                                 << s.channels << " channels, " << s.bits << " bits";
  tally.Count(linear);
  if (!linear.matched) {
    pack.Append(s.data, s.channels, s.bits, kKindRaw, 0, kNoSignature);
  } else if (linear.transform == SampleTransform::Joined) {
    const uint32_t head = static_cast<uint32_t>(s.data.size()) - pack.entry(linear.index).length();
    pack.Append(std::span(s.data.data(), head), s.channels, s.bits, kKindRaw, 0, kNoSignature);
  }
}

TEST(PackIndex, FindsWhatTheSearchInIndexOrderFinds) {
  Tally tally;
  for (uint32_t seed = 1; seed <= 80; ++seed) {
    CaseMaker maker(seed);
    SamplePack pack;
    const uint32_t entries = maker.Pick(1, 150);
    for (uint32_t round = 0; round < 300; ++round) {
      // Entries and queries interleave, so the index is brought up to date
      // between searches.
      if (pack.count() < entries || maker.Chance(10)) maker.AddEntry(pack);
      const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      CheckAndGrow(pack, maker.SampleFor(pack), tally, where);
      if (HasFatalFailure()) return;
    }
  }
  // The random cases reach every kind of answer, or the comparison proves little.
  for (const char* kind :
       {"none", "whole", "reversed", "prefix", "joined", "reversed suffix", "volume 0", "scaled"})
    EXPECT_GT(tally.seen[kind], 20) << kind;
}

// Entries that share long runs of values with one another (the same first
// or last values, peak included, differing only near one end): the index
// may not lose a match among them or take a later one, whatever they share.
TEST(PackIndex, EntriesSharingLongRunsFindWhatTheSearchInIndexOrderFinds) {
  Tally tally;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
    const uint16_t bits = seed % 2 ? 8 : 16;
    const uint32_t width = WidthOf(bits);
    const uint32_t top = width == 1 ? 120 : 30000;  // room for twice the values
    Values shared(pick(300, 900));
    for (uint32_t& v : shared) v = pick(0, top - 1);
    shared[pick(0, static_cast<uint32_t>(shared.size()) - 1)] = top;
    SamplePack pack;
    std::vector<Values> made;
    for (uint32_t round = 0; round < 200; ++round) {
      Values v = shared;
      // A run of its own at one end or the other, below the shared peak,
      // or the shared run cut short.
      Values own(pick(0, 40));
      for (uint32_t& x : own) x = pick(0, top - 1);
      switch (pick(0, 3)) {
        case 0: v.insert(v.end(), own.begin(), own.end()); break;
        case 1: v.insert(v.begin(), own.begin(), own.end()); break;
        case 2: v.resize(pick(1, static_cast<uint32_t>(v.size()))); break;
        default: if (!made.empty()) v = made[pick(0, static_cast<uint32_t>(made.size()) - 1)];
      }
      switch (pick(0, 4)) {
        case 0: std::reverse(v.begin(), v.end()); break;
        case 1: for (uint32_t& x : v) x *= 2; break;
        case 2: if (!v.empty()) v[pick(0, static_cast<uint32_t>(v.size()) - 1)] ^= 1; break;  // a near miss
        default: break;
      }
      made.push_back(v);
      CaseMaker::Sample sample{Encode(v, width), 1, bits};
      CheckAndGrow(pack, sample, tally, "seed " + std::to_string(seed) + " round " + std::to_string(round));
      if (HasFatalFailure()) return;
    }
  }
  for (const char* kind : {"none", "whole", "reversed", "prefix", "joined", "reversed suffix", "scaled"})
    EXPECT_GT(tally.seen[kind], 10) << kind;
}

// Entries and samples that start or end with runs of zeros of many lengths,
// the same run length shared by several: the index files entries by their
// number of leading zeros in each reading order, and a run one zero too long
// or too short must still find what the search in index order finds.
TEST(PackIndex, RunsOfZerosAtEitherEndFindWhatTheSearchInIndexOrderFinds) {
  Tally tally;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
    const uint16_t bits = seed % 3 ? 8 : 16;
    const uint32_t width = WidthOf(bits);
    const uint32_t top = seed % 2 ? 3 : 100;  // a tiny alphabet shares more
    SamplePack pack;
    std::vector<Values> made;
    for (uint32_t round = 0; round < 250; ++round) {
      Values v;
      if (!made.empty() && pick(0, 2) == 0) {
        v = made[pick(0, static_cast<uint32_t>(made.size()) - 1)];
        switch (pick(0, 4)) {
          case 0: v.resize(pick(1, static_cast<uint32_t>(v.size()))); break;  // a prefix
          case 4: break;                                                       // as it is
          case 1: v.erase(v.begin(), v.begin() + pick(0, static_cast<uint32_t>(v.size()) - 1)); break;  // a tail
          case 2: v.insert(v.begin(), pick(1, 30), 0); break;  // more zeros before
          default: v.insert(v.end(), pick(1, 30), 0); break;   // more zeros after
        }
      } else {
        v.assign(pick(250, 600), 0);
        for (uint32_t& x : v) x = pick(0, top);
        v.back() = pick(1, top);
        v.insert(v.begin(), pick(0, 300), 0);
        v.insert(v.end(), pick(0, 300), 0);
      }
      if (pick(0, 3) == 0) std::reverse(v.begin(), v.end());
      if (pick(0, 4) == 0) for (uint32_t& x : v) x *= 2;
      made.push_back(v);
      CaseMaker::Sample sample{Encode(v, width), 1, bits};
      CheckAndGrow(pack, sample, tally, "seed " + std::to_string(seed) + " round " + std::to_string(round));
      if (HasFatalFailure()) return;
    }
  }
  for (const char* kind : {"none", "whole", "reversed", "prefix", "joined", "reversed suffix", "scaled"})
    EXPECT_GT(tally.seen[kind], 10) << kind;
}

TEST(PackIndex, FollowsClearsAndLoads) {
  CaseMaker maker(7);
  SamplePack pack;
  Tally tally;
  for (uint32_t cycle = 0; cycle < 40; ++cycle) {
    // Refill the cache from a written pack, some entries left unloaded.
    std::vector<zab::PackEntry> written;
    SamplePack source;
    for (uint32_t i = 0, n = maker.Pick(1, 60); i < n; ++i) maker.AddEntry(source);
    std::vector<uint32_t> wanted;
    for (uint32_t i = 0; i < source.count(); ++i) {
      const PackSample& e = source.entry(i);
      written.push_back(zabtest::MakeRawEntry(e.data, e.bits, e.channels));
      if (maker.Chance(70)) wanted.push_back(i);
    }
    pack.Clear();
    EXPECT_EQ(pack.derivedData(), nullptr);
    ASSERT_EQ(zabtest::LoadPackBytes(pack, zab::WritePack({}, written), wanted), 0);
    EXPECT_EQ(pack.derivedData(), nullptr) << "a load drops the old index";
    for (uint32_t round = 0; round < 40; ++round) {
      // Samples from the source pack, whose entries the cache may lack.
      const std::string where = "cycle " + std::to_string(cycle) + " round " + std::to_string(round);
      CheckAndGrow(pack, maker.SampleFor(source), tally, where);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(PackIndex::Of(pack).covered(), pack.count());
  }
  EXPECT_GT(tally.seen["none"], 0);
  EXPECT_GT(tally.seen["whole"], 0);
}

TEST(PackIndex, KeptBetweenSearchesAndDroppedByClear) {
  SamplePack pack;
  Bytes entry = zabtest::MakeRampBytes(600);
  pack.Append(entry, 1, 8, kKindRaw, 0, kNoSignature);
  EXPECT_TRUE(FindInPack(pack, entry, 1, 8).matched);
  const PackDerivedData* index = pack.derivedData();
  ASSERT_NE(index, nullptr);
  Bytes other = zabtest::MakeRampBytes(700, 9);
  pack.Append(other, 1, 8, kKindRaw, 0, kNoSignature);
  PackMatch m = FindInPack(pack, other, 1, 8);
  EXPECT_EQ(m.index, 1u);
  EXPECT_EQ(pack.derivedData(), index) << "an append extends the index";
  EXPECT_EQ(PackIndex::Of(pack).covered(), 2u);

  EXPECT_EQ(pack.Clear(), 0);
  EXPECT_EQ(pack.derivedData(), nullptr);
  EXPECT_FALSE(FindInPack(pack, entry, 1, 8).matched);
  pack.Append(other, 1, 8, kKindRaw, 0, kNoSignature);
  m = FindInPack(pack, other, 1, 8);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.index, 0u);
}

}  // namespace
}  // namespace zab

namespace zab {
namespace {

// A pack whose PCM is spooled to a file, holding next to nothing in memory
// so that almost every look at an entry reads it back, answers every search
// as the same pack held in memory does, and rebuilds the same samples.
TEST(PackIndex, ASpooledPackFindsWhatThePackInMemoryFinds) {
  zabtest::TempDir dir;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    CaseMaker maker(seed);
    SamplePack memory, spooled;
    ASSERT_TRUE(spooled.SpoolTo(dir.path(), 2048));
    for (uint32_t round = 0; round < 200; ++round) {
      if (memory.count() < 60 || maker.Chance(10)) {
        maker.AddEntry(memory);
        const PackSample& added = memory.entry(memory.count() - 1);
        spooled.Append(added.data, added.channels, added.bits, kKindRaw, 0, kNoSignature);
      }
      const CaseMaker::Sample s = maker.SampleFor(memory);
      const PackMatch expected = FindInPack(memory, s.data, s.channels, s.bits);
      const PackMatch found = FindInPack(spooled, s.data, s.channels, s.bits);
      ASSERT_EQ(Describe(found), Describe(expected)) << "seed " << seed << " round " << round;
      ASSERT_EQ(PackIndex::Of(spooled).FindIdentical(spooled, s.data, s.channels, s.bits),
                PackIndex::Of(memory).FindIdentical(memory, s.data, s.channels, s.bits));
      if (expected.matched) {
        SampleBuffer fromMemory, fromSpool;
        const uint32_t parameter = expected.parameter;  // for Joined, the entry itself
        ASSERT_EQ(ConvertPackSample(memory, expected.index, expected.transform, parameter, expected.volume, fromMemory),
                  ConvertPackSample(spooled, expected.index, expected.transform, parameter, expected.volume, fromSpool));
        ASSERT_EQ(fromSpool.data, fromMemory.data);
      } else {
        memory.Append(s.data, s.channels, s.bits, kKindRaw, 0, kNoSignature);
        spooled.Append(s.data, s.channels, s.bits, kKindRaw, 0, kNoSignature);
      }
    }
    ASSERT_EQ(spooled.count(), memory.count());
    for (uint32_t i = 0; i < memory.count(); ++i) {
      ASSERT_TRUE(spooled.entry(i).data.empty()) << "the PCM is in the file, not in the entry";
      ASSERT_EQ(spooled.entry(i).length(), memory.entry(i).length());
      const EntryBytes bytes = spooled.Data(i);
      ASSERT_TRUE(std::equal(bytes.bytes().begin(), bytes.bytes().end(), memory.entry(i).data.begin(),
                             memory.entry(i).data.end()));
    }
    EXPECT_LE(spooled.spool()->heldBytes(), 2048u);
    EXPECT_FALSE(spooled.spoolFailed());
  }
}

}  // namespace
}  // namespace zab
