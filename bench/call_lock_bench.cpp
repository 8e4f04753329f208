// What the lock every libzabdll call takes costs a call: the cheapest calls
// (ZABGetVersion, ZABErrorStr, ZABGetORNUnitType before initialisation),
// timed over millions of calls. It links the shared library alone, so that
// a build without the lock can be timed side by side through
// LD_LIBRARY_PATH:
//   zab_bench_call_lock [CALLS]        (default 20,000,000 of each)
//   LD_LIBRARY_PATH=OTHER_BUILD zab_bench_call_lock
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zabdll.h"

namespace {

template <class Call>
double NanosecondsPerCall(long calls, Call call) {
  volatile long sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) sink = sink + call(i);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds * 1e9 / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 20000000;
  std::printf("%-28s %8s\n", "call", "ns");
  std::printf("%-28s %8.1f\n", "ZABGetVersion",
              NanosecondsPerCall(calls, [](long i) { return ZABGetVersion(static_cast<int32_t>(i & 1), 1); }));
  std::printf("%-28s %8.1f\n", "ZABErrorStr",
              NanosecondsPerCall(calls, [](long i) { return ZABErrorStr(static_cast<int32_t>(i & 15)) != nullptr; }));
  std::printf("%-28s %8.1f\n", "ZABGetORNUnitType (no init)",
              NanosecondsPerCall(calls, [](long i) { return ZABGetORNUnitType(static_cast<int32_t>(i & 7)); }));
  return 0;
}
