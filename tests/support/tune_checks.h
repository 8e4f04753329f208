// Reading back what the tune writer wrote: a 1.20 tune parsed field by field
// the way its layout table gives it, independent of the library's reader, so
// a writer test checks the bytes rather than the reader's view of them. And
// the sample values the matching tests scale.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tune/tune_format.h"

namespace zabtest {

struct ParsedTune {
  std::vector<uint8_t> tune;   // the whole file
  uint32_t packedLength = 0;   // the compressed image's length
  std::vector<uint8_t> image;  // the marked module, expanded
  uint32_t sampleCount = 0;
  std::vector<uint32_t> extras;
  int32_t sizeDelta = 0;
  std::vector<zab::SampleReference> records;
  // Empty when the file is a well-formed 1.20 tune: the magic and version,
  // an image that expands to its stated length, a zero trailer and nothing
  // after it. Otherwise the first fault found.
  std::string fault;
};

ParsedTune ParseTune120(std::span<const uint8_t> tune);

// Every byte times `factor`, wrapping as 8-bit values do.
std::vector<uint8_t> Scaled(const std::vector<uint8_t>& values, uint32_t factor);

// Mono 8-bit noise whose values stay below 128, so doubling them fits.
std::vector<uint8_t> LowNoise(size_t count, uint32_t seed);

}  // namespace zabtest
