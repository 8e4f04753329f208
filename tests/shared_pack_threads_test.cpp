// Shared packs: one pack walked once and decoded with by many contexts on
// many threads at once, from a file, from memory (borrowed or copied) and
// from a host's reader; and a context that keeps its pack's walk, so that a
// decode reads its own tune's entries and nothing else. The threaded cases
// run under ThreadSanitizer (scripts/test.sh --tsan).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/zab_handles.h"
#include "zab.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Context = zabtest::ZabContext;

using zabtest::Take;

struct Collection {
  std::vector<Bytes> modules;
  std::vector<Bytes> tunes;
  Bytes pack;
};

// `songs` MODs of `samples` samples each, every third one sharing its first
// sample with the song before it, encoded into one pack (LZO1X-compressed
// when asked, so that loads expand entries too).
Collection MakeCollection(uint32_t songs, uint32_t samples, size_t sampleBytes, bool lzo, uint32_t seed) {
  Collection made;
  Context encoder;
  zab_encode_options options{sizeof(zab_encode_options), lzo ? 1 : 0, 0.4f, 0, ZAB_LZO_FAST, 0.0f};
  EXPECT_EQ(zab_pack_begin(encoder.c, "shared.dul", &options), ZAB_OK);
  for (uint32_t s = 0; s < songs; ++s) {
    zabtest::ModFixture fixture;
    fixture.title = "song " + std::to_string(s);
    for (uint32_t k = 0; k < samples; ++k) {
      const uint32_t noise = (k == 0 && s % 3 == 2) ? seed + (s - 1) * 64 : seed + s * 64 + k;
      fixture.samples.emplace_back("s" + std::to_string(k), zabtest::NoiseBytes(sampleBytes, noise));
    }
    made.modules.push_back(zabtest::MakeMod(fixture));
    void* tune = nullptr;
    size_t size = 0;
    EXPECT_EQ(zab_encode(encoder.c, ZAB_FORMAT_MOD, made.modules.back().data(), made.modules.back().size(), &tune,
                         &size),
              ZAB_OK);
    made.tunes.push_back(Take(tune, size));
  }
  void* pack = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_pack_write_memory(encoder.c, &pack, &size), ZAB_OK);
  made.pack = Take(pack, size);
  return made;
}

// A host's archive holding the pack after other bytes, read through a
// callback that counts what it delivers and checks that the library never
// calls it from two threads at once.
struct Archive {
  static constexpr size_t kPackAt = 1000;
  Bytes bytes;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<uint64_t> delivered{0};

  explicit Archive(const Bytes& pack) : bytes(kPackAt + pack.size(), 0xEE) {
    if (!pack.empty()) std::memcpy(bytes.data() + kPackAt, pack.data(), pack.size());
  }
  size_t packSize() const { return bytes.size() - kPackAt; }

  static size_t Read(void* user, uint64_t offset, void* buffer, size_t count) {
    auto* archive = static_cast<Archive*>(user);
    if (archive->inside.fetch_add(1) != 0) archive->overlapped = true;
    const size_t at = kPackAt + static_cast<size_t>(offset);
    const size_t n = at < archive->bytes.size() ? std::min(count, archive->bytes.size() - at) : 0;
    std::memcpy(buffer, archive->bytes.data() + at, n);
    archive->delivered += n;
    archive->inside.fetch_sub(1);
    return n;
  }
};

enum class Kind { File, Borrowed, Copied, Reader };

struct SharedPackHandle {
  zab_shared_pack* pack = nullptr;
  ~SharedPackHandle() { zab_shared_pack_free(pack); }
};

int Open(Kind kind, const std::string& file, const Bytes& pack, Archive& archive, zab_shared_pack** out) {
  switch (kind) {
    case Kind::File: return zab_shared_pack_open_file(file.c_str(), out);
    case Kind::Borrowed: return zab_shared_pack_open_memory(pack.data(), pack.size(), 0, out);
    case Kind::Copied: return zab_shared_pack_open_memory(pack.data(), pack.size(), 1, out);
    case Kind::Reader: return zab_shared_pack_open_reader(&Archive::Read, &archive, archive.packSize(), out);
  }
  return ZAB_E_ARGUMENT;
}

TEST(SharedPackThreads, EightContextsOnOnePackGiveEveryModuleBackFromEveryKindOfPack) {
  const Collection made = MakeCollection(24, 3, 1500, true, 7);
  zabtest::TempDir dir;
  const std::string file = dir.File("shared.dul");
  zabtest::WriteFileBytes(file, made.pack);

  for (Kind kind : {Kind::File, Kind::Borrowed, Kind::Copied, Kind::Reader}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Archive archive(made.pack);
    zab_shared_pack* opened = nullptr;
    ASSERT_EQ(Open(kind, file, made.pack, archive, &opened), ZAB_OK);
    EXPECT_EQ(zab_shared_pack_entry_count(opened), 24u * 3 - 24u / 3);
    constexpr size_t kThreads = 8;
    std::vector<Context> contexts(kThreads);
    for (Context& context : contexts) ASSERT_EQ(zab_use_shared_pack(context.c, opened), ZAB_OK);
    // The contexts hold the pack now; the host's handle may go first.
    zab_shared_pack_free(opened);

    // Every thread decodes every tune twice, starting at its own place, so
    // that different tunes load at once and a context's kept entries serve
    // its second round.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const size_t n = made.tunes.size();
        for (size_t step = 0; step < 2 * n; ++step) {
          const size_t i = (t * 5 + step) % n;
          void* module = nullptr;
          size_t size = 0;
          const int result = zab_decode(contexts[t].c, made.tunes[i].data(), made.tunes[i].size(), &module, &size);
          if (result != ZAB_OK || Take(module, size) != made.modules[i]) ++wrong[t];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_FALSE(archive.overlapped) << "the host's reader was called from two threads at once";
  }
}

// A container is only read by its decodes: eight contexts decode its units
// on eight threads at once from its one walk of the pack unit, and a
// context's own pack stays as it was.
TEST(SharedPackThreads, EightContextsDecodeOneContainerAtOnce) {
  const Collection made = MakeCollection(24, 3, 1500, true, 11);
  const Collection other = MakeCollection(2, 2, 900, false, 99);
  std::vector<std::string> ids;
  std::vector<zab_unit_input> units{{"PACK", ZAB_UNIT_PACK, made.pack.data(), made.pack.size()}};
  for (size_t i = 0; i < made.tunes.size(); ++i) ids.push_back("T" + std::to_string(i));
  for (size_t i = 0; i < made.tunes.size(); ++i)
    units.push_back({ids[i].c_str(), ZAB_UNIT_TUNE, made.tunes[i].data(), made.tunes[i].size()});
  void* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(zab_container_write_memory(nullptr, units.data(), units.size(), &bytes, &size), ZAB_OK);
  const Bytes written = Take(bytes, size);
  zab_container* container = nullptr;
  ASSERT_EQ(zab_container_open_memory(written.data(), written.size(), &container), ZAB_OK);

  constexpr size_t kThreads = 8;
  std::vector<Context> contexts(kThreads);
  for (Context& context : contexts)
    ASSERT_EQ(zab_use_pack_memory(context.c, other.pack.data(), other.pack.size()), ZAB_OK);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const size_t n = made.tunes.size();
      for (size_t step = 0; step < 2 * n; ++step) {
        const size_t i = (t * 5 + step) % n;
        void* module = nullptr;
        size_t length = 0;
        // Unit 0 is the pack; tune i is unit i + 1.
        int result = zab_container_decode(contexts[t].c, container, static_cast<uint32_t>(i + 1), &module, &length);
        if (result != ZAB_OK || Take(module, length) != made.modules[i]) ++wrong[t];
        // The context's own pack, between two of the container's tunes.
        const size_t k = step % other.tunes.size();
        result = zab_decode(contexts[t].c, other.tunes[k].data(), other.tunes[k].size(), &module, &length);
        if (result != ZAB_OK || Take(module, length) != other.modules[k]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  zab_container_close(container);
}

TEST(SharedPack, ADecodeReadsItsOwnTunesEntriesNotThePacksWalk) {
  // 400 songs of 4 samples: a pack of 1,600 entries, about 1 MB.
  const Collection made = MakeCollection(400, 4, 600, false, 1000);
  Archive archive(made.pack);
  SharedPackHandle shared;
  ASSERT_EQ(zab_shared_pack_open_reader(&Archive::Read, &archive, archive.packSize(), &shared.pack), ZAB_OK);
  const uint64_t walked = archive.delivered;
  Context context;
  ASSERT_EQ(zab_use_shared_pack(context.c, shared.pack), ZAB_OK);
  for (size_t i : {size_t{0}, size_t{199}, size_t{399}, size_t{200}}) {
    const uint64_t before = archive.delivered;
    void* module = nullptr;
    size_t size = 0;
    ASSERT_EQ(zab_decode(context.c, made.tunes[i].data(), made.tunes[i].size(), &module, &size), ZAB_OK);
    EXPECT_EQ(Take(module, size), made.modules[i]);
    // Its at most four entries of 600 bytes, and the gaps a merged read
    // takes along: far below what a walk of 1,600 entries reads.
    const uint64_t read = archive.delivered - before;
    EXPECT_LT(read, 40u * 1024) << "tune " << i;
    EXPECT_LT(read, walked / 4) << "tune " << i;
  }
}

TEST(SharedPack, APackFileChangedInPlaceIsWalkedAgainByTheContextUsingIt) {
  const Collection first = MakeCollection(4, 2, 1200, false, 10);
  const Collection second = MakeCollection(6, 2, 1300, true, 20);
  zabtest::TempDir dir;
  const std::string file = dir.File("shared.dul");
  zabtest::WriteFileBytes(file, first.pack);
  Context context;
  ASSERT_EQ(zab_use_pack_file(context.c, file.c_str()), ZAB_OK);
  void* module = nullptr;
  size_t size = 0;
  ASSERT_EQ(zab_decode(context.c, first.tunes[3].data(), first.tunes[3].size(), &module, &size), ZAB_OK);
  EXPECT_EQ(Take(module, size), first.modules[3]);

  // The same file (the context holds it open) with other contents.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, second.pack.data(), second.pack.size()), static_cast<ssize_t>(second.pack.size()));
  ::close(fd);
  ASSERT_EQ(zab_decode(context.c, second.tunes[5].data(), second.tunes[5].size(), &module, &size), ZAB_OK);
  EXPECT_EQ(Take(module, size), second.modules[5]);
}

TEST(SharedPack, OpeningRefusesWhatUsingAPackRefuses) {
  const Collection made = MakeCollection(2, 2, 800, false, 30);
  Bytes cut(made.pack.begin(), made.pack.begin() + static_cast<std::ptrdiff_t>(made.pack.size() / 2));
  Bytes notPack = zabtest::NoiseBytes(500, 3);
  zab_shared_pack* pack = reinterpret_cast<zab_shared_pack*>(1);
  struct Case {
    const Bytes& bytes;
    int expected;
  };
  for (const Case& c : {Case{cut, ZAB_E_BAD_PACK}, Case{notPack, ZAB_E_BAD_PACK}, Case{made.pack, ZAB_OK}}) {
    for (int copy : {0, 1}) {
      EXPECT_EQ(zab_shared_pack_open_memory(c.bytes.data(), c.bytes.size(), copy, &pack), c.expected);
      EXPECT_EQ(pack == nullptr, c.expected != ZAB_OK);
      zab_shared_pack_free(pack);
      Context context;
      EXPECT_EQ(zab_use_pack_memory(context.c, c.bytes.data(), c.bytes.size()), c.expected);
    }
  }
  EXPECT_EQ(zab_shared_pack_open_file("/nonexistent/shared.dul", &pack), ZAB_E_READ);
  EXPECT_EQ(pack, nullptr);
  EXPECT_EQ(zab_shared_pack_open_reader(nullptr, nullptr, 10, &pack), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_shared_pack_open_memory(nullptr, 10, 0, &pack), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_use_shared_pack(nullptr, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_shared_pack_entry_count(nullptr), 0u);
}

}  // namespace
