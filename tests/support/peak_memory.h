// Runs one call in a child process and reports what it returned and the most
// memory the child ever held resident, so a test can hold a call to the
// memory rule: 256 MiB + 16 x the bytes it reads + 1.25 x the bytes it writes.
// A watchdog in the child stops a call that passes a cap or runs too long, so
// a regression fails the test instead of exhausting the machine or hanging.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zabtest {

struct MeasureLimits {
  uint64_t capBytes = uint64_t{3} << 30;  // the child is stopped once resident past this
  unsigned timeoutSeconds = 120;          // and once it has run this long
  // When non-zero, files the child writes may not grow past this (RLIMIT_FSIZE,
  // with SIGXFSZ ignored, so the write fails instead of killing the child).
  uint64_t fileSizeLimit = 0;
};

struct MeasuredCall {
  bool returned = false;    // the call returned; false when it crashed or was stopped
  int32_t result = -1;      // what it returned
  bool overCap = false;     // stopped by the watchdog past capBytes
  bool timedOut = false;    // stopped by the watchdog past timeoutSeconds
  int signal = 0;           // the signal that ended the child, if one did
  uint64_t peakBytes = 0;   // the child's peak resident set, the call's memory included
  uint64_t baselineBytes = 0;  // resident set of the child just before the call

  // One line for a failure message.
  std::string Describe() const;
};

// Forks, runs `call` in the child and waits for it. The child inherits the
// caller's memory (and so the library's process-wide state) as it is.
MeasuredCall RunMeasured(const std::function<int32_t()>& call, const MeasureLimits& limits = {});

// The memory rule for one call, in bytes. In sanitizer builds the bound also
// allows for the sanitizer's own memory: one shadow byte per eight bytes and
// the quarantine that keeps freed blocks for a while.
uint64_t MemoryRuleBound(uint64_t bytesRead, uint64_t bytesWritten);

// True when the build runs under AddressSanitizer.
bool UnderAddressSanitizer();

}  // namespace zabtest
