// libzab's calls as a host uses them, through zab.h and the shared library:
// modules to tunes and back in memory, the pack from memory or a file, the
// tune query, containers, passwords, and the result of every kind of misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ornwriter/orn_writer.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "zab.h"
#include "zabdll.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a context for one test.
struct Context {
  zab_context* c = zab_context_new();
  ~Context() { zab_context_free(c); }
};

// Takes over a buffer the library handed out.
Bytes Take(void* data, size_t size) {
  Bytes bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  zab_free(data);
  return bytes;
}

zabtest::ModFixture SongFixture(uint32_t seed) {
  zabtest::ModFixture fixture;
  fixture.title = "song " + std::to_string(seed);
  fixture.samples.emplace_back("lead", zabtest::NoiseBytes(2000, seed));
  fixture.samples.emplace_back("bass", zabtest::NoiseBytes(900, seed + 50));
  return fixture;
}

// The second song shares the first one's lead sample: the pack holds it once.
const Bytes kSongA = zabtest::MakeMod(SongFixture(1));
const Bytes kSongB = [] {
  zabtest::ModFixture fixture = SongFixture(2);
  fixture.samples[0].data = zabtest::NoiseBytes(2000, 1);
  return zabtest::MakeMod(fixture);
}();

Bytes Encode(zab_context* c, const Bytes& module, int format = ZAB_FORMAT_MOD) {
  void* tune = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_encode(c, format, module.data(), module.size(), &tune, &size), ZAB_OK);
  return tune ? Take(tune, size) : Bytes{};
}

Bytes PackOf(zab_context* c) {
  void* pack = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_pack_write_memory(c, &pack, &size), ZAB_OK);
  return pack ? Take(pack, size) : Bytes{};
}

int Decode(zab_context* c, const Bytes& tune, Bytes& module) {
  void* out = reinterpret_cast<void*>(1);
  size_t size = 1;
  int result = zab_decode(c, tune.data(), tune.size(), &out, &size);
  if (result == ZAB_OK) {
    module = Take(out, size);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
  }
  return result;
}

TEST(ZabApi, ModulesComeBackFromAPackInMemoryOrInAFile) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tuneA = Encode(encoder.c, kSongA);
  Bytes tuneB = Encode(encoder.c, kSongB);
  EXPECT_EQ(zab_pack_entry_count(encoder.c), 3u) << "the shared sample is stored once";
  Bytes pack = PackOf(encoder.c);
  zabtest::TempDir dir;
  ASSERT_EQ(zab_pack_write_file(encoder.c, dir.File("songs.dul").c_str()), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(dir.File("songs.dul")), pack);

  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "pack file" : "pack in memory");
    Context decoder;
    ASSERT_EQ(fromFile ? zab_use_pack_file(decoder.c, dir.File("songs.dul").c_str())
                       : zab_use_pack_memory(decoder.c, pack.data(), pack.size()),
              ZAB_OK);
    Bytes module;
    ASSERT_EQ(Decode(decoder.c, tuneA, module), ZAB_OK);
    EXPECT_EQ(module, kSongA);
    ASSERT_EQ(Decode(decoder.c, tuneB, module), ZAB_OK);
    EXPECT_EQ(module, kSongB);
  }
}

TEST(ZabApi, TunesAndPacksAreTheOnesTheOldCallsRead) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tune = Encode(encoder.c, kSongA);
  zabtest::TempDir dir;
  ASSERT_EQ(zab_pack_write_file(encoder.c, dir.File("songs.dul").c_str()), ZAB_OK);
  zabtest::WriteFileBytes(dir.File("a.zab"), tune);
  ASSERT_EQ(InitZABDll(1, 10), 0);
  EXPECT_EQ(ZABConvertZAB(dir.File("a.zab").c_str(), dir.File("a.mod").c_str(), 1), 0);
  FreeZABDll();
  EXPECT_EQ(zabtest::ReadFile(dir.File("a.mod")), kSongA);
}

TEST(ZabApi, QueryTellsWhatATuneIsWithoutItsPack) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tune = Encode(encoder.c, kSongA);
  zab_tune_info info{};
  zab_sample_record records[4]{};
  ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &info, records, 4), ZAB_OK);
  EXPECT_EQ(info.version_major, 1);
  EXPECT_EQ(info.version_minor, 20);
  EXPECT_EQ(info.source_format, ZAB_FORMAT_MOD);
  EXPECT_STREQ(info.extension, ".mod");
  EXPECT_STREQ(info.title, "song 1");
  EXPECT_STREQ(info.pack_name, "songs.dul");
  EXPECT_EQ(info.sample_count, 2u);
  EXPECT_EQ(info.module_size, kSongA.size());
  const uint32_t start = zabtest::ModSampleStart(SongFixture(1));
  EXPECT_EQ(records[0].pack_index, 0u);
  EXPECT_EQ(records[0].source_length, 2000u);
  EXPECT_EQ(records[0].position, start);
  EXPECT_EQ(records[0].transform, ZAB_TRANSFORM_WHOLE);
  EXPECT_EQ(records[1].pack_index, 1u);
  EXPECT_EQ(records[1].position, start + 2000);
  // Asked for no records, it still counts them.
  zab_tune_info countOnly{};
  ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &countOnly, nullptr, 0), ZAB_OK);
  EXPECT_EQ(countOnly.sample_count, 2u);
}

TEST(ZabApi, PasswordScramblesThePackAndIsNeverWritten) {
  char password[] = "Secret";
  Context encoder;
  ASSERT_EQ(zab_set_password(encoder.c, password), ZAB_OK);
  EXPECT_STREQ(password, "Secret");
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tune = Encode(encoder.c, kSongA);
  Bytes pack = PackOf(encoder.c);

  struct Case {
    const char* password;
    bool rebuilds;
  };
  for (const Case& c : {Case{"secret", true}, Case{"SECRET", true}, Case{"other", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.password ? c.password : "(none)");
    Context decoder;
    ASSERT_EQ(zab_set_password(decoder.c, c.password), ZAB_OK);
    ASSERT_EQ(zab_use_pack_memory(decoder.c, pack.data(), pack.size()), ZAB_OK);
    Bytes module;
    int result = Decode(decoder.c, tune, module);
    if (c.rebuilds) {
      EXPECT_EQ(result, ZAB_OK);
      EXPECT_EQ(module, kSongA);
    } else {
      EXPECT_TRUE(result != ZAB_OK || module != kSongA);
    }
  }
  // A password whose key is 0 would leave the pack readable without it.
  Context zeroKey;
  // The sum of "}~" is 125 + 126 = 251, whose key is 0.
  ASSERT_EQ(zab_set_password(zeroKey.c, "}~"), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(zeroKey.c, "songs.dul", nullptr), ZAB_OK);
  Bytes ignored = Encode(zeroKey.c, kSongA);
  void* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_pack_write_memory(zeroKey.c, &out, &size), ZAB_E_PASSWORD);
  EXPECT_EQ(out, nullptr);
}

TEST(ZabApi, ContainersGiveTheirUnitsAndDecodeWithTheirOwnPack) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tuneA = Encode(encoder.c, kSongA);
  Bytes tuneB = Encode(encoder.c, kSongB);
  Bytes pack = PackOf(encoder.c);
  std::vector<zabtools::OrnUnitInput> units = {
      {"notes", 7, {'h', 'i'}}, {"songA", ZAB_UNIT_TUNE, tuneA}, {"songs", ZAB_UNIT_PACK, pack},
      {"SongB", ZAB_UNIT_TUNE, tuneB}};
  Bytes orn = zabtools::WriteOrn("test", units);
  zabtest::TempDir dir;
  zabtest::WriteFileBytes(dir.File("music.orn"), orn);

  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "memory");
    zab_container* container = nullptr;
    ASSERT_EQ(fromFile ? zab_container_open_file(dir.File("music.orn").c_str(), &container)
                       : zab_container_open_memory(orn.data(), orn.size(), &container),
              ZAB_OK);
    ASSERT_EQ(zab_container_unit_count(container), 4u);
    zab_unit_info info{};
    ASSERT_EQ(zab_container_unit(container, 2, &info), ZAB_OK);
    EXPECT_STREQ(info.id, "songs");
    EXPECT_EQ(info.type, ZAB_UNIT_PACK);
    EXPECT_EQ(info.size, pack.size());
    EXPECT_EQ(zab_container_unit(container, 4, &info), ZAB_E_NO_UNIT);

    uint32_t index = 99;
    ASSERT_EQ(zab_container_find(container, "songb", &index), ZAB_OK);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(zab_container_find(container, "song", &index), ZAB_E_NO_UNIT);

    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(zab_container_unit_data(container, 0, &data, &size), ZAB_OK);
    EXPECT_EQ(Take(data, size), (Bytes{'h', 'i'}));

    Context decoder;  // no pack of its own: the container's is used
    void* module = nullptr;
    ASSERT_EQ(zab_container_decode(decoder.c, container, 3, &module, &size), ZAB_OK);
    EXPECT_EQ(Take(module, size), kSongB);
    EXPECT_EQ(zab_container_decode(decoder.c, container, 0, &module, &size), ZAB_E_NOT_TUNE);
    zab_container_close(container);
  }

  std::vector<zabtools::OrnUnitInput> packless = {{"songA", ZAB_UNIT_TUNE, tuneA}};
  Bytes noPack = zabtools::WriteOrn("test", packless);
  zab_container* container = nullptr;
  ASSERT_EQ(zab_container_open_memory(noPack.data(), noPack.size(), &container), ZAB_OK);
  Context decoder;
  void* module = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_container_decode(decoder.c, container, 0, &module, &size), ZAB_E_NO_CONTAINER_PACK);
  zab_container_close(container);

  Bytes cut(orn.begin(), orn.end() - 1);
  EXPECT_EQ(zab_container_open_memory(cut.data(), cut.size(), &container), ZAB_E_BAD_CONTAINER);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(zab_container_open_file(dir.File("missing.orn").c_str(), &container), ZAB_E_READ);
}

TEST(ZabApi, MisuseAndBadInputAreResults) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tune = Encode(encoder.c, kSongA);
  Bytes pack = PackOf(encoder.c);
  Bytes garbage = zabtest::NoiseBytes(300, 9);
  Context c;
  void* out = nullptr;
  size_t size = 0;
  zab_tune_info info{};

  EXPECT_EQ(zab_decode(c.c, tune.data(), tune.size(), &out, &size), ZAB_E_NO_PACK);
  EXPECT_EQ(zab_use_pack_memory(c.c, garbage.data(), garbage.size()), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_use_pack_file(c.c, "/nonexistent/songs.dul"), ZAB_E_READ);
  Bytes cutPack(pack.begin(), pack.end() - 10);
  EXPECT_EQ(zab_use_pack_memory(c.c, cutPack.data(), cutPack.size()), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_decode(c.c, tune.data(), tune.size(), &out, &size), ZAB_E_NO_PACK)
      << "a refused pack is not taken";
  ASSERT_EQ(zab_use_pack_memory(c.c, pack.data(), pack.size()), ZAB_OK);
  EXPECT_EQ(zab_use_pack_memory(c.c, garbage.data(), garbage.size()), ZAB_E_BAD_PACK);
  Bytes module;
  EXPECT_EQ(Decode(c.c, tune, module), ZAB_OK) << "the pack it had is kept";

  EXPECT_EQ(zab_decode(c.c, garbage.data(), garbage.size(), &out, &size), ZAB_E_NOT_TUNE);
  Bytes cutTune(tune.begin(), tune.end() - 20);
  EXPECT_EQ(zab_decode(c.c, cutTune.data(), cutTune.size(), &out, &size), ZAB_E_NOT_TUNE);
  EXPECT_EQ(zab_tune_query(cutTune.data(), cutTune.size(), &info, nullptr, 0), ZAB_E_NOT_TUNE);
  Context otherPack;
  ASSERT_EQ(zab_pack_begin(otherPack.c, "x.dul", nullptr), ZAB_OK);
  Bytes other = PackOf(otherPack.c);  // no entries
  ASSERT_EQ(zab_use_pack_memory(c.c, other.data(), other.size()), ZAB_OK);
  EXPECT_EQ(zab_decode(c.c, tune.data(), tune.size(), &out, &size), ZAB_E_DECODE);

  EXPECT_EQ(zab_encode(c.c, ZAB_FORMAT_MOD, garbage.data(), garbage.size(), &out, &size), ZAB_E_NOT_MODULE);
  EXPECT_EQ(zab_encode(c.c, ZAB_FORMAT_IT, kSongA.data(), kSongA.size(), &out, &size), ZAB_E_NOT_MODULE);
  EXPECT_EQ(zab_encode(c.c, 4, kSongA.data(), kSongA.size(), &out, &size), ZAB_E_ARGUMENT);
  EXPECT_EQ(out, nullptr);

  for (const char* name : {"", ".", "..", "a/b.dul", "a\\b.dul", "twenty-seven-characters.dul"})
    EXPECT_EQ(zab_pack_begin(c.c, name, nullptr), ZAB_E_PACK_NAME) << name;
  zab_encode_options badQuality{1, 2.0f, 0};
  EXPECT_EQ(zab_pack_begin(c.c, "ok.dul", &badQuality), ZAB_E_ARGUMENT);

  EXPECT_EQ(zab_decode(nullptr, tune.data(), tune.size(), &out, &size), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_decode(c.c, nullptr, 5, &out, &size), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_set_password(nullptr, "x"), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_use_pack_file(c.c, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_tune_query(tune.data(), tune.size(), nullptr, nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_container_open_memory(nullptr, 4, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_write_file(c.c, "/nonexistent/folder/x.dul"), ZAB_E_WRITE);
  for (int result = 0; result <= ZAB_E_PACK_NAME; ++result)
    EXPECT_STRNE(zab_result_message(result), "unknown result") << result;
}

TEST(ZabApi, AnAppendedPackKeepsItsEntriesForTheTunesMadeBefore) {
  zabtest::ModFixture sineFixture;
  sineFixture.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, 60));
  const Bytes sineSong = zabtest::MakeMod(sineFixture);
  char password[] = "Secret";
  Context first;
  zab_encode_options options{1, 0.4f, 1};
  ASSERT_EQ(zab_set_password(first.c, password), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(first.c, "songs.dul", &options), ZAB_OK);
  Bytes tuneA = Encode(first.c, kSongA);
  Bytes tuneSine = Encode(first.c, sineSong);
  Bytes oldPack = PackOf(first.c);

  Context second;
  ASSERT_EQ(zab_pack_begin(second.c, "songs.dul", &options), ZAB_OK);
  EXPECT_EQ(zab_pack_append(second.c, oldPack.data(), oldPack.size()), ZAB_E_PASSWORD)
      << "a scrambled pack needs its password";
  EXPECT_EQ(zab_pack_entry_count(second.c), 0u);
  ASSERT_EQ(zab_set_password(second.c, password), ZAB_OK);
  Bytes cut(oldPack.begin(), oldPack.end() - 5);
  EXPECT_EQ(zab_pack_append(second.c, cut.data(), cut.size()), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_pack_entry_count(second.c), 0u);
  ASSERT_EQ(zab_pack_append(second.c, oldPack.data(), oldPack.size()), ZAB_OK);
  EXPECT_EQ(zab_pack_append(second.c, oldPack.data(), oldPack.size()), ZAB_E_ARGUMENT) << "only into an empty pack";
  EXPECT_EQ(zab_pack_entry_count(second.c), 3u);
  Bytes tuneB = Encode(second.c, kSongB);
  EXPECT_EQ(zab_pack_entry_count(second.c), 4u) << "song B's lead is song A's";
  Bytes newPack = PackOf(second.c);
  EXPECT_LT(newPack.size(), oldPack.size() + 5000) << "the Vorbis entry is written again as it was, not raw";

  // Every tune, old or new, rebuilds with the new pack as with the pack it was made with.
  Context oldDecoder, newDecoder;
  for (Context* d : {&oldDecoder, &newDecoder}) ASSERT_EQ(zab_set_password(d->c, password), ZAB_OK);
  ASSERT_EQ(zab_use_pack_memory(oldDecoder.c, oldPack.data(), oldPack.size()), ZAB_OK);
  ASSERT_EQ(zab_use_pack_memory(newDecoder.c, newPack.data(), newPack.size()), ZAB_OK);
  for (const Bytes* tune : {&tuneA, &tuneSine}) {
    Bytes before, after;
    ASSERT_EQ(Decode(oldDecoder.c, *tune, before), ZAB_OK);
    ASSERT_EQ(Decode(newDecoder.c, *tune, after), ZAB_OK);
    EXPECT_EQ(after, before);
  }
  Bytes module;
  ASSERT_EQ(Decode(newDecoder.c, tuneB, module), ZAB_OK);
  EXPECT_EQ(module, kSongB);
}

TEST(ZabApi, VorbisAndLzoPacksDecode) {
  zabtest::ModFixture fixture;
  fixture.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, 60));
  Bytes song = zabtest::MakeMod(fixture);
  Context encoder;
  zab_encode_options options{1, 0.4f, 1};
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  Bytes tune = Encode(encoder.c, song);
  Bytes pack = PackOf(encoder.c);
  EXPECT_LT(pack.size(), 20000u * 3 / 4) << "the sine is stored Vorbis-coded";
  Context decoder;
  ASSERT_EQ(zab_use_pack_memory(decoder.c, pack.data(), pack.size()), ZAB_OK);
  Bytes module;
  ASSERT_EQ(Decode(decoder.c, tune, module), ZAB_OK);
  ASSERT_EQ(module.size(), song.size());
  const uint32_t start = zabtest::ModSampleStart(fixture);
  EXPECT_TRUE(std::equal(song.begin(), song.begin() + start, module.begin())) << "all but the sample is exact";
}

}  // namespace
