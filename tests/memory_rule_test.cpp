// The memory meter the memory-rule tests rely on, and the memory rule itself
// on the hostile inputs that once made one call take gigabytes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pack/pack_writer.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"
#include "zabdll.h"

namespace fs = std::filesystem;
using zabtest::MeasuredCall;
using zabtest::MeasureLimits;
using zabtest::RunMeasured;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

int32_t TouchMegabytes(uint64_t megabytes) {
  std::vector<char> block(megabytes * kMiB);
  std::memset(block.data(), 1, block.size());
  return block[block.size() / 2];
}

TEST(PeakMemoryMeter, SeesWhatTheCallTouchedAndPassesItsResultBack) {
  MeasuredCall small = RunMeasured([] { return int32_t{7}; });
  MeasuredCall large = RunMeasured([] { return TouchMegabytes(200); });
  ASSERT_TRUE(small.returned) << small.Describe();
  ASSERT_TRUE(large.returned) << large.Describe();
  EXPECT_EQ(small.result, 7);
  EXPECT_EQ(large.result, 1);
  EXPECT_LT(small.peakBytes, 150 * kMiB) << small.Describe();
  EXPECT_GE(large.peakBytes, 200 * kMiB) << large.Describe();
  EXPECT_LT(large.peakBytes - large.baselineBytes, 300 * kMiB) << large.Describe();
}

TEST(PeakMemoryMeter, StopsACallPastTheCapOrTheTime) {
  MeasureLimits capped;
  capped.capBytes = 200 * kMiB;
  MeasuredCall overCap = RunMeasured([] { return TouchMegabytes(1024); }, capped);
  EXPECT_FALSE(overCap.returned);
  EXPECT_TRUE(overCap.overCap) << overCap.Describe();
  EXPECT_LT(overCap.peakBytes, 600 * kMiB) << overCap.Describe();

  MeasureLimits quick;
  quick.timeoutSeconds = 1;
  MeasuredCall hung = RunMeasured(
      [] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return int32_t{0};
      },
      quick);
  EXPECT_FALSE(hung.returned);
  EXPECT_TRUE(hung.timedOut) << hung.Describe();
}

TEST(PeakMemoryMeter, AFileSizeLimitFailsTheWriteInsteadOfKillingTheChild) {
  fs::path file = fs::temp_directory_path() / ("zab-meter-" + std::to_string(::getpid()));
  MeasureLimits limited;
  limited.fileSizeLimit = 4096;
  MeasuredCall call = RunMeasured(
      [&] {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> bytes(8192, 'x');
        ssize_t first = ::write(fd, bytes.data(), bytes.size());
        ssize_t second = ::write(fd, bytes.data(), bytes.size());
        ::close(fd);
        return static_cast<int32_t>(first == 4096 && second < 0);
      },
      limited);
  fs::remove(file);
  ASSERT_TRUE(call.returned) << call.Describe();
  EXPECT_EQ(call.result, 1);
}

TEST(PeakMemoryMeter, TheRuleGrowsWithWhatIsReadAndWritten) {
  uint64_t none = zabtest::MemoryRuleBound(0, 0);
  EXPECT_GE(none, 256 * kMiB);
  EXPECT_GE(zabtest::MemoryRuleBound(kMiB, 0) - none, 16 * kMiB);
  EXPECT_GE(zabtest::MemoryRuleBound(0, 4 * kMiB) - none, 5 * kMiB);
}

// ---------------------------------------------------------------------------
// The memory rule on tunes that ask for far more module than tune and pack hold.

constexpr uint32_t kHeaderBytes = 64;

// A stripped image: a header, then one marker per record, back to back, so
// that record i sits at kHeaderBytes + i * sampleLength in the module.
std::vector<uint8_t> MarkerImage(uint32_t markers) {
  std::vector<uint8_t> image(kHeaderBytes, 0x11);
  for (uint32_t i = 0; i < markers; ++i) image.insert(image.end(), {'Z', 'A', 'B', '_'});
  return image;
}

struct Amplifier {
  const char* name;
  bool compressed;          // the pack's streams LZO1X-compressed
  bool garbageVorbis;       // entry 0 is a noise "Vorbis" stream recording PCM length 0xFFFFFFFF
  uint32_t entries;         // the others hold 1 MiB of zeros
  uint32_t records;         // each naming entry 0 whole
  uint32_t sampleLength;    // what entry 0 rebuilds to
  uint32_t extras;          // the extra list names entries 1 to this
  int32_t expected;         // the call's result
};

zab::PackEntry ZeroEntry() { return zabtest::MakeRawEntry(std::vector<uint8_t>(1 << 20, 0), 8, 1); }

std::vector<uint8_t> AmplifierPack(const Amplifier& a) {
  zab::PackOptions options;
  options.compressed = a.compressed;
  std::vector<zab::PackEntry> entries;
  if (a.garbageVorbis) entries.push_back(zabtest::MakeVorbisEntry(zabtest::NoiseBytes(2048, 7), 0xFFFFFFFFu, 8, 1));
  while (entries.size() < a.entries) entries.push_back(ZeroEntry());
  return zab::WritePack(options, entries);
}

std::vector<uint8_t> AmplifierTune(const Amplifier& a) {
  zabtest::TuneFixture tune;
  tune.packName = "amp.dul";
  tune.image = MarkerImage(a.records);
  for (uint32_t i = 1; i <= a.extras; ++i) tune.extras.push_back(i);
  for (uint32_t i = 0; i < a.records; ++i) {
    zabtest::TuneRecordFixture record;
    record.sourceLength = a.sampleLength;
    record.position = kHeaderBytes + i * a.sampleLength;
    tune.records.push_back(record);
  }
  return zabtest::MakeTune(tune);
}

// Writes the tune and its pack; returns the bytes the two hold.
uint64_t WriteAmplifier(const zabtest::TempDir& dir, const Amplifier& a) {
  std::vector<uint8_t> pack = AmplifierPack(a);
  std::vector<uint8_t> tune = AmplifierTune(a);
  EXPECT_TRUE(zabtest::WriteFile(dir.File("amp.dul"), pack));
  EXPECT_TRUE(zabtest::WriteFile(dir.File("amp.zab"), tune));
  return pack.size() + tune.size();
}

const Amplifier kAmplifiers[] = {
    // A 2 KiB noise stream padded to 32 MiB, named 60 times: 4.8 KB of tune and pack.
    {"garbage Vorbis entry named 60 times", false, true, 1, 60, 33619968, 0, 3},
    // A 1 MiB entry of zeros, 4 KiB once LZO1X-compressed, named 2000 times.
    {"compressed silence named 2000 times", true, false, 1, 2000, 1 << 20, 0, 3},
    // 900 MiB of module, and 200 MiB more of entries named only by the extra list.
    {"module under the ceiling, extras over it", true, false, 201, 900, 1 << 20, 200, 3},
    // The same 900 MiB module alone is rebuilt, written from the samples as they are.
    {"900 MiB module from compressed silence", true, false, 1, 900, 1 << 20, 0, 0},
};

TEST(MemoryRule, TunesThatAmplifyTheirPackStayWithinIt) {
  for (const Amplifier& a : kAmplifiers) {
    SCOPED_TRACE(a.name);
    zabtest::TempDir dir;
    uint64_t bytesRead = WriteAmplifier(dir, a);
    std::string tune = dir.File("amp.zab");
    std::string out = dir.File("out.mod");
    MeasureLimits limits;
    limits.fileSizeLimit = uint64_t{1} << 30;  // a regression stays a small file
    MeasuredCall call = RunMeasured(
        [&] {
          if (InitZABDll(1, 10) != 0) return int32_t{-1};
          return ZABConvertZAB(tune.c_str(), out.c_str(), 1);
        },
        limits);
    ASSERT_TRUE(call.returned) << call.Describe();
    EXPECT_EQ(call.result, a.expected) << call.Describe();
    uint64_t written = fs::exists(out) ? fs::file_size(out) : 0;
    EXPECT_LE(call.peakBytes, zabtest::MemoryRuleBound(bytesRead, written))
        << call.Describe() << " read " << bytesRead << " wrote " << written;
    std::printf("[ memory ] %s: read %llu, wrote %llu, peak %.1f MiB\n", a.name,
                static_cast<unsigned long long>(bytesRead), static_cast<unsigned long long>(written),
                static_cast<double>(call.peakBytes) / 1048576.0);
  }
}

// An Impulse Tracker module's stripped image as a 1.11 tune holds it: no
// positions are recorded, so putting the samples back reads them from the
// sample headers, which the image keeps. Sample i (of `length` bytes, 8-bit
// mono) stood at header + i * length in the module.
std::vector<uint8_t> StrippedIt(uint32_t samples, uint32_t length) {
  constexpr uint32_t kHeader = 192, kSampleHeader = 80;
  const uint32_t headers = kHeader + 4 * samples;
  const uint32_t dataStart = headers + kSampleHeader * samples;
  std::vector<uint8_t> image(dataStart, 0);
  auto put32 = [&](uint32_t at, uint32_t v) {
    for (uint32_t b = 0; b < 4; ++b) image[at + b] = static_cast<uint8_t>(v >> (8 * b));
  };
  std::memcpy(image.data(), "IMPM", 4);
  image[36] = static_cast<uint8_t>(samples);  // no orders, no instruments
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t at = headers + kSampleHeader * i;
    put32(kHeader + 4 * i, at);
    std::memcpy(image.data() + at, "IMPS", 4);
    image[at + 18] = 0x01;
    put32(at + 48, length);                       // frames
    put32(at + 60, 8363);
    put32(at + 72, dataStart + i * length);       // where it stood in the module
  }
  for (uint32_t i = 0; i < samples; ++i) image.insert(image.end(), {'Z', 'A', 'B', '_'});
  return image;
}

TEST(MemoryRule, AnOldTuneIsRebuiltWithoutASecondModuleInMemory) {
  // 640 MiB of module: holding it twice would pass the rule.
  zabtest::TempDir dir;
  {
    zab::PackOptions options;
    options.compressed = true;
    std::vector<zab::PackEntry> entries{ZeroEntry()};
    entries[0].pcm.assign(64u << 20, 0);
    EXPECT_TRUE(zabtest::WriteFile(dir.File("amp.dul"), zab::WritePack(options, entries)));
    zabtest::TuneFixture tune;
    tune.minor = 11;
    tune.sourceExtension = ".IT";
    tune.packName = "amp.dul";
    tune.image = StrippedIt(10, 64u << 20);
    tune.records.assign(10, zabtest::TuneRecordFixture{});
    EXPECT_TRUE(zabtest::WriteFile(dir.File("old.zab"), zabtest::MakeTune(tune)));
  }
  const uint64_t bytesRead = fs::file_size(dir.File("amp.dul")) + fs::file_size(dir.File("old.zab"));
  std::string tune = dir.File("old.zab"), out = dir.File("out.it");
  MeasuredCall call = RunMeasured([&] {
    if (InitZABDll(1, 10) != 0) return int32_t{-1};
    return ZABConvertZAB(tune.c_str(), out.c_str(), 1);
  });
  ASSERT_TRUE(call.returned) << call.Describe();
  EXPECT_EQ(call.result, 0) << call.Describe();
  const uint64_t written = fs::exists(out) ? fs::file_size(out) : 0;
  EXPECT_EQ(written, StrippedIt(10, 0).size() - 40 + 10 * (uint64_t{64} << 20));
  EXPECT_LE(call.peakBytes, zabtest::MemoryRuleBound(bytesRead, written)) << call.Describe();
  std::printf("[ memory ] 640 MiB module from a 1.11 tune: read %llu, wrote %llu, peak %.1f MiB\n",
              static_cast<unsigned long long>(bytesRead), static_cast<unsigned long long>(written),
              static_cast<double>(call.peakBytes) / 1048576.0);
}

}  // namespace
