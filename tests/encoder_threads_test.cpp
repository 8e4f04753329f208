// The zab tool's pack writer compresses entries of 16 KiB or more on worker
// threads and writes them in order as they come back: the file must hold
// exactly the bytes the whole pack written on one thread holds. Run under
// ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "encoder.h"
#include "packwriter/pack_writer.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"

namespace zabcli {
namespace {

using Bytes = std::vector<uint8_t>;

// Large samples (tones and noise, so that compression works on some and
// falls back to a literal run on others) and a small one that stays on the
// writing thread.
Bytes LargeSampleModule(uint32_t seed) {
  zabtest::ModFixture fixture;
  fixture.samples.emplace_back("tone", zabtest::MakeSinePcm(20000 + seed * 1000, 8, 1, 30 + seed));
  fixture.samples.emplace_back("noise", zabtest::NoiseBytes(17000 + seed * 500, seed));
  fixture.samples.emplace_back("long tone", zabtest::MakeSinePcm(40000, 8, 1, 90 + seed));
  fixture.samples.emplace_back("short", zabtest::NoiseBytes(1200, seed + 100));
  return zabtest::MakeMod(fixture);
}

Bytes ReadAll(int fd) {
  Bytes bytes;
  uint8_t chunk[65536];
  if (::lseek(fd, 0, SEEK_SET) != 0) return bytes;
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
  return bytes;
}

TEST(EncoderThreads, StreamedPackEqualsThePackWrittenWhole) {
  const int32_t sum = zabtools::PasswordSum("threaded secret");
  ASSERT_NE(zab::SamplePack::KeyFromSum(sum), 0);
  for (zab::LzoLevel level : {zab::LzoLevel::Fast, zab::LzoLevel::Best}) {
    Encoder encoder(sum, "threads.dul", level);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      Bytes tune;
      std::string error;
      ASSERT_TRUE(encoder.Encode("m" + std::to_string(seed) + ".mod", LargeSampleModule(seed), tune, error)) << error;
    }
    ASSERT_GE(encoder.entryCount(), 9u);  // enough large entries to keep several threads busy

    std::string path = testing::TempDir() + "encoder_threads_XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    PackPlan streamedPlan, wholePlan;
    uint64_t written = 0;
    const bool ok = encoder.WritePack(fd, PackChoice{}, true, streamedPlan, written);
    const Bytes streamed = ReadAll(fd);
    ::close(fd);
    ::unlink(path.c_str());
    ASSERT_TRUE(ok);
    const Bytes whole = encoder.PackBytes(PackChoice{}, true, wholePlan);
    EXPECT_EQ(written, streamed.size());
    EXPECT_EQ(streamed.size(), whole.size());
    EXPECT_TRUE(streamed == whole) << "level " << static_cast<int>(level);
  }
}

}  // namespace
}  // namespace zabcli
