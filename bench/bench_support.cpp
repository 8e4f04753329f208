// Benchmark helpers.
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace zabbench {

// A file that cannot be opened gives an empty list, just as an empty one does.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << '\n';
  return static_cast<bool>(out);
}

// Returns 0 when stat fails, so a missing file counts like an empty one.
uint64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

uint64_t BytesReadByProcess() { return zabtest::ProcessIoCounter("rchar"); }

// Closes up argv in place as it goes; if the flag is repeated, the last value wins.
std::string TakeFlag(int& argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  std::string value;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = argv[i] + prefix.size();
    } else {
      // kept never passes i, so no argument is overwritten before it is read.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

std::vector<uint8_t> MakeSample(uint32_t length, uint64_t seed) {
  // One cycle of a sine, signed 8-bit, to build tones from cheaply.
  static const std::vector<int> sine = [] {
    std::vector<int> table(256);
    for (size_t k = 0; k < 256; ++k)
      table[k] = static_cast<int>(std::lround(std::sin(static_cast<double>(k) * 6.283185307179586 / 256) * 120));
    return table;
  }();
  Random random(seed);
  std::vector<uint8_t> data(length);
  const uint32_t kind = random.Below(3);
  if (kind == 0) {
    for (uint8_t& b : data) b = static_cast<uint8_t>(random.Next() >> 24);
    return data;
  }
  // A tone whose amplitude falls linearly, with a little noise; kind 2 ends
  // in silence.
  const uint32_t step = 256 + random.Below(8192);  // phase step in 1/256 of a table entry
  // For a length of 1000 the silence is 0 to 500 bytes, left as the vector's initial zeros.
  const uint32_t silentFrom = kind == 2 ? length - random.Below(length / 2 + 1) : length;
  uint32_t phase = 0;
  for (uint32_t k = 0; k < silentFrom; ++k) {
    // Fades from 256 (full scale) towards 56; halfway through it is 156.
    const int64_t amplitude = 256 - int64_t{200} * k / length;
    // The top three bits give 0 to 7, so the noise is -4 to 3.
    const int noise = static_cast<int>(random.Next() >> 61) - 4;
    const int64_t x = sine[(phase >> 8) & 255] * amplitude / 256 + noise;
    data[k] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int64_t>(x, -128, 127)));
    // Wrapping at 32 bits does no harm, since a cycle of 65536 divides 2^32.
    phase += step;
  }
  return data;
}

}  // namespace zabbench
