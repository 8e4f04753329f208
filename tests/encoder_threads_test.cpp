// The zab tool's pack writer compresses entries of 16 KiB or more on worker
// threads and writes them in order as they come back, at the end or while
// the modules are still being encoded: the file must hold exactly the bytes
// the whole pack written on one thread holds. Run under
// ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "encoder.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/files.h"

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

TEST(EncoderThreads, StreamedPackEqualsThePackWrittenWhole) {
  const std::string password = "threaded secret";
  ASSERT_NE(zab_password_scrambles(password.c_str()), 0);
  // Started before the modules are encoded, the pack's entries are written
  // by the library's threads while encoding goes on.
  for (auto [fast, started] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(fast ? "LZO1X-1" : "LZO1X-999") + (started ? ", started first" : ""));
    EncodeChoice choice;
    choice.lzo = true;
    choice.fast = fast;
    Encoder encoder(password, "threads.dul", choice);
    std::string error;
    ASSERT_TRUE(encoder.Ready(error)) << error;
    zabtest::TempDir dir;
    const std::string path = dir.File("threads.dul");
    if (started) encoder.StartPackFile(path);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      Bytes tune;
      ASSERT_TRUE(encoder.Encode("m" + std::to_string(seed) + ".mod", LargeSampleModule(seed), tune, error)) << error;
    }
    ASSERT_GE(encoder.entryCount(), 9u);  // enough large entries to keep several threads busy

    uint32_t told = 0;
    ASSERT_TRUE(encoder.WritePackFile(path, false, [&told] { ++told; }, error)) << error;
    const uint64_t written = encoder.figures().bytes;
    const Bytes streamed = zabtest::ReadFile(path);
    Bytes whole;
    ASSERT_TRUE(encoder.PackBytes(whole, error)) << error;
    EXPECT_EQ(told, encoder.entryCount()) << "progress before every entry";
    EXPECT_EQ(written, streamed.size());
    EXPECT_EQ(streamed.size(), whole.size());
    EXPECT_TRUE(streamed == whole);
  }
}

// With the pack's PCM spooled to a file, the writer's threads read each
// entry from it while encoding goes on appending to it: the same bytes.
TEST(EncoderThreads, ASpooledPackStreamedWhileEncodingEqualsThePackInMemory) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "LZO1X-1" : "LZO1X-999");
    EncodeChoice choice;
    choice.lzo = true;
    choice.fast = fast;
    Encoder spooled("", "threads.dul", choice), plain("", "threads.dul", choice);
    std::string error;
    zabtest::TempDir dir;
    ASSERT_TRUE(spooled.Ready(error) && plain.Ready(error)) << error;
    ASSERT_TRUE(spooled.SpoolPack(dir.path(), error)) << error;
    const std::string path = dir.File("threads.dul");
    spooled.StartPackFile(path);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      Bytes tune, same;
      const std::string name = "m" + std::to_string(seed) + ".mod";
      ASSERT_TRUE(spooled.Encode(name, LargeSampleModule(seed), tune, error)) << error;
      ASSERT_TRUE(plain.Encode(name, LargeSampleModule(seed), same, error)) << error;
      EXPECT_TRUE(tune == same);
    }
    ASSERT_TRUE(spooled.WritePackFile(path, false, {}, error)) << error;
    Bytes whole;
    ASSERT_TRUE(plain.PackBytes(whole, error)) << error;
    EXPECT_TRUE(zabtest::ReadFile(path) == whole);
  }
}

}  // namespace
}  // namespace zabcli
