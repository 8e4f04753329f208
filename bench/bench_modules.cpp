// The benchmarks' synthetic MOD modules, made with the test-support builder
// (kept apart from bench_support.cpp, which the decode benchmark builds
// without the library's static core).
#include <string>

#include "bench_support.h"
#include "support/module_builders.h"

namespace zabbench {

std::vector<uint8_t> MakeMod(const std::vector<std::vector<uint8_t>>& samples, uint32_t seed) {
  zabtest::ModFixture fixture;
  fixture.title = "bench " + std::to_string(seed);
  fixture.restart = 127;
  for (size_t i = 0; i < samples.size() && i < 31; ++i)
    fixture.samples.push_back({("sample " + std::to_string(i) + " of " + std::to_string(seed)).substr(0, 21), samples[i]});
  // A pattern of sparse notes, so the image compresses as a real one does.
  Random random(seed);
  std::vector<uint8_t> pattern;
  for (int k = 0; k < 1024; ++k) pattern.push_back(static_cast<uint8_t>(random.Below(4) == 0 ? random.Next() : 0));
  fixture.patternData = std::move(pattern);
  return zabtest::MakeMod(fixture);
}

}  // namespace zabbench
