/*
 * Parses a tune front to back in one pass through a single bounds-checked reader, so every read
 * depends on the ones before it having the right width. Parsing goes on after a fault where it
 * can, leaving the fields filled for a test to inspect, while `fault` keeps the first problem met.
 * The byte helpers below derive sample values for matching tests.
 */
#include "support/tune_checks.h"

#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"
#include "support/module_builders.h"

namespace zabtest {

namespace {

// The pack name (26 bytes) and the source extension (5 bytes) after the
// magic and the version.
constexpr uint64_t kNamesLength = 26 + 5;

// Takes 18 bytes, in stored order. The transform is cast unchecked, so an unknown value reaches
// the test as it is.
zab::SampleReference ReadRecord(zab::ByteReader& r) {
  zab::SampleReference rec;
  rec.packIndex = r.U32LE();
  rec.sourceLength = r.U32LE();
  rec.position = r.U32LE();
  rec.transform = static_cast<zab::SampleTransform>(r.U8());
  rec.parameter = r.U32LE();
  rec.volume = r.U8();
  return rec;
}

}  // namespace

ParsedTune ParseTune120(std::span<const uint8_t> tune) {
  ParsedTune parsed;
  parsed.tune.assign(tune.begin(), tune.end());
  zab::ByteReader r(tune);
  if (!r.Expect("ZAB1")) parsed.fault = "not a tune";
  const uint8_t major = r.U8();
  const uint8_t minor = r.U8();
  if (parsed.fault.empty() && (major != 1 || minor != 20))
    parsed.fault = "version " + std::to_string(major) + "." + std::to_string(minor);
  r.Skip(kNamesLength);
  const uint32_t imageLength = r.U32LE();
  parsed.packedLength = r.U32LE();
  auto packed = r.Bytes(parsed.packedLength);
  // The fault is tested last so that the image is expanded even when the version was already found
  // wrong.
  if (r.Ok() && zab::LzoExpand(packed.data(), parsed.packedLength, imageLength, &parsed.image, nullptr) != zab::kLzoOk &&
      parsed.fault.empty())
    parsed.fault = "image does not expand";
  // A block may expand to less than the stated length without an error, so the length is compared
  // separately.
  if (parsed.fault.empty() && r.Ok() && parsed.image.size() != imageLength) parsed.fault = "image of another length";
  parsed.sampleCount = r.U32LE();
  const uint32_t extraCount = r.U32LE();
  // Checking the count against the bytes left comes before the allocation: 10 bytes left allow at
  // most 2 extras.
  if (r.Ok() && extraCount <= r.Remaining() / 4) {
    parsed.extras.resize(extraCount);
    for (auto& e : parsed.extras) e = r.U32LE();
  } else {
    // A 32-bit product would wrap, 0x40000000 * 4 giving 0.
    r.Skip(uint64_t{extraCount} * 4);
  }
  parsed.sizeDelta = r.I32LE();
  while (r.Ok() && parsed.records.size() < parsed.sampleCount) parsed.records.push_back(ReadRecord(r));
  const uint16_t trailer = r.U16LE();
  if (!parsed.fault.empty()) return parsed;
  // A failed read is reported first, as the trailer value means nothing after one.
  if (!r.Ok() || parsed.records.size() != parsed.sampleCount)
    parsed.fault = "truncated";
  else if (trailer != 0)
    parsed.fault = "trailer " + std::to_string(trailer);
  else if (r.Remaining() != 0)
    parsed.fault = std::to_string(r.Remaining()) + " bytes after the trailer";
  return parsed;
}

std::vector<uint8_t> Scaled(const std::vector<uint8_t>& values, uint32_t factor) {
  std::vector<uint8_t> out(values);
  // Keeps the low 8 bits: 200 times 2 is 400, stored as 144.
  for (auto& v : out) v = static_cast<uint8_t>(v * factor);
  return out;
}

std::vector<uint8_t> LowNoise(size_t count, uint32_t seed) {
  std::vector<uint8_t> b = NoiseBytes(count, seed);
  // Clearing the top bit leaves at most 127, which doubles to 254.
  for (auto& v : b) v &= 0x7F;
  return b;
}

}  // namespace zabtest
