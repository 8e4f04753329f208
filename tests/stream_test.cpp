// ByteStream: memory readers and writers, and file readers on the paths
// that cannot be opened; ByteReader, the bounded reader over bytes in memory.
#include <gtest/gtest.h>

#include <dirent.h>

#include <array>

#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "support/pack_fixtures.h"

namespace {

using zab::ByteStream;

// Opens ByteStream readers and writers and a ByteReader, then checks what they return at and past
// the end of their bytes. The stream tests expect short reads and unbounded seeks, the ByteReader
// test a bounded cursor whose first failure sticks. File tests compare the number of entries in
// /proc/self/fd before an open and after the stream is gone. That number includes the dot entries
// and the listing's own descriptor, which cancel out, so only differences mean anything.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(MemoryReader, ShortReadAtTheEndThenNothing) {
  std::array<uint8_t, 10> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto s = ByteStream::OpenMemoryReader(bytes.data(), 10);
  s->SeekAbsolute(8);
  // The 0xAA filler shows which bytes a short read touched: from position 8 of 10, a request for 4
  // delivers 2 and leaves the last two as they were.
  std::array<uint8_t, 4> out{0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(s->Read(out.data(), 4), 2u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{8, 9, 0xAA, 0xAA}));
  EXPECT_EQ(s->position(), 10u);
  EXPECT_EQ(s->Read(out.data(), 4), 0u);
  EXPECT_EQ(s->remaining(), 0u);
}

TEST(MemoryReader, SeeksAreUnboundedAndReadsPastTheEndDeliverNothing) {
  std::array<uint8_t, 10> bytes{};
  auto s = ByteStream::OpenMemoryReader(bytes.data(), 10);
  s->SeekAbsolute(20);
  uint8_t out = 0x55;
  EXPECT_EQ(s->Read(&out, 1), 0u);
  EXPECT_EQ(out, 0x55);
  EXPECT_EQ(s->position(), 20u);
  // The relative seek starts from the unclamped 20, giving 5; a position clamped to 10 would have
  // led below zero.
  s->SeekRelative(-15);
  EXPECT_EQ(s->position(), 5u);
  EXPECT_EQ(s->Read(&out, 1), 1u);
  EXPECT_EQ(s->position(), 6u);
}

TEST(MemoryReader, ReadExactIsAllOrNothing) {
  std::array<uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
  auto s = ByteStream::OpenMemoryReader(bytes.data(), 6);
  std::array<uint8_t, 4> out{};
  EXPECT_TRUE(s->ReadExact(out.data(), 4));
  // The filler tells a cleared buffer from an untouched one: with 2 bytes left, the failed request
  // for 4 must zero the output yet consume nothing, so the last 2 can still be read.
  out.fill(0xEE);
  EXPECT_FALSE(s->ReadExact(out.data(), 4));
  EXPECT_EQ(out, (std::array<uint8_t, 4>{}));  // nothing half-filled
  EXPECT_EQ(s->position(), 4u);
  EXPECT_TRUE(s->ReadExact(out.data(), 2));
  EXPECT_EQ(out[1], 6);
}

TEST(MemoryReader, ClosingLeavesTheCallersBufferAndNeverWrites) {
  std::array<uint8_t, 3> bytes{7, 8, 9};
  {
    auto s = ByteStream::OpenMemoryReader(bytes.data(), 3);
    const uint8_t more[] = {1, 2};
    EXPECT_EQ(s->Write(more, 2), 0u);  // readers are never written
    EXPECT_EQ(s->size(), 3u);
  }
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{7, 8, 9}));
  auto none = ByteStream::OpenMemoryReader(nullptr, 100);
  uint8_t out = 0;
  EXPECT_EQ(none->size(), 0u);
  EXPECT_EQ(none->Read(&out, 1), 0u);
}

TEST(MemoryWriter, CollectsWritesInOrderAndHandsThemOver) {
  auto s = ByteStream::OpenMemoryWriter();
  EXPECT_EQ(s->size(), 0u);
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5, 6, 7, 8};
  EXPECT_EQ(s->Write(a, 3), 3u);
  EXPECT_EQ(s->Write(b, 5), 5u);
  EXPECT_EQ(s->size(), 8u);
  EXPECT_EQ(s->position(), 8u);
  // The bytes are compared through data() first, since TakeBuffer moves them out and leaves the
  // writer empty.
  EXPECT_EQ(std::vector<uint8_t>(s->data(), s->data() + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s->TakeBuffer(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s->size(), 0u);
  EXPECT_TRUE(s->TakeBuffer().empty());
}

TEST(FileReader, PathsThatCannotBeOpenedGiveNoneAndLeakNothing) {
  zabtest::TempDir dir;
  size_t before = OpenDescriptors();
  // A directory can be opened for reading on Linux, so a null result alone would not prove that
  // its descriptor was closed again; the final count does.
  for (const std::string& path : {dir.File("missing.dul"), dir.path(), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ByteStream::OpenFileReader(path), nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(FileReader, EmptyFileHasSizeZero) {
  zabtest::TempDir dir;
  ASSERT_TRUE(zabtest::WriteFile(dir.File("empty"), {}));
  auto s = ByteStream::OpenFileReader(dir.File("empty"));
  // This must be an ASSERT, because the lines after it dereference the stream.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size(), 0u);
  uint8_t out = 0;
  EXPECT_EQ(s->Read(&out, 1), 0u);
}

TEST(FileReader, ReadsSeeksAndKeepsItsPath) {
  zabtest::TempDir dir;
  auto bytes = zabtest::MakeRampBytes(5000);
  ASSERT_TRUE(zabtest::WriteFile(dir.File("f"), bytes));
  size_t before = OpenDescriptors();
  {
    auto s = ByteStream::OpenFileReader(dir.File("f"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name(), dir.File("f"));
    EXPECT_EQ(s->size(), 5000u);
    EXPECT_EQ(s->data(), nullptr);
    std::vector<uint8_t> out(10);
    // A request for 10 at 4995 yields the last 5 and stops at 5000, so going back 4000 lands on
    // 1000.
    s->SeekAbsolute(4995);
    EXPECT_EQ(s->Read(out.data(), 10), 5u);
    EXPECT_EQ(out[0], bytes[4995]);
    s->SeekRelative(-4000);
    EXPECT_EQ(s->Read(out.data(), 3), 3u);
    EXPECT_EQ(out[0], bytes[1000]);
    s->SeekAbsolute(6000);
    EXPECT_EQ(s->Read(out.data(), 3), 0u);
    EXPECT_EQ(s->Write(out.data(), 3), 0u);
  }
  // The stream went out of scope with the block above, so its descriptor must be closed by now.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ByteReader, TheEndIsAPlaceToSeekAndSkipTo) {
  // A header that ends the file leaves the reader exactly at the end, where a
  // table of no entries starts: that is not a failure.
  const std::array<uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
  zab::ByteReader reader(bytes);
  EXPECT_TRUE(reader.Seek(6));
  EXPECT_TRUE(reader.Ok());
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_TRUE(reader.Bytes(0).empty());
  EXPECT_TRUE(reader.Ok());
  EXPECT_TRUE(reader.Seek(2));
  EXPECT_TRUE(reader.Skip(4));
  EXPECT_EQ(reader.Position(), 6u);
  EXPECT_TRUE(reader.Ok());
  // One byte further fails, leaves the position, and stays failed.
  EXPECT_EQ(reader.U8(), 0);
  EXPECT_FALSE(reader.Ok());
  EXPECT_EQ(reader.Position(), 6u);
  // Offset 0 is in range; the seek is refused only because the earlier failure is sticky.
  EXPECT_FALSE(reader.Seek(0));

  // Each overrun gets a fresh reader, as a failed one would refuse the next call whatever its
  // argument.
  zab::ByteReader past(bytes);
  EXPECT_FALSE(past.Seek(7));
  EXPECT_EQ(past.Position(), 0u);
  zab::ByteReader skipped(bytes);
  EXPECT_FALSE(skipped.Skip(7));
  EXPECT_EQ(skipped.Position(), 0u);
}

}  // namespace
