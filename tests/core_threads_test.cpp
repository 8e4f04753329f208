// Converters on different threads at once: nothing of one converter's work
// may be shared with another's (the LZO work area, the Vorbis decoder's
// buffers), so each thread must get exactly what the same work gives alone.
// Run under ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "convert/tune_converter.h"
#include "pack/pack_writer.h"
#include "stream/byte_stream.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kThreads = 8;
constexpr size_t kRounds = 4;

// A module of a few samples long enough to be matched and coded, different
// for every seed.
Bytes ThreadModule(uint32_t seed) {
  zabtest::ModFixture fixture;
  fixture.samples.emplace_back("noise", zabtest::NoiseBytes(3000 + seed * 10, seed));
  fixture.samples.emplace_back("sine", zabtest::MakeSinePcm(6000, 8, 1, 40 + seed));
  fixture.samples.emplace_back("noise again", zabtest::NoiseBytes(1200, seed + 100));
  return zabtest::MakeMod(fixture);
}

// Module to tune, the pack written LZO1X-compressed with its sine entry
// Vorbis-coded, and the tune rebuilt from that pack in memory: every
// compression, expansion and decoding the library does.
Bytes EncodeAndDecode(const Bytes& module) {
  TuneConverter encoder;
  OutputBuffer tune;
  if (encoder.LoadFromMemory(module, kTypeMod) != 0 || encoder.BuildOutput(tune, true) != 0) return {};
  std::vector<zab::PackEntry> entries;
  for (const PackSample& sample : encoder.pack().entries()) entries.push_back(zab::EntryFromPackSample(sample));
  if (entries.size() > 1) entries[1].vorbis = true;
  zab::PackOptions options;
  options.compressed = true;
  Bytes pack = zab::WritePack(options, entries);

  TuneConverter decoder;
  auto packStream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  decoder.SetPackStream(packStream.get());
  OutputBuffer rebuilt;
  if (decoder.LoadFromMemory(tune.data, kTypeZal) != 0 || decoder.BuildOutput(rebuilt, false) != 0) return {};
  return rebuilt.data;
}

TEST(CoreThreads, EachConverterGetsWhatItGetsAlone) {
  std::vector<Bytes> modules, alone;
  for (size_t t = 0; t < kThreads; ++t) {
    modules.push_back(ThreadModule(static_cast<uint32_t>(t + 1)));
    alone.push_back(EncodeAndDecode(modules.back()));
    ASSERT_EQ(alone.back().size(), modules.back().size()) << "thread " << t << " fails alone";
  }
  std::vector<std::vector<Bytes>> results(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < kRounds; ++round) results[t].push_back(EncodeAndDecode(modules[t]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t round = 0; round < kRounds; ++round)
      EXPECT_EQ(results[t][round], alone[t]) << "thread " << t << ", round " << round;
  }
}

}  // namespace
}  // namespace zab
