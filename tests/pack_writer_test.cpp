// The tools' pack writer: the streaming writer gives the very bytes of the
// whole-pack one, entries that do not compress are held as they are inside
// their LZO1X block, and packs compressed at the best level read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lzo/lzo_block.h"
#include "pack/password_sum.h"
#include "pack/sample_pack.h"
#include "pack/pack_writer.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"

namespace {

using zab::PackEntry;
using zab::PackOptions;

// Order matters here: the compression test below expects the noise at index 0, the 16-bit tone at
// 1 and the empty entry at 2, and loads exactly four entries.
std::vector<PackEntry> MixedEntries() {
  std::vector<PackEntry> entries(4);
  entries[0].pcm = zabtest::NoiseBytes(3000, 1);  // does not compress
  entries[0].name = "noise";
  entries[1].pcm = zabtest::MakeSinePcm(5000, 16, 1);
  entries[1].bits = 16;
  entries[2].empty = true;
  entries[3].pcm = zabtest::MakeSinePcm(2000, 8, 2);
  entries[3].channels = 2;
  entries[3].rate = 22050;
  return entries;
}

// Uses EXPECT throughout, since gtest's ASSERT macros return without a value and so cannot be used
// in a function that returns one.
std::vector<uint8_t> Streamed(const PackOptions& options, const std::vector<PackEntry>& entries) {
  zabtest::TempDir dir;
  const std::string path = dir.File("streamed.dul");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  zab::PackStreamWriter writer(fd, options);
  for (const PackEntry& entry : entries) EXPECT_TRUE(writer.Add(entry));
  // Finish comes before the file is read back, so whatever it still writes is part of both the
  // bytes and the count compared below.
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(writer.count(), entries.size());
  ::close(fd);
  std::vector<uint8_t> bytes = zabtest::ReadFile(path);
  EXPECT_EQ(writer.bytesWritten(), bytes.size());
  return bytes;
}

TEST(PackStreamWriter, WritesTheBytesOfTheWholePackWriter) {
  const int32_t sum = zab::PasswordSum("Secret");
  // Three minor versions, each raw and compressed, make six packs, all with the same password sum.
  for (uint8_t minor : {uint8_t{22}, uint8_t{28}, uint8_t{36}}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "1." << int(minor) << (compressed ? " compressed" : ""));
      PackOptions options{1, minor, compressed, true, sum};
      options.level = zab::LzoLevel::Best;
      const auto entries = MixedEntries();
      EXPECT_EQ(Streamed(options, entries), zab::WritePack(options, entries));
    }
  }
}

TEST(PackStreamWriter, EntriesSerialisedApartWriteTheSamePack) {
  PackOptions options{1, 36, true, true, zab::PasswordSum("Secret")};
  options.level = zab::LzoLevel::Best;
  const auto entries = MixedEntries();
  zabtest::TempDir dir;
  const std::string path = dir.File("apart.dul");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  zab::PackStreamWriter writer(fd, options);
  // Each entry is serialised on its own from the options and its PCM, then handed over as finished
  // bytes. The order of the calls is still the order in the pack, and the empty entry takes the
  // same path with no PCM.
  for (const PackEntry& entry : entries) EXPECT_TRUE(writer.AddBytes(zab::PackEntryBytes(options, entry, entry.pcm)));
  EXPECT_TRUE(writer.Finish());
  ::close(fd);
  EXPECT_EQ(zabtest::ReadFile(path), zab::WritePack(options, entries));
}

TEST(PackStreamWriter, ReportsAFailedWrite) {
  // Linux opens /dev/full normally but fails writes to it with ENOSPC, so the error arises while
  // writing. Finish has to report failure too, so a caller that checks only the last call still
  // learns of it.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  zab::PackStreamWriter writer(fd, PackOptions{});
  EXPECT_FALSE(writer.Add(MixedEntries()[0]));
  EXPECT_FALSE(writer.Finish());
  ::close(fd);
}

TEST(PackWriter, EntriesAreCompressedOnlyWhenThatIsSmaller) {
  for (zab::LzoLevel level : {zab::LzoLevel::Fast, zab::LzoLevel::Best}) {
    PackOptions options{1, 36, true, false, 0};
    options.level = level;
    const auto entries = MixedEntries();
    zab::SamplePack cache;
    std::vector<uint32_t> all = {0, 1, 2, 3};
    ASSERT_EQ(zabtest::LoadPackBytes(cache, zab::WritePack(options, entries), all), 0);
    // Noise is held as it is; the tone compresses.
    EXPECT_EQ(cache.entry(0).fileSize, zab::LzoStoredLength(3000));
    // Under half the PCM size is a bound that a literal run, which holds every byte, could not
    // meet.
    EXPECT_LT(cache.entry(1).fileSize, entries[1].pcm.size() / 2);
    // Entry 2 has no PCM to compare and is checked by its length instead.
    for (uint32_t i : {0u, 1u, 3u}) EXPECT_EQ(cache.entry(i).data, entries[i].pcm) << i;
    EXPECT_EQ(cache.entry(2).length(), 0u);
  }
}

}  // namespace
