// Files for tests, fuzzers and benchmarks: whole-file reads and writes,
// temporary folders that go with everything in them, and what the process
// has read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zabtest {

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
// Writes a whole file, replacing it; false when that fails.
bool WriteFile(const std::string& path, std::span<const uint8_t> bytes);
// Writes a whole file, replacing it; throws when it cannot, which fails the
// running test.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// One of this process's I/O counters in /proc/self/io ("rchar", the bytes its
// reads have delivered, page cache or not; "syscr", its read calls); 0 where
// the system has none.
uint64_t ProcessIoCounter(std::string_view name);

// A fresh folder, removed with everything in it when the object goes. Under
// the system's temporary folder, or in memory-backed /dev/shm where there is
// one when `inMemory` is set (the fuzzers write a file per run).
class TempDir {
 public:
  explicit TempDir(bool inMemory = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names of the files in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

}  // namespace zabtest
