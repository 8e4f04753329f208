// What a floor on the signal-to-noise ratio costs on real entries: every
// Vorbis candidate of a pack coded at each quality of libvorbis's scale in
// tenths, its ratio and its bytes, and for a range of floors what the
// search would keep (the lowest quality from a start that reaches the floor,
// raw where none does or where the stream saves less than a quarter) against
// a fixed quality.
//   zab_bench_vorbis_floor RAW.dul CODED.dul [START]
// RAW.dul holds the entries raw (zab encode --no-lzo); CODED.dul is a pack of
// the same modules with Vorbis entries (zab encode --no-lzo --vorbis -0.1),
// whose Vorbis entries are the candidates. START (0.3) is the quality the
// search starts from and the fixed quality compared against.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pack/sample_pack.h"
#include "pack/vorbis_encode.h"
#include "pack/vorbis_floor.h"
#include "stream/byte_stream.h"

namespace {

struct Level {
  double snr = 0;
  size_t bytes = 0;
};

struct Candidate {
  uint32_t index = 0;
  uint16_t bits = 8;
  size_t raw = 0;
  std::vector<Level> levels;  // -0.1, 0.0, ..., 1.0
};

bool Load(const char* path, zab::SamplePack& pack) {
  auto stream = zab::ByteStream::OpenFileReader(path);
  return stream && pack.LoadEveryEntry(*stream) == 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: %s RAW.dul CODED.dul [START]\n", argv[0]), 2;
  const float start = argc > 3 ? std::strtof(argv[3], nullptr) : 0.3f;
  zab::SamplePack raw, coded;
  if (!Load(argv[1], raw) || !Load(argv[2], coded) || raw.count() != coded.count())
    return std::fprintf(stderr, "cannot load the packs, or they differ\n"), 1;
  std::vector<Candidate> candidates;
  for (uint32_t i = 0; i < coded.count(); ++i)
    if (coded.entry(i).kind != 0) candidates.push_back({i, raw.entry(i).bits, raw.entry(i).length(), {}});
  constexpr size_t kLevels = 12;
  auto qualityOf = [](size_t level) { return -0.1f + 0.1f * static_cast<float>(level); };
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      for (size_t n; (n = next++) < candidates.size();) {
        Candidate& c = candidates[n];
        const zab::PackSample& e = raw.entry(c.index);
        const auto pcm = raw.Data(c.index).bytes();
        for (size_t level = 0; level < kLevels; ++level) {
          std::vector<uint8_t> stream = zab::EncodeVorbis(pcm, e.bits, e.channels, e.rate, qualityOf(level));
          const auto decoded = zab::DecodedAsRead(stream, e.bits, static_cast<uint32_t>(pcm.size()));
          c.levels.push_back({zab::SignalToNoise(pcm, decoded, e.bits), stream.size()});
        }
      }
    });
  for (std::thread& t : threads) t.join();

  size_t rawBytes = 0;
  for (const Candidate& c : candidates) rawBytes += c.raw;
  std::printf("%zu candidate entries, %zu bytes raw (%zu 8-bit)\n", candidates.size(), rawBytes,
              static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(),
                                                [](const Candidate& c) { return c.bits == 8; })));
  std::printf("quality  median-snr  worst-snr  below-12  below-20  below-25  bytes (fixed, quarter rule)\n");
  for (size_t level = 0; level < kLevels; ++level) {
    std::vector<double> snrs;
    size_t bytes = 0, b12 = 0, b20 = 0, b25 = 0;
    for (const Candidate& c : candidates) {
      const Level& l = c.levels[level];
      const bool kept = l.bytes <= c.raw * 3 / 4;
      bytes += kept ? l.bytes : c.raw;
      if (!kept) continue;
      snrs.push_back(l.snr);
      b12 += l.snr < 12, b20 += l.snr < 20, b25 += l.snr < 25;
    }
    std::printf("%6.1f  %10.1f  %9.1f  %8zu  %8zu  %8zu  %zu\n", qualityOf(level), Median(snrs),
                snrs.empty() ? NAN : *std::min_element(snrs.begin(), snrs.end()), b12, b20, b25, bytes);
  }
  // Non-monotonic ratios: a higher quality that gives a lower ratio than the one below it.
  size_t dips = 0;
  for (const Candidate& c : candidates)
    for (size_t level = 1; level < kLevels; ++level) dips += c.levels[level].snr < c.levels[level - 1].snr;
  std::printf("steps where a higher quality gave a lower ratio: %zu of %zu\n", dips, candidates.size() * (kLevels - 1));

  const size_t startLevel = static_cast<size_t>(std::lround((start + 0.1f) * 10));
  size_t fixedBytes = 0;
  for (const Candidate& c : candidates) {
    const Level& l = c.levels[startLevel];
    fixedBytes += l.bytes <= c.raw * 3 / 4 ? l.bytes : c.raw;
  }
  std::printf("\nfloor  coded  raw  bytes  vs-fixed-%.1f  qualities (coded at each level from the start)\n", start);
  for (double floor : {10.0, 12.0, 14.0, 15.0, 16.0, 18.0, 20.0, 22.0, 24.0, 26.0, 30.0}) {
    size_t bytes = 0, codedCount = 0, rawCount = 0;
    std::vector<size_t> at(kLevels, 0);
    for (const Candidate& c : candidates) {
      size_t chosen = kLevels;
      for (size_t level = startLevel; level < kLevels; ++level)
        if (c.levels[level].snr >= floor) {
          chosen = level;
          break;
        }
      if (chosen < kLevels && c.levels[chosen].bytes <= c.raw * 3 / 4) {
        bytes += c.levels[chosen].bytes;
        ++codedCount;
        ++at[chosen];
      } else {
        bytes += c.raw;
        ++rawCount;
      }
    }
    std::printf("%5.1f  %5zu  %3zu  %zu  %+.1f%%  ", floor, codedCount, rawCount, bytes,
                100.0 * (static_cast<double>(bytes) - static_cast<double>(fixedBytes)) / static_cast<double>(fixedBytes));
    for (size_t level = startLevel; level < kLevels; ++level) std::printf(" %zu", at[level]);
    std::printf("\n");
  }
  return 0;
}
