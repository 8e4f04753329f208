// Whole-file reads and writes, temporary folders, the process's I/O counters.
#include "support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zabtest {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Sized first and read in one go: a byte-wise iterator costs more than the
  // library's whole decode of a tune (benchmarks read with this too).
  std::vector<uint8_t> bytes;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  // Whatever is beyond the size first seen (a file still growing, or one
  // whose size says nothing, as in /proc) is read too.
  in.clear();
  bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return bytes;
}

bool WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first so that it happens even after a short write; it also flushes, so a full
  // disk may show only here.
  return std::fclose(f) == 0 && ok;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!WriteFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

uint64_t ProcessIoCounter(std::string_view name) {
  std::ifstream io("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value)
    if (field == std::string(name) + ":") return value;
  return 0;
}

TempDir::TempDir(bool inMemory) {
  std::string base = std::filesystem::temp_directory_path().string();
  if (inMemory && std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
  std::string pattern = base + "/zabtest-XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which tells the destructor to
  // remove nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so sorting keeps comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zabtest
