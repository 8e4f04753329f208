// The bounded reader: over a stream seen through a small window it must give
// exactly what it gives over the same bytes as a span, whatever the reads,
// the window size and where the reads cross the window's edges.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "support/pack_fixtures.h"

namespace {

using zab::ByteReader;
using zab::ByteStream;

// Applies one pseudo-random run of reads to a reader and records everything
// it returns, the position after each read and the failure flag.
// Views and texts stay within the window (a window reader gives no more).
std::vector<uint64_t> RunOfReads(const std::function<ByteReader()>& make, uint32_t seed, size_t window) {
  std::mt19937 random(seed);
  ByteReader in = make();
  std::vector<uint64_t> seen;
  const size_t size = in.Size();
  for (int step = 0; step < 400; ++step) {
    const size_t big = 3 * window + 5;
    switch (random() % 10) {
      case 0: seen.push_back(in.U8()); break;
      case 1: seen.push_back(in.U16LE()); break;
      case 2: seen.push_back(in.U16BE()); break;
      case 3: seen.push_back(in.U32LE()); break;
      case 4: seen.push_back(in.Skip(random() % (big + 1))); break;
      case 5: seen.push_back(in.Seek(random() % (size + 2))); break;
      case 6: {
        auto view = in.Bytes(random() % (window + 1));
        seen.push_back(view.size());
        for (uint8_t b : view) seen.push_back(b);
        break;
      }
      case 7: {
        std::vector<uint8_t> out(random() % (big + 1), 0xEE);
        seen.push_back(in.CopyTo(out.data(), out.size()));
        for (uint8_t b : out) seen.push_back(b);
        break;
      }
      case 8: {
        std::string text = in.Text(random() % (std::min<size_t>(window, 6) + 1));
        seen.push_back(text.size());
        for (char c : text) seen.push_back(static_cast<uint8_t>(c));
        break;
      }
      default: seen.push_back(in.Expect("ab")); break;
    }
    seen.push_back(in.Position());
    seen.push_back(in.Ok());
    // A failed run starts again, so that most reads happen on a good reader.
    if (!in.Ok() && random() % 2 == 0) in = make();
  }
  return seen;
}

std::vector<uint8_t> TestBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  // Small values and "ab" pairs, so texts end early and Expect sometimes holds.
  for (size_t i = 0; i < size; ++i) bytes[i] = random() % 4 == 0 ? 0 : static_cast<uint8_t>('a' + random() % 3);
  return bytes;
}

TEST(ByteReader, AStreamWindowReadsExactlyWhatTheSpanReads) {
  zabtest::TempDir dir;
  for (size_t size : {0u, 1u, 7u, 64u, 1000u}) {
    const std::vector<uint8_t> bytes = TestBytes(size, static_cast<uint32_t>(size));
    const std::string path = dir.File("bytes" + std::to_string(size));
    ASSERT_TRUE(zabtest::WriteFile(path, bytes));
    for (size_t window : {4u, 13u, 64u, 4096u}) {
      for (uint32_t seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE("size " + std::to_string(size) + ", window " + std::to_string(window) + ", seed " +
                     std::to_string(seed));
        const auto expected = RunOfReads([&] { return ByteReader(bytes); }, seed, window);
        auto file = ByteStream::OpenFileReader(path);
        auto memory = ByteStream::OpenMemoryReader(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_TRUE(file);
        for (ByteStream* stream : {file.get(), memory.get()}) {
          std::vector<uint8_t> buffer(window);
          auto make = [&] {
            ByteReader windowed(*stream, buffer);
            // Short refills after long skips must not change what is read.
            if (seed % 2 == 1) windowed.SetSkipReadAhead(window / 2 + 1, 3);
            return windowed;
          };
          EXPECT_EQ(RunOfReads(make, seed, window), expected);
        }
      }
    }
  }
}

TEST(ByteReader, AFileThatShrinksUnderAWindowFailsTheRead) {
  zabtest::TempDir dir;
  const std::string path = dir.File("shrinks");
  std::vector<uint8_t> bytes = TestBytes(300, 5);
  ASSERT_TRUE(zabtest::WriteFile(path, bytes));
  auto stream = ByteStream::OpenFileReader(path);
  ASSERT_TRUE(stream);
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  std::vector<uint8_t> buffer(16);
  ByteReader in(*stream, buffer);
  EXPECT_EQ(in.Size(), 300u);
  EXPECT_TRUE(in.Seek(90));
  std::vector<uint8_t> out(20, 0xEE);
  EXPECT_FALSE(in.CopyTo(out.data(), out.size()));
  EXPECT_EQ(out, std::vector<uint8_t>(20, 0));
  EXPECT_EQ(in.Position(), 90u);
  EXPECT_FALSE(in.Ok());
}

}  // namespace
