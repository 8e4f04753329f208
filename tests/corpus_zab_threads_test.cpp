// The real-module corpus through libzab on 8 threads at once, one context
// each: every module is encoded into a tune of a shared pack, and every tune
// decoded from memory must give the module file byte for byte. Run under
// ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/zab_handles.h"
#include "zab.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kThreads = 8;

struct Song {
  std::string path;
  int format = ZAB_FORMAT_UNKNOWN;
  Bytes module;
  Bytes tune;
};

using Context = zabtest::ZabContext;

std::vector<Song> CorpusSongs() {
  std::vector<Song> songs;
  std::optional<std::vector<std::string>> list = zabtest::ReadCorpusList();
  if (!list) return songs;
  for (const std::string& path : *list) {
    int format = zab_format_from_name(path.c_str());
    if (format == ZAB_FORMAT_UNKNOWN) continue;
    Song& song = songs.emplace_back();
    song.path = path;
    song.format = format;
    song.module = zabtest::ReadFile(path);
  }
  return songs;
}

// Runs `work(thread, i)` for every i below `count`, the items shared out
// among the threads as they become free.
template <class Work>
void OnThreads(size_t count, Work&& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = next++; i < count; i = next++) work(t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(CorpusZabThreads, EveryModuleComesBackOnEightThreadsAtOnce) {
  std::vector<Song> songs = CorpusSongs();
  if (songs.empty()) GTEST_SKIP() << "no corpus at " << zabtest::CorpusListPath() << "; run scripts/fetch-corpus.sh";

  // One pack for the whole corpus, built on one context.
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "corpus.dul", nullptr), ZAB_OK);
  for (Song& song : songs) {
    void* tune = nullptr;
    size_t size = 0;
    ASSERT_EQ(zab_encode(encoder.c, song.format, song.module.data(), song.module.size(), &tune, &size), ZAB_OK)
        << song.path;
    song.tune.assign(static_cast<uint8_t*>(tune), static_cast<uint8_t*>(tune) + size);
    zab_free(tune);
  }
  void* packData = nullptr;
  size_t packSize = 0;
  ASSERT_EQ(zab_pack_write_memory(encoder.c, &packData, &packSize), ZAB_OK);
  Bytes pack(static_cast<uint8_t*>(packData), static_cast<uint8_t*>(packData) + packSize);
  zab_free(packData);

  // Every thread has its own context with its own copy of the pack.
  std::vector<Context> contexts(kThreads);
  for (Context& context : contexts) ASSERT_EQ(zab_use_pack_memory(context.c, pack.data(), pack.size()), ZAB_OK);
  std::vector<int> results(songs.size(), -1);
  std::vector<char> identical(songs.size(), 0);
  std::set<size_t> threadsUsed;
  std::vector<size_t> threadOf(songs.size(), kThreads);
  OnThreads(songs.size(), [&](size_t t, size_t i) {
    void* module = nullptr;
    size_t size = 0;
    results[i] = zab_decode(contexts[t].c, songs[i].tune.data(), songs[i].tune.size(), &module, &size);
    const Bytes& expected = songs[i].module;
    identical[i] = module && size == expected.size() && std::memcmp(module, expected.data(), size) == 0;
    zab_free(module);
    threadOf[i] = t;
  });
  for (size_t i = 0; i < songs.size(); ++i) {
    EXPECT_EQ(results[i], ZAB_OK) << songs[i].path << ": " << zab_result_message(results[i]);
    EXPECT_TRUE(identical[i]) << songs[i].path << " does not come back byte for byte";
    threadsUsed.insert(threadOf[i]);
  }
  EXPECT_GT(threadsUsed.size(), 1u) << "the decoding did not spread over threads";
}

TEST(CorpusZabThreads, ContextsEncodeOnEightThreadsAsOneDoesAlone) {
  std::vector<Song> songs = CorpusSongs();
  if (songs.empty()) GTEST_SKIP() << "no corpus at " << zabtest::CorpusListPath() << "; run scripts/fetch-corpus.sh";

  // Each module alone in a pack of its own, once here and once on a thread
  // among others doing the same: the tunes and packs must be the same bytes.
  auto encodeAlone = [](const Song& song, Bytes& tune, Bytes& pack) {
    Context context;
    zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
    void* data = nullptr;
    size_t size = 0;
    if (zab_pack_begin(context.c, "song.dul", &options) != ZAB_OK) return false;
    if (zab_encode(context.c, song.format, song.module.data(), song.module.size(), &data, &size) != ZAB_OK)
      return false;
    tune.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    zab_free(data);
    if (zab_pack_write_memory(context.c, &data, &size) != ZAB_OK) return false;
    pack.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    zab_free(data);
    return true;
  };
  // A share of the corpus keeps this short under ThreadSanitizer; the
  // largest modules would dominate it.
  std::vector<const Song*> chosen;
  for (const Song& song : songs)
    if (song.module.size() < 400000) chosen.push_back(&song);
  ASSERT_FALSE(chosen.empty());
  std::vector<Bytes> tunes(chosen.size()), packs(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) ASSERT_TRUE(encodeAlone(*chosen[i], tunes[i], packs[i]));

  std::vector<char> same(chosen.size(), 0);
  OnThreads(chosen.size(), [&](size_t, size_t i) {
    Bytes tune, pack;
    same[i] = encodeAlone(*chosen[i], tune, pack) && tune == tunes[i] && pack == packs[i];
  });
  for (size_t i = 0; i < chosen.size(); ++i) EXPECT_TRUE(same[i]) << chosen[i]->path;
}

}  // namespace
