// Counts how far the fuzzed inputs get (a tune that loads, a module whose
// round trip is checked), printed at exit when ZAB_FUZZ_STATS is set, so a
// run shows whether the targets reach the code behind the first checks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace zabfuzz {

class Stats {
 public:
  static void Count(const char* what) { Instance().counts_[what]++; }

 private:
  static Stats& Instance() {
    static Stats stats;
    return stats;
  }
  ~Stats() {
    if (std::getenv("ZAB_FUZZ_STATS") == nullptr) return;
    for (const auto& [what, n] : counts_) std::fprintf(stderr, "stat::%s: %lu\n", what.c_str(), n);
  }
  std::map<std::string, unsigned long> counts_;
};

}  // namespace zabfuzz
