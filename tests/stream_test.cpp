// ByteStream: memory readers and writers, and file readers on the paths
// that cannot be opened; ByteReader, the bounded reader over bytes in memory;
// the whole-stretch reads and writes on a descriptor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <optional>
#include <thread>

#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "stream/descriptor_io.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"

namespace {

using zab::ByteStream;

// The count includes the entries for this folder and its parent, and the descriptor that opendir
// itself holds. These extras are the same in both counts of a test, so a count means something
// only when compared with another.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// From place 8 of 10 a read of 4 delivers 2 bytes. The 0xAA fill shows that the read leaves the
// rest of the caller's buffer alone.
TEST(MemoryReader, ShortReadAtTheEndThenNothing) {
  std::array<uint8_t, 10> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto s = ByteStream::OpenMemoryReader(bytes.data(), 10);
  s->SeekAbsolute(8);
  std::array<uint8_t, 4> out{0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(s->Read(out.data(), 4), 2u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{8, 9, 0xAA, 0xAA}));
  EXPECT_EQ(s->position(), 10u);
  EXPECT_EQ(s->Read(out.data(), 4), 0u);
  EXPECT_EQ(s->remaining(), 0u);
}

// The position is not clamped to the size: it stays at 20 in a stream of 10 bytes, even after a
// read that delivers nothing. The step of -15 therefore lands on 5; from a clamped 10 it would
// have gone below zero.
TEST(MemoryReader, SeeksAreUnboundedAndReadsPastTheEndDeliverNothing) {
  std::array<uint8_t, 10> bytes{};
  auto s = ByteStream::OpenMemoryReader(bytes.data(), 10);
  s->SeekAbsolute(20);
  uint8_t out = 0x55;
  EXPECT_EQ(s->Read(&out, 1), 0u);
  EXPECT_EQ(out, 0x55);
  EXPECT_EQ(s->position(), 20u);
  s->SeekRelative(-15);
  EXPECT_EQ(s->position(), 5u);
  EXPECT_EQ(s->Read(&out, 1), 1u);
  EXPECT_EQ(s->position(), 6u);
}

// After the first 4 bytes 2 are left, so a second request for 4 fails. It clears the output and
// leaves the position at 4, which is why the last 2 bytes can still be read afterwards.
TEST(MemoryReader, ReadExactIsAllOrNothing) {
  std::array<uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
  auto s = ByteStream::OpenMemoryReader(bytes.data(), 6);
  std::array<uint8_t, 4> out{};
  EXPECT_TRUE(s->ReadExact(out.data(), 4));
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
    // The inner scope destroys the stream before the buffer is compared, so the comparison covers
    // closing as well as the refused write.
    auto s = ByteStream::OpenMemoryReader(bytes.data(), 3);
    const uint8_t more[] = {1, 2};
    EXPECT_EQ(s->Write(more, 2), 0u);  // readers are never written
    EXPECT_EQ(s->size(), 3u);
  }
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{7, 8, 9}));
  // A null buffer counts as empty whatever length is claimed for it: the size is 0, not 100.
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
  // The contents are looked at through data() first, because TakeBuffer moves them out: after it
  // the size is 0 and a second take gives an empty vector.
  EXPECT_EQ(std::vector<uint8_t>(s->data(), s->data() + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s->TakeBuffer(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s->size(), 0u);
  EXPECT_TRUE(s->TakeBuffer().empty());
}

TEST(FileReader, PathsThatCannotBeOpenedGiveNoneAndLeakNothing) {
  zabtest::TempDir dir;
  size_t before = OpenDescriptors();
  // A missing file, a directory and an empty path. The directory matters most for leaks: Linux
  // lets a directory be opened for reading, so a descriptor may already exist when the reader
  // turns the path down.
  for (const std::string& path : {dir.File("missing.dul"), dir.path(), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ByteStream::OpenFileReader(path), nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// An empty file is not a failure to open: the stream exists, has size 0 and delivers nothing.
TEST(FileReader, EmptyFileHasSizeZero) {
  zabtest::TempDir dir;
  ASSERT_TRUE(zabtest::WriteFile(dir.File("empty"), {}));
  auto s = ByteStream::OpenFileReader(dir.File("empty"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size(), 0u);
  uint8_t out = 0;
  EXPECT_EQ(s->Read(&out, 1), 0u);
}

TEST(FileReader, ReadsSeeksAndKeepsItsPath) {
  zabtest::TempDir dir;
  auto bytes = zabtest::MakeRampBytes(5000);
  ASSERT_TRUE(zabtest::WriteFile(dir.File("f"), bytes));
  // Counted before the inner scope opens the stream, so that an equal count after the scope shows
  // that destroying the stream closed its descriptor.
  size_t before = OpenDescriptors();
  {
    auto s = ByteStream::OpenFileReader(dir.File("f"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name(), dir.File("f"));
    EXPECT_EQ(s->size(), 5000u);
    // A file reader has no bytes in memory to point at, unlike the memory writer, whose data()
    // gives its contents.
    EXPECT_EQ(s->data(), nullptr);
    std::vector<uint8_t> out(10);
    s->SeekAbsolute(4995);
    EXPECT_EQ(s->Read(out.data(), 10), 5u);
    EXPECT_EQ(out[0], bytes[4995]);
    // The short read stopped at the end, 5000, so 4000 back is byte 1000.
    s->SeekRelative(-4000);
    EXPECT_EQ(s->Read(out.data(), 3), 3u);
    EXPECT_EQ(out[0], bytes[1000]);
    s->SeekAbsolute(6000);
    EXPECT_EQ(s->Read(out.data(), 3), 0u);
    EXPECT_EQ(s->Write(out.data(), 3), 0u);
  }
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
  // Place 0 is within the bytes, so this seek fails only because of the earlier failure.
  EXPECT_FALSE(reader.Seek(0));

  // A failure sticks to its reader, so the seek and the skip that go one byte too far each start
  // from a fresh one.
  zab::ByteReader past(bytes);
  EXPECT_FALSE(past.Seek(7));
  EXPECT_EQ(past.Position(), 0u);
  zab::ByteReader skipped(bytes);
  EXPECT_FALSE(skipped.Skip(7));
  EXPECT_EQ(skipped.Position(), 0u);
}

// A ramp cut into stretches of 0 to `longest` bytes, empty ones among them.
struct CutRamp {
  CutRamp(uint32_t length, size_t longest) : bytes(zabtest::MakeRampBytes(length, 1)) {
    // The sizes run 0, 1, ... longest and start again: with longest 7, eight stretches hold 28
    // bytes. An empty stretch leaves `at` where it is, but the next size is 1, so the loop moves
    // on as long as longest is at least 1. The last stretch is cut to the bytes that remain.
    for (size_t at = 0, size = 0; at < bytes.size(); at += size, size = (size + 1) % (longest + 1))
      stretches.emplace_back(bytes.data() + at, std::min(size, bytes.size() - at));
  }
  std::vector<uint8_t> bytes;
  // These point into `bytes`, so they hold only while that vector lives and keeps its buffer. A
  // copy of the struct would still point into the original.
  std::vector<std::span<const uint8_t>> stretches;
};

off_t Position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

TEST(WriteStretches, PutsEveryStretchInOrderFromAnOffsetOrTheFilePosition) {
  // More stretches than one gathered write takes.
  const CutRamp ramp(20000, 7);
  // 20000 bytes make 5717 stretches: 714 rounds of eight hold 19992 bytes, and five more stretches
  // take the last 8. Linux takes 1024 in one gathered write.
  ASSERT_GT(ramp.stretches.size(), size_t{IOV_MAX});
  const std::vector<uint8_t> before(20, 'x');
  constexpr off_t kPosition = 7;
  const std::optional<uint64_t> offsets[] = {std::nullopt, 12, 40};  // at the position, inside, past the end
  for (const std::optional<uint64_t>& offset : offsets) {
    SCOPED_TRACE(offset ? std::to_string(*offset) : "the position");
    zabtest::TempDir dir;
    ASSERT_TRUE(zabtest::WriteFile(dir.File("f"), before));
    const int fd = ::open(dir.File("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A place other than 0 tells a write at the file position from one at the start, and shows
    // below whether a write at an offset moved the position.
    ASSERT_EQ(::lseek(fd, kPosition, SEEK_SET), kPosition);
    EXPECT_EQ(zab::WriteStretches(fd, ramp.stretches, offset), 0);
    const size_t start = offset ? *offset : kPosition;
    // Without an offset the position moves on by what was written, from 7 to 20007. With one it
    // stays at 7.
    EXPECT_EQ(Position(fd), offset ? kPosition : kPosition + static_cast<off_t>(ramp.bytes.size()));
    ::close(fd);
    std::vector<uint8_t> expected = before;
    // The ramp is far longer than the 20 bytes already there, so this always grows the file. For
    // offset 40 the zeros it adds at 20 to 39 are the gap the file system leaves.
    expected.resize(start + ramp.bytes.size(), 0);
    std::copy(ramp.bytes.begin(), ramp.bytes.end(), expected.begin() + static_cast<ptrdiff_t>(start));
    EXPECT_EQ(zabtest::ReadFile(dir.File("f")), expected);
  }
}

// The signal needs a real handler: an ignored signal would not interrupt the write, and the
// default action of SIGUSR1 ends the process.
void Nothing(int) {}

// The scheduler's state of one of this process's threads ('S' asleep).
char TaskState(pid_t task) {
  const std::vector<uint8_t> stat = zabtest::ReadFile("/proc/self/task/" + std::to_string(task) + "/stat");
  const std::string text(stat.begin(), stat.end());
  const size_t end = text.rfind(')');  // past the name, which may hold anything
  // The state letter follows the closing parenthesis and one space, hence the 2. An unreadable or
  // cut-off file gives '?', which does not count as asleep.
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

// A signal that reaches a writer blocked on a full pipe ends its write short,
// part way into a stretch; the writer goes on from there.
TEST(WriteStretches, GoesOnAfterAShortWrite) {
  // Stretches long enough that the first write holds more than the pipe does.
  const CutRamp ramp(64 * 1024, 99);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // The kernel may round the size up and answers with the capacity it really set, so the check
  // below uses that answer and not 4096.
  const int capacity = ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  ASSERT_LT(static_cast<size_t>(capacity), ramp.bytes.size());
  struct sigaction interrupt {}, previous {};
  interrupt.sa_handler = Nothing;  // no SA_RESTART: the write returns what it wrote
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

  int written = -1;
  // Atomic because this thread polls it while the writer runs; 0 means the writer has not started.
  // `written` needs no such care, as it is read only after the join.
  std::atomic<pid_t> writerTask{0};
  std::thread writer([&] {
    writerTask = ::gettid();
    written = zab::WriteStretches(pipeFds[1], ramp.stretches);
    ::close(pipeFds[1]);
  });
  // Bytes in the pipe and the writer asleep: it waits in its first write,
  // with bytes left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int queued = 0;
    // Being asleep alone could mean a wait before the write began, and queued bytes alone could
    // mean a write still copying. The test for 0 comes first, so that TaskState gets a real
    // thread.
    waiting = writerTask != 0 && ::ioctl(pipeFds[0], FIONREAD, &queued) == 0 && queued > 0 &&
              TaskState(writerTask) == 'S';
  }
  // This does not stop the test on failure: returning here would destroy a thread not yet joined,
  // which ends the whole program.
  EXPECT_TRUE(waiting);
  ::pthread_kill(writer.native_handle(), SIGUSR1);

  std::vector<uint8_t> got;
  uint8_t chunk[1000];
  // A read gives 0 once the pipe is drained and the writer has closed its end, so that close is
  // what ends this loop.
  for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << errno;
    got.insert(got.end(), chunk, chunk + n);
  }
  // The join comes before the old signal action is restored, so the writer cannot meet the signal
  // under that action.
  writer.join();
  ::close(pipeFds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(got, ramp.bytes);
}

TEST(WriteStretches, AFailedWriteAnswersWhyInItsResultAndErrno) {
  zabtest::TempDir dir;
  ASSERT_TRUE(zabtest::WriteFile(dir.File("f"), {}));
  const int readOnly = ::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const std::vector<uint8_t> bytes(10, 'b');
  const std::span<const uint8_t> stretches[] = {bytes};
  struct Case {
    const char* what;
    int fd;
    std::optional<uint64_t> offset;
    int error;
  };
  const Case cases[] = {
      {"a descriptor open for reading", readOnly, std::nullopt, EBADF},
      {"a pipe, at an offset", pipeFds[1], 0, ESPIPE},
      {"no descriptor", -1, 0, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that an error left by the case before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(zab::WriteStretches(c.fd, stretches, c.offset), c.error);
    EXPECT_EQ(errno, c.error);
  }
  ::close(readOnly);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// The size limit lets the first write through in part, to the limit, and
// fails the next.
TEST(WriteStretches, WhatFitsIsWrittenWhenTheFileMayNotGrowFurther) {
  const CutRamp ramp(10000, 99);
  // The file may hold 4096 bytes and the writing starts at 1000, so 3096 bytes of the ramp fit.
  constexpr uint64_t kOffset = 1000, kLimit = 4096;
  zabtest::TempDir dir;
  const std::string path = dir.File("f");
  zabtest::MeasureLimits limits;
  limits.fileSizeLimit = kLimit;
  zabtest::MeasuredCall call = zabtest::RunMeasured(
      [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // -1 is no errno value, so a failed open cannot be taken for the expected EFBIG.
        if (fd < 0) return int32_t{-1};
        const int error = zab::WriteStretches(fd, ramp.stretches, kOffset);
        ::close(fd);
        return int32_t{error};
      },
      limits);
  ASSERT_TRUE(call.returned) << call.Describe();
  EXPECT_EQ(call.result, EFBIG);
  std::vector<uint8_t> expected(kOffset, 0);
  expected.insert(expected.end(), ramp.bytes.begin(), ramp.bytes.begin() + (kLimit - kOffset));
  EXPECT_EQ(zabtest::ReadFile(path), expected);
}

TEST(ReadAllAt, FillsTheStretchOrAnswersWhyNot) {
  zabtest::TempDir dir;
  const std::vector<uint8_t> bytes = zabtest::MakeRampBytes(5000, 1);
  ASSERT_TRUE(zabtest::WriteFile(dir.File("f"), bytes));
  const int fd = ::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
  const int writeOnly = ::open(dir.File("f").c_str(), O_WRONLY | O_CLOEXEC);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // With 100 bytes waiting, the pipe case fails because a pipe has no offsets and not for want of
  // data.
  ASSERT_EQ(::write(pipeFds[1], bytes.data(), 100), 100);
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  struct Case {
    const char* what;
    int fd;
    uint64_t offset;
    size_t length;
    int error;
  };
  // The file holds 5000 bytes. From 4990 a request for 11 finds 10 and misses one, which is EIO:
  // the end of a file sets no errno of its own. A request for nothing succeeds even at 9000.
  const Case cases[] = {
      {"inside the file", fd, 1000, 3000, 0},
      {"to the end", fd, 1000, 4000, 0},
      {"nothing, past the end", fd, 9000, 0, 0},
      {"past the end, after a short read", fd, 4990, 11, EIO},
      {"at the end", fd, 5000, 1, EIO},
      {"a pipe", pipeFds[0], 0, 10, ESPIPE},
      {"a descriptor open for writing", writeOnly, 0, 10, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(c.length);
    errno = 0;
    EXPECT_EQ(zab::ReadAllAt(c.fd, c.offset, out), c.error);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    } else {
      // Offset 9000 is brought back to 5000, since an iterator past the end of the vector may not
      // be formed. Its length is 0, so the expected range is empty.
      const size_t from = std::min<size_t>(c.offset, bytes.size());
      EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(from),
                                          bytes.begin() + static_cast<ptrdiff_t>(from + c.length)));
    }
  }
  // Still where it was set before the cases: reads at an offset leave the descriptor's own
  // position alone.
  EXPECT_EQ(Position(fd), 3);
  for (int open : {fd, writeOnly, pipeFds[0], pipeFds[1]}) ::close(open);
}

}  // namespace
