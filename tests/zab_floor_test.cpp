// libzab's floor on Vorbis entries (zab_encode_options.min_snr): modules of
// synthetic samples, 8- and 16-bit, come back from the pack with every lossy
// sample at or above the floor, measured on the decoded module as zab verify
// measures it; what no quality keeps there, and what would not save a
// quarter, comes back byte for byte; the figures say which was which.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/module_builders.h"
#include "support/tracker_builders.h"
#include "support/zab_handles.h"
#include "zab.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Context = zabtest::ZabContext;
using zabtest::Take;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kFrames = 12000;

// Signed PCM of `bits` from values in -1..1.
Bytes Pcm(const std::vector<double>& values, uint16_t bits) {
  Bytes pcm;
  for (double v : values) {
    const double c = std::clamp(v, -1.0, 1.0);
    if (bits == 8) {
      pcm.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(c * 127))));
    } else {
      const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(c * 32767)));
      pcm.push_back(static_cast<uint8_t>(s & 0xFF));
      pcm.push_back(static_cast<uint8_t>(s >> 8));
    }
  }
  return pcm;
}

enum class Shape { Sine, Noise, Square, Click };

std::vector<double> Values(Shape shape) {
  std::vector<double> v(kFrames, 0.0);
  const Bytes noise = zabtest::NoiseBytes(kFrames, 11);
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case Shape::Sine: v[i] = 0.7 * std::sin(2 * kPi * t / 37.0); break;
      case Shape::Noise: v[i] = 0.8 * (noise[i] / 127.5 - 1.0); break;
      case Shape::Square: v[i] = (i / 40) % 2 == 0 ? 0.5 : -0.5; break;
      case Shape::Click: v[i] = i >= kFrames / 2 && i < kFrames / 2 + 4 ? (i % 2 == 0 ? 0.9 : -0.9) : 0.0; break;
    }
  }
  return v;
}

// One IT module holding the sample, flagged signed (so that it may be coded).
zab::test::BuiltModule Module(const Bytes& pcm, uint16_t bits) {
  zab::test::ItModule it;
  zab::test::ItSample sample;
  sample.flags = bits == 16 ? 0x03 : 0x01;
  sample.convert = 0x01;
  sample.frames = static_cast<uint32_t>(pcm.size() / (bits / 8));
  sample.data = pcm;
  it.samples.push_back(sample);
  return zab::test::MakeIt(it);
}

double SignalToNoise(const Bytes& a, const Bytes& b, uint16_t bits) {
  double signal = 0, noise = 0;
  const size_t width = bits / 8;
  for (size_t i = 0; i + width <= a.size(); i += width) {
    auto value = [&](const Bytes& p) {
      return bits == 8 ? double(static_cast<int8_t>(p[i])) : double(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
    };
    signal += value(a) * value(a);
    noise += (value(a) - value(b)) * (value(a) - value(b));
  }
  if (noise == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(signal / noise);
}

struct Outcome {
  Bytes module;  // decoded
  zab_vorbis_figures vorbis{};
  zab_pack_figures pack{};
};

Outcome RoundTrip(const Bytes& module, float quality, float minSnr) {
  Outcome out;
  Context encoder;
  zab_encode_options options = ZAB_ENCODE_OPTIONS_INIT;
  options.vorbis = 1;
  options.vorbis_quality = quality;
  options.min_snr = minSnr;
  EXPECT_EQ(zab_pack_begin(encoder.c, "floor.dul", &options), ZAB_OK);
  void* tune = nullptr;
  size_t tuneSize = 0;
  EXPECT_EQ(zab_encode(encoder.c, ZAB_FORMAT_IT, module.data(), module.size(), &tune, &tuneSize), ZAB_OK);
  const Bytes tuneBytes = Take(tune, tuneSize);
  void* pack = nullptr;
  size_t packSize = 0;
  EXPECT_EQ(zab_pack_write_memory(encoder.c, &pack, &packSize), ZAB_OK);
  const Bytes packBytes = Take(pack, packSize);
  EXPECT_EQ(zab_pack_last_figures(encoder.c, &out.pack), ZAB_OK);
  EXPECT_EQ(zab_pack_last_vorbis_figures(encoder.c, &out.vorbis), ZAB_OK);
  Context decoder;
  EXPECT_EQ(zab_use_pack_memory(decoder.c, packBytes.data(), packBytes.size()), ZAB_OK);
  void* decoded = nullptr;
  size_t decodedSize = 0;
  EXPECT_EQ(zab_decode(decoder.c, tuneBytes.data(), tuneBytes.size(), &decoded, &decodedSize), ZAB_OK);
  if (decoded != nullptr) out.module = Take(decoded, decodedSize);
  return out;
}

enum class Expect { Coded, CodedAboveStart, BelowFloor, TooLarge };

// The table: each sample, at a floor, coded from -q 0 upward. The sine and
// the square keep 20 dB low on the scale; the click does not at -q 0 and
// is coded higher; 8-bit noise cannot be coded to 20 dB in three quarters of
// its bytes (16-bit noise, twice as long raw, can); 60 dB is beyond what Vorbis gives back from these samples.
TEST(ZabFloor, EverySampleKeepsTheFloorOrComesBackAsItWas) {
  struct Case {
    const char* what;
    Shape shape;
    uint16_t bits;
    float minSnr;
    Expect expect;
  } cases[] = {
      {"8-bit sine", Shape::Sine, 8, 20, Expect::Coded},
      {"16-bit sine", Shape::Sine, 16, 20, Expect::Coded},
      {"8-bit square", Shape::Square, 8, 20, Expect::Coded},
      {"16-bit square", Shape::Square, 16, 20, Expect::Coded},
      {"8-bit silence with a click", Shape::Click, 8, 20, Expect::CodedAboveStart},
      {"16-bit silence with a click", Shape::Click, 16, 20, Expect::CodedAboveStart},
      {"8-bit noise", Shape::Noise, 8, 20, Expect::TooLarge},
      {"16-bit noise", Shape::Noise, 16, 20, Expect::Coded},
      {"8-bit sine at 60 dB", Shape::Sine, 8, 60, Expect::BelowFloor},
      {"16-bit square at 60 dB", Shape::Square, 16, 60, Expect::BelowFloor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes pcm = Pcm(Values(c.shape), c.bits);
    const zab::test::BuiltModule built = Module(pcm, c.bits);
    const Outcome out = RoundTrip(built.bytes, 0.0f, c.minSnr);
    ASSERT_EQ(out.module.size(), built.bytes.size());
    const uint32_t at = built.dataPositions[0];
    const Bytes back(out.module.begin() + at, out.module.begin() + at + static_cast<ptrdiff_t>(pcm.size()));
    const double snr = SignalToNoise(pcm, back, c.bits);
    const bool coded = c.expect == Expect::Coded || c.expect == Expect::CodedAboveStart;
    EXPECT_EQ(out.pack.vorbis_entries, coded ? 1u : 0u);
    EXPECT_EQ(out.vorbis.coded_entries, coded ? 1u : 0u);
    EXPECT_EQ(out.vorbis.below_floor_entries, c.expect == Expect::BelowFloor ? 1u : 0u);
    EXPECT_EQ(out.vorbis.too_large_entries, c.expect == Expect::TooLarge ? 1u : 0u);
    if (coded) {
      EXPECT_GE(snr, c.minSnr);
      EXPECT_LT(snr, std::numeric_limits<double>::infinity()) << "coded, so lossy";
      // The figures give the ratio of the entry; the sample is the entry.
      EXPECT_NEAR(out.vorbis.worst_snr_db, snr, 1e-9);
      EXPECT_EQ(out.vorbis.median_snr_db, out.vorbis.worst_snr_db);
      EXPECT_EQ(out.vorbis.lowest_quality, out.vorbis.highest_quality);
      if (c.expect == Expect::CodedAboveStart) {
        EXPECT_GT(out.vorbis.lowest_quality, 0.05f);
      }
    } else {
      EXPECT_EQ(out.module, built.bytes) << "left raw, so byte for byte";
      EXPECT_EQ(out.vorbis.worst_snr_db, 0.0);
    }
    // Without the floor the same start gives what the floor mends.
    if (c.expect == Expect::CodedAboveStart) {
      const Outcome fixed = RoundTrip(built.bytes, 0.0f, 0.0f);
      const Bytes low(fixed.module.begin() + at, fixed.module.begin() + at + static_cast<ptrdiff_t>(pcm.size()));
      EXPECT_LT(SignalToNoise(pcm, low, c.bits), c.minSnr);
      EXPECT_EQ(fixed.vorbis.lowest_quality, 0.0f);
    }
  }
}

TEST(ZabFloor, AFloorNeedsVorbisAndARatio) {
  for (float minSnr : {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Context c;
    zab_encode_options options = ZAB_ENCODE_OPTIONS_INIT;
    options.vorbis = 1;
    options.min_snr = minSnr;
    EXPECT_EQ(zab_pack_begin(c.c, "floor.dul", &options), ZAB_E_ARGUMENT) << minSnr;
  }
  Context c;
  zab_encode_options options = ZAB_ENCODE_OPTIONS_INIT;
  options.min_snr = ZAB_DEFAULT_MIN_SNR;
  EXPECT_EQ(zab_pack_begin(c.c, "floor.dul", &options), ZAB_E_ARGUMENT) << "a floor without Vorbis";
  options.vorbis = 1;
  EXPECT_EQ(zab_pack_begin(c.c, "floor.dul", &options), ZAB_OK);
  zab_vorbis_figures figures{};
  EXPECT_EQ(zab_pack_last_vorbis_figures(c.c, &figures), ZAB_E_ARGUMENT) << "no pack written yet";
}

}  // namespace
