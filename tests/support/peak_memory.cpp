// The child-process memory meter behind RunMeasured.
#include "support/peak_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace zabtest {

namespace {

// Exit codes of the child that say why it stopped; a returned call reports
// through the pipe instead, so these never collide with a result.
constexpr int kExitReturned = 0;
constexpr int kExitOverCap = 101;
constexpr int kExitTimedOut = 102;
constexpr int kExitSetupFailed = 103;

// The second field of statm counts resident pages; 2560 pages of 4096 bytes make 10 MiB. A failed
// read gives 0, which never exceeds a cap, so then only the timeout can stop the call.
uint64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0, resident = 0;
  int read = std::fscanf(statm, "%llu %llu", &pages, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool WriteWhole(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False when the pipe ends early, which is how the parent learns that the child died before
// reporting.
bool ReadWhole(int fd, void* bytes, size_t size) {
  char* p = static_cast<char*>(bytes);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Polls the resident set every millisecond; memory is touched at a few GB/s
// at most, so the child never gets far past the cap before it is stopped.
void StartWatchdog(const MeasureLimits& limits) {
  // The limits are captured by value because the detached thread outlives this function's frame.
  std::thread([limits] {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      // _exit ends the whole process from this thread, even while the measured call is still busy,
      // and runs no exit handlers.
      if (ResidentBytes() > limits.capBytes) ::_exit(kExitOverCap);
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limits.timeoutSeconds))
        ::_exit(kExitTimedOut);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

// Never returns, since the child would otherwise carry on as a second copy of the test run. The
// watchdog has to start here, after the fork, because fork copies only the calling thread.
[[noreturn]] void RunChild(const std::function<int32_t()>& call, const MeasureLimits& limits, int reportFd) {
  if (limits.fileSizeLimit != 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit size{limits.fileSizeLimit, limits.fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(kExitSetupFailed);
  }
  // Taken before the watchdog starts, so the thread's own memory is not in it.
  uint64_t baseline = ResidentBytes();
  StartWatchdog(limits);
  int32_t result = call();
  // The parent reads the two values in this same order, 8 bytes of baseline and then 4 of result.
  if (!WriteWhole(reportFd, &baseline, sizeof baseline) || !WriteWhole(reportFd, &result, sizeof result))
    ::_exit(kExitSetupFailed);
  ::_exit(kExitReturned);
}

}  // namespace

std::string MeasuredCall::Describe() const {
  char line[256];
  std::snprintf(line, sizeof line, "returned=%d result=%d overCap=%d timedOut=%d signal=%d peak=%.1f MiB baseline=%.1f MiB",
                returned, result, overCap, timedOut, signal, static_cast<double>(peakBytes) / 1048576.0,
                static_cast<double>(baselineBytes) / 1048576.0);
  return line;
}

// When the pipe, the fork or the wait fails, the result keeps its defaults, with `returned` false
// and `result` -1, so a test that checks `returned` fails.
MeasuredCall RunMeasured(const std::function<int32_t()>& call, const MeasureLimits& limits) {
  MeasuredCall measured;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return measured;
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return measured;
  }
  if (pid == 0) {
    ::close(report[0]);
    RunChild(call, limits, report[1]);
  }
  ::close(report[1]);
  uint64_t baseline = 0;
  int32_t result = -1;
  // The parent's write end must be closed by now, or a crashed child would leave this read waiting
  // forever.
  bool reported = ReadWhole(report[0], &baseline, sizeof baseline) && ReadWhole(report[0], &result, sizeof result);
  ::close(report[0]);

  int status = 0;
  rusage usage{};
  pid_t waited;
  // wait4 reports the usage of this one child; getrusage with RUSAGE_CHILDREN would give the
  // largest peak of all children waited for so far.
  do waited = ::wait4(pid, &status, 0, &usage);
  while (waited < 0 && errno == EINTR);
  if (waited != pid) return measured;
  measured.peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
  if (WIFSIGNALED(status)) measured.signal = WTERMSIG(status);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    measured.overCap = code == kExitOverCap;
    measured.timedOut = code == kExitTimedOut;
    // Exit code 0 is not enough: a call that itself ends the process with exit(0) sends no report
    // and does not count as returned.
    measured.returned = code == kExitReturned && reported;
  }
  if (measured.returned) {
    measured.result = result;
    measured.baselineBytes = baseline;
  }
  return measured;
}

// GCC defines the macro, while Clang answers through __has_feature. That test is nested because a
// compiler without __has_feature could not parse it in the same condition.
bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Reading 1 MiB and writing 4 MiB allows 256 + 16 + 5 = 277 MiB; under AddressSanitizer an eighth
// of that and 320 MiB are added, about 631.6 MiB in all.
uint64_t MemoryRuleBound(uint64_t bytesRead, uint64_t bytesWritten) {
  uint64_t bound = (uint64_t{256} << 20) + 16 * bytesRead + bytesWritten + bytesWritten / 4;
  // The shadow and the default 256 MiB quarantine of AddressSanitizer, and
  // its runtime's own tables.
  if (UnderAddressSanitizer()) bound += bound / 8 + (uint64_t{320} << 20);
  return bound;
}

}  // namespace zabtest
