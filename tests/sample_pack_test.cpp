// The pack cache and the DUL loader: packs of every layout written by the
// pack writer and read back, selective loading, descrambling, Vorbis entries,
// and packs that lie about their sizes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstring>
#include <limits>
#include <numeric>

#include "lzo/lzo_block.h"
#include "pack/entry_spool.h"
#include "pack/password_sum.h"
#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "stream/byte_writer.h"
#include "support/pack_fixtures.h"

// Writes DUL packs, loads them into a SamplePack and compares the cache with what went in.
// WritePack turns PackEntry lists into bytes, which are loaded from memory or from a file; SetKey
// has to come before the load, and the key outlives Clear. Loads from files can also leave a
// directory and data behind for the next load, and the SamplePackDirectory tests compare such warm
// loads with fresh ones through Snapshot. Settled must date a file back before its directory is
// kept. AllocationProbe bounds what a load allocates for sizes a pack merely claims.
ZABTEST_RECORD_ALLOCATIONS()

namespace {

using zab::SamplePack;
using zabtest::LoadPackBytes;
using zab::PackEntry;
using zab::PackOptions;

std::vector<uint32_t> AllIndices(size_t count) {
  std::vector<uint32_t> all(count);
  std::iota(all.begin(), all.end(), 0u);
  return all;
}

// Both overloads take the signature at its full length instead of stopping at a zero byte, so an
// all-zero signature compares as thirty zeros and not as an empty string.
std::string Sig(const zab::PackSample& e) { return std::string(e.signature.data(), zab::kSignatureBytes); }
std::string Sig(const PackEntry& e) { return std::string(e.signature.begin(), e.signature.end()); }

const std::vector<uint8_t>& MonoStream() {
  static const auto stream = zab::EncodeVorbis(zabtest::MakeSinePcm(3000, 16, 1), 16, 1, 22050, 0.3f);
  return stream;
}

struct Version {
  uint8_t major, minor;
  // True from version 1.m onwards within major 1. Version 0.200 is older than that in spite of its
  // high minor number, so it answers false for any m.
  bool From(uint8_t m) const { return major == 1 && minor >= m; }
};

// Every layout step and its neighbours.
const Version kVersions[] = {{0, 0},  {0, 200}, {1, 0},  {1, 22}, {1, 23}, {1, 25}, {1, 26},
                             {1, 27}, {1, 28},  {1, 29}, {1, 35}, {1, 36}};

// Keeps to what the version can store: three entries up to 1.27, four in 1.28 with the Vorbis one,
// five from 1.29 with the empty one. The indices shift with it, so the Vorbis entry is at 2 in
// 1.28 and at 3 later. The short entry at the end shows whether the reader stepped over the ones
// before it by the right amount.
std::vector<PackEntry> EntriesFor(Version v) {
  std::vector<PackEntry> entries;
  entries.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(700), 8, 1, "first", 8363, 1));
  entries.push_back(zabtest::MakeRawEntry(zabtest::MakeSinePcm(300, 16, 2), 16, 2, "second", 44100, 2));
  if (v.From(29)) entries.push_back(zabtest::MakeEmptyEntry());
  if (v.From(28)) entries.push_back(zabtest::MakeVorbisEntry(MonoStream(), 7000, 16, 1, "third", 3));
  entries.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(10, 200), 8, 1, "last", 16000, 4));
  return entries;
}

// Adds the key to each byte modulo 256, the reverse of what a load does with it: 0xFF with key 1
// becomes 0x00. A negative key subtracts.
std::vector<uint8_t> Scramble(std::vector<uint8_t> bytes, int32_t key) {
  for (auto& b : bytes) b = static_cast<uint8_t>(b + key);
  return bytes;
}

TEST(SamplePackLoad, EveryVersionAndFlagReadsBackWhatWasWritten) {
  const int32_t sum = zab::PasswordSum("Secret");
  const int32_t key = SamplePack::KeyFromSum(sum);
  ASSERT_NE(key, 0);
  for (Version v : kVersions) {
    for (bool compressed : {false, true}) {
      for (bool scrambled : {false, true}) {
        SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor) << " compressed " << compressed
                                        << " scrambled " << scrambled);
        PackOptions options{v.major, v.minor, compressed, scrambled, sum};
        auto entries = EntriesFor(v);
        auto pack = zab::WritePack(options, entries);
        SamplePack cache;
        cache.SetKey(sum);
        auto wanted = AllIndices(entries.size());
        ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
        ASSERT_TRUE(cache.loaded());
        ASSERT_EQ(cache.count(), entries.size());
        bool scrambledInFile = scrambled && v.From(23);
        EXPECT_EQ(cache.scrambled(), scrambledInFile ? 1 : 0);
        for (uint32_t i = 0; i < entries.size(); ++i) {
          SCOPED_TRACE(i);
          const PackEntry& w = entries[i];
          const zab::PackSample& e = cache.entry(i);
          if (w.empty) {
            EXPECT_EQ(e.kind, 0);
            EXPECT_EQ(e.length(), 0u);
            EXPECT_EQ(e.storedSize, 0u);
            EXPECT_EQ(Sig(e), std::string(30, '\0'));
            continue;
          }
          EXPECT_EQ(Sig(e), Sig(w));
          EXPECT_EQ(e.bits, v.From(26) ? w.bits : 0);
          EXPECT_EQ(e.channels, v.From(26) ? w.channels : 0);
          EXPECT_EQ(e.rate, v.From(36) ? w.rate : 0u);
          EXPECT_EQ(e.Name(), v.From(28) ? w.name : "");
          std::vector<uint8_t> stored = w.vorbis ? w.vorbisStream : w.pcm;
          if (scrambledInFile) stored = Scramble(stored, key);
          uint32_t fileSize = static_cast<uint32_t>(stored.size());
          // Compressed where that is smaller, else held as it is in the block.
          if (compressed) {
            zab::LzoCompress(stored.data(), fileSize, zab::LzoLevel::Fast, nullptr, &fileSize);
            fileSize = std::min(fileSize, static_cast<uint32_t>(zab::LzoStoredLength(stored.size())));
          }
          EXPECT_EQ(e.fileSize, fileSize);
          if (w.vorbis) {
            EXPECT_EQ(e.kind, 1);
            auto expected = zabtest::DecodeAll(w.vorbisStream, 16);
            ASSERT_LT(expected.size(), 7000u);  // so the tail is padding
            expected.resize(7000);
            EXPECT_EQ(e.data, expected);
            EXPECT_EQ(e.storedSize, 7000u);
          } else {
            EXPECT_EQ(e.kind, 0);
            EXPECT_EQ(e.data, w.pcm);
            EXPECT_EQ(e.storedSize, w.pcm.size());
          }
        }
      }
    }
  }
}

// Packs built byte by byte, so the reader is checked against the layout
// itself and not only against the writer.
TEST(SamplePackLoad, HandBuiltLayoutsPutFieldsWhereTheyBelong) {
  auto signature = [](zab::ByteWriter& w) { w.Text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", 30); };
  std::vector<uint8_t> v122, v123, v136;
  {  // 1.22: compressed byte at 6, count at 7, entries of signature and data
    zab::ByteWriter w(v122);
    w.Text("DUL1", 4), w.U8(1), w.U8(22), w.U8(0), w.U32LE(1);
    signature(w), w.U32LE(2), w.U8('h'), w.U8('i');
  }
  {  // 1.23: scrambled byte at 6 moves the compressed byte to 7, count to 8
    zab::ByteWriter w(v123);
    w.Text("DUL1", 4), w.U8(1), w.U8(23), w.U8(0), w.U8(0), w.U32LE(1);
    signature(w), w.U32LE(2), w.U8('h'), w.U8('i');
  }
  {  // 1.36: an empty entry, then kind, pcm length, signature, data, bits, channels, rate, name
    zab::ByteWriter w(v136);
    w.Text("DUL1", 4), w.U8(1), w.U8(36), w.U8(0), w.U8(0), w.U32LE(2);
    w.U8(62);
    w.U8(0), w.U32LE(2), signature(w), w.U32LE(2), w.U8('h'), w.U8('i');
    w.U8(16), w.U8(2), w.U32LE(32000), w.Text("twenty-six characters long", 26);
  }
  const std::vector<uint8_t> hi = {'h', 'i'};
  // The writer lays out the same bytes.
  PackEntry raw = zabtest::MakeRawEntry(hi, 16, 2, "twenty-six characters long", 32000);
  std::memcpy(raw.signature.data(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", 30);
  EXPECT_EQ(zab::WritePack({1, 22, false, false, 0}, std::vector<PackEntry>{raw}), v122);
  EXPECT_EQ(zab::WritePack({1, 23, false, false, 0}, std::vector<PackEntry>{raw}), v123);
  EXPECT_EQ(zab::WritePack({1, 36, false, false, 0}, std::vector<PackEntry>{zabtest::MakeEmptyEntry(), raw}), v136);

  const uint32_t wanted[] = {0, 1};
  for (auto* pack : {&v122, &v123}) {
    SamplePack cache;
    ASSERT_EQ(LoadPackBytes(cache, *pack, wanted), 0);
    ASSERT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.entry(0).data, hi);
    EXPECT_EQ(Sig(cache.entry(0)), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd");
    EXPECT_EQ(cache.entry(0).bits, 0);
    EXPECT_EQ(cache.entry(0).kind, 0);
  }
  SamplePack cache;
  ASSERT_EQ(LoadPackBytes(cache, v136, wanted), 0);
  ASSERT_EQ(cache.count(), 2u);
  EXPECT_EQ(cache.entry(0).length(), 0u);
  const auto& e = cache.entry(1);
  EXPECT_EQ(e.data, hi);
  EXPECT_EQ(e.bits, 16);
  EXPECT_EQ(e.channels, 2);
  EXPECT_EQ(e.rate, 32000u);
  EXPECT_EQ(e.Name(), "twenty-six characters long");  // 26 characters, terminated in memory
}

TEST(SamplePackLoad, HeaderChecks) {
  struct Case {
    const char* magic;
    uint8_t major, minor;
    int32_t result;
  } cases[] = {
      {"DUL1", 1, 36, 0}, {"DUL1", 1, 37, 1}, {"DUL1", 2, 0, 1}, {"DUL1", 255, 36, 1}, {"DUL1", 0, 200, 0},
      {"dul1", 1, 36, 1}, {"DUl1", 1, 36, 1}, {"DUL2", 1, 36, 1}, {"XUL1", 1, 36, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.magic << " " << int(c.major) << "." << int(c.minor));
    auto pack = zab::WritePack({c.major, c.minor, false, false, 0}, {});
    std::memcpy(pack.data(), c.magic, 4);
    SamplePack cache;
    cache.Append(std::vector<uint8_t>{1, 2, 3}, 1, 8, 0, 8363, std::vector<uint8_t>(30, 'x'));
    EXPECT_EQ(LoadPackBytes(cache, pack, {}), c.result);
    // A rejected header changes nothing; an accepted empty pack replaces the entries.
    EXPECT_EQ(cache.count(), c.result == 0 ? 0u : 1u);
    EXPECT_TRUE(cache.loaded());
  }
}

TEST(SamplePackLoad, CountZeroIsTheHeaderAlone) {
  auto pack = zab::WritePack({1, 36, false, false, 0}, {});
  EXPECT_EQ(pack.size(), 12u);
  SamplePack cache;
  EXPECT_EQ(LoadPackBytes(cache, pack, {}), 0);
  EXPECT_TRUE(cache.loaded());
  EXPECT_EQ(cache.count(), 0u);
}

// Lengths, contents and names all differ, so an entry that received its neighbour's data or
// attributes cannot pass unnoticed.
std::vector<PackEntry> ThreeRawEntries() {
  return {zabtest::MakeRawEntry(zabtest::MakeRampBytes(500, 0), 8, 1, "a", 8363, 1),
          zabtest::MakeRawEntry(zabtest::MakeRampBytes(600, 50), 8, 1, "b", 8363, 2),
          zabtest::MakeRawEntry(zabtest::MakeRampBytes(700, 90), 8, 1, "c", 8363, 3)};
}

TEST(SamplePackLoad, OnlyWantedEntriesGetData) {
  auto entries = ThreeRawEntries();
  struct Case {
    std::vector<uint32_t> wanted;
    std::vector<bool> loaded;
  } cases[] = {
      {{}, {false, false, false}},
      {{1}, {false, true, false}},
      {{2, 0}, {true, false, true}},
      {{1, 1}, {false, true, false}},
      {{7, 0xFFFFFFFF}, {false, false, false}},  // past the count: nothing, and no error
  };
  for (bool compressed : {false, true}) {
    auto pack = zab::WritePack({1, 36, compressed, false, 0}, entries);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "compressed " << compressed << " wanted " << testing::PrintToString(c.wanted));
      SamplePack cache;
      ASSERT_EQ(LoadPackBytes(cache, pack, c.wanted), 0);
      ASSERT_EQ(cache.count(), 3u);
      EXPECT_TRUE(cache.loaded());
      for (uint32_t i = 0; i < 3; ++i) {
        const auto& e = cache.entry(i);
        EXPECT_EQ(e.data, c.loaded[i] ? entries[i].pcm : std::vector<uint8_t>{});
        // Skipped entries keep every attribute.
        EXPECT_EQ(e.storedSize, entries[i].pcm.size());
        EXPECT_EQ(e.Name(), entries[i].name);
        EXPECT_EQ(Sig(e), Sig(entries[i]));
        EXPECT_EQ(e.bits, 8);
        EXPECT_EQ(cache.StoredSize(i), entries[i].pcm.size());
      }
      EXPECT_EQ(cache.StoredSize(3), 0xFFFFFFFFu);
    }
  }
}

TEST(SamplePackLoad, WantedListIsNotCutTo16Bits) {
  std::vector<uint32_t> wanted(70000, 9);
  wanted.back() = 1;
  SamplePack cache;
  ASSERT_EQ(LoadPackBytes(cache, zab::WritePack({1, 36, false, false, 0}, ThreeRawEntries()), wanted), 0);
  EXPECT_EQ(cache.entry(1).length(), 600u);
}

TEST(SamplePackLoad, StartsAtTheFirstByteWhereverTheStreamIs) {
  auto pack = zab::WritePack({1, 36, true, false, 0}, ThreeRawEntries());
  auto reader = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  const uint32_t wanted[] = {0, 2};
  SamplePack cache;
  ASSERT_EQ(cache.LoadStream(*reader, wanted), 0);
  auto first = cache.entries();
  ASSERT_EQ(cache.Clear(), 0);
  reader->SeekAbsolute(17);
  ASSERT_EQ(cache.LoadStream(*reader, wanted), 0);
  ASSERT_EQ(cache.count(), first.size());
  for (uint32_t i = 0; i < first.size(); ++i) EXPECT_EQ(cache.entry(i).data, first[i].data);
}

TEST(SamplePackLoad, SkippingAFileEntryReadsNoneOfIt) {
  // 64 entries of 256 KiB; loading one must read little more than that one.
  constexpr uint32_t kEntryBytes = 256 * 1024;
  std::vector<PackEntry> entries;
  // Together these are 16 MiB, so reading through the skipped entries would show clearly in the
  // counters.
  for (uint8_t i = 0; i < 64; ++i) entries.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(kEntryBytes, i), 8, 1));
  zabtest::TempDir dir;
  std::string path = zabtest::WritePackFile(dir, "big.dul", {1, 36, false, false, 0}, entries);
  // The kernel counts bytes read under rchar and read calls under syscr for the whole process. The
  // counters only grow, so the load's share is the difference between two readings.
  uint64_t bytesBefore = zabtest::ProcessIoCounter("rchar"), readsBefore = zabtest::ProcessIoCounter("syscr");
  if (bytesBefore == 0) GTEST_SKIP() << "no /proc/self/io";
  SamplePack cache;
  const uint32_t wanted[] = {40};
  ASSERT_EQ(cache.LoadFile(path, wanted), 0);
  uint64_t bytes = zabtest::ProcessIoCounter("rchar") - bytesBefore, reads = zabtest::ProcessIoCounter("syscr") - readsBefore;
  EXPECT_EQ(cache.entry(40).data, entries[40].pcm);
  // The bound is 320 KiB: the wanted entry of 256 KiB plus 64 KiB for the fields of all 64 entries
  // and for buffering.
  EXPECT_LT(bytes, kEntryBytes + 64 * 1024) << "of a pack of " << 64 * kEntryBytes;
  EXPECT_LT(reads, 4u * 64) << "the fixed fields of an entry take a read or two";
}

TEST(SamplePackLoad, FileAndMemoryLoadsAgree) {
  const int32_t sum = 1234;
  auto entries = EntriesFor({1, 36});
  PackOptions options{1, 36, true, true, sum};
  zabtest::TempDir dir;
  std::string path = zabtest::WritePackFile(dir, "mixed.dul", options, entries);
  SamplePack fromFile, fromMemory;
  fromFile.SetKey(sum);
  fromMemory.SetKey(sum);
  const uint32_t wanted[] = {1, 3, 4};
  ASSERT_EQ(fromFile.LoadFile(path, wanted), 0);
  ASSERT_EQ(LoadPackBytes(fromMemory, zab::WritePack(options, entries), wanted), 0);
  ASSERT_EQ(fromFile.count(), fromMemory.count());
  for (uint32_t i = 0; i < fromFile.count(); ++i) {
    EXPECT_EQ(fromFile.entry(i).data, fromMemory.entry(i).data);
    EXPECT_EQ(fromFile.entry(i).storedSize, fromMemory.entry(i).storedSize);
    EXPECT_EQ(Sig(fromFile.entry(i)), Sig(fromMemory.entry(i)));
  }
  EXPECT_FALSE(fromFile.entry(3).data.empty());
}

TEST(SamplePackLoad, LoadFileOnAMissingFileFails) {
  zabtest::TempDir dir;
  SamplePack cache;
  EXPECT_EQ(cache.LoadFile(dir.File("absent.dul"), {}), 1);
  // A failed open leaves a new cache as it was, not as a loaded pack with zero entries.
  EXPECT_FALSE(cache.loaded());
}

TEST(SamplePackLoad, EmptyEntriesFrom129AndKind62In128) {
  // From 1.29 a kind of 62 is a one-byte empty entry.
  auto v129 = zab::WritePack({1, 29, false, false, 0},
                                  std::vector<PackEntry>{zabtest::MakeEmptyEntry(), ThreeRawEntries()[1]});
  SamplePack cache;
  const uint32_t both[] = {0, 1};
  ASSERT_EQ(LoadPackBytes(cache, v129, both), 0);
  EXPECT_EQ(cache.entry(0).length(), 0u);
  EXPECT_EQ(cache.entry(0).kind, 0);
  EXPECT_EQ(cache.entry(0).bits, 0);
  EXPECT_EQ(cache.entry(1).data, ThreeRawEntries()[1].pcm);

  // Before 1.29 the writer stores an empty entry as a raw one without data.
  auto v128empty = zab::WritePack({1, 28, false, false, 0},
                                       std::vector<PackEntry>{zabtest::MakeEmptyEntry(), ThreeRawEntries()[1]});
  ASSERT_EQ(cache.Clear(), 0);
  ASSERT_EQ(LoadPackBytes(cache, v128empty, both), 0);
  EXPECT_EQ(cache.entry(0).kind, 0);
  EXPECT_EQ(cache.StoredSize(0), 0u);
  EXPECT_EQ(cache.entry(1).data, ThreeRawEntries()[1].pcm);

  // In 1.28 it is an ordinary Vorbis kind with the whole entry behind it.
  PackEntry vorbis = zabtest::MakeVorbisEntry(MonoStream(), 4000, 16, 1, "v");
  vorbis.vorbisKind = 62;
  auto v128 = zab::WritePack({1, 28, false, false, 0}, std::vector<PackEntry>{vorbis, ThreeRawEntries()[1]});
  ASSERT_EQ(cache.Clear(), 0);
  ASSERT_EQ(LoadPackBytes(cache, v128, both), 0);
  auto expected = zabtest::DecodeAll(MonoStream(), 16);
  expected.resize(4000);
  EXPECT_EQ(cache.entry(0).kind, 62);
  EXPECT_EQ(cache.entry(0).data, expected);
  EXPECT_EQ(cache.entry(0).Name(), "v");
  EXPECT_EQ(cache.entry(1).data, ThreeRawEntries()[1].pcm);
}

TEST(SamplePackLoad, DescramblingNeedsTheRightKeyAndAScrambledPack) {
  const int32_t sum = zab::PasswordSum("Hunter2");
  const int32_t rightKey = SamplePack::KeyFromSum(sum);
  auto pcm = zabtest::MakeRampBytes(300, 7);
  std::vector<PackEntry> entries = {zabtest::MakeRawEntry(pcm, 8, 1)};
  struct Case {
    bool scrambled;
    int32_t readSum;
    std::vector<uint8_t> expected;
  } cases[] = {
      {true, sum, pcm},
      {true, zab::PasswordSum("hunter2"), pcm},  // letter case does not matter
      {true, 0, Scramble(pcm, rightKey)},             // no key: the bytes as stored
      {true, sum + 1, Scramble(pcm, -1)},             // a wrong key: wrong PCM, no error
      {true, sum + zab::kPackKeyModulus, pcm},        // same remainder, same key
      {false, sum, pcm},                              // never descrambled when not scrambled
  };
  for (bool compressed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.scrambled << " " << c.readSum << " " << compressed);
      auto pack = zab::WritePack({1, 36, compressed, c.scrambled, sum}, entries);
      SamplePack cache;
      cache.SetKey(c.readSum);
      const uint32_t wanted[] = {0};
      ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
      EXPECT_EQ(cache.entry(0).data, c.expected);
    }
  }
}

TEST(SamplePackKey, RemainderHasTheSignOfTheSum) {
  EXPECT_EQ(SamplePack::KeyFromSum(0), 0);
  EXPECT_EQ(SamplePack::KeyFromSum(zab::kPackKeyModulus * 3), 0);
  EXPECT_EQ(SamplePack::KeyFromSum(zab::kPackKeyModulus + 5), 5);
  // The remainder follows the C++ rule of rounding the quotient towards zero, so a negative sum
  // gives a negative key and not its positive complement.
  EXPECT_EQ(SamplePack::KeyFromSum(-(zab::kPackKeyModulus + 5)), -5);
  EXPECT_EQ(SamplePack::KeyFromSum(INT32_MIN), INT32_MIN % zab::kPackKeyModulus);
  SamplePack cache;
  cache.SetKey(-7);
  EXPECT_EQ(cache.key(), -7);
  // There is nothing to clear, so the result is 1; the key is kept in that case too.
  EXPECT_EQ(cache.Clear(), 1);
  EXPECT_EQ(cache.key(), -7);
}

TEST(SamplePackLoad, NegativeKeyRoundTrips) {
  const int32_t sum = zab::PasswordSum("\xE9\xE9\xE9");  // bytes above 0x7F count negative
  ASSERT_LT(SamplePack::KeyFromSum(sum), 0);
  auto pcm = zabtest::MakeRampBytes(256);
  auto pack = zab::WritePack({1, 36, true, true, sum}, std::vector<PackEntry>{zabtest::MakeRawEntry(pcm, 8, 1)});
  SamplePack cache;
  cache.SetKey(sum);
  const uint32_t wanted[] = {0};
  ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
  EXPECT_EQ(cache.entry(0).data, pcm);
}

TEST(SamplePackLoad, CompressedScrambledVorbisIsExpandedDescrambledThenDecoded) {
  const int32_t sum = zab::PasswordSum("pw");
  auto stereoPcm = zabtest::MakeSinePcm(2500, 8, 2);
  auto stream = zab::EncodeVorbis(stereoPcm, 8, 2, 8363, 0.5f);
  auto decoded = zabtest::DecodeAll(stream, 8);
  ASSERT_FALSE(decoded.empty());
  auto entry = zabtest::MakeVorbisEntry(stream, static_cast<uint32_t>(decoded.size()), 8, 2, "stereo");
  auto pack = zab::WritePack({1, 36, true, true, sum}, std::vector<PackEntry>{entry});
  SamplePack cache;
  cache.SetKey(sum);
  const uint32_t wanted[] = {0};
  ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
  EXPECT_EQ(cache.entry(0).data, decoded);
  EXPECT_EQ(cache.StoredSize(0), decoded.size());
  // Without the key the stream is no Vorbis: the entry is silence of its length.
  cache.SetKey(0);
  ASSERT_EQ(cache.Clear(), 0);
  ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
  EXPECT_EQ(cache.entry(0).data, std::vector<uint8_t>(decoded.size(), 0));
}

TEST(SamplePackLoad, VorbisPcmIsPaddedOrCutToItsLength) {
  auto decoded = zabtest::DecodeAll(MonoStream(), 16);
  ASSERT_GT(decoded.size(), 1000u);
  const uint32_t n = static_cast<uint32_t>(decoded.size());
  for (uint32_t pcmLength : {n + 200, n, n - 300, 0u}) {
    SCOPED_TRACE(pcmLength);
    auto pack = zab::WritePack({1, 36, false, false, 0},
                                    std::vector<PackEntry>{zabtest::MakeVorbisEntry(MonoStream(), pcmLength, 16, 1)});
    SamplePack cache;
    const uint32_t wanted[] = {0};
    ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
    auto expected = decoded;
    expected.resize(pcmLength);  // zeros past the decoded PCM
    EXPECT_EQ(cache.entry(0).data, expected);
    EXPECT_EQ(cache.StoredSize(0), pcmLength);
  }
}

TEST(SamplePackLoad, BrokenVorbisGivesWhatDecodedThenZeros) {
  auto whole = zab::EncodeVorbis(zabtest::MakeSinePcm(150000, 16, 2, 37), 16, 2, 44100, 0.8f);
  auto stream = whole;
  stream.resize(stream.size() * 2 / 3);
  auto partial = zabtest::DecodeAll(stream, 16);
  auto full = zabtest::DecodeAll(whole, 16);
  ASSERT_FALSE(partial.empty());
  ASSERT_LT(partial.size(), full.size());
  auto pack = zab::WritePack({1, 36, false, false, 0},
                                  std::vector<PackEntry>{zabtest::MakeVorbisEntry(stream, static_cast<uint32_t>(full.size()), 16, 2)});
  SamplePack cache;
  const uint32_t wanted[] = {0};
  ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
  auto expected = partial;
  expected.resize(full.size());
  EXPECT_EQ(cache.entry(0).data, expected);
}

TEST(SamplePackLoad, SkippedVorbisEntryKeepsItsStreamLength) {
  auto pack = zab::WritePack({1, 36, true, false, 0},
                                  std::vector<PackEntry>{zabtest::MakeVorbisEntry(MonoStream(), 9000, 16, 1)});
  SamplePack cache;
  ASSERT_EQ(LoadPackBytes(cache, pack, {}), 0);
  EXPECT_EQ(cache.StoredSize(0), MonoStream().size());
  EXPECT_EQ(cache.entry(0).length(), 0u);
  EXPECT_EQ(cache.entry(0).kind, 1);
}

// A Vorbis entry is rebuilt at its full PCM length or not at all: wanted
// entries declaring more PCM than the load ceiling (beyond their streams'
// bytes) fail the load before anything is decoded or allocated for it, while
// the same entries not wanted cost nothing.
TEST(SamplePackLoad, WantedDataPastTheLoadCeilingFailsTheLoadUndecoded) {
  // Two of these pass the ceiling together, beyond their streams' bytes.
  const uint32_t half = static_cast<uint32_t>(zab::kMaxPackLoadBytes / 2 + MonoStream().size() + 1);
  const auto decoded = zabtest::DecodeAll(MonoStream(), 16);
  auto pack = zab::WritePack(
      {1, 36, false, false, 0},
      std::vector<PackEntry>{zabtest::MakeVorbisEntry(MonoStream(), 0xFFFFFFFF, 16, 1),
                             zabtest::MakeVorbisEntry(MonoStream(), half, 16, 1),
                             zabtest::MakeVorbisEntry(MonoStream(), half, 16, 1),
                             zabtest::MakeVorbisEntry(MonoStream(), static_cast<uint32_t>(decoded.size()), 16, 1)});
  struct Case {
    std::vector<uint32_t> wanted;
    int32_t result;
  };
  for (const Case& c : {Case{{0}, 1}, Case{{1, 2}, 1}, Case{{3, 0}, 1}, Case{{3}, 0}, Case{{}, 0}}) {
    SCOPED_TRACE(testing::PrintToString(c.wanted));
    SamplePack cache;
    zabtest::AllocationProbe probe;
    ASSERT_EQ(LoadPackBytes(cache, pack, c.wanted), c.result);
    EXPECT_LT(probe.Largest(), size_t{1} << 20);
    if (c.result != 0) {
      EXPECT_FALSE(cache.loaded());
      continue;
    }
    ASSERT_EQ(cache.count(), 4u);
    EXPECT_EQ(cache.StoredSize(0), MonoStream().size());  // not loaded: its stream's length
    EXPECT_EQ(cache.entry(3).data, c.wanted.empty() ? std::vector<uint8_t>{} : decoded);
  }
}

TEST(SamplePackLoad, LzoBlockThatDoesNotExpandToItsStoredSizeGivesZeros) {
  // Entry 0 of a compressed, scrambled pack with its block damaged, entry 1 intact.
  auto entries = ThreeRawEntries();
  const int32_t sum = 77;
  auto good = zab::WritePack({1, 36, true, true, sum}, entries);
  // Header 12 bytes, then kind, pcm length and signature, then the block size.
  const size_t blockSizeAt = 12 + 1 + 4 + 30;
  uint32_t blockSize = 0;
  std::memcpy(&blockSize, &good[blockSizeAt], 4);
  const size_t storedSizeAt = blockSizeAt + 4 + blockSize;
  struct Case {
    const char* what;
    std::vector<uint8_t> pack;
  };
  std::vector<Case> cases;
  {
    auto pack = good;
    std::fill_n(pack.begin() + blockSizeAt + 4, blockSize, 0xFF);
    cases.push_back({"corrupt block", pack});
  }
  {
    auto pack = good;
    pack[storedSizeAt] += 10;  // 510 recorded, 500 produced
    cases.push_back({"stored size too long", pack});
  }
  {
    auto pack = good;
    pack[storedSizeAt] -= 10;  // 490 recorded: the block overruns it
    cases.push_back({"stored size too short", pack});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SamplePack cache;
    cache.SetKey(sum);
    uint32_t stored = 0;
    std::memcpy(&stored, &c.pack[storedSizeAt], 4);
    const uint32_t wanted[] = {0, 1};
    ASSERT_EQ(LoadPackBytes(cache, c.pack, wanted), 0);
    EXPECT_EQ(cache.entry(0).data, std::vector<uint8_t>(stored, 0));
    EXPECT_EQ(cache.StoredSize(0), stored);
    EXPECT_EQ(cache.entry(1).data, entries[1].pcm);
  }
}

TEST(SamplePackLoad, TruncatedPacksFailAndKeepNothing) {
  std::vector<PackEntry> entries = {zabtest::MakeRawEntry(zabtest::MakeRampBytes(40), 8, 1, "r"),
                                    zabtest::MakeEmptyEntry(),
                                    zabtest::MakeVorbisEntry(MonoStream(), 100, 16, 1, "v")};
  for (bool compressed : {false, true}) {
    auto pack = zab::WritePack({1, 36, compressed, false, 0}, entries);
    for (size_t length = 0; length < pack.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "compressed " << compressed << " length " << length);
      std::vector<uint8_t> cut(pack.begin(), pack.begin() + static_cast<std::ptrdiff_t>(length));
      for (bool wantAll : {false, true}) {
        SamplePack cache;
        cache.Append(std::vector<uint8_t>{9}, 1, 8, 0, 1, std::vector<uint8_t>(30, 's'));
        auto wanted = wantAll ? AllIndices(3) : std::vector<uint32_t>{};
        ASSERT_EQ(LoadPackBytes(cache, cut, wanted), 1);
        ASSERT_EQ(cache.count(), 1u);
        ASSERT_EQ(cache.entry(0).data, std::vector<uint8_t>{9});
      }
    }
  }
}

TEST(SamplePackLoad, SizesBeyondThePackFailWithoutHugeAllocations) {
  // Builds a pack with one entry whose count and sizes are free to claim anything, followed by
  // 1000 zero bytes. The last argument matters only for compressed packs, where the stored size
  // follows the three-byte block.
  auto hostile = [](uint8_t minor, bool compressed, uint32_t count, uint32_t size, uint32_t storedSize) {
    std::vector<uint8_t> pack;
    zab::ByteWriter w(pack);
    w.Text("DUL1", 4), w.U8(1), w.U8(minor), w.U8(0), w.U8(compressed), w.U32LE(count);
    w.U8(0), w.U32LE(16), w.Text("", 30), w.U32LE(size);
    if (compressed) w.Bytes(std::vector<uint8_t>{0x11, 0, 0}), w.U32LE(storedSize);
    w.Bytes(std::vector<uint8_t>(1000, 0));
    return pack;
  };
  // A stored size beyond what its block could expand to only matters for an
  // entry that is wanted: an unwanted one is never expanded.
  struct Case {
    const char* what;
    std::vector<uint8_t> pack;
    bool loadsUnwanted = false;
  } cases[] = {
      {"4 GiB stored size", hostile(36, false, 1, 0xFFFFFFFF, 0)},
      {"stored size one past the end", hostile(36, false, 1, 1000 + 2 + 4 + 26 + 1, 0)},
      {"4 GiB block size", hostile(36, true, 1, 0xFFFFFFFF, 0)},
      {"4 GiB expanded size of a 3-byte block", hostile(36, true, 1, 3, 0xFFFFFFFF), true},
      {"4 billion entries", hostile(36, false, 0xFFFFFFFF, 4, 0)},
      {"4 billion empty-capable entries", hostile(29, false, 0xFFFFFFFF, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool want : {false, true}) {
      SCOPED_TRACE(want ? "wanted" : "not wanted");
      SamplePack cache;
      const uint32_t wanted[] = {0};
      zabtest::AllocationProbe probe;
      // The oversized expansion is the one case that may load, and only while its entry is not
      // wanted; the other claims already contradict the bytes present when the pack is walked.
      const bool loads = !want && c.loadsUnwanted;
      EXPECT_EQ(LoadPackBytes(cache, c.pack, want ? std::span<const uint32_t>(wanted) : std::span<const uint32_t>{}),
                loads ? 0 : 1);
      // Space reserved from a claimed count or size would run to gigabytes, so this shows that
      // claims are checked against the pack before memory is set aside.
      EXPECT_LT(probe.Largest(), 64u * 1024);
      EXPECT_EQ(cache.loaded(), loads);
      EXPECT_EQ(cache.count(), loads ? 1u : 0u);
      if (loads) {
        EXPECT_EQ(cache.entry(0).length(), 0u);
        // Reported as recorded, although nothing was expanded. The value equals the answer for an
        // index past the count, so count() has to tell the two apart.
        EXPECT_EQ(cache.StoredSize(0), 0xFFFFFFFFu);
      }
    }
  }
}

// Everything a load leaves in the cache, entry by entry.
std::string Snapshot(const SamplePack& cache) {
  std::string out = std::to_string(cache.count()) + " scrambled " + std::to_string(cache.scrambled()) + "\n";
  for (const zab::PackSample& e : cache.entries()) {
    // Lengths stand ahead of the raw data, so two caches with different entries do not run
    // together into the same text by accident, and a mismatch shows which attribute differs.
    out += Sig(e) + "|" + std::string(e.Name()) + "|" + std::to_string(e.channels) + " " + std::to_string(e.bits) +
           " " + std::to_string(e.kind) + " " + std::to_string(e.storedSize) + " " + std::to_string(e.fileSize) + " " +
           std::to_string(e.rate) + " " + std::to_string(e.length()) + ":";
    out.append(e.data.begin(), e.data.end());
    out += "\n";
  }
  return out;
}

// The time of a file's last change, to put back after changing it in place.
struct timespec ModifiedAt(const std::string& path) {
  struct stat info {};
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mtim;
}

void SetModified(const std::string& path, struct timespec when) {
  // The first element is the access time, the second the modification time. The change time cannot
  // be set this way: the system moves it to the present, which is how an edit with its old time
  // put back can still be noticed.
  struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Dates the file's last modification an hour back: the cache keeps the
// directories only of packs that have not changed for a few seconds, since
// file times tick too coarsely to tell two writes within one tick apart.
std::string Settled(const std::string& path) {
  struct timespec when {};
  ::clock_gettime(CLOCK_REALTIME, &when);
  when.tv_sec -= 3600;
  SetModified(path, when);
  // Hands the path back so that the call can be wrapped around WritePackFile.
  return path;
}

// The directory a first load walks is kept: later loads of the same file,
// after a Clear, an Append, a rename of an appended entry or none of these,
// must leave exactly what a load into a fresh cache leaves.
TEST(SamplePackDirectory, WarmLoadsLeaveWhatAColdLoadLeaves) {
  const int32_t sum = zab::PasswordSum("Secret");
  zabtest::TempDir dir;
  for (Version v : kVersions) {
    for (bool compressed : {false, true}) {
      for (bool scrambled : {false, true}) {
        SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor) << " compressed " << compressed
                                        << " scrambled " << scrambled);
        const auto entries = EntriesFor(v);
        const std::string path =
            Settled(zabtest::WritePackFile(dir, "p.dul", {v.major, v.minor, compressed, scrambled, sum}, entries));
        const std::vector<std::vector<uint32_t>> lists = {
            AllIndices(entries.size()), {}, {static_cast<uint32_t>(entries.size() - 1), 0, 0}, {1, 99}, {2, 3}};
        std::vector<std::string> cold;
        for (const auto& wanted : lists) {
          SamplePack fresh;
          fresh.SetKey(sum);
          ASSERT_EQ(fresh.LoadFile(path, wanted), 0);
          cold.push_back(Snapshot(fresh));
        }
        SamplePack warm;
        warm.SetKey(sum);
        for (int round = 0; round < 3; ++round) {
          for (size_t k = 0; k < lists.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", list " << k);
            if (round == 1) {
              const std::vector<uint8_t> pcm = {1, 2, 3};
              warm.SetName(warm.Append(pcm, 1, 8, zab::kKindRaw, 0, std::vector<uint8_t>(30, 'x')), "appended");
            }
            if (round != 2) warm.Clear();  // the tune reader clears; a load replaces the entries anyway
            ASSERT_EQ(warm.LoadFile(path, lists[k]), 0);
            EXPECT_EQ(Snapshot(warm), cold[k]);
          }
        }
        EXPECT_EQ(warm.cachedDirectories(), 1u);
      }
    }
  }
}

// A pack written a moment ago may be written again within the same tick of
// the file clock, so its directory is not kept; once settled, it is.
TEST(SamplePackDirectory, AJustWrittenFileIsWalkedEveryTime) {
  zabtest::TempDir dir;
  const std::string path = zabtest::WritePackFile(dir, "p.dul", {1, 36, false, false, 0}, ThreeRawEntries());
  SamplePack cache;
  const uint32_t wanted[] = {2};
  ASSERT_EQ(cache.LoadFile(path, wanted), 0);
  EXPECT_EQ(cache.cachedDirectories(), 0u);
  // Only the file's times change, not its contents. The next load is the first one allowed to keep
  // the directory.
  Settled(path);
  ASSERT_EQ(cache.LoadFile(path, wanted), 0);
  EXPECT_EQ(cache.cachedDirectories(), 1u);
}

// A pack changed in any of the ways a file changes is walked again: the
// load gives what a fresh cache gives from the new file. With the
// modification time put back, only the change time tells.
TEST(SamplePackDirectory, AChangedFileIsWalkedAgain) {
  zabtest::TempDir dir;
  const auto before = ThreeRawEntries();
  auto after = before;
  // Same sizes, so only the attributes (read from the directory) and the
  // data (read from the file) tell the versions apart.
  for (auto& e : after) {
    std::reverse(e.pcm.begin(), e.pcm.end());
    e.name = "renamed";
    e.signature.fill('r');
  }
  auto longer = before;
  longer.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(90), 8, 1, "more"));
  const PackOptions options{1, 36, false, false, 0};
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, its modification time put back",
       [&](const std::string& path) {
         auto when = ModifiedAt(path);
         zabtest::WriteFile(path, zab::WritePack(options, after));
         SetModified(path, when);
       }},
      {"rewritten in place, one nanosecond later",
       [&](const std::string& path) {
         auto when = ModifiedAt(path);
         zabtest::WriteFile(path, zab::WritePack(options, after));
         when.tv_nsec = (when.tv_nsec + 1) % 1000000000;
         SetModified(path, when);
       }},
      {"replaced by another file with the same time",
       [&](const std::string& path) {
         auto when = ModifiedAt(path);
         const std::string other = path + ".new";
         zabtest::WriteFile(other, zab::WritePack(options, after));
         SetModified(other, when);
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       }},
      {"grown, with the same time",
       [&](const std::string& path) {
         auto when = ModifiedAt(path);
         zabtest::WriteFile(path, zab::WritePack(options, longer));
         SetModified(path, when);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Settled(zabtest::WritePackFile(dir, "p.dul", options, before));
    const auto wanted = AllIndices(4);
    SamplePack warm;
    ASSERT_EQ(warm.LoadFile(path, wanted), 0);
    ASSERT_EQ(warm.cachedDirectories(), 1u);
    c.change(path);  // each keeps the modification time settled
    SamplePack fresh;
    ASSERT_EQ(fresh.LoadFile(path, wanted), 0);
    warm.Clear();
    ASSERT_EQ(warm.LoadFile(path, wanted), 0);
    EXPECT_EQ(Snapshot(warm), Snapshot(fresh));
    EXPECT_EQ(warm.cachedDirectories(), 1u) << "the old directory is dropped";
  }
}

TEST(SamplePackDirectory, KeepsAtMostTheCeilingOfPacks) {
  zabtest::TempDir dir;
  const auto entries = ThreeRawEntries();
  SamplePack cache;
  const auto wanted = AllIndices(3);
  for (uint32_t i = 0; i < 2 * zab::kMaxCachedPacks + 1; ++i) {
    const std::string path =
        Settled(zabtest::WritePackFile(dir, "p" + std::to_string(i) + ".dul", {1, 36, false, false, 0}, entries));
    ASSERT_EQ(cache.LoadFile(path, wanted), 0);
    EXPECT_LE(cache.cachedDirectories(), zab::kMaxCachedPacks);
    EXPECT_EQ(cache.entry(1).data, entries[1].pcm);
  }
  // Memory streams (a container's pack) are walked every time, never kept.
  SamplePack memory;
  ASSERT_EQ(LoadPackBytes(memory, zab::WritePack({1, 36, false, false, 0}, entries), wanted), 0);
  EXPECT_EQ(memory.cachedDirectories(), 0u);
}

// Neighbouring wanted entries are read together, each entry once, and the
// load reads little more than their data.
TEST(SamplePackDirectory, AWarmLoadReadsOnlyTheWantedEntriesNeighboursTogether) {
  constexpr uint32_t kEntryBytes = 20 * 1024;
  std::vector<PackEntry> entries;
  for (uint32_t i = 0; i < 200; ++i)
    entries.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(kEntryBytes, static_cast<uint8_t>(i)), 8, 1));
  zabtest::TempDir dir;
  const std::string path = Settled(zabtest::WritePackFile(dir, "p.dul", {1, 36, false, false, 0}, entries));
  SamplePack cache;
  // Wants no data, so this load leaves just the directory. The measured load then reads entry data
  // and no headers.
  ASSERT_EQ(cache.LoadFile(path, {}), 0);
  // Out of order on purpose: 150 and 151 stand at opposite ends of the list and are neighbours in
  // the file, so they form one read only if the load sorts the indices first.
  const std::vector<uint32_t> wanted = {150, 10, 11, 12, 13, 151};
  const uint64_t bytesBefore = zabtest::ProcessIoCounter("rchar"), readsBefore = zabtest::ProcessIoCounter("syscr");
  if (bytesBefore == 0) GTEST_SKIP() << "no /proc/self/io";
  cache.Clear();
  ASSERT_EQ(cache.LoadFile(path, wanted), 0);
  const uint64_t bytes = zabtest::ProcessIoCounter("rchar") - bytesBefore, reads = zabtest::ProcessIoCounter("syscr") - readsBefore;
  for (uint32_t i : wanted) EXPECT_EQ(cache.entry(i).data, entries[i].pcm) << i;
  // Two runs of neighbours (10 to 13, 150 and 151); /proc/self/io itself
  // takes a read or two.
  EXPECT_LE(reads, 2u + 3u);
  // About 125 KiB for six entries of 20 KiB, out of a pack of some 4 MiB. The 100 bytes per entry
  // leave room for the fields lying between neighbours.
  EXPECT_LT(bytes, wanted.size() * (kEntryBytes + 100) + 4096);
}

// Data a load brought in is kept for the next load of the same file, which
// takes it instead of reading it: only with the key it was descrambled with,
// and never more of it than the ceiling.
TEST(SamplePackDirectory, KeptDataServesOnlyTheSameKey) {
  const int32_t sum = zab::PasswordSum("Secret");
  zabtest::TempDir dir;
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    const std::string path =
        Settled(zabtest::WritePackFile(dir, "p.dul", {1, 36, compressed, true, sum}, ThreeRawEntries()));
    const auto wanted = AllIndices(3);
    std::vector<std::string> fresh;
    for (int32_t key : {sum, sum + 1, 0}) {
      SamplePack cold;
      cold.SetKey(key);
      ASSERT_EQ(cold.LoadFile(path, wanted), 0);
      fresh.push_back(Snapshot(cold));
    }
    SamplePack warm;
    for (int round = 0; round < 2; ++round) {
      size_t k = 0;
      for (int32_t key : {sum, sum + 1, 0}) {
        warm.SetKey(key);
        warm.Clear();
        ASSERT_EQ(warm.LoadFile(path, wanted), 0);
        EXPECT_EQ(Snapshot(warm), fresh[k++]) << "key " << key << ", round " << round;
      }
    }
    EXPECT_GT(warm.keptDataBytes(), 0u);
  }
}

TEST(SamplePackDirectory, AWarmLoadOfEntriesLoadedBeforeReadsNoneOfTheirData) {
  constexpr uint32_t kEntryBytes = 64 * 1024;
  std::vector<PackEntry> entries;
  for (uint32_t i = 0; i < 8; ++i)
    entries.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(kEntryBytes, static_cast<uint8_t>(i)), 8, 1));
  zabtest::TempDir dir;
  const std::string path = Settled(zabtest::WritePackFile(dir, "p.dul", {1, 36, false, false, 0}, entries));
  SamplePack cache;
  // Entries 1 and 6 are in both lists, in a different order; 2 is new, and 5 is no longer asked
  // for.
  const std::vector<uint32_t> first = {1, 5, 6}, second = {6, 1, 2};
  ASSERT_EQ(cache.LoadFile(path, first), 0);
  cache.Clear();
  const uint64_t before = zabtest::ProcessIoCounter("rchar");
  if (before == 0) GTEST_SKIP() << "no /proc/self/io";
  ASSERT_EQ(cache.LoadFile(path, second), 0);
  // Entry 2 is read; 1 and 6 are not. /proc/self/io itself takes a little.
  EXPECT_LT(zabtest::ProcessIoCounter("rchar") - before, 2 * kEntryBytes);
  // Entry 5 may still be kept from the first load, but it was not named this time and so must show
  // no data: what is kept may not leak into the entries.
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const bool named = std::find(second.begin(), second.end(), i) != second.end();
    EXPECT_EQ(cache.entry(i).data, named ? entries[i].pcm : std::vector<uint8_t>{}) << i;
  }
}

TEST(SamplePackDirectory, KeptDataStaysWithinItsCeiling) {
  constexpr uint32_t kEntryBytes = 17u << 20;
  constexpr uint32_t kEntries = 5;  // more than the ceiling together
  // Five entries of 17 MiB make 85 MiB. If the ceiling were raised past that, the test would no
  // longer press against it, and this stops the build.
  static_assert(uint64_t{kEntryBytes} * kEntries > SamplePack::kKeptDataCeiling);
  std::vector<PackEntry> entries;
  for (uint32_t i = 0; i < kEntries; ++i)
    entries.push_back(zabtest::MakeRawEntry(std::vector<uint8_t>(kEntryBytes, static_cast<uint8_t>(i + 1)), 8, 1));
  zabtest::TempDir dir;
  const std::string path = Settled(zabtest::WritePackFile(dir, "p.dul", {1, 36, false, false, 0}, entries));
  SamplePack cache;
  // The second round asks again for entries whose data may have been dropped meanwhile; they must
  // come back from the file complete.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < kEntries; ++i) {
      const uint32_t wanted[] = {i};
      cache.Clear();
      ASSERT_EQ(cache.LoadFile(path, wanted), 0);
      EXPECT_EQ(cache.entry(i).data, entries[i].pcm) << i;
      EXPECT_LE(cache.keptDataBytes(), SamplePack::kKeptDataCeiling);
    }
  }
}

// A whole-pack check loads a batch at a time and reads each entry once: with
// no ceiling for kept data, it holds only the batch it loaded last, however
// many came before (it once held the ceiling's 64 MiB besides).
TEST(SamplePackDirectory, NoKeptDataCeilingHoldsOnlyTheLastLoad) {
  constexpr uint32_t kEntryBytes = 64 * 1024;
  std::vector<PackEntry> entries;
  for (uint32_t i = 0; i < 6; ++i)
    entries.push_back(zabtest::MakeRawEntry(zabtest::MakeRampBytes(kEntryBytes, static_cast<uint8_t>(i)), 8, 1));
  zabtest::TempDir dir;
  const std::string path = Settled(zabtest::WritePackFile(dir, "p.dul", {1, 36, true, false, 0}, entries));
  SamplePack cache;
  cache.SetKeptDataCeiling(0);
  for (uint32_t first = 0; first < entries.size(); first += 2) {
    const uint32_t batch[] = {first, first + 1};
    ASSERT_EQ(cache.LoadFile(path, batch), 0);
    EXPECT_EQ(cache.entry(first + 1).data, entries[first + 1].pcm);
    EXPECT_EQ(cache.keptDataBytes(), 2u * kEntryBytes) << "after the batch from " << first;
  }
  // Kept data already there goes as soon as the ceiling is lowered.
  SamplePack keeping;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const uint32_t one[] = {i};
    ASSERT_EQ(keeping.LoadFile(path, one), 0);
  }
  EXPECT_EQ(keeping.keptDataBytes(), entries.size() * kEntryBytes);
  keeping.SetKeptDataCeiling(0);
  EXPECT_EQ(keeping.keptDataBytes(), kEntryBytes);
}

TEST(SamplePackCache, ClearAppendSetNameAndStoredSize) {
  SamplePack cache;
  EXPECT_FALSE(cache.loaded());
  EXPECT_EQ(cache.Clear(), 1);
  EXPECT_EQ(cache.StoredSize(0), 0xFFFFFFFFu);
  std::vector<uint8_t> signature(30, 'q');
  EXPECT_EQ(cache.Append(std::vector<uint8_t>{1, 2, 3, 4}, 2, 16, 0, 22050, signature), 0u);
  EXPECT_EQ(cache.Append(std::vector<uint8_t>{5}, 1, 8, 0, 8363, signature), 1u);
  cache.SetName(0, "a name that is longer than twenty-six characters");
  cache.SetName(5, "ignored");
  // The name is cut to the 26 characters the field in a pack can hold. Naming entry 5 did nothing,
  // as there are just two.
  EXPECT_EQ(cache.entry(0).Name(), "a name that is longer than");
  EXPECT_EQ(cache.entry(1).Name(), "");
  EXPECT_EQ(cache.StoredSize(0), 4u);
  EXPECT_EQ(cache.entry(0).fileSize, 0u);
  EXPECT_EQ(Sig(cache.entry(0)), std::string(30, 'q'));
  // The array has one place more than the thirty signature bytes, and it holds a terminator even
  // when none of them is zero.
  EXPECT_EQ(cache.entry(0).signature[30], '\0');
  EXPECT_TRUE(cache.loaded());
  cache.SetKey(12);
  EXPECT_EQ(cache.Clear(), 0);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(cache.loaded());
  EXPECT_EQ(cache.key(), 12);
}

TEST(PasswordSum, LowerCasesAndCountsBytesSigned) {
  EXPECT_EQ(zab::PasswordSum(""), 0);
  EXPECT_EQ(zab::PasswordSum("Ab"), 'a' + 'b');
  EXPECT_EQ(zab::PasswordSum("aB"), zab::PasswordSum("Ab"));
  EXPECT_EQ(zab::PasswordSum("\x80"), -128);
  EXPECT_EQ(zab::PasswordSum(std::string_view("a\0b", 3)), 'a');
}

// Texts long enough to pass 32 bits wrap modulo 2^32 (under UBSan, a signed
// sum would stop the test): 18 million "z" sum to 2,196,000,000, which is
// -2,098,967,296 once wrapped; as many 0xFF bytes to -18,000,000 exactly.
TEST(PasswordSum, LongTextsWrapWithoutOverflowing) {
  struct Case {
    char byte;
    size_t length;
    int32_t sum;
  };
  const Case cases[] = {
      {'z', 18000000, static_cast<int32_t>(int64_t{2196000000} - (int64_t{1} << 32))},
      {'Z', 18000000, static_cast<int32_t>(int64_t{2196000000} - (int64_t{1} << 32))},
      {'\xFF', 18000000, -18000000},
      {'\x80', 16777216, std::numeric_limits<int32_t>::min()},
      {'\x80', 16777217, std::numeric_limits<int32_t>::max() - 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zab::PasswordSum(std::string(c.length, c.byte)), c.sum) << int{c.byte} << " x " << c.length;
  }
}

TEST(PackWriter, EntryFromPackSampleRoundTripsThroughAPack) {
  SamplePack source;
  std::vector<uint8_t> signature(30, 'z');
  source.Append(zabtest::MakeSinePcm(100, 16, 2), 2, 16, 0, 44100, signature);
  source.SetName(0, "copied");
  auto pack = zab::WritePack({1, 36, true, false, 0},
                                  std::vector<PackEntry>{zab::EntryFromPackSample(source.entry(0))});
  SamplePack cache;
  const uint32_t wanted[] = {0};
  ASSERT_EQ(LoadPackBytes(cache, pack, wanted), 0);
  const auto& a = source.entry(0);
  const auto& b = cache.entry(0);
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(Sig(b), Sig(a));
  EXPECT_EQ(b.Name(), "copied");
  EXPECT_EQ(b.rate, 44100u);
  EXPECT_EQ(b.bits, 16);
  EXPECT_EQ(b.channels, 2);
}

}  // namespace

// Loading every entry a small batch at a time, each batch spooled, gives the
// entries a load of all of them at once gives, whatever the batch size.
TEST(SamplePackLoad, EveryEntryLoadedInBatchesIntoASpoolIsWhatOneLoadGives) {
  const int32_t sum = 1234;
  auto entries = EntriesFor({1, 36});
  zabtest::TempDir dir;
  for (bool compressed : {false, true}) {
    PackOptions options{1, 36, compressed, true, sum};
    std::string path = zabtest::WritePackFile(dir, "mixed.dul", options, entries);
    SamplePack whole;
    whole.SetKey(sum);
    std::vector<uint32_t> every(entries.size());
    std::iota(every.begin(), every.end(), 0u);
    ASSERT_EQ(whole.LoadFile(path, every), 0);
    // A limit of one byte is smaller than any entry with data, so an entry larger than the batch
    // limit still has to load, in a batch by itself. The last value is the loader's own batch
    // size.
    for (uint64_t batchBytes : {uint64_t{1}, uint64_t{600}, uint64_t{1500}, SamplePack::kLoadBatchBytes}) {
      SCOPED_TRACE(std::to_string(batchBytes) + (compressed ? " compressed" : " raw"));
      SamplePack batched;
      batched.SetKey(sum);
      // The spool must be set up before the load, which then moves the entries' data there batch
      // by batch.
      ASSERT_TRUE(batched.SpoolTo(dir.path(), 512));
      auto stream = zab::ByteStream::OpenFileReader(path);
      ASSERT_EQ(batched.LoadEveryEntry(*stream, batchBytes), 0);
      ASSERT_EQ(batched.count(), whole.count());
      for (uint32_t i = 0; i < whole.count(); ++i) {
        // Data() finds the bytes of a spooled entry, while the entry's own data member stays
        // empty. length() must still count them, so an empty member does not mean an empty entry.
        const zab::EntryBytes data = batched.Data(i);
        EXPECT_EQ(std::vector<uint8_t>(data.bytes().begin(), data.bytes().end()), whole.entry(i).data) << i;
        EXPECT_EQ(batched.entry(i).length(), whole.entry(i).length()) << i;
        EXPECT_EQ(batched.entry(i).storedSize, whole.entry(i).storedSize) << i;
        EXPECT_TRUE(batched.entry(i).data.empty()) << i << ": in the spool, not in memory";
      }
      EXPECT_FALSE(batched.spoolFailed());
      // A pack cut short loads nothing.
      auto cutBytes = zabtest::ReadFile(path);
      // Removes the last three bytes, which belong to the last entry, so the batches before it can
      // be read without trouble until the end turns out to be missing.
      cutBytes.resize(cutBytes.size() - 3);
      auto cut = zab::ByteStream::OpenMemoryReader(cutBytes.data(), static_cast<uint32_t>(cutBytes.size()));
      EXPECT_EQ(batched.LoadEveryEntry(*cut, batchBytes), 1);
      // The cache held a complete pack before this call. Unlike a failed LoadPackBytes, which
      // leaves earlier entries in place, a failed load in batches leaves the cache unloaded.
      EXPECT_FALSE(batched.loaded());
    }
  }
}

// What a load of every entry may hold, with small ceilings standing in for
// the named ones: a compressed pack of silent entries, each a few hundred
// bytes in the file and 64 KiB once expanded. Without a spool they all stay
// in memory, so their growth in all is bounded; with one, only a batch is
// held at a time, so each entry's growth is, and what they all write to the
// spool's file; the declared sizes are checked before anything is read (the
// spool is still empty). A spool that takes no more (a file size limit here)
// leaves the rest in memory, until they would hold more than the ceiling.
TEST(SamplePackLoad, EveryEntryLoadHoldsABatchAtATimeWithinItsCeilings) {
  constexpr uint32_t kSilence = 64 << 10;
  auto entries = EntriesFor({1, 36});
  for (uint8_t seed = 10; seed < 16; ++seed)
    entries.push_back(zabtest::MakeRawEntry(std::vector<uint8_t>(kSilence, 0), 8, 1, "silence", 8363, seed));
  zabtest::TempDir dir;
  const std::string path = zabtest::WritePackFile(dir, "silent.dul", {1, 36, true, false, 0}, entries);
  ASSERT_LT(zabtest::ReadFile(path).size(), 6 * kSilence / 16);  // the silence is compressed
  SamplePack whole;
  ASSERT_EQ(whole.LoadFile(path, AllIndices(entries.size())), 0);
  uint64_t loadedBytes = 0;
  for (const zab::PackSample& e : whole.entries()) loadedBytes += e.length();

  struct Case {
    const char* what;
    bool spooled;
    zab::PackLoadCeilings ceilings;
    rlim_t fileSizeLimit;
    int32_t result;
  };
  const rlim_t kNoLimit = RLIM_INFINITY;
  const Case cases[] = {
      {"spooled, past the held ceiling in all but not per batch", true, {2 * kSilence, 1 << 20}, kNoLimit, 0},
      {"in memory, past the held ceiling in all", false, {2 * kSilence, 1 << 20}, kNoLimit, 1},
      {"in memory, within it", false, {8 * kSilence, 1 << 20}, kNoLimit, 0},
      {"spooled, past the spool ceiling in all", true, {2 * kSilence, loadedBytes - 1}, kNoLimit, 1},
      {"spooled, exactly at the spool ceiling", true, {2 * kSilence, loadedBytes}, kNoLimit, 0},
      {"spooled, one entry past the held ceiling", true, {kSilence / 2, 1 << 20}, kNoLimit, 1},
      {"a full spool, the rest past the held ceiling", true, {2 * kSilence, 1 << 20}, 16 << 10, 1},
      {"a full spool, the rest within it", true, {8 * kSilence, 1 << 20}, 16 << 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SamplePack cache;
    if (c.spooled) {
      ASSERT_TRUE(cache.SpoolTo(dir.path(), 512));
    }
    auto stream = zab::ByteStream::OpenFileReader(path);
    rlimit kept{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit limit = kept;
    limit.rlim_cur = std::min(c.fileSizeLimit, kept.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int32_t result = cache.LoadEveryEntry(*stream, 96 << 10, c.ceilings);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &kept), 0);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(result, c.result);
    if (result != 0) {
      EXPECT_FALSE(cache.loaded());
      // Refused by the declared sizes before any entry reached the spool.
      if (c.spooled && c.fileSizeLimit == kNoLimit) {
        EXPECT_EQ(cache.spool()->size(), 0u);
      }
      continue;
    }
    ASSERT_EQ(cache.count(), whole.count());
    uint64_t inMemory = 0;
    for (uint32_t i = 0; i < whole.count(); ++i) {
      const zab::EntryBytes data = cache.Data(i);
      EXPECT_EQ(std::vector<uint8_t>(data.bytes().begin(), data.bytes().end()), whole.entry(i).data) << i;
      EXPECT_EQ(cache.entry(i).storedSize, whole.entry(i).storedSize) << i;
      inMemory += cache.entry(i).data.size();
    }
    if (c.spooled && c.fileSizeLimit == kNoLimit) {
      EXPECT_EQ(inMemory, 0u) << "every entry is in the spool";
    } else if (c.spooled) {
      EXPECT_GT(inMemory, 2 * kSilence) << "the spool took few of them";
    }
  }
}
