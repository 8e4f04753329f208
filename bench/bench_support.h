// What the benchmark programs share: files, the folder layout of the bench
// data, the bytes the process has read, and synthetic MOD modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/files.h"

namespace zabbench {

using zabtest::ReadFile;
using zabtest::WriteFile;
std::vector<std::string> ReadLines(const std::string& path);
bool WriteLines(const std::string& path, const std::vector<std::string>& lines);
uint64_t FileSize(const std::string& path);

// Bytes the process has had delivered by read calls so far (rchar of
// /proc/self/io): what a load reads, page cache or not.
uint64_t BytesReadByProcess();

// Takes "--name=value" out of the arguments (so that Google Benchmark does
// not see it); empty when absent.
std::string TakeFlag(int& argc, char** argv, const std::string& name);

// A 31-sample "M.K." module with one pattern and these samples (8-bit, at
// most 31, each of an even length below 128 KiB).
std::vector<uint8_t> MakeMod(const std::vector<std::vector<uint8_t>>& samples, uint32_t seed);

// Deterministic pseudo-random numbers for the synthetic data.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

 private:
  uint64_t state_;
};

// A sample of `length` bytes: noise, a decaying tone, or a tone that ends in
// silence, chosen by the seed.
std::vector<uint8_t> MakeSample(uint32_t length, uint64_t seed);

}  // namespace zabbench
