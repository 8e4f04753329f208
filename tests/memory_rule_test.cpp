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

#include "support/peak_memory.h"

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

}  // namespace
