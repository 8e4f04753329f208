// Vorbis entries held to a floor: on synthetic samples of both widths the
// search keeps the floor and takes the lowest quality that does, falls back
// to raw where no quality reaches it or where the stream would not save a
// quarter, gives a fixed quality's stream byte for byte when the start
// reaches the floor; and the quality a stream was coded at reads back from
// its header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pack/vorbis_encode.h"
#include "pack/vorbis_floor.h"
#include "support/module_builders.h"

namespace {

using zab::FloorOutcome;

constexpr double kPi = 3.14159265358979323846;

// Signed PCM of `bits` from values in -1..1.
std::vector<uint8_t> Pcm(const std::vector<double>& values, uint16_t bits) {
  std::vector<uint8_t> pcm;
  for (double v : values) {
    if (bits == 8) {
      pcm.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(v, -1.0, 1.0) * 127))));
    } else {
      auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
      pcm.push_back(static_cast<uint8_t>(s & 0xFF));
      pcm.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
    }
  }
  return pcm;
}

std::vector<double> Sine(size_t n, double cycles, double level) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = level * std::sin(2 * kPi * cycles * static_cast<double>(i) / 8363.0);
  return v;
}

std::vector<double> Square(size_t n, size_t period, double level) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (i / (period / 2)) % 2 == 0 ? level : -level;
  return v;
}

std::vector<double> Noise(size_t n, uint32_t seed, double level) {
  const std::vector<uint8_t> bytes = zabtest::NoiseBytes(n, seed);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = level * (static_cast<double>(bytes[i]) / 127.5 - 1.0);
  return v;
}

// Silence with one short click in the middle: nearly all of the energy in a
// few values, which a coder smears.
std::vector<double> SilenceWithClick(size_t n) {
  std::vector<double> v(n, 0.0);
  for (size_t i = 0; i < 6; ++i) v[n / 2 + i] = i % 2 == 0 ? 0.9 : -0.9;
  return v;
}

double RatioOf(const std::vector<uint8_t>& pcm, const std::vector<uint8_t>& stream, uint16_t bits) {
  return zab::SignalToNoise(pcm, zab::DecodedAsRead(stream, bits, static_cast<uint32_t>(pcm.size())), bits);
}

struct Sample {
  std::string what;
  std::vector<uint8_t> pcm;
  uint16_t bits;
};

std::vector<Sample> Samples() {
  constexpr size_t n = 16384;
  std::vector<Sample> samples;
  for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
    const std::string w = std::to_string(bits) + "-bit ";
    samples.push_back({w + "sine", Pcm(Sine(n, 440, 0.8), bits), bits});
    samples.push_back({w + "quiet sine", Pcm(Sine(n, 220, 0.1), bits), bits});
    samples.push_back({w + "noise", Pcm(Noise(n, 7, 0.7), bits), bits});
    samples.push_back({w + "square", Pcm(Square(n, 64, 0.6), bits), bits});
    samples.push_back({w + "silence with a click", Pcm(SilenceWithClick(n), bits), bits});
  }
  return samples;
}

zab::FloorChoice Floor(float start, double minSnr, uint64_t mostBytes = UINT64_MAX) {
  zab::FloorChoice choice;
  choice.startQuality = start;
  choice.minSnr = minSnr;
  choice.mostBytes = mostBytes;
  return choice;
}

// Every sample at a floor each can reach and at one none can: a coded
// stream keeps the floor when decoded as a reader decodes it, the quality
// below the one taken does not (unless it is the start), and what no
// quality keeps there stays raw having tried the top of the scale.
TEST(VorbisFloor, KeepsTheFloorAtTheLowestQualityThatDoes) {
  for (const Sample& s : Samples()) {
    for (double floor : {6.0, 15.0, 25.0, 200.0}) {
      SCOPED_TRACE(s.what + " at " + std::to_string(floor) + " dB");
      const zab::FloorResult r = zab::CodeAboveFloor(s.pcm, s.bits, 1, 8363, Floor(0.0f, floor));
      ASSERT_NE(r.outcome, FloorOutcome::NotCoded);
      if (r.outcome == FloorOutcome::Coded) {
        EXPECT_GE(r.snr, floor);
        EXPECT_EQ(RatioOf(s.pcm, r.stream, s.bits), r.snr) << "the ratio is the stream's as read";
        EXPECT_GE(r.quality, 0.0f);
        EXPECT_LE(r.quality, 1.0f);
        if (r.quality > 0.0f + 0.001f) {
          const float below = std::max(0.0f, r.quality - zab::kFloorQualityStep);
          const auto lower = zab::EncodeVorbis(s.pcm, s.bits, 1, 8363, below);
          EXPECT_LT(RatioOf(s.pcm, lower, s.bits), floor) << "quality " << below << " would have done";
        }
      } else if (r.outcome == FloorOutcome::BelowFloor) {
        const auto top = zab::EncodeVorbis(s.pcm, s.bits, 1, 8363, 1.0f);
        EXPECT_LT(RatioOf(s.pcm, top, s.bits), floor);
        EXPECT_TRUE(r.stream.empty());
      }
    }
    // No coder gives 200 dB back from 8 or 16 bits.
    EXPECT_NE(zab::CodeAboveFloor(s.pcm, s.bits, 1, 8363, Floor(0.0f, 200.0)).outcome, FloorOutcome::Coded)
        << s.what;
  }
}

// The floors above are not idle: on these samples a fixed low quality
// falls short of 15 dB somewhere (the click, the noise), and the search
// then climbs.
TEST(VorbisFloor, ClimbsWhereTheStartFallsShort) {
  int climbed = 0;
  for (const Sample& s : Samples()) {
    const zab::FloorResult r = zab::CodeAboveFloor(s.pcm, s.bits, 1, 8363, Floor(-0.1f, 15.0));
    if (r.outcome == FloorOutcome::Coded && r.quality > -0.1f + 0.001f) ++climbed;
  }
  EXPECT_GE(climbed, 2);
}

// A stream that keeps the floor but does not save a quarter stays raw, and
// one too long at a quality that falls short ends the search there: no
// higher quality is shorter.
TEST(VorbisFloor, AStreamThatSavesTooLittleStaysRaw) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.what);
    const zab::FloorResult free = zab::CodeAboveFloor(s.pcm, s.bits, 1, 8363, Floor(0.3f, 10.0));
    if (free.outcome != FloorOutcome::Coded) continue;
    // Just short of the stream it took: too large now.
    const zab::FloorResult tight =
        zab::CodeAboveFloor(s.pcm, s.bits, 1, 8363, Floor(0.3f, 10.0, free.stream.size() - 1));
    EXPECT_EQ(tight.outcome, FloorOutcome::TooLarge);
    EXPECT_TRUE(tight.stream.empty());
    // A limit no stream fits at any quality: settled at the start.
    const zab::FloorResult none = zab::CodeAboveFloor(s.pcm, s.bits, 1, 8363, Floor(0.3f, 200.0, 16));
    EXPECT_EQ(none.outcome, FloorOutcome::TooLarge);
    EXPECT_EQ(none.encodings, 1);
  }
}

// Without a floor to climb to (or when the start reaches it) the stream is
// the start quality's, byte for byte: a fixed -q codes as it always has.
TEST(VorbisFloor, TheStartThatKeepsTheFloorGivesTheFixedQualitysStream) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.what);
    const float start = 0.3f;
    const zab::FloorResult r = zab::CodeAboveFloor(
        s.pcm, s.bits, 1, 8363, Floor(start, -std::numeric_limits<double>::infinity()));
    ASSERT_EQ(r.outcome, FloorOutcome::Coded);
    EXPECT_EQ(r.quality, start);
    EXPECT_EQ(r.encodings, 1);
    EXPECT_EQ(r.stream, zab::EncodeVorbis(s.pcm, s.bits, 1, 8363, start));
  }
}

// Ratios as zab verify gives them: equal PCM is infinitely far above any
// floor, silence that came back as anything is infinitely below, and 16-bit
// values are read little-endian.
TEST(VorbisFloor, SignalToNoiseReadsSignedValues) {
  const std::vector<uint8_t> a = Pcm({0.5, -0.5, 0.25, -0.25}, 16);
  EXPECT_EQ(zab::SignalToNoise(a, a, 16), std::numeric_limits<double>::infinity());
  const std::vector<uint8_t> silence(8, 0);
  EXPECT_EQ(zab::SignalToNoise(silence, a, 16), -std::numeric_limits<double>::infinity());
  // 100 against 90: 10 log10(100^2 / 10^2) = 20 dB, whichever width.
  EXPECT_NEAR(zab::SignalToNoise(std::vector<uint8_t>{100}, std::vector<uint8_t>{90}, 8), 20.0, 1e-9);
  EXPECT_NEAR(zab::SignalToNoise(std::vector<uint8_t>{0x00, 0x01}, std::vector<uint8_t>{0xE6, 0x00}, 16),
              20.0 * std::log10(256.0 / 26.0), 1e-9);
  // -100 (0x9C) against -90 (0xA6): signed, not 156 against 166.
  EXPECT_NEAR(zab::SignalToNoise(std::vector<uint8_t>{0x9C}, std::vector<uint8_t>{0xA6}, 8), 20.0, 1e-9);
}

// The quality reads back from the stream's header for every start the
// search takes and the qualities it climbs to, at module rates and at ones
// the encoder clamps; a stream that is no VBR stream of libvorbisenc's tells none.
TEST(VorbisFloor, TheQualityReadsBackFromTheStreamsHeader) {
  const std::vector<uint8_t> pcm = Pcm(Sine(8192, 300, 0.5), 16);
  for (uint32_t rate : {0u, 8363u, 22050u, 44100u, 4000u}) {
    for (float quality : {-0.1f, 0.0f, 0.25f, 0.3f, 0.4f, 0.55f, 0.9f, 1.0f}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, quality " + std::to_string(quality));
      const std::vector<uint8_t> stream = zab::EncodeVorbis(pcm, 16, 1, rate, quality);
      const std::optional<float> read = zab::QualityOfStream(stream);
      ASSERT_TRUE(read.has_value());
      EXPECT_NEAR(*read, quality, 0.006f);
    }
  }
  // Above 50 kHz the header records no nominal bitrate.
  EXPECT_FALSE(zab::QualityOfStream(zab::EncodeVorbis(pcm, 16, 1, 96000, 0.3f)).has_value());
  std::vector<uint8_t> stream = zab::EncodeVorbis(pcm, 16, 1, 8363, 0.3f);
  EXPECT_FALSE(zab::QualityOfStream(std::vector<uint8_t>(stream.begin(), stream.begin() + 40)).has_value());
  stream[0] = 'X';
  EXPECT_FALSE(zab::QualityOfStream(stream).has_value());
}

}  // namespace
