// Builders for the files the tests feed the library: MOD modules with any
// header layout and signature, and ZAB tunes of any layout version written
// field by field, so a test shows the bytes that matter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zab {
class SamplePack;
}

namespace zabtest {

// Deterministic bytes that no transform relates to one another.
std::vector<uint8_t> NoiseBytes(size_t count, uint32_t seed);

struct ModSampleFixture {
  ModSampleFixture() = default;
  ModSampleFixture(std::string n, std::vector<uint8_t> d, std::optional<uint16_t> w = std::nullopt)
      : name(std::move(n)), data(std::move(d)), words(w) {}

  std::string name;                  // up to 22 bytes, any byte values
  std::vector<uint8_t> data;         // written after the patterns
  std::optional<uint16_t> words;     // the header's word count; data.size() / 2 when unset
};

struct ModFixture {
  std::string title = "zab test module";
  bool fifteenSamples = false;       // the old layout: 15 headers, no signature
  std::string signature = "M.K.";    // 4 bytes at 1080 (31-sample layout only)
  uint8_t songLength = 1;
  uint8_t restart = 0x7F;
  std::array<uint8_t, 128> orders{};
  uint32_t patternBytes = 1024;      // bytes each pattern occupies
  bool flt8 = false;                 // halve the orders when counting patterns
  std::vector<ModSampleFixture> samples;  // in header order; the rest are empty
  // Ends the file here when set (a truncated module).
  std::optional<size_t> cutAt;
};

std::vector<uint8_t> MakeMod(const ModFixture& fixture);
// Where the sample data begins: after the header area and the patterns.
uint32_t ModSampleStart(const ModFixture& fixture);

struct TuneRecordFixture {
  uint32_t packIndex = 0;
  uint32_t sourceLength = 0;
  uint32_t position = 0;      // from 1.12
  uint8_t transform = 0;      // from 1.15
  uint32_t parameter = 0;     // from 1.15
  uint8_t volume = 100;       // from 1.15
};

struct TuneFixture {
  std::string magic = "ZAB1";
  uint8_t major = 1;
  uint8_t minor = 20;
  std::string packName;                 // 26 bytes, NUL-padded
  std::string sourceExtension = ".MOD";  // from 1.11, 5 bytes
  std::vector<uint8_t> image;           // compressed with LZO1X-1
  std::optional<uint32_t> imageLength;  // the image's length when unset
  std::vector<uint32_t> extras;         // from 1.19
  int32_t sizeDelta = 0;
  std::vector<TuneRecordFixture> records;
  std::optional<uint32_t> sampleCount;  // records.size() when unset
  bool trailer = true;
};

// The fields the version has, in file order.
std::vector<uint8_t> MakeTune(const TuneFixture& fixture);

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Writes a whole file, replacing it; fails the running test when it cannot.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Writes the pack cache as a DUL pack of the newest version (raw entries), so
// tunes written against the cache can be read back.
void WriteCacheAsPack(const std::string& path, const zab::SamplePack& cache);

}  // namespace zabtest
