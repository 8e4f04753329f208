// libzab's calls as a host uses them, through zab.h and the shared library:
// modules to tunes and back in memory, the pack from memory or a file, the
// tune query, containers, passwords, and the result of every kind of misuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <sys/resource.h>
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "container/orn_writer.h"
#include "pack/pack_format.h"
#include "pack/pack_writer.h"
#include "pack/password_sum.h"
#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "support/bytes.h"
#include "support/fixture_modules.h"
#include "support/module_builders.h"
#include "support/no_unnamed_files.h"
#include "support/ordinary_user.h"
#include "support/pack_fixtures.h"
#include "support/zab_handles.h"
#include "zab.h"
#include "zab_files.h"
#include "zabdll.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Context = zabtest::ZabContext;

using zabtest::Take;

// The seed decides the sample bytes: the lead uses the seed itself and the bass the seed plus 50.
// Song 1 therefore holds noise 1 and 51, song 2 noise 2 and 52. Later helpers regenerate noise 1
// and 51 to find or reuse song A's samples, so these numbers must stay in step.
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
  // Song 2's lead is overwritten with noise 1, the lead of song A. A pack of both songs then needs
  // A's lead, A's bass and B's bass, in that order: three entries for four samples.
  zabtest::ModFixture fixture = SongFixture(2);
  fixture.samples[0].data = zabtest::NoiseBytes(2000, 1);
  return zabtest::MakeMod(fixture);
}();

// Encoding also adds the module's new samples to the pack being built in c, so the order of these
// calls decides the entry numbers. A failure is recorded without ending the test, and the result
// is then empty.
Bytes Encode(zab_context* c, const Bytes& module, int format = ZAB_FORMAT_MOD) {
  void* tune = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_encode(c, format, module.data(), module.size(), &tune, &size), ZAB_OK);
  return tune ? Take(tune, size) : Bytes{};
}

// Writing a pack does not end it: tests encode further songs into the same context afterwards and
// write again. Two calls with nothing encoded between them serve as a reference for the bytes a
// file must hold.
Bytes PackOf(zab_context* c) {
  void* pack = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_pack_write_memory(c, &pack, &size), ZAB_OK);
  return pack ? Take(pack, size) : Bytes{};
}

int Decode(zab_context* c, const Bytes& tune, Bytes& module) {
  // The outputs start as a pointer of 1 and a size of 1, so the checks in the failure branch prove
  // that a failed call resets them. On failure the caller's module is left as it was.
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
  // The writer to a file and the writer to memory must agree byte for byte, which lets the loop
  // below use either source with the same tunes.
  EXPECT_EQ(zabtest::ReadFile(dir.File("songs.dul")), pack);

  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "pack file" : "pack in memory");
    Context decoder;
    ASSERT_EQ(fromFile ? zab_use_pack_file(decoder.c, dir.File("songs.dul").c_str())
                       : zab_use_pack_memory(decoder.c, pack.data(), pack.size()),
              ZAB_OK);
    Bytes module;
    // Both tunes are decoded by one context after a single pack call, so the pack has to stay
    // usable from one decode to the next.
    ASSERT_EQ(Decode(decoder.c, tuneA, module), ZAB_OK);
    EXPECT_EQ(module, kSongA);
    ASSERT_EQ(Decode(decoder.c, tuneB, module), ZAB_OK);
    EXPECT_EQ(module, kSongB);
  }
}

// Positions that do not ascend splice the samples in one after the other;
// a million such records once took hours (time in the square of the count).
TEST(ZabApi, AMillionRecordsThatDoNotAscendDecode) {
  const zabtest::ManyRecordTune made = zabtest::MakeManyRecordTune(1000000);
  Context decoder;
  ASSERT_EQ(zab_use_pack_memory(decoder.c, made.pack.data(), made.pack.size()), ZAB_OK);
  Bytes module;
  ASSERT_EQ(Decode(decoder.c, made.tune, module), ZAB_OK);
  EXPECT_TRUE(module == made.module);
}

TEST(ZabApi, TunesAndPacksAreTheOnesTheOldCallsRead) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tune = Encode(encoder.c, kSongA);
  zabtest::TempDir dir;
  ASSERT_EQ(zab_pack_write_file(encoder.c, dir.File("songs.dul").c_str()), ZAB_OK);
  zabtest::WriteFileBytes(dir.File("a.zab"), tune);
  // The old interface is opened and closed around a single conversion. It is given no path for the
  // pack, so the tune and the pack lie in one folder, and the pack file bears the name that was
  // passed to zab_pack_begin.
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
  // The query takes neither a context nor a pack: everything checked here comes from the tune's
  // own bytes. The record array has room for four, and the two samples fill only its first places.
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
  // The samples lie one after another in the module, so the bass begins where the lead's 2000
  // bytes end.
  EXPECT_EQ(records[1].position, start + 2000);
  // Asked for no records, it still counts them.
  zab_tune_info countOnly{};
  // A null array is allowed together with a capacity of 0. The count reports what the tune holds
  // and not what was copied out.
  ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &countOnly, nullptr, 0), ZAB_OK);
  EXPECT_EQ(countOnly.sample_count, 2u);
}

TEST(ZabApi, PasswordScramblesThePackAndIsNeverWritten) {
  // The password sits in a writable array so that the check two lines down can show that the
  // library leaves the caller's buffer alone.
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
  // The pack was made with "Secret", so the first two cases show that letter case does not count.
  // A null password stands for none.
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
      // A wrong password need not make the decode fail: it may also give a module with wrong
      // sample bytes. Either outcome passes, and only the exact module would be an error.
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
  // Setting this password and encoding with it both succeed. The refusal comes only when the pack
  // is to be written, and the output pointer is then null.
  EXPECT_EQ(zab_pack_write_memory(zeroKey.c, &out, &size), ZAB_E_PASSWORD);
  EXPECT_EQ(out, nullptr);
}

// Both libraries take one key from a password, however long: a pack
// scrambled by libzab under a text of 18 million characters, whose sum
// passes 32 bits, is unscrambled by libzabdll given the same text in
// capitals, and by libzab; a text one letter shorter gives another key.
TEST(ZabApi, BothLibrariesTakeTheSameKeyFromAPasswordOfAnyLength) {
  const std::string password(18000000, 'z');
  Context encoder;
  ASSERT_EQ(zab_set_password(encoder.c, password.c_str()), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  const Bytes tune = Encode(encoder.c, kSongA);
  const Bytes pack = PackOf(encoder.c);
  zabtest::TempDir dir;
  zabtest::WriteFileBytes(dir.File("songs.dul"), pack);
  zabtest::WriteFileBytes(dir.File("a.zab"), tune);

  for (const std::string& given : {std::string(18000000, 'Z'), std::string(17999999, 'z')}) {
    const bool same = given.size() == password.size();
    SCOPED_TRACE(same ? "the same text in capitals" : "one letter shorter");
    ASSERT_EQ(InitZABDll(1, 10), 0);
    std::string buffer = given;
    ZABSetPassword(buffer.data());
    // Another key fails the load (3) instead of giving noise.
    std::filesystem::remove(dir.File("a.mod"));
    ASSERT_EQ(ZABConvertZAB(dir.File("a.zab").c_str(), dir.File("a.mod").c_str(), 1), same ? 0 : 3);
    FreeZABDll();
    EXPECT_EQ(std::filesystem::exists(dir.File("a.mod")) && zabtest::ReadFile(dir.File("a.mod")) == kSongA, same);

    Context decoder;
    ASSERT_EQ(zab_set_password(decoder.c, given.c_str()), ZAB_OK);
    ASSERT_EQ(zab_use_pack_memory(decoder.c, pack.data(), pack.size()), ZAB_OK);
    Bytes module;
    const int result = Decode(decoder.c, tune, module);
    EXPECT_EQ(result == ZAB_OK && module == kSongA, same);
  }
  char none[] = "";
  ZABSetPassword(none);
}

TEST(ZabApi, ContainersGiveTheirUnitsAndDecodeWithTheirOwnPack) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Bytes tuneA = Encode(encoder.c, kSongA);
  Bytes tuneB = Encode(encoder.c, kSongB);
  Bytes pack = PackOf(encoder.c);
  std::vector<zab::OrnUnitInput> units = {
      {"notes", 7, {'h', 'i'}}, {"songA", ZAB_UNIT_TUNE, tuneA}, {"songs", ZAB_UNIT_PACK, pack},
      {"SongB", ZAB_UNIT_TUNE, tuneB}};
  Bytes orn = zab::WriteOrn("test", units);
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
    // Piece by piece: the same module, told its length; a writer that says
    // stop gives ZAB_E_CANCELLED; what zab_container_decode refuses, refused.
    struct Gathered {
      Bytes bytes;
      uint64_t told = 0;
      size_t stopAfter = SIZE_MAX;
    } gathered;
    auto gather = [](void* user, const void* bytes, size_t n, uint64_t moduleSize) -> int {
      auto& g = *static_cast<Gathered*>(user);
      const auto* b = static_cast<const uint8_t*>(bytes);
      g.bytes.insert(g.bytes.end(), b, b + n);
      g.told = moduleSize;
      return g.bytes.size() >= g.stopAfter ? 1 : 0;
    };
    uint64_t length = 0;
    ASSERT_EQ(zab_container_decode_to(decoder.c, container, 3, gather, &gathered, &length), ZAB_OK);
    EXPECT_EQ(gathered.bytes, kSongB);
    EXPECT_EQ(gathered.told, kSongB.size());
    EXPECT_EQ(length, kSongB.size());
    Gathered stopped;
    stopped.stopAfter = 1;
    EXPECT_EQ(zab_container_decode_to(decoder.c, container, 3, gather, &stopped, &length), ZAB_E_CANCELLED);
    EXPECT_EQ(zab_container_decode_to(decoder.c, container, 0, gather, &stopped, &length), ZAB_E_NOT_TUNE);
    EXPECT_EQ(zab_container_decode_to(decoder.c, container, 4, gather, &stopped, &length), ZAB_E_NO_UNIT);
    EXPECT_EQ(zab_container_decode_to(decoder.c, container, 3, nullptr, nullptr, &length), ZAB_E_ARGUMENT);
    zab_container_close(container);
  }

  std::vector<zab::OrnUnitInput> packless = {{"songA", ZAB_UNIT_TUNE, tuneA}};
  Bytes noPack = zab::WriteOrn("test", packless);
  zab_container* container = nullptr;
  ASSERT_EQ(zab_container_open_memory(noPack.data(), noPack.size(), &container), ZAB_OK);
  Context decoder;
  void* module = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_container_decode(decoder.c, container, 0, &module, &size), ZAB_E_NO_CONTAINER_PACK);
  auto none = [](void*, const void*, size_t, uint64_t) -> int { return 0; };
  EXPECT_EQ(zab_container_decode_to(decoder.c, container, 0, none, nullptr, nullptr), ZAB_E_NO_CONTAINER_PACK);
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
  zab_encode_options badQuality{sizeof(zab_encode_options), 1, 2.0f, 0, ZAB_LZO_FAST, 0.0f};
  EXPECT_EQ(zab_pack_begin(c.c, "ok.dul", &badQuality), ZAB_E_ARGUMENT);
  zab_encode_options badLevel{sizeof(zab_encode_options), 0, 0.4f, 1, 2, 0.0f};
  EXPECT_EQ(zab_pack_begin(c.c, "ok.dul", &badLevel), ZAB_E_ARGUMENT);

  EXPECT_EQ(zab_decode(nullptr, tune.data(), tune.size(), &out, &size), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_decode(c.c, nullptr, 5, &out, &size), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_set_password(nullptr, "x"), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_use_pack_file(c.c, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_tune_query(tune.data(), tune.size(), nullptr, nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_container_open_memory(nullptr, 4, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_write_file(encoder.c, "/nonexistent/folder/x.dul"), ZAB_E_WRITE);
  for (int result = 0; result <= ZAB_E_CEILING; ++result)
    EXPECT_STRNE(zab_result_message(result), "unknown result") << result;
  EXPECT_STREQ(zab_result_message(ZAB_E_CEILING + 1), "unknown result");
}

// Options carry their size: a host built against an older header passes
// fewer fields (the rest take their defaults), one built against a newer
// header more, which this library takes only while they ask for nothing.
TEST(ZabApi, EncodeOptionsAreReadAsFarAsTheirSizeSays) {
  struct Newer {
    zab_encode_options known;
    uint32_t later;  // a setting of a newer library
  };
  const size_t firstSize = offsetof(zab_encode_options, lzo_level) + sizeof(int);
  auto begun = [](const zab_encode_options* options, Bytes* pack) {
    Context c;
    int result = zab_pack_begin(c.c, "p.dul", options);
    if (result != ZAB_OK) return result;
    void* tune = nullptr;
    size_t size = 0;
    result = zab_encode(c.c, ZAB_FORMAT_MOD, kSongA.data(), kSongA.size(), &tune, &size);
    zab_free(tune);
    if (result == ZAB_OK) *pack = PackOf(c.c);
    return result;
  };
  Bytes plain, compressed;
  ASSERT_EQ(begun(nullptr, &plain), ZAB_OK);
  zab_encode_options lzo = ZAB_ENCODE_OPTIONS_INIT;
  lzo.lzo = 1;
  ASSERT_EQ(begun(&lzo, &compressed), ZAB_OK);
  zab_pack_info info{};
  ASSERT_EQ(zab_pack_query(compressed.data(), compressed.size(), &info, nullptr, 0), ZAB_OK);
  EXPECT_NE(info.compressed, 0) << "the fields the size covers are read";
  ASSERT_EQ(zab_pack_query(plain.data(), plain.size(), &info, nullptr, 0), ZAB_OK);
  EXPECT_EQ(info.compressed, 0);

  const zab_encode_options defaults = ZAB_ENCODE_OPTIONS_INIT;
  EXPECT_EQ(defaults.size, sizeof(zab_encode_options));
  Bytes pack;
  ASSERT_EQ(begun(&defaults, &pack), ZAB_OK);
  EXPECT_EQ(pack, plain) << "ZAB_ENCODE_OPTIONS_INIT gives what no options give";

  Newer newer{lzo, 0};
  newer.known.size = sizeof(Newer);
  ASSERT_EQ(begun(&newer.known, &pack), ZAB_OK) << "a newer host's settings left at zero are nothing to honour";
  EXPECT_EQ(pack, compressed);
  newer.later = 1;
  EXPECT_EQ(begun(&newer.known, &pack), ZAB_E_ARGUMENT) << "a setting this library does not know is refused";

  struct Case {
    uint32_t size;
    int result;
  } cases[] = {{0, ZAB_E_ARGUMENT}, {sizeof(uint32_t), ZAB_E_ARGUMENT},
               {static_cast<uint32_t>(firstSize - 1), ZAB_E_ARGUMENT},
               {static_cast<uint32_t>(firstSize), ZAB_OK}};
  for (const Case& c : cases) {
    zab_encode_options given = lzo;
    given.size = c.size;
    EXPECT_EQ(begun(&given, &pack), c.result) << c.size;
  }
}

TEST(ZabApi, AnAppendedPackKeepsItsEntriesForTheTunesMadeBefore) {
  zabtest::ModFixture sineFixture;
  sineFixture.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, 60));
  const Bytes sineSong = zabtest::MakeMod(sineFixture);
  char password[] = "Secret";
  Context first;
  zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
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
  zab_pack_figures figures{};
  ASSERT_EQ(zab_pack_last_figures(second.c, &figures), ZAB_OK);
  EXPECT_EQ(figures.entries, 4u);
  EXPECT_EQ(figures.appended_entries, 3u);
  EXPECT_EQ(figures.vorbis_entries, 1u);
  EXPECT_EQ(figures.kept_vorbis_entries, 1u);
  EXPECT_EQ(figures.unpacked_entries, 0u);
  EXPECT_EQ(figures.bytes, newPack.size());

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
  zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  Bytes tune = Encode(encoder.c, song);
  Bytes pack = PackOf(encoder.c);
  EXPECT_LT(pack.size(), 20000u * 3 / 4) << "the sine is stored Vorbis-coded";
  zab_pack_figures figures{};
  ASSERT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_OK);
  EXPECT_EQ(figures.entries, 1u);
  EXPECT_EQ(figures.appended_entries, 0u);
  EXPECT_EQ(figures.vorbis_entries, 1u);
  EXPECT_EQ(figures.bytes, pack.size());
  Context decoder;
  ASSERT_EQ(zab_use_pack_memory(decoder.c, pack.data(), pack.size()), ZAB_OK);
  Bytes module;
  ASSERT_EQ(Decode(decoder.c, tune, module), ZAB_OK);
  ASSERT_EQ(module.size(), song.size());
  const uint32_t start = zabtest::ModSampleStart(fixture);
  EXPECT_TRUE(std::equal(song.begin(), song.begin() + start, module.begin())) << "all but the sample is exact";
}

// A pack of songs A and B written from a fresh context, with the options given.
struct SongsPack {
  Bytes tuneA, tuneB, pack;
};

// Null options ask for the defaults and a null password for none. The context is gone when this
// returns, so callers work with the finished bytes alone. The entries are A's lead at 0, A's bass
// at 1 and B's bass at 2, numbers the entry checks below depend on.
SongsPack MakeSongsPack(const zab_encode_options* options, const char* password = nullptr) {
  Context encoder;
  SongsPack made;
  EXPECT_EQ(zab_set_password(encoder.c, password), ZAB_OK);
  EXPECT_EQ(zab_pack_begin(encoder.c, "songs.dul", options), ZAB_OK);
  made.tuneA = Encode(encoder.c, kSongA);
  made.tuneB = Encode(encoder.c, kSongB);
  made.pack = PackOf(encoder.c);
  return made;
}

TEST(ZabApi, PackFiguresAreThoseOfTheLastPackWritten) {
  Context encoder;
  zab_pack_figures figures{};
  // A value the library would not give, so that the 0 expected after the refused call shows that
  // the structure was cleared.
  figures.entries = 99;
  EXPECT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_E_ARGUMENT) << "nothing written yet";
  EXPECT_EQ(figures.entries, 0u);
  EXPECT_EQ(zab_pack_last_figures(nullptr, &figures), ZAB_E_ARGUMENT);
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Encode(encoder.c, kSongA);
  zabtest::TempDir dir;
  ASSERT_EQ(zab_pack_write_file(encoder.c, dir.File("songs.dul").c_str()), ZAB_OK);
  ASSERT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_OK);
  EXPECT_EQ(figures.entries, 2u);
  // The three counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(figures.vorbis_entries + figures.empty_entries + figures.appended_entries, 0u);
  EXPECT_EQ(figures.bytes, zabtest::ReadFile(dir.File("songs.dul")).size());
  // The pack goes on growing after it was written to a file. Song B adds one entry to the two of
  // song A, and the figures must move on with the second write.
  Encode(encoder.c, kSongB);
  Bytes pack = PackOf(encoder.c);
  ASSERT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_OK);
  EXPECT_EQ(figures.entries, 3u) << "the figures follow the pack written last";
  EXPECT_EQ(figures.bytes, pack.size());
  ASSERT_EQ(zab_pack_begin(encoder.c, "other.dul", nullptr), ZAB_OK);
  // Beginning another pack discards the figures along with the old entries, so the refusal is the
  // same as before the first write.
  EXPECT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_E_ARGUMENT) << "a new pack has written nothing";
}

// The descriptors of this process that lead to a file without a name made in
// `folder` (an O_TMPFILE shows as "folder/#inode (deleted)").
std::vector<int> UnnamedFilesIn(const std::string& folder) {
  std::vector<int> found;
  // The system shows descriptors with their links resolved, so the folder is made canonical first;
  // otherwise a temporary folder reached through a link would not match.
  const std::string prefix = std::filesystem::canonical(folder).string() + "/#";
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The folder being read has a descriptor of its own, and one may vanish meanwhile. A link that
    // cannot be read is skipped through the error code instead of throwing.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(link.path(), ec).string();
    if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)"))
      found.push_back(std::stoi(link.path().filename().string()));
  }
  // The numbers are the library's own open descriptors, not copies. Tests use them to shorten a
  // spool behind the library's back, and must not close them.
  return found;
}

// Names in a folder other than `kept`: what a write left behind.
std::vector<std::string> OthersIn(const std::string& folder, const std::string& kept) {
  // With an empty kept name nothing is filtered out, as no folder entry has an empty name. The
  // names come in the order the folder gives them, so callers that expect several sort them first.
  // Entries are not followed into subfolders.
  std::vector<std::string> others;
  for (const auto& file : std::filesystem::directory_iterator(folder))
    if (file.path().filename() != kept) others.push_back(file.path().filename().string());
  return others;
}

// Counts the calls and stops at the one numbered `stopAt` (from 1; 0: never).
struct Stopper {
  // Counting starts at 1 with the first call, because the count is raised before it is compared. A
  // stopAt of 0 therefore matches no call, and the writer runs to the end.
  uint32_t calls = 0;
  uint32_t stopAt = 0;
  uint32_t lastDone = 0;
  uint32_t lastTotal = 0;
  static int Call(void* user, uint32_t done, uint32_t total) {
    Stopper& s = *static_cast<Stopper*>(user);
    // The figures are recorded before the decision to stop, so after a full run they hold what the
    // last call was told. A return value other than 0 asks the writer to give up.
    s.lastDone = done;
    s.lastTotal = total;
    return ++s.calls == s.stopAt ? 1 : 0;
  }
};

TEST(ZabApi, AStreamedPackIsThePackInMemoryAndAStoppedOneLeavesNothing) {
  Context encoder;
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_BEST, 0.0f};
  ASSERT_EQ(zab_set_password(encoder.c, "streamed"), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  Encode(encoder.c, kSongA);
  Encode(encoder.c, kSongB);
  const uint32_t entries = zab_pack_entry_count(encoder.c);
  ASSERT_EQ(entries, 3u);
  const Bytes whole = PackOf(encoder.c);

  zabtest::TempDir dir;
  const std::string path = dir.File("songs.dul");
  Stopper counted;
  ASSERT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, Stopper::Call, &counted), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), whole);
  EXPECT_EQ(counted.calls, entries + 1) << "before each entry, and once when all are written";
  EXPECT_EQ(counted.lastDone, entries);
  EXPECT_EQ(counted.lastTotal, entries);
  zab_pack_figures figures{};
  ASSERT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_OK);
  EXPECT_EQ(figures.bytes, whole.size());
  EXPECT_EQ(OthersIn(dir.File(""), "songs.dul"), std::vector<std::string>{});

  // Stopped before any entry, between entries, and when the pack is whole
  // but not yet named: nothing is written, nothing stays.
  for (uint32_t stopAt = 1; stopAt <= entries + 1; ++stopAt) {
    zabtest::TempDir fresh;
    Stopper stopper;
    stopper.stopAt = stopAt;
    EXPECT_EQ(zab_pack_write_stream(encoder.c, fresh.File("songs.dul").c_str(), 0, Stopper::Call, &stopper),
              ZAB_E_CANCELLED) << stopAt;
    EXPECT_EQ(stopper.calls, stopAt);
    EXPECT_EQ(OthersIn(fresh.File(""), ""), std::vector<std::string>{}) << stopAt;
  }
  EXPECT_STRNE(zab_result_message(ZAB_E_CANCELLED), "unknown result");

  // An existing pack is replaced only when asked to, and stays whole when not.
  const Bytes old = {'o', 'l', 'd'};
  zabtest::WriteFile(path, old);
  EXPECT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, nullptr, nullptr), ZAB_E_EXISTS);
  EXPECT_EQ(zabtest::ReadFile(path), old);
  ASSERT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 1, nullptr, nullptr), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), whole);
  EXPECT_EQ(zab_pack_write_stream(encoder.c, dir.File("none/songs.dul").c_str(), 1, nullptr, nullptr), ZAB_E_WRITE);
  EXPECT_EQ(zab_pack_write_stream(nullptr, path.c_str(), 1, nullptr, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_write_stream(encoder.c, nullptr, 1, nullptr, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(OthersIn(dir.File(""), "songs.dul"), std::vector<std::string>{});
}

// A pack file started before the tunes are encoded gets each entry as it is
// made (or, for Vorbis-coded packs, all of them at the end): what takes the
// name in the end is the pack in memory, byte for byte.
TEST(ZabApi, APackStartedBeforeEncodingIsThePackInMemory) {
  Bytes appendedPack;
  {
    Context first;
    ASSERT_EQ(zab_pack_begin(first.c, "songs.dul", nullptr), ZAB_OK);
    Encode(first.c, kSongA);
    appendedPack = PackOf(first.c);
  }
  struct Case {
    const char* what;
    zab_encode_options options;
    const char* password;
    bool append;
  } cases[] = {
      {"LZO1X-1", {sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f}, "", false},
      {"LZO1X-999, scrambled", {sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_BEST, 0.0f}, "streamed", false},
      {"raw", {sizeof(zab_encode_options), 0, 0.4f, 0, ZAB_LZO_FAST, 0.0f}, "", false},
      {"Vorbis chosen: written at the end", {sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f}, "", false},
      {"grown from a pack", {sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_BEST, 0.0f}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context encoder;
    ASSERT_EQ(zab_set_password(encoder.c, c.password), ZAB_OK);
    ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &c.options), ZAB_OK);
    if (c.append) {
      ASSERT_EQ(zab_pack_append(encoder.c, appendedPack.data(), appendedPack.size()), ZAB_OK);
    }
    zabtest::TempDir dir;
    const std::string path = dir.File("songs.dul");
    char temporary[4096] = "not told";
    ASSERT_EQ(zab_pack_stream_begin(encoder.c, path.c_str(), temporary, sizeof temporary), ZAB_OK);
    EXPECT_STREQ(temporary, "") << "a file without a name: nothing for the host to remove";
    EXPECT_EQ(OthersIn(dir.File(""), ""), std::vector<std::string>{});
    EXPECT_EQ(UnnamedFilesIn(dir.File("")).size(), 1u) << "in the target's folder";
    Encode(encoder.c, kSongA);
    Encode(encoder.c, kSongB);
    const Bytes whole = PackOf(encoder.c);
    Stopper counted;
    ASSERT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, Stopper::Call, &counted), ZAB_OK);
    EXPECT_EQ(zabtest::ReadFile(path), whole);
    EXPECT_EQ(counted.calls, zab_pack_entry_count(encoder.c) + 1) << "once for each entry, and once at the end";
    zab_pack_figures figures{};
    ASSERT_EQ(zab_pack_last_figures(encoder.c, &figures), ZAB_OK);
    EXPECT_EQ(figures.bytes, whole.size());
    EXPECT_EQ(OthersIn(dir.File(""), "songs.dul"), std::vector<std::string>{});
    EXPECT_EQ(UnnamedFilesIn(dir.File("")), std::vector<int>{}) << "given up once named";
  }
}

// Whatever ends a started pack file other than writing it to its path, the
// file goes, and the pack being built stays whole.
TEST(ZabApi, AStartedPackFileThatIsNotWrittenLeavesNothing) {
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  auto started = [&](zab_context* c, const std::string& path) {
    EXPECT_EQ(zab_pack_begin(c, "songs.dul", &options), ZAB_OK);
    EXPECT_EQ(zab_pack_stream_begin(c, path.c_str(), nullptr, 0), ZAB_OK);
    Encode(c, kSongA);
  };
  zabtest::TempDir dir;
  const std::string path = dir.File("songs.dul");
  // What is in the folder, named or not (the started file has no name).
  auto left = [&] {
    std::vector<std::string> found = OthersIn(dir.File(""), "");
    for (int fd : UnnamedFilesIn(dir.File(""))) found.push_back("a file without a name, descriptor " + std::to_string(fd));
    return found;
  };
  Bytes aPack;
  {
    Context encoder;
    started(encoder.c, path);
    ASSERT_EQ(left().size(), 1u) << "the started file";
    EXPECT_EQ(OthersIn(dir.File(""), ""), std::vector<std::string>{}) << "it has no name";
    EXPECT_EQ(zab_pack_stream_cancel(encoder.c), ZAB_OK);
    EXPECT_EQ(left(), std::vector<std::string>{}) << "cancelled";
    aPack = PackOf(encoder.c);
    ASSERT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, nullptr, nullptr), ZAB_OK);
    EXPECT_EQ(zabtest::ReadFile(path), aPack) << "written whole after all";
    std::filesystem::remove(path);

    started(encoder.c, path);
    ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
    EXPECT_EQ(left(), std::vector<std::string>{}) << "a pack begun anew";

    started(encoder.c, path);
    const Bytes whole2 = PackOf(encoder.c);
    const std::string other = dir.File("other.dul");
    ASSERT_EQ(zab_pack_write_stream(encoder.c, other.c_str(), 0, nullptr, nullptr), ZAB_OK);
    EXPECT_EQ(zabtest::ReadFile(other), whole2);
    EXPECT_EQ(left(), std::vector<std::string>{"other.dul"}) << "written to another path";
    std::filesystem::remove(other);

    started(encoder.c, path);
    Stopper stopper;
    stopper.stopAt = 1;
    EXPECT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, Stopper::Call, &stopper), ZAB_E_CANCELLED);
    EXPECT_EQ(left(), std::vector<std::string>{}) << "stopped";

    started(encoder.c, path);
  }
  EXPECT_EQ(left(), std::vector<std::string>{}) << "the context freed";

  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  ASSERT_EQ(zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 0), ZAB_OK);
  EXPECT_EQ(zab_pack_append(encoder.c, aPack.data(), aPack.size()), ZAB_E_ARGUMENT) << "a pack is grown first";
  ASSERT_EQ(zab_pack_stream_cancel(encoder.c), ZAB_OK);
  EXPECT_EQ(zab_pack_append(encoder.c, aPack.data(), aPack.size()), ZAB_OK);
  char small[1] = {'x'};
  EXPECT_EQ(zab_pack_stream_begin(encoder.c, path.c_str(), small, sizeof small), ZAB_OK) << "no name, and room for none";
  EXPECT_STREQ(small, "");
  ASSERT_EQ(zab_pack_stream_cancel(encoder.c), ZAB_OK);
  errno = 0;
  EXPECT_EQ(zab_pack_stream_begin(encoder.c, dir.File("none/songs.dul").c_str(), nullptr, 0), ZAB_E_WRITE);
  EXPECT_EQ(errno, ENOENT) << "the system's reason";
  EXPECT_EQ(zab_pack_stream_begin(nullptr, path.c_str(), nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_stream_begin(encoder.c, "", nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 8), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_stream_cancel(nullptr), ZAB_E_ARGUMENT);
}

// A name of 250 bytes leaves no room for a temporary name made by adding to
// it: every writer cuts the name before it adds its marker.
TEST(ZabApi, FilesWithTheLongestNamesAreWrittenWholeOrNotAtAll) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Encode(encoder.c, kSongA);
  const Bytes pack = PackOf(encoder.c);
  zabtest::TempDir dir;
  const std::string longName = std::string(246, 'n') + ".dul";
  ASSERT_EQ(longName.size(), 250u);
  const std::string path = dir.File(longName);
  ASSERT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, nullptr, nullptr), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), pack);
  ASSERT_EQ(zab_pack_write_file(encoder.c, path.c_str()), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), pack);

  const Bytes first = {'o', 'n', 'e'}, second = {'t', 'w', 'o', '!'};
  const std::string file = dir.File(std::string(246, 'f') + ".zab");
  ASSERT_EQ(zab_write_file(file.c_str(), first.data(), first.size(), 0), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(file), first);
  EXPECT_EQ(zab_write_file(file.c_str(), second.data(), second.size(), 0), ZAB_E_EXISTS);
  EXPECT_EQ(zabtest::ReadFile(file), first) << "not replaced without being asked to";
  ASSERT_EQ(zab_write_file(file.c_str(), second.data(), second.size(), 1), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(file), second);
  ASSERT_EQ(zab_write_file(file.c_str(), nullptr, 0, 1), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(file), Bytes{});
  EXPECT_EQ(zab_write_file(dir.File("none/x.zab").c_str(), first.data(), first.size(), 0), ZAB_E_WRITE);
  EXPECT_EQ(zab_write_file(nullptr, first.data(), first.size(), 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_write_file(file.c_str(), nullptr, 3, 0), ZAB_E_ARGUMENT);
  ASSERT_EQ(zab_write_file(file.c_str(), first.data(), first.size(), ZAB_WRITE_REPLACE | ZAB_WRITE_SYNC), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(file), first);
  EXPECT_EQ(zab_write_file(file.c_str(), second.data(), second.size(), ZAB_WRITE_SYNC), ZAB_E_EXISTS);
  EXPECT_EQ(zab_write_file(file.c_str(), second.data(), second.size(), ZAB_WRITE_REPLACE | 4), ZAB_E_ARGUMENT)
      << "a flag this library does not know";
  EXPECT_EQ(zabtest::ReadFile(file), first);
  size_t others = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("")))
    others += entry.path() != path && entry.path() != file;
  EXPECT_EQ(others, 0u) << "no temporary file stays behind";
}

// Replacing gives the name to a new file, as xz -f does: a link that stands
// where the output belongs is replaced, and the file it led to is untouched,
// so a link planted in an output folder cannot make zab -f overwrite it. A
// dangling link is a taken name without replacing.
TEST(ZabApi, ReplacingAFileReplacesALinkThereNotTheFileItLeadsTo) {
  zabtest::TempDir dir;
  const Bytes mine = {'m', 'i', 'n', 'e'}, tune = {'t', 'u', 'n', 'e'};
  zabtest::WriteFile(dir.File("elsewhere.txt"), mine);
  // One link leads to a file that exists and the other to nothing. A writer that opened the name
  // directly would write into the first file's target and create the second one's.
  std::filesystem::create_symlink(dir.File("elsewhere.txt"), dir.File("song.zab"));
  std::filesystem::create_symlink(dir.File("nowhere.txt"), dir.File("dangling.zab"));

  EXPECT_EQ(zab_write_file(dir.File("song.zab").c_str(), tune.data(), tune.size(), 0), ZAB_E_EXISTS);
  EXPECT_EQ(zab_write_file(dir.File("dangling.zab").c_str(), tune.data(), tune.size(), 0), ZAB_E_EXISTS);
  // Had the refused write gone through the dangling link, the file it points to would exist now.
  EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere.txt")));

  ASSERT_EQ(zab_write_file(dir.File("song.zab").c_str(), tune.data(), tune.size(), 1), ZAB_OK);
  // The check looks at the name itself. Reading through a link that was still there would give the
  // same bytes, so the content alone would prove nothing.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.File("song.zab")));
  EXPECT_EQ(zabtest::ReadFile(dir.File("song.zab")), tune);
  EXPECT_EQ(zabtest::ReadFile(dir.File("elsewhere.txt")), mine) << "the file the link led to is untouched";
}

// Every libzab call that replaces does it alike: the new file takes the name
// whatever held it (a link, a dangling link, a FIFO, a file its owner may not
// write), with mode 0666 less the umask, and the file a link led to is
// untouched. No call waits on the FIFO.
TEST(ZabApi, EveryReplacingWriterGivesTheNameToANewFile) {
  Context encoder;
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  Encode(encoder.c, kSongA);
  const Bytes pack = PackOf(encoder.c);
  const zab_unit_input unit = {"songs", ZAB_UNIT_PACK, pack.data(), pack.size()};
  void* made = nullptr;
  size_t madeSize = 0;
  ASSERT_EQ(zab_container_write_memory(nullptr, &unit, 1, &made, &madeSize), ZAB_OK);
  const Bytes container = Take(made, madeSize);
  struct Writer {
    const char* name;
    std::function<int(const std::string&)> write;
    const Bytes& bytes;
  };
  const std::vector<Writer> writers = {
      {"zab_write_file", [&](const std::string& path) { return zab_write_file(path.c_str(), pack.data(), pack.size(), 1); },
       pack},
      {"zab_container_write_file",
       [&](const std::string& path) { return zab_container_write_file(path.c_str(), 1, nullptr, &unit, 1); }, container},
      {"zab_pack_write_stream",
       [&](const std::string& path) { return zab_pack_write_stream(encoder.c, path.c_str(), 1, nullptr, nullptr); },
       pack},
      {"zab_pack_write_file", [&](const std::string& path) { return zab_pack_write_file(encoder.c, path.c_str()); }, pack},
      {"zab_pack_stream_begin, then zab_pack_write_stream",
       [&](const std::string& path) {
         int result = zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 0);
         return result != ZAB_OK ? result : zab_pack_write_stream(encoder.c, path.c_str(), 1, nullptr, nullptr);
       },
       pack},
      {"zab_file_commit",
       [&](const std::string& path) {
         zab_prepared_file* file = nullptr;
         int result = zab_file_prepare(path.c_str(), pack.data(), pack.size(), &file);
         return result != ZAB_OK ? result : zab_file_commit(file, 1);
       },
       pack},
  };
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const Bytes mine = {'m', 'i', 'n', 'e'};
  struct Held {
    const char* what;
    std::function<void(zabtest::TempDir&, const std::string&)> make;
  };
  const std::vector<Held> holders = {
      {"a link to a file",
       [&](zabtest::TempDir& d, const std::string& at) {
         zabtest::WriteFile(d.File("elsewhere"), mine);
         std::filesystem::create_symlink(d.File("elsewhere"), at);
       }},
      {"a dangling link", [&](zabtest::TempDir& d, const std::string& at) {
         std::filesystem::create_symlink(d.File("nowhere"), at);
       }},
      {"a FIFO", [&](zabtest::TempDir&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a read-only file",
       [&](zabtest::TempDir&, const std::string& at) {
         zabtest::WriteFile(at, mine);
         ASSERT_EQ(::chmod(at.c_str(), 0400), 0);
       }},
  };
  for (const Writer& writer : writers)
    for (const Held& held : holders) {
      SCOPED_TRACE(std::string(writer.name) + " over " + held.what);
      zabtest::TempDir dir;
      const std::string path = dir.File("out");
      held.make(dir, path);
      ASSERT_EQ(writer.write(path), ZAB_OK);
      struct stat status {};
      ASSERT_EQ(::lstat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
      EXPECT_EQ(zabtest::ReadFile(path), writer.bytes);
      if (std::filesystem::exists(dir.File("elsewhere"))) {
        EXPECT_EQ(zabtest::ReadFile(dir.File("elsewhere")), mine) << "the file the link led to is untouched";
      }
      EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
    }
}

// Without replacing, a streamed pack takes its name only while nothing holds
// it, whether the name was taken before the file was started or while it was
// written: a file, a link (one that leads nowhere too) or a FIFO stays as it
// was, nothing is made through a link, and nothing of the pack is left.
TEST(ZabApi, AStreamedPackNeverReplacesWhatHoldsItsNameWithoutBeingAsked) {
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  const Bytes mine = {'m', 'i', 'n', 'e'};
  struct Holder {
    const char* what;
    std::function<void(zabtest::TempDir&, const std::string&)> make;
  };
  const std::vector<Holder> holders = {
      {"a file", [&](zabtest::TempDir&, const std::string& at) { zabtest::WriteFile(at, mine); }},
      {"a link to a file",
       [&](zabtest::TempDir& d, const std::string& at) {
         zabtest::WriteFile(d.File("elsewhere"), mine);
         std::filesystem::create_symlink(d.File("elsewhere"), at);
       }},
      {"a dangling link",
       [&](zabtest::TempDir& d, const std::string& at) { std::filesystem::create_symlink(d.File("nowhere"), at); }},
      {"a FIFO", [&](zabtest::TempDir&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  enum class When { BeforeAStartedFile, WhileAStartedFileIsWritten, NotStarted };
  for (When when : {When::BeforeAStartedFile, When::WhileAStartedFileIsWritten, When::NotStarted})
    for (const Holder& holder : holders) {
      SCOPED_TRACE(std::string(holder.what) + ", case " + std::to_string(static_cast<int>(when)));
      zabtest::TempDir dir;
      const std::string path = dir.File("songs.dul");
      Context encoder;
      ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
      if (when == When::BeforeAStartedFile) holder.make(dir, path);
      if (when != When::NotStarted) {
        ASSERT_EQ(zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 0), ZAB_OK);
      }
      Encode(encoder.c, kSongA);
      if (when != When::BeforeAStartedFile) holder.make(dir, path);
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      EXPECT_EQ(zab_pack_write_stream(encoder.c, path.c_str(), 0, nullptr, nullptr), ZAB_E_EXISTS);
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the name still leads where it did";
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(zabtest::ReadFile(path), mine);
      }
      if (std::filesystem::exists(dir.File("elsewhere"))) {
        EXPECT_EQ(zabtest::ReadFile(dir.File("elsewhere")), mine);
      }
      EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere"))) << "nothing is made through a link";
      std::vector<std::string> left = OthersIn(dir.File(""), "songs.dul");
      std::erase(left, "elsewhere");
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(UnnamedFilesIn(dir.File("")), std::vector<int>{});
    }
}

// A prepared file has no name until it is committed, and none at all when it
// is discarded or cannot take its name; committed, it takes the name as
// zab_write_file does, never replacing without being asked to.
TEST(ZabApi, APreparedFileIsNamedOnlyWhenCommitted) {
  zabtest::TempDir dir;
  const Bytes tune = {'t', 'u', 'n', 'e'}, mine = {'m', 'i', 'n', 'e'};
  // The helper hands back a handle that a later commit or discard must end. The bytes may be a
  // temporary, since the file has taken them when the call returns.
  auto prepare = [&](const std::string& path, const Bytes& bytes) {
    zab_prepared_file* file = nullptr;
    EXPECT_EQ(zab_file_prepare(path.c_str(), bytes.data(), bytes.size(), &file), ZAB_OK);
    EXPECT_NE(file, nullptr);
    return file;
  };
  const std::string path = dir.File("song.zab");
  // Two files are prepared for the same path. That is no conflict yet: the name is decided only at
  // the commit, where the first one wins it and the second is refused.
  zab_prepared_file* first = prepare(path, tune);
  zab_prepared_file* second = prepare(path, mine);
  zab_prepared_file* dropped = prepare(dir.File("dropped.zab"), mine);
  EXPECT_EQ(OthersIn(dir.File(""), ""), std::vector<std::string>{}) << "nothing has a name yet";
  zab_file_discard(dropped);
  ASSERT_EQ(zab_file_commit(first, 0), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), tune);
  EXPECT_EQ(zab_file_commit(second, 0), ZAB_E_EXISTS);
  EXPECT_EQ(zabtest::ReadFile(path), tune) << "not replaced without being asked to";
  // The handle is made and committed in one expression. With permission to replace, the bytes of
  // the first commit give way.
  ASSERT_EQ(zab_file_commit(prepare(path, mine), 1), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), mine);
  const Bytes none;
  ASSERT_EQ(zab_file_commit(prepare(dir.File("empty.zab"), none), 0), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(dir.File("empty.zab")), none);

  std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("dangling.zab"));
  // The commit tests whether the name is taken and not whether a file can be reached through it,
  // so a link to nothing counts.
  EXPECT_EQ(zab_file_commit(prepare(dir.File("dangling.zab"), tune), 0), ZAB_E_EXISTS) << "a dangling link is a name";
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
  // Folder order is not fixed, so the names are sorted before they are compared. The list also
  // covers the handle that was refused and the one that was discarded.
  std::vector<std::string> left = OthersIn(dir.File(""), "");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dangling.zab", "empty.zab", "song.zab"})) << "no temporary file stays";

  // The handle starts as a pointer of 1, so the null found afterwards was set by the failed call.
  // errno is cleared for the same purpose.
  zab_prepared_file* file = reinterpret_cast<zab_prepared_file*>(1);
  errno = 0;
  EXPECT_EQ(zab_file_prepare(dir.File("none/song.zab").c_str(), tune.data(), tune.size(), &file), ZAB_E_WRITE);
  EXPECT_EQ(errno, ENOENT) << "the system's reason";
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(zab_file_prepare(nullptr, tune.data(), tune.size(), &file), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_file_prepare(path.c_str(), nullptr, 3, &file), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_file_prepare(path.c_str(), tune.data(), tune.size(), nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_file_commit(nullptr, 0), ZAB_E_ARGUMENT);
  // Discarding nothing is allowed, so a caller can discard without testing whether the file was
  // prepared.
  zab_file_discard(nullptr);
}

// A context where no pack was ever begun has nothing to write: the three
// pack writes refuse and leave an existing file as it was. A pack begun with
// nothing encoded is a pack of no entries that every reader takes, and a
// module encoded without zab_pack_begin builds the nameless pack its tune
// needs.
TEST(ZabApi, APackIsWrittenOnlyOnceOneIsBeingBuilt) {
  zabtest::TempDir dir;
  const std::string path = dir.File("songs.dul");
  const Bytes old = {'o', 'l', 'd'};
  zabtest::WriteFile(path, old);
  {
    Context fresh;
    // Both outputs start with values that are not empty, to show that the refusal resets them.
    void* pack = reinterpret_cast<void*>(1);
    size_t size = 1;
    EXPECT_EQ(zab_pack_write_memory(fresh.c, &pack, &size), ZAB_E_NOT_BEGUN);
    EXPECT_EQ(pack, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(zab_pack_write_file(fresh.c, path.c_str()), ZAB_E_NOT_BEGUN);
    // Permission to replace is given here, and still the old file must stay: the missing pack has
    // to be noticed before anything is done to the path.
    EXPECT_EQ(zab_pack_write_stream(fresh.c, path.c_str(), 1, nullptr, nullptr), ZAB_E_NOT_BEGUN);
    EXPECT_EQ(zabtest::ReadFile(path), old) << "the pack that was there is untouched";
    EXPECT_EQ(OthersIn(dir.File(""), "songs.dul"), std::vector<std::string>{});
    EXPECT_STRNE(zab_result_message(ZAB_E_NOT_BEGUN), "unknown result");
    // Refused calls begin nothing either.
    void* tune = nullptr;
    Bytes garbage = {'n', 'o'};
    EXPECT_EQ(zab_encode(fresh.c, ZAB_FORMAT_MOD, garbage.data(), garbage.size(), &tune, &size), ZAB_E_NOT_MODULE);
    EXPECT_EQ(zab_pack_append(fresh.c, garbage.data(), garbage.size()), ZAB_E_BAD_PACK);
    EXPECT_EQ(zab_pack_begin(fresh.c, "a/b.dul", nullptr), ZAB_E_PACK_NAME);
    // This write repeats the first one after three refused calls. Had a refused encode, append or
    // begin started a pack after all, it would now succeed.
    EXPECT_EQ(zab_pack_write_memory(fresh.c, &pack, &size), ZAB_E_NOT_BEGUN);
  }
  {
    Context begun;
    ASSERT_EQ(zab_pack_begin(begun.c, "songs.dul", nullptr), ZAB_OK);
    const Bytes empty = PackOf(begun.c);
    // With no entries the pack is its header alone, which takes 12 bytes.
    EXPECT_EQ(empty.size(), 12u);
    zab_pack_info info{};
    ASSERT_EQ(zab_pack_query(empty.data(), empty.size(), &info, nullptr, 0), ZAB_OK);
    EXPECT_EQ(info.entry_count, 0u);
    Context reader;
    EXPECT_EQ(zab_use_pack_memory(reader.c, empty.data(), empty.size()), ZAB_OK);
    ASSERT_EQ(zab_pack_write_file(begun.c, path.c_str()), ZAB_OK);
    EXPECT_EQ(zabtest::ReadFile(path), empty);
  }
  {
    Context nameless;
    // Encoding without a pack begins one by itself, without a name. The tune records the empty
    // name, and the pack works when it is handed over in memory, where no name is looked up.
    const Bytes tune = Encode(nameless.c, kSongA);
    zab_tune_info info{};
    ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &info, nullptr, 0), ZAB_OK);
    EXPECT_STREQ(info.pack_name, "");
    const Bytes pack = PackOf(nameless.c);
    Context reader;
    ASSERT_EQ(zab_use_pack_memory(reader.c, pack.data(), pack.size()), ZAB_OK);
    Bytes module;
    ASSERT_EQ(Decode(reader.c, tune, module), ZAB_OK);
    EXPECT_EQ(module, kSongA);
    Context appended;
    // An append begins a pack as well. Written straight out again, the appended pack must come
    // back byte for byte.
    ASSERT_EQ(zab_pack_append(appended.c, pack.data(), pack.size()), ZAB_OK);
    EXPECT_EQ(PackOf(appended.c), pack);
  }
}

// A write that fails gives ZAB_E_WRITE and leaves the system's reason in
// errno, whatever the library cleans up after the failing step: the folder
// is missing or a file, the name is too long for the rename, a folder has the
// name, or the file grows past the process's file size limit half-way
// through a pack streamed on several threads.
TEST(ZabApi, AFailedWriteLeavesTheSystemsReasonInErrno) {
  Context encoder;
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  zabtest::ModFixture big;
  for (uint32_t i = 0; i < 6; ++i) big.samples.emplace_back("noise", zabtest::NoiseBytes(40000, 70 + i));
  Encode(encoder.c, zabtest::MakeMod(big));
  const Bytes pack = PackOf(encoder.c);
  ASSERT_GT(pack.size(), 200000u);

  struct Writer {
    const char* name;
    std::function<int(const std::string&)> write;  // replacing
  };
  const zab_unit_input unit = {"songs", ZAB_UNIT_PACK, pack.data(), pack.size()};
  const std::vector<Writer> writers = {
      {"zab_write_file", [&](const std::string& path) { return zab_write_file(path.c_str(), pack.data(), pack.size(), 1); }},
      {"zab_container_write_file",
       [&](const std::string& path) { return zab_container_write_file(path.c_str(), 1, nullptr, &unit, 1); }},
      {"zab_pack_write_stream",
       [&](const std::string& path) { return zab_pack_write_stream(encoder.c, path.c_str(), 1, nullptr, nullptr); }},
      {"zab_pack_write_file", [&](const std::string& path) { return zab_pack_write_file(encoder.c, path.c_str()); }},
  };
  zabtest::TempDir dir;
  zabtest::WriteFile(dir.File("plain.txt"), Bytes{'x'});
  std::filesystem::create_directory(dir.File("folder"));
  struct Case {
    const char* what;
    std::string path;
    int reason;
    rlim_t sizeLimit = RLIM_INFINITY;
  };
  const std::vector<Case> cases = {
      {"no folder", dir.File("none/out"), ENOENT},
      {"a file for a folder", dir.File("plain.txt/out"), ENOTDIR},
      {"name too long", dir.File(std::string(300, 'n')), ENAMETOOLONG},
      {"a folder there", dir.File("folder"), EISDIR},
      {"past the size limit", dir.File("out"), EFBIG, 100000},
  };
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
  for (const Writer& writer : writers)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ", " + c.what);
      struct rlimit limit = before;
      limit.rlim_cur = std::min(c.sizeLimit, before.rlim_max);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      errno = EDOM;
      int result = writer.write(c.path);
      int reason = errno;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
      EXPECT_EQ(result, ZAB_E_WRITE);
      EXPECT_EQ(reason, c.reason) << std::strerror(reason);
      std::vector<std::string> left = OthersIn(dir.File(""), "");
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"folder", "plain.txt"})) << "nothing is left behind";
    }
  std::signal(SIGXFSZ, previousSignal);
}

TEST(ZabApi, BestLzoLevelMakesSmallerFilesThatDecodeAlike) {
  zabtest::ModFixture fixture;
  // A tone with a little noise: repeats that are near, but seldom exact.
  Bytes tone = zabtest::MakeSinePcm(30000, 8, 1, 60);
  const Bytes noise = zabtest::NoiseBytes(tone.size(), 4);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<uint8_t>(tone[i] + (noise[i] & 3));
  fixture.samples.emplace_back("tone", tone);
  const Bytes song = zabtest::MakeMod(fixture);
  Bytes tunes[2], packs[2];
  for (int level : {ZAB_LZO_FAST, ZAB_LZO_BEST}) {
    Context encoder;
    zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, level, 0.0f};
    ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
    tunes[level] = Encode(encoder.c, song);
    packs[level] = PackOf(encoder.c);
    Context decoder;
    ASSERT_EQ(zab_use_pack_memory(decoder.c, packs[level].data(), packs[level].size()), ZAB_OK);
    Bytes module;
    ASSERT_EQ(Decode(decoder.c, tunes[level], module), ZAB_OK) << level;
    EXPECT_EQ(module, song) << level;
  }
  EXPECT_LT(packs[ZAB_LZO_BEST].size(), packs[ZAB_LZO_FAST].size());
  EXPECT_LE(tunes[ZAB_LZO_BEST].size(), tunes[ZAB_LZO_FAST].size());
}

// The level changes how hard LZO1X compresses and nothing else: at either
// level a sample whose bytes the pack holds already, short or long, is not
// stored again, a long one derived from an entry is not either, and a
// short one that is not the same bytes is stored (samples of 450 bytes or
// less are only ever compared whole). Both packs hold the same entries and
// the tunes the same records.
TEST(ZabApi, TheLzoLevelDecidesTheCompressionNotWhichSamplesAreStored) {
  zabtest::ModFixture fixture;
  const Bytes shortOne = zabtest::NoiseBytes(100, 1), longOne = zabtest::NoiseBytes(2000, 2);
  fixture.samples = {{"short", shortOne},
                     {"short again", shortOne},
                     {"short reversed", Bytes(shortOne.rbegin(), shortOne.rend())},
                     {"long", longOne},
                     {"long again", longOne},
                     {"long reversed", Bytes(longOne.rbegin(), longOne.rend())}};
  const Bytes song = zabtest::MakeMod(fixture);
  struct Made {
    uint32_t entries = 0;
    std::vector<std::tuple<uint32_t, uint32_t, int>> records;  // pack index, length, transform
  };
  Made made[2];
  for (int level : {ZAB_LZO_FAST, ZAB_LZO_BEST}) {
    SCOPED_TRACE(level);
    Context encoder;
    zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, level, 0.0f};
    ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
    const Bytes tune = Encode(encoder.c, song);
    const Bytes again = Encode(encoder.c, song);
    made[level].entries = zab_pack_entry_count(encoder.c);
    zab_tune_info info{};
    zab_sample_record records[6]{};
    ASSERT_EQ(zab_tune_query(again.data(), again.size(), &info, records, 6), ZAB_OK);
    ASSERT_EQ(info.sample_count, 6u);
    for (const zab_sample_record& r : records) made[level].records.emplace_back(r.pack_index, r.source_length, r.transform);
    EXPECT_EQ(made[level].entries, 3u) << "the short one, the short one reversed, the long one";
    EXPECT_EQ(std::get<0>(made[level].records[1]), std::get<0>(made[level].records[0]));
    EXPECT_EQ(std::get<2>(made[level].records[5]), ZAB_TRANSFORM_REVERSED);
  }
  EXPECT_EQ(made[ZAB_LZO_FAST].entries, made[ZAB_LZO_BEST].entries);
  EXPECT_EQ(made[ZAB_LZO_FAST].records, made[ZAB_LZO_BEST].records);
}

TEST(ZabApi, PackQueryListsEntriesWithoutDecodingThem) {
  zabtest::ModFixture fixture;
  fixture.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, 60));
  const Bytes sineSong = zabtest::MakeMod(fixture);
  Context encoder;
  zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  ASSERT_EQ(zab_set_password(encoder.c, "Secret"), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  Encode(encoder.c, kSongA);
  Encode(encoder.c, sineSong);
  const Bytes pack = PackOf(encoder.c);

  // No password is given: sizes, kinds and names are never scrambled.
  zab_pack_info info{};
  zab_pack_entry_info entries[4]{};
  ASSERT_EQ(zab_pack_query(pack.data(), pack.size(), &info, entries, 4), ZAB_OK);
  EXPECT_EQ(info.version_major, 1);
  EXPECT_EQ(info.version_minor, 36);
  EXPECT_NE(info.scrambled, 0);
  EXPECT_NE(info.compressed, 0);
  ASSERT_EQ(info.entry_count, 3u);
  const struct {
    int kind;
    uint32_t pcm;
    const char* name;
  } expected[] = {{ZAB_ENTRY_RAW, 2000, "lead"}, {ZAB_ENTRY_RAW, 900, "bass"}, {ZAB_ENTRY_VORBIS, 0, "sine"}};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    EXPECT_EQ(entries[i].pcm_length, expected[i].pcm);
    EXPECT_STREQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].bits, 8);
    EXPECT_EQ(entries[i].channels, 1);
    EXPECT_GT(entries[i].stored_size, 0u);
  }
  EXPECT_LT(entries[1].stored_size, 900u + 10) << "stored as LZO1X";
  EXPECT_NE(entries[2].kind_byte, 0);

  zab_pack_entry_info one[1]{};
  ASSERT_EQ(zab_pack_query(pack.data(), pack.size(), &info, one, 1), ZAB_OK);
  EXPECT_EQ(info.entry_count, 3u) << "the count, however many entries fit";
  EXPECT_STREQ(one[0].name, "lead");
  ASSERT_EQ(zab_pack_query(pack.data(), pack.size(), &info, nullptr, 0), ZAB_OK);
  Bytes cut(pack.begin(), pack.end() - 3);
  EXPECT_EQ(zab_pack_query(cut.data(), cut.size(), &info, nullptr, 0), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_pack_query(kSongA.data(), kSongA.size(), &info, nullptr, 0), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_pack_query(pack.data(), pack.size(), nullptr, nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_query(pack.data(), pack.size(), &info, nullptr, 1), ZAB_E_ARGUMENT);
}

// stored_size is what an entry's data takes in the file: the LZO1X block of a
// compressed pack (not what it expands to), a Vorbis entry's stream (not its
// PCM). Each query's sizes, with every entry's fixed fields, add up to the
// pack file; and each is what the writer put between the entry's fields.
TEST(ZabApi, PackQueriesGiveTheBytesEachEntryTakesInTheFile) {
  const Bytes sine = zabtest::MakeSinePcm(6000, 16, 1, 80);
  auto entries = [&] {
    return std::vector<zab::PackEntry>{
        zabtest::MakeRawEntry(Bytes(40000, 0), 8, 1, "silence"),
        zabtest::MakeRawEntry(zabtest::NoiseBytes(900, 7), 8, 1, "noise"),
        zabtest::MakeVorbisEntry(zab::EncodeVorbis(sine, 16, 1, 22050, 0.1f),
                                 static_cast<uint32_t>(sine.size()), 16, 1, "sine"),
    };
  };
  struct Case {
    const char* what;
    bool compressed;
    bool vorbis;  // the third entry is written
  };
  const Case cases[] = {
      {"raw", false, false},
      {"LZO1X", true, false},
      {"Vorbis", false, true},
      {"Vorbis in an LZO1X pack", true, true},
  };
  zabtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zab::PackOptions options;
    options.compressed = c.compressed;
    std::vector<zab::PackEntry> written = entries();
    if (!c.vorbis) written.pop_back();
    const Bytes pack = zab::WritePack(options, written);
    zabtest::WriteFileBytes(dir.File("p.dul"), pack);
    const zab::PackLayout layout{options.major, options.minor, options.compressed};
    const uint32_t fields = layout.FieldsBeforeData() + layout.FieldsAfterData();

    struct Query {
      const char* name;
      std::function<int(zab_pack_info*, zab_pack_entry_info*, size_t)> call;
    };
    const Query queries[] = {
        {"zab_pack_query", [&](auto* i, auto* e, size_t n) { return zab_pack_query(pack.data(), pack.size(), i, e, n); }},
        {"zab_pack_query_decoded",
         [&](auto* i, auto* e, size_t n) { return zab_pack_query_decoded(pack.data(), pack.size(), i, e, n); }},
        {"zab_pack_query_file",
         [&](auto* i, auto* e, size_t n) { return zab_pack_query_file(dir.File("p.dul").c_str(), i, e, n); }},
    };
    for (const Query& q : queries) {
      SCOPED_TRACE(q.name);
      zab_pack_info info{};
      zab_pack_entry_info got[3]{};
      ASSERT_EQ(q.call(&info, got, 3), ZAB_OK);
      ASSERT_EQ(info.entry_count, written.size());
      uint64_t total = layout.HeaderBytes();
      for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i].name);
        const Bytes entryBytes = zab::PackEntryBytes(options, written[i], written[i].pcm);
        EXPECT_EQ(got[i].stored_size, entryBytes.size() - fields);
        total += fields + uint64_t{got[i].stored_size};
      }
      EXPECT_EQ(total, pack.size());
      if (c.compressed) {
        EXPECT_LT(got[0].stored_size, 40000u / 10) << "the block, not the silence it expands to";
      }
      if (c.vorbis && !c.compressed) {
        EXPECT_EQ(got[2].stored_size, written[2].vorbisStream.size()) << "the stream, not its PCM";
      }
    }
  }
}

// Each format's header gives the title and the version the query tells:
// the title up to its NUL with bytes outside printable ASCII as '?' and
// trailing blanks cut; the tracker versions, or the MOD signature.
TEST(ZabApi, ModuleQueryTellsEachFormatsTitleAndVersion) {
  // The module is taken by value and handed back changed, so one fixture can serve several cases.
  // The bytes overwrite what is at the offset, and the length stays the same.
  auto put = [](Bytes module, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), module.begin() + static_cast<std::ptrdiff_t>(at));
    return module;
  };
  // The field is filled with zeros first, so that nothing of the fixture's own title shows after a
  // shorter text. The text must not be longer than the width; one that fills it leaves no NUL,
  // which is a case of its own below.
  auto title = [](Bytes module, size_t at, size_t width, std::string_view text) {
    std::fill_n(module.begin() + static_cast<std::ptrdiff_t>(at), width, uint8_t{0});
    std::copy(text.begin(), text.end(), module.begin() + static_cast<std::ptrdiff_t>(at));
    return module;
  };
  // The numbers are little-endian: 14 02 is 0x0214, shown as 2.14, and 00 02 is shown as 2.00. In
  // the same way 20 13 in the next line becomes 0x1320.
  const Bytes it = put(zabtest::MakeFixtureIt(zabtest::kTrackerSamples), 40, {0x14, 0x02, 0x00, 0x02});
  const Bytes s3m = put(zabtest::MakeFixtureS3m(zabtest::kTrackerSamples), 40, {0x20, 0x13});
  const Bytes mod = zabtest::MakeFixtureMod(zabtest::kModSampleBytes);
  struct Case {
    const char* what;
    int format;
    Bytes module;
    const char* title;
    const char* version;
  };
  // The first title has a tab and a byte 0x7F, which both turn into '?', and then two blanks,
  // which are cut: "Tab?here ?". The xm title shows that blanks at the front stay. In the s3m
  // cases only the word at offset 42 differs, and it decides between signed and unsigned.
  const Case cases[] = {
      {"it", ZAB_FORMAT_IT, title(it, 4, 26, "Tab\there \x7f  "), "Tab?here ?", "made with 2.14, compatible with 2.00"},
      {"it, a full field", ZAB_FORMAT_IT, title(it, 4, 26, std::string(26, 'x')), "xxxxxxxxxxxxxxxxxxxxxxxxxx",
       "made with 2.14, compatible with 2.00"},
      {"xm", ZAB_FORMAT_XM, title(zabtest::MakeFixtureXm(zabtest::kTrackerSamples), 17, 20, "  xm song  "), "  xm song",
       "1.04"},
      {"s3m signed", ZAB_FORMAT_S3M, put(s3m, 42, {1, 0}), "fixture s3m", "tracker 0x1320, signed samples"},
      {"s3m unsigned", ZAB_FORMAT_S3M, put(s3m, 42, {2, 0}), "fixture s3m", "tracker 0x1320, unsigned samples"},
      {"mod", ZAB_FORMAT_MOD, title(mod, 0, 20, "\x80mod"), "?mod", "signature M.K."},
      {"mod 6CHN", ZAB_FORMAT_MOD, zabtest::MakeFixtureMod(zabtest::kModSampleBytes, "6CHN"), "fixture mod",
       "signature 6CHN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zab_module_info info{};
    ASSERT_EQ(zab_module_query(c.format, c.module.data(), c.module.size(), &info, nullptr, 0), ZAB_OK);
    EXPECT_STREQ(info.title, c.title);
    EXPECT_STREQ(info.version, c.version);
  }
}

TEST(ZabApi, ModuleQueryTellsTheSamplesAndWhatTheirBytesMean) {
  zab_module_info info{};
  zab_module_sample samples[2]{};
  ASSERT_EQ(zab_module_query(ZAB_FORMAT_MOD, kSongA.data(), kSongA.size(), &info, samples, 2), ZAB_OK);
  EXPECT_EQ(info.format, ZAB_FORMAT_MOD);
  EXPECT_STREQ(info.extension, ".mod");
  EXPECT_STREQ(info.format_name, "MOD Module");
  EXPECT_STREQ(info.title, "song 1");
  EXPECT_STREQ(info.version, "signature M.K.");
  ASSERT_EQ(info.sample_count, 2u);
  EXPECT_EQ(samples[0].length, 2000u);
  EXPECT_EQ(samples[1].length, 900u);
  EXPECT_STREQ(samples[0].name, "lead");
  EXPECT_STREQ(samples[1].name, "bass");
  const uint32_t start = zabtest::ModSampleStart(SongFixture(1));
  // The positions are offsets into the module file, so the second is the first plus the 2000 bytes
  // of the lead.
  EXPECT_EQ(samples[0].position, start);
  EXPECT_EQ(samples[1].position, start + 2000);
  for (const zab_module_sample& s : samples) {
    EXPECT_EQ(s.encoding, ZAB_ENCODING_SIGNED) << "every MOD sample is plain signed PCM";
    EXPECT_EQ(s.bits, 8);
    EXPECT_EQ(s.channels, 1);
    // For one channel of 8 bits a frame is one byte, which makes the two figures equal.
    EXPECT_EQ(s.frames, s.length);
  }

  Bytes garbage = zabtest::NoiseBytes(300, 9);
  EXPECT_EQ(zab_module_query(ZAB_FORMAT_MOD, garbage.data(), garbage.size(), &info, nullptr, 0), ZAB_E_NOT_MODULE);
  // The bytes are a sound MOD module, so this refusal shows that the format given by the caller is
  // taken at its word and not guessed from the data.
  EXPECT_EQ(zab_module_query(ZAB_FORMAT_IT, kSongA.data(), kSongA.size(), &info, nullptr, 0), ZAB_E_NOT_MODULE);
  EXPECT_EQ(zab_module_query(4, kSongA.data(), kSongA.size(), &info, nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_module_query(ZAB_FORMAT_MOD, kSongA.data(), kSongA.size(), nullptr, nullptr, 0), ZAB_E_ARGUMENT);
}

TEST(ZabApi, EncodingNamesAreTheOnesTheToolPrints) {
  // The last two numbers, -1 and 4, belong to no encoding. They give the same word as the real
  // unknown value, so a caller can print the result without testing for null.
  const std::pair<int, const char*> names[] = {{ZAB_ENCODING_SIGNED, "signed"},   {ZAB_ENCODING_UNSIGNED, "unsigned"},
                                               {ZAB_ENCODING_DELTA, "delta"},     {ZAB_ENCODING_UNKNOWN, "unknown"},
                                               {-1, "unknown"},                   {4, "unknown"}};
  for (const auto& [encoding, name] : names) EXPECT_STREQ(zab_encoding_name(encoding), name) << encoding;
}

// Flips the stored bytes of song A's bass, entry 1, which song B does not
// use (noise, so it is found by its first bytes in a pack without LZO1X).
Bytes DamageBassOfA(Bytes pack) {
  // Despite its name this holds the bass: seed 51 is song 1's seed plus 50, with the same length
  // of 900 bytes. It must match SongFixture, or the search finds nothing.
  const Bytes lead = zabtest::NoiseBytes(900, 51);
  // The first 32 bytes are enough to find the noise. The pack must be neither compressed nor
  // scrambled, as either would change the bytes searched for.
  auto at = std::search(pack.begin(), pack.end(), lead.begin(), lead.begin() + 32);
  EXPECT_NE(at, pack.end());
  // The guard keeps the loop from writing past the end when the search failed; the expectation
  // above has then already recorded the failure. XOR with 0x40 changes one bit in each byte, so
  // all 900 differ from the original.
  if (at != pack.end())
    for (uint8_t& b : std::span<uint8_t>(&*at, lead.size())) b = static_cast<uint8_t>(b ^ 0x40);
  return pack;
}

TEST(ZabApi, EntryChecksCatchAWrongPasswordAndDamagedEntries) {
  const SongsPack plain = MakeSongsPack(nullptr);
  const SongsPack secret = MakeSongsPack(nullptr, "Secret");
  Context none, right, wrong;
  ASSERT_EQ(zab_set_password(right.c, "secret"), ZAB_OK);
  ASSERT_EQ(zab_set_password(wrong.c, "Public"), ZAB_OK);
  const Bytes damaged = DamageBassOfA(plain.pack);
  Context emptyPack;
  ASSERT_EQ(zab_pack_begin(emptyPack.c, "songs.dul", nullptr), ZAB_OK);
  const Bytes noEntries = PackOf(emptyPack.c);
  const struct {
    const char* what;
    zab_context* context;
    const Bytes* tune;
    const Bytes* pack;
    int result;
    uint32_t entry;
    int problem;  // what zab_check_tune_entries says failed
    uint32_t packEntries;
  } cases[] = {
      {"plain pack", none.c, &plain.tuneA, &plain.pack, ZAB_OK, 0, ZAB_CHECK_PASSED, 3},
      {"song B", none.c, &plain.tuneB, &plain.pack, ZAB_OK, 0, ZAB_CHECK_PASSED, 3},
      {"scrambled, its password", right.c, &secret.tuneA, &secret.pack, ZAB_OK, 0, ZAB_CHECK_PASSED, 3},
      // The smallest entry, the bass, shows the key.
      {"scrambled, another password", wrong.c, &secret.tuneA, &secret.pack, ZAB_E_PASSWORD, 1, ZAB_CHECK_WRONG_KEY, 3},
      {"scrambled, no password", none.c, &secret.tuneA, &secret.pack, ZAB_E_PASSWORD, 1, ZAB_CHECK_WRONG_KEY, 3},
      // A raw entry that does not match its signature proves nothing: it may
      // head a Joined sample of another tune (the checksum file sees damage).
      {"a damaged raw entry", none.c, &plain.tuneA, &damaged, ZAB_OK, 0, ZAB_CHECK_PASSED, 3},
      {"the damaged entry is not needed", none.c, &plain.tuneB, &damaged, ZAB_OK, 0, ZAB_CHECK_PASSED, 3},
      {"a pack without the entries", none.c, &plain.tuneA, &noEntries, ZAB_E_DECODE, 0, ZAB_CHECK_MISSING_ENTRY, 0},
      {"not a pack", none.c, &plain.tuneA, &plain.tuneB, ZAB_E_BAD_PACK, 0, ZAB_CHECK_PACK_UNREADABLE, 0},
      {"not a tune", none.c, &plain.pack, &plain.pack, ZAB_E_NOT_TUNE, 0, ZAB_CHECK_PASSED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t entry = 77;
    EXPECT_EQ(zab_check_tune(c.context, c.tune->data(), c.tune->size(), c.pack->data(), c.pack->size(), &entry),
              c.result);
    if (c.result == ZAB_E_ENTRY || c.result == ZAB_E_DECODE || c.result == ZAB_E_PASSWORD) {
      EXPECT_EQ(entry, c.entry);
    }
    zab_entry_check check{9, 9, 9};
    EXPECT_EQ(zab_check_tune_entries(c.context, c.tune->data(), c.tune->size(), c.pack->data(), c.pack->size(),
                                     &check),
              c.result);
    EXPECT_EQ(check.problem, c.problem);
    EXPECT_EQ(check.entry, c.entry);
    EXPECT_EQ(check.pack_entries, c.packEntries);
  }
  zab_entry_check whole{};
  EXPECT_EQ(zab_check_pack_entries(none.c, damaged.data(), damaged.size(), nullptr, nullptr, 0, &whole), ZAB_OK);
  EXPECT_EQ(whole.problem, ZAB_CHECK_PASSED);
  EXPECT_EQ(zab_check_pack_entries(none.c, secret.pack.data(), secret.pack.size(), nullptr, nullptr, 0, &whole),
            ZAB_E_PASSWORD);
  EXPECT_EQ(whole.problem, ZAB_CHECK_WRONG_KEY);
  EXPECT_EQ(whole.entry, 1u);
  EXPECT_EQ(zab_check_pack_entries(none.c, plain.pack.data(), plain.pack.size(), nullptr, nullptr, 0, &whole), ZAB_OK);
  EXPECT_EQ(whole.problem, ZAB_CHECK_PASSED);
  EXPECT_EQ(whole.pack_entries, 3u);
  EXPECT_EQ(zab_check_pack_entries(none.c, plain.pack.data(), plain.pack.size(), nullptr, nullptr, 0, nullptr),
            ZAB_E_ARGUMENT);

  // The whole pack, as before growing it; song B's tune is passed over as a
  // tune of another pack would be: its records only explain Joined heads.
  const void* tunes[] = {plain.tuneA.data(), plain.tuneB.data(), nullptr};
  const size_t sizes[] = {plain.tuneA.size(), plain.tuneB.size(), 0};
  uint32_t entry = 77;
  EXPECT_EQ(zab_check_pack(none.c, plain.pack.data(), plain.pack.size(), tunes, sizes, 3, &entry), ZAB_OK);
  EXPECT_EQ(zab_check_pack(none.c, plain.pack.data(), plain.pack.size(), nullptr, nullptr, 0, &entry), ZAB_OK);
  EXPECT_EQ(zab_check_pack(none.c, damaged.data(), damaged.size(), tunes, sizes, 3, &entry), ZAB_OK);
  EXPECT_EQ(zab_check_pack(wrong.c, secret.pack.data(), secret.pack.size(), nullptr, nullptr, 0, &entry),
            ZAB_E_PASSWORD);
  EXPECT_EQ(entry, 1u);
  EXPECT_EQ(zab_check_pack(right.c, secret.pack.data(), secret.pack.size(), nullptr, nullptr, 0, nullptr), ZAB_OK);
  Bytes cut(plain.pack.begin(), plain.pack.end() - 4);
  EXPECT_EQ(zab_check_pack(none.c, cut.data(), cut.size(), nullptr, nullptr, 0, &entry), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_check_pack(none.c, plain.pack.data(), plain.pack.size(), nullptr, sizes, 1, &entry), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_check_tune(nullptr, plain.tuneA.data(), plain.tuneA.size(), plain.pack.data(), plain.pack.size(),
                           nullptr),
            ZAB_E_ARGUMENT);
}

TEST(ZabApi, ContainersWrittenInMemoryOrFilesReadBackAndDecode) {
  const SongsPack songs = MakeSongsPack(nullptr);
  const zab_unit_input units[] = {{"songA", ZAB_UNIT_TUNE, songs.tuneA.data(), songs.tuneA.size()},
                                  {"songs", ZAB_UNIT_PACK, songs.pack.data(), songs.pack.size()},
                                  {"eightchr", 9, nullptr, 0}};
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(zab_container_write_memory("my music", units, 3, &data, &size), ZAB_OK);
  const Bytes orn = Take(data, size);
  std::vector<zab::OrnUnitInput> same = {
      {"songA", ZAB_UNIT_TUNE, songs.tuneA}, {"songs", ZAB_UNIT_PACK, songs.pack}, {"eightchr", 9, {}}};
  EXPECT_EQ(orn, zab::WriteOrn("my music", same));

  zab_container* container = nullptr;
  ASSERT_EQ(zab_container_open_memory(orn.data(), orn.size(), &container), ZAB_OK);
  ASSERT_EQ(zab_container_unit_count(container), 3u);
  zab_unit_info info{};
  ASSERT_EQ(zab_container_unit(container, 2, &info), ZAB_OK);
  EXPECT_STREQ(info.id, "eightchr");
  EXPECT_EQ(info.type, 9);
  EXPECT_EQ(info.size, 0u);
  Context decoder;
  void* module = nullptr;
  ASSERT_EQ(zab_container_decode(decoder.c, container, 0, &module, &size), ZAB_OK);
  EXPECT_EQ(Take(module, size), kSongA);
  zab_container_close(container);

  zabtest::TempDir dir;
  const std::string path = dir.File("music.orn");
  ASSERT_EQ(zab_container_write_file(path.c_str(), 0, "my music", units, 3), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), orn);
  EXPECT_EQ(zab_container_write_file(path.c_str(), 0, nullptr, units, 1), ZAB_E_EXISTS);
  EXPECT_EQ(zabtest::ReadFile(path), orn) << "not replaced without being asked to";
  ASSERT_EQ(zab_container_write_file(path.c_str(), 1, nullptr, units, 1), ZAB_OK);
  EXPECT_EQ(zabtest::ReadFile(path), zab::WriteOrn("ORN container - zab", {same.data(), 1}));
  EXPECT_EQ(zab_container_write_file(dir.File("none/x.orn").c_str(), 0, nullptr, units, 1), ZAB_E_WRITE);
  size_t leftovers = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir.File("")))
    leftovers += file.path().filename() != "music.orn";
  EXPECT_EQ(leftovers, 0u) << "no temporary file stays behind";

  ASSERT_EQ(zab_container_write_memory(nullptr, nullptr, 0, &data, &size), ZAB_OK);
  Bytes emptyOrn = Take(data, size);
  ASSERT_EQ(zab_container_open_memory(emptyOrn.data(), emptyOrn.size(), &container), ZAB_OK);
  EXPECT_EQ(zab_container_unit_count(container), 0u);
  zab_container_close(container);
  const zab_unit_input longId[] = {{"ninechars", ZAB_UNIT_TUNE, songs.tuneA.data(), songs.tuneA.size()}};
  const zab_unit_input noId[] = {{nullptr, ZAB_UNIT_TUNE, songs.tuneA.data(), songs.tuneA.size()}};
  const zab_unit_input noData[] = {{"x", ZAB_UNIT_TUNE, nullptr, 5}};
  for (const zab_unit_input* bad : {longId, noId, noData}) {
    EXPECT_EQ(zab_container_write_memory(nullptr, bad, 1, &data, &size), ZAB_E_ARGUMENT);
    EXPECT_EQ(data, nullptr);
  }
  EXPECT_EQ(zab_container_write_memory(nullptr, nullptr, 1, &data, &size), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_container_write_file(nullptr, 1, nullptr, units, 1), ZAB_E_ARGUMENT);
}

TEST(ZabApi, TuneLayoutAndRecordedExtensionNameTheDecodedFile) {
  const SongsPack songs = MakeSongsPack(nullptr);
  zab_tune_layout layout{};
  ASSERT_EQ(zab_tune_layout_query(songs.tuneA.data(), songs.tuneA.size(), &layout, nullptr, 0), ZAB_OK);
  EXPECT_STREQ(layout.recorded_extension, ".MOD") << "the library records the upper-case spelling";
  EXPECT_GT(layout.image_length, 0u);
  EXPECT_GT(layout.packed_length, 0u);
  // The stored image and its difference in size together give the size of the source module. The
  // sum is done in 64 bits with a sign, because the difference may go either way.
  EXPECT_EQ(int64_t{layout.image_length} - layout.size_delta, int64_t(kSongA.size()));
  EXPECT_EQ(layout.extra_count, 0u);

  Bytes tune = songs.tuneA;
  // The extension is rewritten inside the caller's buffer and the length does not change, so this
  // works on a copy and leaves the original tune for comparison.
  ASSERT_EQ(zab_tune_record_extension(tune.data(), tune.size(), ".mod"), ZAB_OK);
  ASSERT_EQ(zab_tune_layout_query(tune.data(), tune.size(), &layout, nullptr, 0), ZAB_OK);
  EXPECT_STREQ(layout.recorded_extension, ".mod");
  Context decoder;
  ASSERT_EQ(zab_use_pack_memory(decoder.c, songs.pack.data(), songs.pack.size()), ZAB_OK);
  Bytes module;
  ASSERT_EQ(Decode(decoder.c, tune, module), ZAB_OK);
  EXPECT_EQ(module, kSongA) << "only the spelling changed";
  const Bytes before = tune;
  // ".xm" names another format and ".module" is longer than a real extension. Both are refused,
  // and the comparison with the copy taken before shows that a refusal changes nothing.
  EXPECT_EQ(zab_tune_record_extension(tune.data(), tune.size(), ".xm"), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_tune_record_extension(tune.data(), tune.size(), ".module"), ZAB_E_ARGUMENT);
  Bytes notTune = kSongA;
  EXPECT_EQ(zab_tune_record_extension(notTune.data(), notTune.size(), ".mod"), ZAB_E_NOT_TUNE);
  EXPECT_EQ(tune, before);
  EXPECT_EQ(notTune, kSongA);
  EXPECT_EQ(zab_tune_layout_query(kSongA.data(), kSongA.size(), &layout, nullptr, 0), ZAB_E_NOT_TUNE);
  // A null array with a capacity of 2 is refused, although this tune has no extra records that
  // would be written to it.
  EXPECT_EQ(zab_tune_layout_query(tune.data(), tune.size(), &layout, nullptr, 2), ZAB_E_ARGUMENT);
}

// A module encoded under its file's own spelling of the extension gives the
// very tune (and pack) that encoding it and then recording the spelling gave;
// a spelling of another extension is refused before anything is added.
TEST(ZabApi, EncodingUnderTheFilesSpellingGivesWhatRecordingItAfterwardsGave) {
  struct Case {
    const char* spelling;
    int result;
  };
  const Case cases[] = {{".mod", ZAB_OK}, {".Mod", ZAB_OK}, {".MOD", ZAB_OK}, {nullptr, ZAB_OK}, {"", ZAB_OK},
                        {".xm", ZAB_E_ARGUMENT}, {".module", ZAB_E_ARGUMENT}, {".mo", ZAB_E_ARGUMENT},
                        {"mod", ZAB_E_ARGUMENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling ? c.spelling : "NULL");
    Context named, patched;
    ASSERT_EQ(zab_pack_begin(named.c, "songs.dul", nullptr), ZAB_OK);
    ASSERT_EQ(zab_pack_begin(patched.c, "songs.dul", nullptr), ZAB_OK);
    void* made = nullptr;
    size_t size = 0;
    ASSERT_EQ(zab_encode_named(named.c, ZAB_FORMAT_MOD, c.spelling, kSongA.data(), kSongA.size(), &made, &size),
              c.result);
    if (c.result != ZAB_OK) {
      EXPECT_EQ(made, nullptr);
      EXPECT_EQ(zab_pack_entry_count(named.c), 0u) << "nothing added";
      continue;
    }
    const Bytes tune = Take(made, size);
    Bytes expected = Encode(patched.c, kSongA);
    if (c.spelling != nullptr && *c.spelling != '\0') {
      ASSERT_EQ(zab_tune_record_extension(expected.data(), expected.size(), c.spelling), ZAB_OK);
    }
    EXPECT_EQ(tune, expected);
    EXPECT_EQ(PackOf(named.c), PackOf(patched.c));
    // The second song names the first one's entry through the records the
    // writer handed back, as it does after a plain encode.
    made = nullptr;
    ASSERT_EQ(zab_encode_named(named.c, ZAB_FORMAT_MOD, c.spelling, kSongB.data(), kSongB.size(), &made, &size),
              ZAB_OK);
    Take(made, size);
    Encode(patched.c, kSongB);
    EXPECT_EQ(PackOf(named.c), PackOf(patched.c));
  }
  void* made = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_encode_named(nullptr, ZAB_FORMAT_MOD, ".mod", kSongA.data(), kSongA.size(), &made, &size),
            ZAB_E_ARGUMENT);
}

// The format numbers callers see are the module formats and only those: a
// tune format or a number no format has is refused by every call that takes
// one, and a file name gives the number of its module format.
TEST(ZabApi, FormatNumbersNameTheModuleFormatsOnly) {
  struct Module {
    int format;
    const char* name;
    const char* file;
  };
  // The file names cover a folder with a dot, a second dot in the name, and capital and mixed
  // letters, so only the last extension counts and its case does not.
  const Module modules[] = {{ZAB_FORMAT_IT, "Impulse Tracker Module", "dir.v1/my.song.it"},
                            {ZAB_FORMAT_XM, "Fast Tracker Module", "SONG.XM"},
                            {ZAB_FORMAT_S3M, "Scream Tracker Module", "song.S3m"},
                            {ZAB_FORMAT_MOD, "MOD Module", "song.mod"}};
  // The range starts below 0 and goes past 255, so a number that was cut to eight bits on the way
  // would be caught: 256 and above could then pass for a small valid format.
  for (int format = -2; format < 300; ++format) {
    SCOPED_TRACE(format);
    const Module* module = nullptr;
    for (const Module& m : modules)
      if (m.format == format) module = &m;
    zab_module_info info{};
    zab_module_extent extent{};
    const Bytes empty;
    if (module) {
      EXPECT_STREQ(zab_format_name(format), module->name);
      EXPECT_EQ(zab_format_from_name(module->file), format);
      // Empty input separates the two calls. The query needs a module and refuses, while the
      // extent query accepts it with ZAB_OK for a valid format.
      EXPECT_EQ(zab_module_query(format, empty.data(), 0, &info, nullptr, 0), ZAB_E_NOT_MODULE);
      EXPECT_EQ(zab_module_extent_query(format, empty.data(), 0, &extent), ZAB_OK);
    } else {
      EXPECT_STREQ(zab_format_name(format), "unknown");
      EXPECT_EQ(zab_module_query(format, empty.data(), 0, &info, nullptr, 0), ZAB_E_ARGUMENT);
      EXPECT_EQ(zab_module_extent_query(format, empty.data(), 0, &extent), ZAB_E_ARGUMENT);
    }
  }
  // Tune, pack and container names are no modules. The last two have no dot, so "it" must not be
  // read as an extension.
  for (const char* file : {"song.zab", "song.ZAL", "song.dul", "song.orn", "song", "it"})
    EXPECT_EQ(zab_format_from_name(file), ZAB_FORMAT_UNKNOWN) << file;
}

TEST(ZabApi, NamesPasswordsAndBannersAreTold) {
  EXPECT_STREQ(zab_format_name(ZAB_FORMAT_IT), "Impulse Tracker Module");
  EXPECT_STREQ(zab_format_name(ZAB_FORMAT_MOD), "MOD Module");
  EXPECT_STREQ(zab_format_name(ZAB_FORMAT_UNKNOWN), "unknown");
  EXPECT_STREQ(zab_format_name(-1), "unknown");

  EXPECT_EQ(zab_password_scrambles(nullptr), 0);
  EXPECT_EQ(zab_password_scrambles(""), 0);
  EXPECT_NE(zab_password_scrambles("Secret"), 0);
  // The key is the sum of the bytes modulo the pack's modulus: find a
  // password whose key is 0, which writing a pack refuses too.
  std::string zeroKey;
  // The password is one letter repeated n times, and both loops end once one is found. A sum of
  // 251 has the key 0, so 251 copies of 'a', which add up to 97 times 251, must have it too. The
  // bound of 400 is therefore high enough.
  for (char c = 'a'; c <= 'z' && zeroKey.empty(); ++c)
    for (size_t n = 1; n < 400 && zeroKey.empty(); ++n)
      if (!zab_password_scrambles(std::string(n, c).c_str())) zeroKey.assign(n, c);
  ASSERT_FALSE(zeroKey.empty());
  Context c;
  ASSERT_EQ(zab_set_password(c.c, zeroKey.c_str()), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", nullptr), ZAB_OK);
  void* pack = nullptr;
  size_t size = 0;
  // The prediction of zab_password_scrambles and the refusal to write have to agree on the same
  // password.
  EXPECT_EQ(zab_pack_write_memory(c.c, &pack, &size), ZAB_E_PASSWORD);

  const zab_unit_input unit[] = {{"x", 5, "abc", 3}};
  const std::string longBanner(120, 'b');
  // The second banner has 120 characters, of which the first 100 are kept. The first is shorter
  // than the limit and must come back unchanged.
  for (const char* banner : {"my music", longBanner.c_str()}) {
    void* data = nullptr;
    ASSERT_EQ(zab_container_write_memory(banner, unit, 1, &data, &size), ZAB_OK);
    zab_container* container = nullptr;
    ASSERT_EQ(zab_container_open_memory(data, size, &container), ZAB_OK);
    // The buffer is released while the container is still open and the banner has not been read
    // yet, so the container may not depend on the bytes it was opened from.
    zab_free(data);
    char text[101];
    // The array has room for 100 characters and the NUL. Filling it with 'z' makes a missing
    // terminator show as extra letters in the comparison.
    std::memset(text, 'z', sizeof text);
    ASSERT_EQ(zab_container_banner(container, text), ZAB_OK);
    EXPECT_EQ(std::string(text), std::string(banner).substr(0, 100));
    EXPECT_EQ(zab_container_banner(container, nullptr), ZAB_E_ARGUMENT);
    zab_container_close(container);
  }
}

}  // namespace

namespace {

TEST(ZabApi, ReadersSayWhyATunePackOrModuleCannotBeRead) {
  const SongsPack songs = MakeSongsPack(nullptr);
  const Bytes& tune = songs.tuneA;
  Bytes newer = tune;
  // Byte 5 is the minor version. The library writes 20, so 21 is the smallest step to a tune it
  // does not know yet.
  newer[5] = 21;
  Bytes notTune = tune;
  notTune[0] = 'X';
  zab_tune_info whole{};
  ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &whole, nullptr, 0), ZAB_OK);
  // The header, the packed image, the counts and the records (and the two
  // closing bytes): cut in each.
  const size_t imageEnd = tune.size() - 2 - 4 - 4 - 4 - whole.sample_count * 18;
  const struct {
    const char* what;
    Bytes bytes;
    int problem;        // of a whole read
    int headerProblem;  // of a read of the header alone
  } cases[] = {
      {"whole", tune, ZAB_TUNE_READABLE, ZAB_TUNE_READABLE},
      {"not a tune", notTune, ZAB_TUNE_NOT_TUNE, ZAB_TUNE_NOT_TUNE},
      {"too short for a version", Bytes(tune.begin(), tune.begin() + 5), ZAB_TUNE_NOT_TUNE, ZAB_TUNE_NOT_TUNE},
      {"newer", newer, ZAB_TUNE_NEWER, ZAB_TUNE_NEWER},
      {"cut in the header", Bytes(tune.begin(), tune.begin() + 20), ZAB_TUNE_HEADER_CUT, ZAB_TUNE_HEADER_CUT},
      {"cut in the image", Bytes(tune.begin(), tune.begin() + 50), ZAB_TUNE_IMAGE_CUT, ZAB_TUNE_READABLE},
      {"cut in the extra list", zabtest::FirstBytes(tune, imageEnd + 10), ZAB_TUNE_RECORDS_CUT,
       ZAB_TUNE_READABLE},
      {"cut in the records", Bytes(tune.begin(), tune.end() - 3), ZAB_TUNE_RECORDS_CUT, ZAB_TUNE_READABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int problem = -1;
    uint8_t major = 9, minor = 9;
    ASSERT_EQ(zab_tune_problem(c.bytes.data(), c.bytes.size(), 0, &problem, &major, &minor), ZAB_OK);
    EXPECT_EQ(problem, c.problem);
    // The version stands in bytes 4 and 5, so it can be compared only when six bytes are there.
    // Joined as major times 100 plus minor, version 1.20 becomes 120 and one comparison covers
    // both.
    if (c.bytes.size() >= 6) {
      EXPECT_EQ(major * 100 + minor, c.bytes[4] * 100 + c.bytes[5]);
    }
    // The third argument now asks for the header alone. The version pointers are null here, as
    // they are optional.
    ASSERT_EQ(zab_tune_problem(c.bytes.data(), c.bytes.size(), 1, &problem, nullptr, nullptr), ZAB_OK);
    EXPECT_EQ(problem, c.headerProblem);
    zab_tune_info info{};
    // The plain queries must agree with the diagnosis: they succeed exactly when the matching read
    // finds the tune readable.
    EXPECT_EQ(zab_tune_query(c.bytes.data(), c.bytes.size(), &info, nullptr, 0) == ZAB_OK,
              c.problem == ZAB_TUNE_READABLE);
    EXPECT_EQ(zab_tune_header_query(c.bytes.data(), c.bytes.size(), &info) == ZAB_OK,
              c.headerProblem == ZAB_TUNE_READABLE);
  }
  // A tune whose records are cut still says what its header says.
  Bytes cut(tune.begin(), tune.end() - 3);
  zab_tune_info header{};
  ASSERT_EQ(zab_tune_header_query(cut.data(), cut.size(), &header), ZAB_OK);
  EXPECT_STREQ(header.title, whole.title);
  EXPECT_STREQ(header.pack_name, "songs.dul");
  EXPECT_EQ(header.source_format, ZAB_FORMAT_MOD);
  // The counts lie behind the header, so the header query reports 0 for them even though the
  // records are partly there.
  EXPECT_EQ(header.sample_count, 0u);
  EXPECT_EQ(header.module_size, 0u);
  int problem = 0;
  EXPECT_EQ(zab_tune_problem(tune.data(), tune.size(), 0, nullptr, nullptr, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_tune_header_query(tune.data(), tune.size(), nullptr), ZAB_E_ARGUMENT);

  // Packs: the header alone, and what is wrong with it.
  zab_pack_info info{};
  ASSERT_EQ(zab_pack_header_query(songs.pack.data(), songs.pack.size(), &info, &problem), ZAB_OK);
  EXPECT_EQ(problem, ZAB_PACK_READABLE);
  EXPECT_EQ(info.entry_count, 3u);
  EXPECT_EQ(info.version_minor, 36);
  Bytes newerPack = songs.pack;
  // Minor version 36 is the one written, so 37 makes the pack newer. The version is still reported
  // after the refusal, which lets a caller say what would be needed.
  newerPack[5] = 37;
  EXPECT_EQ(zab_pack_header_query(newerPack.data(), newerPack.size(), &info, &problem), ZAB_E_BAD_PACK);
  EXPECT_EQ(problem, ZAB_PACK_NEWER);
  EXPECT_EQ(info.version_minor, 37);
  // Nine bytes are short of the 12-byte header. The buffer is the real pack, so only the length
  // argument makes it a cut one.
  EXPECT_EQ(zab_pack_header_query(songs.pack.data(), 9, &info, &problem), ZAB_E_BAD_PACK);
  EXPECT_EQ(problem, ZAB_PACK_HEADER_CUT);
  EXPECT_EQ(zab_pack_header_query(tune.data(), tune.size(), &info, &problem), ZAB_E_BAD_PACK);
  EXPECT_EQ(problem, ZAB_PACK_NOT_PACK);
  // Three bytes are missing at the end, in the last entry. zab_pack_query refuses such a pack, but
  // this query reads no further than the header. The problem pointer may be null.
  Bytes claims(songs.pack.begin(), songs.pack.end() - 3);
  EXPECT_EQ(zab_pack_header_query(claims.data(), claims.size(), &info, nullptr), ZAB_OK) << "only the header is read";

  // Modules: cut short inside what their headers describe, or not of the format.
  const Bytes& module = kSongA;
  zab_module_extent extent{};
  ASSERT_EQ(zab_module_extent_query(ZAB_FORMAT_MOD, module.data(), module.size(), &extent), ZAB_OK);
  EXPECT_TRUE(extent.known && extent.exact);
  EXPECT_EQ(extent.end, module.size());
  // The length given is 100 bytes short while the headers are intact, so the end must still be the
  // full size. A caller can compare the two to see how much is missing.
  ASSERT_EQ(zab_module_extent_query(ZAB_FORMAT_MOD, module.data(), module.size() - 100, &extent), ZAB_OK);
  EXPECT_TRUE(extent.known && extent.exact);
  EXPECT_EQ(extent.end, module.size()) << "the samples the header names are missing";
  // A MOD signature stands at offset 1080, so 600 bytes cannot contain it. The call still succeeds
  // and only says that the extent is not known.
  ASSERT_EQ(zab_module_extent_query(ZAB_FORMAT_MOD, module.data(), 600, &extent), ZAB_OK);
  EXPECT_FALSE(extent.known) << "the file ends before the signature";
  ASSERT_EQ(zab_module_extent_query(ZAB_FORMAT_IT, module.data(), module.size(), &extent), ZAB_OK);
  EXPECT_FALSE(extent.known);
  EXPECT_EQ(zab_module_extent_query(7, module.data(), module.size(), &extent), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_module_extent_query(ZAB_FORMAT_MOD, module.data(), module.size(), nullptr), ZAB_E_ARGUMENT);
}

TEST(ZabApi, DecodedPackQueryMeasuresVorbisEntries) {
  zabtest::ModFixture fixture;
  fixture.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, 60));
  const Bytes song = zabtest::MakeMod(fixture);
  Context encoder;
  zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 0, ZAB_LZO_FAST, 0.0f};
  ASSERT_EQ(zab_pack_begin(encoder.c, "songs.dul", &options), ZAB_OK);
  Encode(encoder.c, kSongA);
  Encode(encoder.c, song);
  const Bytes pack = PackOf(encoder.c);
  zab_pack_info info{}, decodedInfo{};
  zab_pack_entry_info plain[3]{}, decoded[3]{};
  ASSERT_EQ(zab_pack_query(pack.data(), pack.size(), &info, plain, 3), ZAB_OK);
  ASSERT_EQ(zab_pack_query_decoded(pack.data(), pack.size(), &decodedInfo, decoded, 3), ZAB_OK);
  ASSERT_EQ(decodedInfo.entry_count, 3u);
  EXPECT_EQ(decoded[0].pcm_length, 2000u);
  EXPECT_EQ(decoded[1].pcm_length, 900u);
  ASSERT_EQ(decoded[2].kind, ZAB_ENTRY_VORBIS);
  EXPECT_EQ(plain[2].pcm_length, 0u);
  EXPECT_EQ(decoded[2].pcm_length, 20000u) << "decoded, the Vorbis entry gives the sample's length";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decoded[i].stored_size, plain[i].stored_size);
  Bytes cut(pack.begin(), pack.end() - 3);
  EXPECT_EQ(zab_pack_query_decoded(cut.data(), cut.size(), &info, nullptr, 0), ZAB_E_BAD_PACK);
  EXPECT_EQ(zab_pack_query_decoded(pack.data(), pack.size(), nullptr, nullptr, 0), ZAB_E_ARGUMENT);
}

namespace {

// An entry as a query describes it, to compare whole.
auto Fields(const zab_pack_entry_info& e) {
  return std::make_tuple(e.kind, e.kind_byte, e.pcm_length, e.stored_size, e.bits, e.channels, e.rate,
                         std::string(e.name));
}

// The pack's entries as zab_pack_query_decoded described them when it
// loaded every entry, decoding the Vorbis ones without a password: their
// length is their PCM's once decoded, cut or padded.
std::vector<uint32_t> LoadedLengths(const Bytes& pack, uint32_t count) {
  zab::SamplePack cache;
  std::vector<uint32_t> every(count), lengths;
  for (uint32_t i = 0; i < count; ++i) every[i] = i;
  if (zabtest::LoadPackBytes(cache, pack, every) != 0) return {};
  for (uint32_t i = 0; i < count; ++i) lengths.push_back(cache.entry(i).length());
  return lengths;
}

// The Vorbis-coded entries' stored streams, and where they lie.
zab::StoredStreams StreamsOf(const Bytes& pack) {
  auto reader = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  zab::StoredStreams found;
  EXPECT_TRUE(zab::SamplePack::FindStoredStreams(*reader, found));
  return found;
}

// Both decoded queries, of the bytes and of a file holding them.
struct DecodedQuery {
  int memoryResult = -1, fileResult = -1;
  zab_pack_info info{};
  std::vector<zab_pack_entry_info> entries, filed;
};

DecodedQuery QueryDecoded(const Bytes& pack, const std::string& path) {
  DecodedQuery q;
  EXPECT_TRUE(zabtest::WriteFile(path, pack));
  q.entries.resize(64);
  q.filed.resize(64);
  zab_pack_info filedInfo{};
  q.memoryResult = zab_pack_query_decoded(pack.data(), pack.size(), &q.info, q.entries.data(), q.entries.size());
  q.fileResult = zab_pack_query_file(path.c_str(), &filedInfo, q.filed.data(), q.filed.size());
  if (q.memoryResult != ZAB_OK) return q;
  q.entries.resize(std::min<size_t>(q.info.entry_count, q.entries.size()));
  q.filed.resize(q.entries.size());
  EXPECT_EQ(std::tie(filedInfo.version_major, filedInfo.version_minor, filedInfo.scrambled, filedInfo.compressed,
                     filedInfo.entry_count),
            std::tie(q.info.version_major, q.info.version_minor, q.info.scrambled, q.info.compressed,
                     q.info.entry_count));
  return q;
}

}  // namespace

// The decoded queries give a Vorbis entry's PCM length from what the entry
// declares, which is what loading and decoding it gave (a decode is cut or
// padded to it), without loading anything: the same answers in every layout,
// for scrambled, compressed and damaged streams, and from a file as from
// memory.
TEST(ZabApi, DecodedPackQueriesGiveWhatLoadingTheEntriesGave) {
  const Bytes stream = zab::EncodeVorbis(zabtest::MakeSinePcm(3000, 16, 1), 16, 1, 22050, 0.3f);
  ASSERT_FALSE(stream.empty());
  const uint32_t decodedBytes = static_cast<uint32_t>(zabtest::DecodeAll(stream, 16).size());
  ASSERT_GT(decodedBytes, 2000u);
  std::vector<zab::PackEntry> entries = {
      zabtest::MakeRawEntry(zabtest::MakeRampBytes(1500), 8, 1, "ramp"),
      zabtest::MakeVorbisEntry(stream, decodedBytes - 1000, 16, 1, "cut"),
      zabtest::MakeEmptyEntry(),
      zabtest::MakeVorbisEntry(stream, decodedBytes + 7000, 16, 1, "padded"),
      zabtest::MakeVorbisEntry(stream, 0, 16, 1, "declares none"),
      zabtest::MakeRawEntry(zabtest::MakeSinePcm(700, 16, 2), 16, 2, "stereo", 44100),
  };
  std::vector<zab::PackEntry> noEmpty = entries;
  noEmpty.erase(noEmpty.begin() + 2);
  std::vector<zab::PackEntry> rawOnly = {entries[0], entries[5]};
  auto options = [](uint8_t major, uint8_t minor, bool compressed, bool scrambled) {
    zab::PackOptions o;
    o.major = major;
    o.minor = minor;
    o.compressed = compressed;
    o.scrambled = scrambled;
    o.passwordSum = scrambled ? zab::PasswordSum("secret") : 0;
    return o;
  };
  // A Vorbis entry's LZO1X block garbled: it expands to zeros, decoded as
  // silence of its declared length.
  Bytes garbled = zab::WritePack(options(1, 36, true, false), entries);
  const zab::StoredStreamPlace place = StreamsOf(garbled).places.at(0);
  std::fill_n(garbled.begin() + place.offset, place.fileSize / 2, 0xFF);
  struct Case {
    const char* what;
    Bytes pack;
  };
  const Case cases[] = {
      {"raw", zab::WritePack(options(1, 36, false, false), entries)},
      {"LZO1X", zab::WritePack(options(1, 36, true, false), entries)},
      {"scrambled", zab::WritePack(options(1, 36, false, true), entries)},
      {"scrambled LZO1X", zab::WritePack(options(1, 36, true, true), entries)},
      {"garbled LZO1X block", garbled},
      {"1.28: kinds, no empty kind", zab::WritePack(options(1, 28, true, false), noEmpty)},
      {"1.26: no kinds", zab::WritePack(options(1, 26, false, true), rawOnly)},
      {"0.x", zab::WritePack(options(0, 9, true, false), rawOnly)},
      {"no entries", zab::WritePack(options(1, 36, false, false), {})},
  };
  zabtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zab_pack_info info{};
    std::vector<zab_pack_entry_info> plain(64);
    ASSERT_EQ(zab_pack_query(c.pack.data(), c.pack.size(), &info, plain.data(), plain.size()), ZAB_OK);
    const std::vector<uint32_t> loaded = LoadedLengths(c.pack, info.entry_count);
    ASSERT_EQ(loaded.size(), info.entry_count);
    DecodedQuery q = QueryDecoded(c.pack, dir.File("p.dul"));
    ASSERT_EQ(q.memoryResult, ZAB_OK);
    ASSERT_EQ(q.fileResult, ZAB_OK);
    ASSERT_EQ(q.info.entry_count, info.entry_count);
    for (uint32_t i = 0; i < info.entry_count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(q.entries[i].pcm_length, loaded[i]);
      EXPECT_EQ(Fields(q.filed[i]), Fields(q.entries[i]));
      zab_pack_entry_info expected = plain[i];
      expected.pcm_length = loaded[i];
      EXPECT_EQ(Fields(q.entries[i]), Fields(expected)) << "only a Vorbis entry's length is added";
    }
  }
  const Bytes& lzo = cases[1].pack;
  DecodedQuery q = QueryDecoded(lzo, dir.File("p.dul"));
  ASSERT_EQ(q.entries.size(), 6u);
  EXPECT_EQ(q.entries[1].pcm_length, decodedBytes - 1000);
  EXPECT_EQ(q.entries[3].pcm_length, decodedBytes + 7000);
  EXPECT_EQ(q.entries[4].pcm_length, 0u);
  EXPECT_EQ(q.entries[2].kind, ZAB_ENTRY_EMPTY);
}

// Refusals of both decoded queries: packs the walk of the entries' fields
// refuses, and for the file, one that cannot be opened. A pack expanding
// past what one load may hold, or whose LZO1X block could never expand to
// the stored size its entry declares, is described by what it declares:
// nothing of it is loaded.
TEST(ZabApi, DecodedPackQueriesRefuseOnlyWhatTheWalkRefuses) {
  const Bytes stream = zab::EncodeVorbis(zabtest::MakeSinePcm(3000, 16, 1), 16, 1, 22050, 0.3f);
  zab::PackOptions lzo;
  lzo.compressed = true;
  const std::vector<zab::PackEntry> entries = {zabtest::MakeVorbisEntry(stream, 5000, 16, 1, "v"),
                                                    zabtest::MakeRawEntry(zabtest::MakeRampBytes(900), 8, 1, "r")};
  const Bytes pack = zab::WritePack(lzo, entries);
  Bytes overstated = pack;
  const zab::StoredStreamPlace place = StreamsOf(pack).places.at(0);
  const size_t storedSizeAt = size_t{place.offset} + place.fileSize;  // behind the block
  for (size_t k = 0; k < 4; ++k) overstated[storedSizeAt + k] = k == 3 ? 0x40 : 0;  // 1 GiB
  Bytes tooMany = zab::WritePack({}, {});
  tooMany[tooMany.size() - 4] = 0x10;  // the count: 16 entries in no bytes
  struct Case {
    const char* what;
    Bytes pack;
    int result;
    uint32_t count;
    uint32_t firstLength;
  };
  const Case cases[] = {
      {"cut short", Bytes(pack.begin(), pack.end() - 3), ZAB_E_BAD_PACK, 0, 0},
      {"header cut short", Bytes(pack.begin(), pack.begin() + 7), ZAB_E_BAD_PACK, 0, 0},
      {"counting entries it lacks", tooMany, ZAB_E_BAD_PACK, 0, 0},
      {"not a pack", kSongA, ZAB_E_BAD_PACK, 0, 0},
      {"nothing", Bytes{}, ZAB_E_BAD_PACK, 0, 0},
      {"200 MiB once expanded", zabtest::SilentPack(200, 1 << 20), ZAB_OK, 200, 1u << 20},
      {"a block that cannot expand to its stored size", overstated, ZAB_OK, 2, 5000},
  };
  zabtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedQuery q = QueryDecoded(c.pack, dir.File("p.dul"));
    EXPECT_EQ(q.memoryResult, c.result);
    EXPECT_EQ(q.fileResult, c.result);
    if (c.result != ZAB_OK) continue;
    EXPECT_EQ(q.info.entry_count, c.count);
    ASSERT_FALSE(q.entries.empty());
    EXPECT_EQ(q.entries[0].pcm_length, c.firstLength);
    EXPECT_EQ(Fields(q.filed[0]), Fields(q.entries[0]));
  }
  // Such a block fails the pack's check, as every load of it refuses it.
  Context c;
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", nullptr), ZAB_OK);
  EXPECT_EQ(zab_check_pack(c.c, overstated.data(), overstated.size(), nullptr, nullptr, 0, nullptr), ZAB_E_BAD_PACK);

  zab_pack_info info{};
  zab_pack_entry_info one{};
  EXPECT_EQ(zab_pack_query_file(dir.File("none.dul").c_str(), &info, nullptr, 0), ZAB_E_READ);
  EXPECT_EQ(zab_pack_query_file(dir.path().c_str(), &info, nullptr, 0), ZAB_E_READ) << "a folder";
  EXPECT_EQ(zab_pack_query_file("", &info, nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_query_file(nullptr, &info, nullptr, 0), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_query_file(dir.File("p.dul").c_str(), nullptr, &one, 1), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_query_file(dir.File("p.dul").c_str(), &info, nullptr, 1), ZAB_E_ARGUMENT);
}

TEST(ZabApi, VersionsPackNamesAndContainerLookUpsAreTheLibrarys) {
  zab_format_versions versions{};
  ASSERT_EQ(zab_get_format_versions(&versions), ZAB_OK);
  // In the old call the first argument chooses the major number with 1 and the minor with 0, and
  // the second chooses the tune, pack or container format with 1, 2 or 3. Both interfaces must
  // report the same versions.
  EXPECT_EQ(versions.tune_major, ZABGetVersion(1, 1));
  EXPECT_EQ(versions.tune_minor, ZABGetVersion(0, 1));
  EXPECT_EQ(versions.pack_major, ZABGetVersion(1, 2));
  EXPECT_EQ(versions.pack_minor, ZABGetVersion(0, 2));
  EXPECT_EQ(versions.container_major, ZABGetVersion(1, 3));
  EXPECT_EQ(versions.container_minor, ZABGetVersion(0, 3));
  EXPECT_EQ(zab_get_format_versions(nullptr), ZAB_E_ARGUMENT);

  // Names that merely begin with dots are ordinary ones, also "...". Only "." and ".." mean
  // folders and are refused below, together with both kinds of slash.
  for (const char* name : {"songs.dul", "a", ".hidden", "..."}) EXPECT_NE(zab_pack_name_stays_beside(name), 0) << name;
  for (const char* name : {"", ".", "..", "../songs.dul", "dir/songs.dul", "c:\\songs.dul", "/songs.dul"})
    EXPECT_EQ(zab_pack_name_stays_beside(name), 0) << name;
  EXPECT_EQ(zab_pack_name_stays_beside(nullptr), 0);

  // Look-ups by ID: any letter case, the first of equal IDs, 8 characters at most.
  const Bytes one{1}, two{2};
  // The first two IDs are equal apart from their case but hold different bytes. A look-up must
  // settle on the first, index 0.
  const zab_unit_input units[] = {{"Alpha", 3, one.data(), 1}, {"ALPHA", 3, two.data(), 1},
                                  {"eightchr", 3, two.data(), 1}};
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(zab_container_write_memory(nullptr, units, 3, &data, &size), ZAB_OK);
  const Bytes bytes = Take(data, size);
  zab_container* container = nullptr;
  ASSERT_EQ(zab_container_open_memory(bytes.data(), bytes.size(), &container), ZAB_OK);
  uint32_t index = 99;
  EXPECT_EQ(zab_container_find(container, "alpha", &index), ZAB_OK);
  EXPECT_EQ(index, 0u);
  // Only the first eight characters of the name searched for are compared, so the rest of this one
  // does not keep it from matching.
  EXPECT_EQ(zab_container_find(container, "EIGHTCHRandmore", &index), ZAB_OK);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(zab_container_find(container, "beta", &index), ZAB_E_NO_UNIT);
  uint8_t major = 9, minor = 9;
  ASSERT_EQ(zab_container_version(container, &major, &minor), ZAB_OK);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(zab_container_version(nullptr, &major, &minor), ZAB_E_ARGUMENT);
  zab_container_close(container);
}

}  // namespace

namespace {

// Modules whose samples meet the pack in every way: new, the same again, a
// prefix of an entry, a sample ending in an entry (a head and a Joined
// record), 16-bit and stereo ones.
std::vector<std::pair<int, Bytes>> SpoolSongs() {
  std::vector<std::pair<int, Bytes>> songs = {{ZAB_FORMAT_MOD, kSongA}, {ZAB_FORMAT_MOD, kSongB}};
  zabtest::ModFixture parts = SongFixture(3);
  // These are song A's two samples made again from their seeds, 1 and 51. The parts below match
  // the pack only because the lengths and seeds agree.
  const Bytes lead = zabtest::NoiseBytes(2000, 1), bass = zabtest::NoiseBytes(900, 51);
  // The first 1200 of the lead's 2000 bytes: the sample can be taken from an existing entry and
  // needs none of its own.
  parts.samples[0].data.assign(lead.begin(), lead.begin() + 1200);
  Bytes headAndBass = zabtest::NoiseBytes(700, 77);
  // 700 new bytes are followed by the 900 of song A's bass. The end is already in the pack, so
  // only the head is new.
  headAndBass.insert(headAndBass.end(), bass.begin(), bass.end());
  parts.samples[1].data = headAndBass;
  songs.emplace_back(ZAB_FORMAT_MOD, zabtest::MakeMod(parts));
  songs.emplace_back(ZAB_FORMAT_XM, zabtest::MakeFixtureXm(zabtest::kTrackerSamples));
  return songs;
}

}  // namespace

// The records of the tunes explain a pack's Joined heads as the tunes do, so
// that a host checks a pack that many tunes name holding only their records;
// without them the head carries a signature no record explains, which is no
// failure: an intact pack gives it whenever the tune that joins it is not
// among those checked.
TEST(ZabApi, APackFileCheckedWithRecordsAgreesWithTheCheckWithTunes) {
  Context c;
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_BEST, 0.0f};
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", &options), ZAB_OK);
  std::vector<Bytes> tunes;
  for (const auto& [format, module] : SpoolSongs()) tunes.push_back(Encode(c.c, module, format));
  zabtest::TempDir dir;
  const std::string path = dir.File("songs.dul");
  ASSERT_TRUE(zabtest::WriteFile(path, PackOf(c.c)));

  std::vector<const void*> data;
  std::vector<size_t> sizes;
  std::vector<zab_sample_record> every, others;
  for (const Bytes& tune : tunes) {
    data.push_back(tune.data());
    sizes.push_back(tune.size());
    zab_tune_info info{};
    ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &info, nullptr, 0), ZAB_OK);
    std::vector<zab_sample_record> records(info.sample_count);
    ASSERT_EQ(zab_tune_query(tune.data(), tune.size(), &info, records.data(), records.size()), ZAB_OK);
    every.insert(every.end(), records.begin(), records.end());
  }
  std::copy_if(every.begin(), every.end(), std::back_inserter(others),
               [](const zab_sample_record& r) { return r.transform != ZAB_TRANSFORM_JOINED; });
  ASSERT_LT(others.size(), every.size()) << "the songs give a Joined record";

  uint32_t entry = 77;
  zab_pack_info info{};
  EXPECT_EQ(zab_check_pack_file(c.c, path.c_str(), data.data(), sizes.data(), data.size(), &info, &entry), ZAB_OK);
  EXPECT_EQ(zab_check_pack_file_records(c.c, path.c_str(), every.data(), every.size(), &info, &entry), ZAB_OK);
  EXPECT_EQ(info.entry_count, zab_pack_entry_count(c.c));
  uint32_t withoutTunes = 0, withoutJoined = 0;
  EXPECT_EQ(zab_check_pack_file(c.c, path.c_str(), nullptr, nullptr, 0, nullptr, &withoutTunes), ZAB_OK);
  EXPECT_EQ(zab_check_pack_file_records(c.c, path.c_str(), others.data(), others.size(), nullptr, &withoutJoined),
            ZAB_OK);
  EXPECT_EQ(zab_check_pack_file_records(c.c, path.c_str(), nullptr, 0, nullptr, nullptr), ZAB_OK);
  EXPECT_EQ(zab_check_pack_file_records(c.c, path.c_str(), nullptr, 1, nullptr, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_check_pack_file_records(c.c, dir.File("none.dul").c_str(), nullptr, 0, nullptr, nullptr), ZAB_E_READ);
  EXPECT_EQ(zab_check_pack_file_records(nullptr, path.c_str(), nullptr, 0, nullptr, nullptr), ZAB_E_ARGUMENT);
}

// zab_pack_spool keeps the entries' PCM in a file without a name: the tunes
// and the pack are the bytes an in-memory pack gives, appended packs
// included, and nothing of the file is ever seen in the folder.
TEST(ZabApi, ASpooledPackGivesTheSameTunesAndPackAsOneInMemory) {
  zabtest::TempDir dir;
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_BEST, 0.0f};
  Context first;
  ASSERT_EQ(zab_pack_begin(first.c, "songs.dul", &options), ZAB_OK);
  Encode(first.c, kSongA);
  const Bytes earlier = PackOf(first.c);

  zabtest::TempDir elsewhere;
  const std::string earlierPath = elsewhere.File("earlier.dul");
  zabtest::WriteFile(earlierPath, earlier);

  enum class Start { New, Appended, AppendedFromFileIntoTheSpool };
  for (Start start : {Start::New, Start::Appended, Start::AppendedFromFileIntoTheSpool}) {
    SCOPED_TRACE(static_cast<int>(start));
    Context memory, spooled;
    for (zab_context* c : {memory.c, spooled.c}) {
      ASSERT_EQ(zab_set_password(c, "spooled"), ZAB_OK);
      ASSERT_EQ(zab_pack_begin(c, "songs.dul", &options), ZAB_OK);
    }
    if (start == Start::AppendedFromFileIntoTheSpool) {
      ASSERT_EQ(zab_pack_spool(spooled.c, dir.path().c_str()), ZAB_OK);
      ASSERT_EQ(zab_set_password(spooled.c, ""), ZAB_OK);
      ASSERT_EQ(zab_pack_append_file(spooled.c, earlierPath.c_str()), ZAB_OK);
      ASSERT_EQ(zab_set_password(spooled.c, "spooled"), ZAB_OK);
      ASSERT_EQ(zab_pack_append(memory.c, earlier.data(), earlier.size()), ZAB_OK);
    }
    if (start == Start::Appended) {
      for (zab_context* c : {memory.c, spooled.c}) {
        ASSERT_EQ(zab_set_password(c, ""), ZAB_OK);
        ASSERT_EQ(zab_pack_append(c, earlier.data(), earlier.size()), ZAB_OK);
        ASSERT_EQ(zab_set_password(c, "spooled"), ZAB_OK);
      }
    }
    ASSERT_EQ(zab_pack_spool(spooled.c, dir.path().c_str()), ZAB_OK);
    EXPECT_EQ(UnnamedFilesIn(dir.path()).size(), 1u);
    for (const auto& [format, song] : SpoolSongs())
      EXPECT_EQ(Encode(spooled.c, song, format), Encode(memory.c, song, format));
    EXPECT_EQ(zab_pack_entry_count(spooled.c), zab_pack_entry_count(memory.c));
    const Bytes pack = PackOf(memory.c);
    EXPECT_EQ(PackOf(spooled.c), pack);
    const std::string path = dir.File("songs.dul");
    ASSERT_EQ(zab_pack_write_stream(spooled.c, path.c_str(), 1, nullptr, nullptr), ZAB_OK);
    EXPECT_EQ(zabtest::ReadFile(path), pack);
    EXPECT_EQ(OthersIn(dir.path(), "songs.dul"), std::vector<std::string>{}) << "the spool has no name";
  }
  EXPECT_EQ(UnnamedFilesIn(dir.path()), std::vector<int>{}) << "freeing the context closes the spool";
  EXPECT_EQ(zab_pack_spool(nullptr, dir.path().c_str()), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_spool(first.c, dir.File("none").c_str()), ZAB_OK) << "the temporary folder instead";
}

// A pack longer than what its check holds at once is checked a few entries at
// a time. Raw PCM damaged so that its signature no longer matches is not
// refused: the signature proves nothing alone (a Joined head carries another
// sample's), and the checksum file is what sees such damage.
TEST(ZabApi, APackCheckedInBatchesFindsTheFirstDamagedEntryOfAnyBatch) {
  std::vector<zabtest::TrackerSample> samples(6, {3u << 19, false, false});  // 1.5 MiB each
  Context c;
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 0, ZAB_LZO_FAST, 0.0f};
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", &options), ZAB_OK);
  const Bytes tune = Encode(c.c, zabtest::MakeFixtureXm(samples), ZAB_FORMAT_XM);
  ASSERT_EQ(zab_pack_entry_count(c.c), 6u);
  const Bytes pack = PackOf(c.c);
  const void* tunes[] = {tune.data()};
  const size_t sizes[] = {tune.size()};
  uint32_t entry = 77;
  EXPECT_EQ(zab_check_pack(c.c, pack.data(), pack.size(), tunes, sizes, 1, &entry), ZAB_OK);
  // The signature samples an entry, so a stretch is damaged, not one byte.
  auto damage = [](Bytes& bytes, size_t from, size_t length = 256u << 10) {
    for (size_t at = from; at < from + length; ++at) bytes[at] ^= 0x40;
  };
  Bytes lastDamaged = pack;
  damage(lastDamaged, pack.size() - (512u << 10));
  EXPECT_EQ(zab_check_pack(c.c, lastDamaged.data(), lastDamaged.size(), tunes, sizes, 1, &entry), ZAB_OK);
  Bytes twoDamaged = lastDamaged;
  const size_t entryBytes = size_t{3} << 19;
  damage(twoDamaged, 3 * entryBytes + (64u << 10), entryBytes - (128u << 10));  // all but the ends of entry 3
  EXPECT_EQ(zab_check_pack(c.c, twoDamaged.data(), twoDamaged.size(), tunes, sizes, 1, &entry), ZAB_OK);

  // The same checks from the file, which is never read whole.
  zabtest::TempDir dir;
  const std::string path = dir.File("songs.dul");
  const Bytes cut(pack.begin(), pack.end() - 4);
  for (const Bytes* bytes : std::initializer_list<const Bytes*>{&pack, &lastDamaged, &twoDamaged, &cut}) {
    ASSERT_TRUE(zabtest::WriteFile(path, *bytes));
    uint32_t fromBytes = 77, fromFile = 77;
    const int expected = zab_check_pack(c.c, bytes->data(), bytes->size(), tunes, sizes, 1, &fromBytes);
    zab_pack_info info{}, queried{};
    EXPECT_EQ(zab_check_pack_file(c.c, path.c_str(), tunes, sizes, 1, &info, &fromFile), expected);
    EXPECT_EQ(fromFile, fromBytes);
    if (expected == ZAB_E_BAD_PACK) continue;
    ASSERT_EQ(zab_pack_query(bytes->data(), bytes->size(), &queried, nullptr, 0), ZAB_OK);
    // Field by field: the padding after the version bytes is no part of the answer.
    EXPECT_EQ(info.version_major, queried.version_major);
    EXPECT_EQ(info.version_minor, queried.version_minor);
    EXPECT_EQ(info.scrambled, queried.scrambled);
    EXPECT_EQ(info.compressed, queried.compressed);
    EXPECT_EQ(info.entry_count, queried.entry_count);
  }
  EXPECT_EQ(zab_check_pack_file(c.c, dir.File("none.dul").c_str(), nullptr, nullptr, 0, nullptr, nullptr), ZAB_E_READ);
  EXPECT_EQ(zab_check_pack_file(c.c, "", nullptr, nullptr, 0, nullptr, nullptr), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_check_pack_file(c.c, path.c_str(), nullptr, sizes, 1, nullptr, nullptr), ZAB_E_ARGUMENT);
}

// A pack appended from its file, a batch at a time into the spool, is taken
// or refused exactly as the same bytes are, and a refused one leaves nothing.
TEST(ZabApi, APackAppendedFromItsFileIsTakenOrRefusedAsItsBytesAre) {
  zabtest::ModFixture sineFixture;
  sineFixture.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, 60));
  zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  Context first;
  ASSERT_EQ(zab_set_password(first.c, "Secret"), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(first.c, "songs.dul", &options), ZAB_OK);
  Encode(first.c, kSongA);
  Encode(first.c, zabtest::MakeMod(sineFixture));
  const Bytes pack = PackOf(first.c);

  std::vector<std::pair<std::string, Bytes>> cases = {{"whole", pack}, {"empty", {}}};
  for (size_t cut : {size_t{5}, size_t{12}, pack.size() / 2, pack.size() - 4})
    cases.emplace_back("cut to " + std::to_string(cut), Bytes(pack.begin(), pack.begin() + static_cast<long>(cut)));
  for (size_t at = 12; at < pack.size(); at += pack.size() / 7) {
    Bytes flipped = pack;
    flipped[at] ^= 0x5A;
    cases.emplace_back("byte " + std::to_string(at) + " changed", flipped);
  }
  zabtest::TempDir dir;
  const std::string path = dir.File("earlier.dul");
  for (const char* password : {"Secret", "", "Other"}) {
    for (const auto& [name, bytes] : cases) {
      SCOPED_TRACE(name + " with password '" + password + "'");
      ASSERT_TRUE(zabtest::WriteFile(path, bytes));
      Context memory, filed;
      for (zab_context* c : {memory.c, filed.c}) {
        ASSERT_EQ(zab_set_password(c, password), ZAB_OK);
        ASSERT_EQ(zab_pack_begin(c, "songs.dul", &options), ZAB_OK);
      }
      ASSERT_EQ(zab_pack_spool(filed.c, dir.path().c_str()), ZAB_OK);
      const int expected = zab_pack_append(memory.c, bytes.data(), bytes.size());
      EXPECT_EQ(zab_pack_append_file(filed.c, path.c_str()), expected);
      EXPECT_EQ(zab_pack_entry_count(filed.c), zab_pack_entry_count(memory.c));
      if (expected != ZAB_OK) continue;
      EXPECT_EQ(Encode(filed.c, kSongB), Encode(memory.c, kSongB));
      EXPECT_EQ(PackOf(filed.c), PackOf(memory.c));
    }
  }
  Context c;
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", &options), ZAB_OK);
  EXPECT_EQ(zab_pack_append_file(c.c, dir.File("none.dul").c_str()), ZAB_E_READ);
  EXPECT_EQ(zab_pack_append_file(c.c, dir.path().c_str()), ZAB_E_READ) << "a folder";
  EXPECT_EQ(zab_pack_append_file(c.c, ""), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_append_file(nullptr, path.c_str()), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_pack_entry_count(c.c), 0u);
}

// A pack's check refuses what the append it is checked for refuses by the
// lengths the entries declare, and both take what it takes: without a spool
// every entry stays in memory, so 192 MiB of growth in all is the most; with
// one, which holds a few MiB of them at a time, it is the most for one
// entry, and 16 GiB once loaded in all. Silent LZO1X entries, tiny in the
// file, expand to what they declare; Vorbis entries declare PCM that a
// refused load never decodes: the spool's file stays empty.
TEST(ZabApi, APacksCheckRefusesWhatItsAppendRefusesByTheEntriesSizes) {
  const Bytes silence = zabtest::SilentPack(200, 1 << 20);  // 200 MiB once expanded
  const Bytes stream = zab::EncodeVorbis(zabtest::MakeSinePcm(3000, 16, 1), 16, 1, 22050, 0.3f);
  auto declaring = [&](uint32_t entries, uint32_t pcmLength) {
    return zab::WritePack({}, std::vector<zab::PackEntry>(
                                       entries, zabtest::MakeVorbisEntry(stream, pcmLength, 16, 1)));
  };
  struct Case {
    const char* what;
    Bytes pack;
    bool spooled;
    int result;
  };
  const Case cases[] = {
      {"200 MiB of silence, in memory", silence, false, ZAB_E_BAD_PACK},
      {"200 MiB of silence, spooled", silence, true, ZAB_OK},
      {"one entry of 193 MiB, spooled", declaring(1, 193u << 20), true, ZAB_E_BAD_PACK},
      {"17 GiB of entries of 190 MiB, spooled", declaring(92, 190u << 20), true, ZAB_E_BAD_PACK},
  };
  zabtest::TempDir dir;
  const std::string path = dir.File("earlier.dul");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(zabtest::WriteFile(path, c.pack));
    Context memory, filed;
    for (zab_context* context : {memory.c, filed.c}) {
      ASSERT_EQ(zab_pack_begin(context, "songs.dul", nullptr), ZAB_OK);
      if (c.spooled) {
        ASSERT_EQ(zab_pack_spool(context, dir.path().c_str()), ZAB_OK);
      }
    }
    uint32_t entry = 0;
    EXPECT_EQ(zab_check_pack(memory.c, c.pack.data(), c.pack.size(), nullptr, nullptr, 0, &entry), c.result);
    EXPECT_EQ(zab_check_pack_file(filed.c, path.c_str(), nullptr, nullptr, 0, nullptr, &entry), c.result);
    EXPECT_EQ(zab_pack_append(memory.c, c.pack.data(), c.pack.size()), c.result);
    EXPECT_EQ(zab_pack_append_file(filed.c, path.c_str()), c.result);
    if (c.result == ZAB_OK) {
      EXPECT_EQ(zab_pack_entry_count(filed.c), 200u);
      EXPECT_EQ(Encode(filed.c, kSongB), Encode(memory.c, kSongB));
    } else {
      EXPECT_EQ(zab_pack_entry_count(filed.c), 0u);
      for (int fd : UnnamedFilesIn(dir.path())) {
        struct stat spooled {};
        ASSERT_EQ(::fstat(fd, &spooled), 0);
        EXPECT_EQ(spooled.st_size, 0) << "refused before anything was loaded";
      }
    }
  }
}

// Song A (two raw noise entries), two sine songs (Vorbis-coded entries 2
// and 3), then song B's bass (raw): Vorbis entries between raw ones.
Bytes MixedVorbisPack(const zab_encode_options& options, const char* password) {
  Context c;
  EXPECT_EQ(zab_set_password(c.c, password), ZAB_OK);
  EXPECT_EQ(zab_pack_begin(c.c, "songs.dul", &options), ZAB_OK);
  Encode(c.c, kSongA);
  for (uint32_t period : {60u, 45u}) {
    zabtest::ModFixture sine;
    sine.title = "sine " + std::to_string(period);
    sine.samples.emplace_back("sine", zabtest::MakeSinePcm(20000, 8, 1, period));
    Encode(c.c, zabtest::MakeMod(sine));
  }
  Encode(c.c, kSongB);
  const Bytes pack = PackOf(c.c);
  std::vector<zab_pack_entry_info> entries(5);
  zab_pack_info info{};
  EXPECT_EQ(zab_pack_query(pack.data(), pack.size(), &info, entries.data(), entries.size()), ZAB_OK);
  EXPECT_EQ(info.entry_count, 5u);
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].kind, i == 2 || i == 3 ? ZAB_ENTRY_VORBIS : ZAB_ENTRY_RAW) << i;
  return pack;
}

// The stored streams of an appended file's Vorbis entries are read from the
// file again as the pack is written, not held: written again they are the
// same bytes, and a file changed or cut short since fails every write with
// ZAB_E_READ and leaves no file, rather than writing wrong entries. A new
// file renamed over its name (as --append -f puts the grown pack there)
// leaves the file still open as it was.
TEST(ZabApi, AnAppendedFilesVorbisStreamsAreReadAgainWhenThePackIsWritten) {
  const zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  const Bytes pack = MixedVorbisPack(options, "Secret");
  zabtest::TempDir dir;
  const std::string earlier = dir.File("earlier.dul");
  ASSERT_TRUE(zabtest::WriteFile(earlier, pack));
  auto appended = [&](Context& c) {
    EXPECT_EQ(zab_set_password(c.c, "Secret"), ZAB_OK);
    EXPECT_EQ(zab_pack_begin(c.c, "songs.dul", &options), ZAB_OK);
    EXPECT_EQ(zab_pack_append_file(c.c, earlier.c_str()), ZAB_OK);
  };
  {
    Context same;
    appended(same);
    EXPECT_EQ(PackOf(same.c), pack) << "every entry written again as it was";
  }
  const Bytes newSong = zabtest::MakeMod(SongFixture(7));
  Bytes grown;
  {
    Context memory;
    ASSERT_EQ(zab_set_password(memory.c, "Secret"), ZAB_OK);
    ASSERT_EQ(zab_pack_begin(memory.c, "songs.dul", &options), ZAB_OK);
    ASSERT_EQ(zab_pack_append(memory.c, pack.data(), pack.size()), ZAB_OK);
    Encode(memory.c, newSong);
    grown = PackOf(memory.c);
  }

  const struct {
    const char* what;
    std::function<void()> change;
    int result;
  } changes[] = {
      {"unchanged", [] {}, ZAB_OK},
      {"a new file renamed over its name",
       [&] {
         ASSERT_TRUE(zabtest::WriteFile(earlier + ".new", Bytes(100, 7)));
         ASSERT_EQ(std::rename((earlier + ".new").c_str(), earlier.c_str()), 0);
       },
       ZAB_OK},
      {"cut short", [&] { ASSERT_EQ(::truncate(earlier.c_str(), static_cast<off_t>(pack.size() / 2)), 0); },
       ZAB_E_READ},
      {"grown",
       [&] {
         Bytes longer = pack;
         longer.push_back(0);
         ASSERT_TRUE(zabtest::WriteFile(earlier, longer));
       },
       ZAB_E_READ},
      {"written again in place",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(earlier.c_str(), &before), 0);
         Bytes changed = pack;
         changed[pack.size() / 2] ^= 0x5A;
         ASSERT_TRUE(zabtest::WriteFile(earlier, changed));
         // A later write's time, which one within the same clock tick would not show.
         const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, earlier.c_str(), times, 0), 0);
       },
       ZAB_E_READ},
  };
  const std::string target = dir.File("grown.dul");
  const struct {
    const char* how;
    bool startedFirst;  // zab_pack_stream_begin right after the append
    std::function<int(zab_context*, Bytes&)> write;
  } writes[] = {
      {"streamed", false, [&](zab_context* c, Bytes& out) {
         int result = zab_pack_write_stream(c, target.c_str(), 0, nullptr, nullptr);
         out = zabtest::ReadFile(target);
         return result;
       }},
      {"started before encoding", true, [&](zab_context* c, Bytes& out) {
         int result = zab_pack_write_stream(c, target.c_str(), 0, nullptr, nullptr);
         out = zabtest::ReadFile(target);
         return result;
       }},
      {"to a file", false, [&](zab_context* c, Bytes& out) {
         int result = zab_pack_write_file(c, target.c_str());
         out = zabtest::ReadFile(target);
         return result;
       }},
      {"to memory", false, [&](zab_context* c, Bytes& out) {
         void* data = reinterpret_cast<void*>(1);
         size_t size = 1;
         int result = zab_pack_write_memory(c, &data, &size);
         out = data != nullptr ? Take(data, size) : Bytes{};
         return result;
       }},
  };
  for (const auto& change : changes) {
    for (const auto& write : writes) {
      SCOPED_TRACE(std::string(change.what) + ", " + write.how);
      ASSERT_TRUE(zabtest::WriteFile(earlier, pack));
      std::remove(target.c_str());
      Context c;
      appended(c);
      if (write.startedFirst) {
        ASSERT_EQ(zab_pack_stream_begin(c.c, target.c_str(), nullptr, 0), ZAB_OK);
      }
      Encode(c.c, newSong);
      change.change();
      Bytes written;
      EXPECT_EQ(write.write(c.c, written), change.result);
      if (change.result == ZAB_OK) {
        EXPECT_EQ(written, grown);
      } else {
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(OthersIn(dir.path(), "earlier.dul"), std::vector<std::string>{}) << "nothing left beside";
        zab_pack_figures figures{};
        EXPECT_EQ(zab_pack_last_figures(c.c, &figures), ZAB_E_ARGUMENT) << "no pack was written";
      }
    }
  }
}

// The `occurrence`-th (from 0) place where `needle` is in `bytes`, or npos.
size_t Find(const Bytes& bytes, std::string_view needle, size_t occurrence) {
  auto at = bytes.begin();
  for (size_t k = 0;; ++k, ++at) {
    at = std::search(at, bytes.end(), needle.begin(), needle.end());
    if (at == bytes.end()) return std::string_view::npos;
    if (k == occurrence) return static_cast<size_t>(at - bytes.begin());
  }
}

// A Vorbis entry whose stored stream is damaged is named by the check, from
// the bytes and from the file alike, and the first damaged entry in index
// order is the one named, whichever its kind: the streams are read one at a
// time with the raw entries, not all before them.
TEST(ZabApi, ADamagedVorbisEntryIsNamedInIndexOrderWithTheRawEntries) {
  const Bytes plain = MixedVorbisPack({sizeof(zab_encode_options), 1, 0.4f, 0, ZAB_LZO_FAST, 0.0f}, nullptr);
  const Bytes compressed = MixedVorbisPack({sizeof(zab_encode_options), 1, 0.4f, 1, ZAB_LZO_FAST, 0.0f}, nullptr);
  // Each Vorbis stream begins with its identification header, which an
  // LZO1X block holds as it is too (nothing before it to repeat).
  const std::string_view header("\x01vorbis", 7);
  auto damageHeader = [&](Bytes& pack, size_t vorbisEntry) {
    const size_t at = Find(pack, header, vorbisEntry);
    ASSERT_NE(at, std::string_view::npos);
    pack[at + 1] = 'x';
  };
  auto damageBlock = [&](Bytes& pack, size_t vorbisEntry) {
    const size_t at = Find(pack, header, vorbisEntry);
    ASSERT_NE(at, std::string_view::npos);
    std::fill_n(pack.begin() + static_cast<long>(at), 64, uint8_t{0xFF});
  };
  auto damageRaw = [](Bytes& pack, uint32_t seed) {
    const Bytes noise = zabtest::NoiseBytes(900, seed);
    auto at = std::search(pack.begin(), pack.end(), noise.begin(), noise.begin() + 32);
    ASSERT_NE(at, pack.end());
    for (uint8_t& b : std::span<uint8_t>(&*at, noise.size())) b ^= 0x40;
  };
  const struct {
    const char* what;
    const Bytes* pack;
    std::function<void(Bytes&)> damage;
    int problem;
    uint32_t entry;
  } cases[] = {
      {"a stream that is not Vorbis", &plain, [&](Bytes& p) { damageHeader(p, 1); }, ZAB_CHECK_NOT_VORBIS, 3},
      // Damaged raw PCM shows nothing the check can prove; the stream still does.
      {"a raw entry before it", &plain, [&](Bytes& p) { damageHeader(p, 1), damageRaw(p, 51); }, ZAB_CHECK_NOT_VORBIS, 3},
      {"a raw entry after it", &plain, [&](Bytes& p) { damageHeader(p, 1), damageRaw(p, 52); }, ZAB_CHECK_NOT_VORBIS, 3},
      {"a block that does not expand", &compressed, [&](Bytes& p) { damageBlock(p, 0); }, ZAB_CHECK_NO_EXPAND, 2},
      {"two of them", &compressed, [&](Bytes& p) { damageBlock(p, 1), damageBlock(p, 0); }, ZAB_CHECK_NO_EXPAND, 2},
      {"a raw entry before one", &compressed, [&](Bytes& p) { damageBlock(p, 0), damageRaw(p, 51); },
       ZAB_CHECK_NO_EXPAND, 2},
      {"a raw entry after one", &compressed, [&](Bytes& p) { damageBlock(p, 1), damageRaw(p, 52); },
       ZAB_CHECK_NO_EXPAND, 3},
  };
  zabtest::TempDir dir;
  const std::string path = dir.File("songs.dul");
  Context c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes damaged = *k.pack;
    k.damage(damaged);
    zab_entry_check check{};
    EXPECT_EQ(zab_check_pack_entries(c.c, damaged.data(), damaged.size(), nullptr, nullptr, 0, &check), ZAB_E_ENTRY);
    EXPECT_EQ(check.problem, k.problem);
    EXPECT_EQ(check.entry, k.entry);
    ASSERT_TRUE(zabtest::WriteFile(path, damaged));
    uint32_t entry = 77;
    EXPECT_EQ(zab_check_pack_file(c.c, path.c_str(), nullptr, nullptr, 0, nullptr, &entry), ZAB_E_ENTRY);
    EXPECT_EQ(entry, k.entry);
  }
}

// A spool whose folder cannot hold it goes to the temporary folder the
// environment names, not to /tmp regardless (often a tmpfs, whose files are
// memory).
TEST(ZabApi, ASpoolWithoutItsFolderGoesWhereTmpdirSays) {
  zabtest::TempDir dir, temporary;
  const char* before = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string kept = before != nullptr ? before : "";
  ASSERT_EQ(::setenv("TMPDIR", temporary.path().c_str(), 1), 0);
  Context c;
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", nullptr), ZAB_OK);
  const int result = zab_pack_spool(c.c, dir.File("none").c_str());
  // The count is taken while the spool is open and kept in a variable, so the environment can be
  // restored before the first assertion that could end the test.
  const size_t there = UnnamedFilesIn(temporary.path()).size();
  if (before != nullptr)
    ::setenv("TMPDIR", kept.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_EQ(result, ZAB_OK);
  // One file without a name in the folder named by TMPDIR shows that the spool went there, since
  // the folder was made for this test.
  EXPECT_EQ(there, 1u);
  EXPECT_EQ(Encode(c.c, kSongA).empty(), false);
}

// An entry longer than what the spool holds in memory is read back from the
// file whenever it is needed; a file that lost it makes every later encode
// and pack write fail with a result, and leaves no file.
TEST(ZabApi, ASpoolThatCannotBeReadBackFailsEveryLaterCallCleanly) {
  zabtest::TempDir dir;
  Context c;
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", nullptr), ZAB_OK);
  ASSERT_EQ(zab_pack_spool(c.c, dir.path().c_str()), ZAB_OK);
  // The single sample is 9 MiB long. That is more than the spool keeps in memory, so matching it
  // again has to read the file.
  const Bytes big = zabtest::MakeFixtureXm({{9u << 20, false, false}});
  const Bytes tune = Encode(c.c, big, ZAB_FORMAT_XM);
  EXPECT_EQ(Encode(c.c, big, ZAB_FORMAT_XM), tune) << "read back and matched whole";
  const Bytes pack = PackOf(c.c);
  Context plain;
  ASSERT_EQ(zab_pack_begin(plain.c, "songs.dul", nullptr), ZAB_OK);
  Encode(plain.c, big, ZAB_FORMAT_XM);
  // A context without a spool must give the same pack. This is settled before the damage, so the
  // failures below are due to the lost file alone.
  EXPECT_EQ(PackOf(plain.c), pack);

  const std::vector<int> spools = UnnamedFilesIn(dir.path());
  ASSERT_EQ(spools.size(), 1u);
  // The library's own descriptor is used to cut the file to 4096 bytes. The spool has no name, so
  // there is no path to reach it by, and the library is not told.
  ASSERT_EQ(::ftruncate(spools[0], 4096), 0);
  const std::string path = dir.File("songs.dul");
  errno = 0;
  // The errno of 0 set before makes sure that EIO was stored by this call. The same failure is
  // ZAB_E_WRITE in the two calls below as well.
  EXPECT_EQ(zab_pack_write_stream(c.c, path.c_str(), 0, nullptr, nullptr), ZAB_E_WRITE);
  EXPECT_EQ(errno, EIO) << "the file came back short";
  void* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_pack_write_memory(c.c, &out, &size), ZAB_E_WRITE);
  EXPECT_EQ(out, nullptr);
  // Song A was not in the pack before and is not what was lost, but encoding it fails too: the
  // failure belongs to the pack and lasts until a new one is begun.
  EXPECT_EQ(zab_encode(c.c, ZAB_FORMAT_MOD, kSongA.data(), kSongA.size(), &out, &size), ZAB_E_WRITE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(OthersIn(dir.path(), ""), std::vector<std::string>{});
  // A new pack starts without the failure, and in memory.
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", nullptr), ZAB_OK);
  Encode(c.c, kSongA);
  ASSERT_EQ(zab_pack_write_stream(c.c, path.c_str(), 0, nullptr, nullptr), ZAB_OK);
  EXPECT_EQ(UnnamedFilesIn(dir.path()), std::vector<int>{});
}

// Planning a Vorbis pack reads every entry back from the spool once more:
// a file that lost them by then fails the write, rather than coding the
// zeros the failed reads gave. Here the entries read back are short enough
// to be handed to the writer as read, and the last entry, which the file
// did not take, stays in memory, so only planning meets the loss.
TEST(ZabApi, ASpoolLostBeforeAVorbisPackIsWrittenFailsTheWrite) {
  zabtest::TempDir dir;
  zab_encode_options options{sizeof(zab_encode_options), 1, 0.4f, 0, ZAB_LZO_FAST, 0.0f};
  Context c;
  ASSERT_EQ(zab_pack_begin(c.c, "songs.dul", &options), ZAB_OK);
  ASSERT_EQ(zab_pack_spool(c.c, dir.path().c_str()), ZAB_OK);
  zabtest::ModFixture song;
  song.title = "codable";
  for (uint32_t k = 0; k < 9; ++k) song.samples.emplace_back("lead", zabtest::NoiseBytes(120000, 7 + k));
  Encode(c.c, zabtest::MakeMod(song));
  const std::vector<int> spools = UnnamedFilesIn(dir.path());
  ASSERT_EQ(spools.size(), 1u);
  struct stat spooled {};
  ASSERT_EQ(::fstat(spools[0], &spooled), 0);
  ASSERT_GE(spooled.st_size, 9 * 120000) << "the module's samples are in the file";

  // A sample the file cannot take, which stays in memory and leaves the
  // spool room for little else: the module's samples are dropped from it.
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = kept;
  small.rlim_cur = static_cast<rlim_t>(spooled.st_size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Encode(c.c, zabtest::MakeFixtureXm({{7u << 20, false, false}}), ZAB_FORMAT_XM);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &kept), 0);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(::ftruncate(spools[0], 0), 0);
  const std::string path = dir.File("songs.dul");
  errno = 0;
  EXPECT_EQ(zab_pack_write_stream(c.c, path.c_str(), 0, nullptr, nullptr), ZAB_E_WRITE);
  EXPECT_EQ(errno, EIO) << "the file came back short";
  EXPECT_EQ(OthersIn(dir.path(), ""), std::vector<std::string>{});
}

// A spool that takes no more (here a file size limit) is no failure: the
// entries it cannot take stay in memory, and the tunes and the pack are the
// same.
TEST(ZabApi, ASpoolThatTakesNoMoreKeepsTheRestInMemory) {
  zabtest::TempDir dir;
  // Longer than what the spool holds in memory, so it would be read back.
  const Bytes big = zabtest::MakeFixtureXm({{9u << 20, false, false}, {1000, true, false}});
  Context spooled, plain;
  ASSERT_EQ(zab_pack_begin(plain.c, "songs.dul", nullptr), ZAB_OK);
  ASSERT_EQ(zab_pack_begin(spooled.c, "songs.dul", nullptr), ZAB_OK);
  ASSERT_EQ(zab_pack_spool(spooled.c, dir.path().c_str()), ZAB_OK);
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = kept;
  // 64 KiB hold the short samples of the two songs but not the 9 MiB one, so the pack ends up
  // partly in the file and partly in memory.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<Bytes> tunes;
  // The large module comes twice: the second time its sample must be found among the entries that
  // stayed in memory. The comparison with `big` chooses the format of each.
  for (const Bytes& song : {kSongA, big, kSongB, big}) {
    const int format = song == big ? ZAB_FORMAT_XM : ZAB_FORMAT_MOD;
    tunes.push_back(Encode(spooled.c, song, format));
  }
  // The pack is put together while the limit still holds, so the spool cannot catch up on what it
  // refused.
  const Bytes pack = PackOf(spooled.c);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &kept), 0);
  std::signal(SIGXFSZ, oldHandler);
  size_t k = 0;
  // The plain context gets the modules in the same order as the spooled one, since entry numbers
  // depend on it. The index k moves along with the tunes made earlier.
  for (const Bytes& song : {kSongA, big, kSongB, big})
    EXPECT_EQ(Encode(plain.c, song, song == big ? ZAB_FORMAT_XM : ZAB_FORMAT_MOD), tunes[k++]);
  EXPECT_EQ(PackOf(plain.c), pack);
}

// Where no file without a name can be made, a started pack is made under the
// temporary name beside its target, which zab_pack_stream_begin tells (a
// host removes it should it be stopped), and keeps every other promise: it
// becomes the pack in memory, a name too long to tell refuses the start,
// giving it up removes it, a taken name stays as it was without replacing,
// and replacing gives the name to a new file, not through a link.
void CheckAPackStartedWithoutUnnamedFiles(const std::string& folder, std::string& failures) {
  auto check = [&](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  if (!zabtest::RefuseFilesWithoutAName()) {
    failures += "no filter to refuse files without a name\n";
    return;
  }
  const int probe = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  check(probe < 0 && errno == EOPNOTSUPP, "files without a name are refused");
  if (probe >= 0) ::close(probe);
  const std::string path = folder + "/songs.dul";
  auto nothingBut = [&](std::vector<std::string> kept) {
    std::vector<std::string> left = OthersIn(folder, "");
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    return left == kept;
  };
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  Context encoder;
  check(zab_pack_begin(encoder.c, "songs.dul", &options) == ZAB_OK, "a pack is begun");
  char temporary[4096] = "";
  check(zab_pack_stream_begin(encoder.c, path.c_str(), temporary, sizeof temporary) == ZAB_OK, "the file starts");
  const std::string told = temporary;
  check(told.starts_with(path + ".zabtmp-") && std::filesystem::is_regular_file(told),
        "its temporary name beside the target is told: " + told);
  Encode(encoder.c, kSongA);
  Encode(encoder.c, kSongB);
  const Bytes whole = PackOf(encoder.c);
  check(zab_pack_write_stream(encoder.c, path.c_str(), 0, nullptr, nullptr) == ZAB_OK, "the started pack is written");
  check(zabtest::ReadFile(path) == whole, "it is the pack in memory");
  check(nothingBut({"songs.dul"}), "its temporary name is gone");

  char small[8] = "x";
  check(zab_pack_stream_begin(encoder.c, path.c_str(), small, sizeof small) == ZAB_E_ARGUMENT && small[0] == '\0',
        "a temporary name that does not fit refuses the start");
  check(nothingBut({"songs.dul"}), "nothing is left of a refused start");
  check(zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 0) == ZAB_OK && !nothingBut({"songs.dul"}),
        "a started file has a name");
  check(zab_pack_stream_cancel(encoder.c) == ZAB_OK && nothingBut({"songs.dul"}), "a cancelled file is gone");

  const Bytes old = {'o', 'l', 'd'};
  for (int started : {1, 0}) {
    const std::string what = started ? " (started)" : " (not started)";
    if (started) check(zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 0) == ZAB_OK, "started again");
    zabtest::WriteFile(path, old);
    check(zab_pack_write_stream(encoder.c, path.c_str(), 0, nullptr, nullptr) == ZAB_E_EXISTS, "a taken name" + what);
    check(zabtest::ReadFile(path) == old && nothingBut({"songs.dul"}), "stays as it was, nothing left" + what);
    ::unlink(path.c_str());
    zabtest::WriteFile(folder + "/elsewhere", old);
    ::symlink((folder + "/elsewhere").c_str(), path.c_str());
    if (started) check(zab_pack_stream_begin(encoder.c, path.c_str(), nullptr, 0) == ZAB_OK, "started again");
    check(zab_pack_write_stream(encoder.c, path.c_str(), 1, nullptr, nullptr) == ZAB_OK, "replacing a link" + what);
    struct stat info {};
    check(::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && zabtest::ReadFile(path) == whole,
          "gives the name to a new file" + what);
    check(zabtest::ReadFile(folder + "/elsewhere") == old, "not written through the link" + what);
    check(nothingBut({"songs.dul", "elsewhere"}), "nothing left beside" + what);
    ::unlink(path.c_str());
    ::unlink((folder + "/elsewhere").c_str());
  }
}

TEST(ZabApi, APackStartedWhereNoFileWithoutANameCanBeMadeHasATemporaryName) {
  if (!zabtest::InChild([](std::string&) {}, [] { return zabtest::RefuseFilesWithoutAName() ? "" : "no"; }).empty())
    GTEST_SKIP() << "this system gives the tests no seccomp filter to refuse files without a name";
  {
    SCOPED_TRACE("as the tests' user");
    zabtest::TempDir dir;
    EXPECT_EQ(zabtest::InChild([&](std::string& failures) { CheckAPackStartedWithoutUnnamedFiles(dir.path(), failures); }),
              "");
  }
  if (!zabtest::OrdinaryUserAvailable()) return;  // kNoOrdinaryUser
  SCOPED_TRACE("as an ordinary user");
  zabtest::OrdinaryUserDir dir;
  EXPECT_EQ(zabtest::AsOrdinaryUser([&](std::string& failures) { CheckAPackStartedWithoutUnnamedFiles(dir.path(), failures); }),
            "");
}

// What an ordinary user's prepared files do. Root names the file through its
// descriptor alone; an ordinary user may too on newer systems, but only while
// it has the very credentials it opened the file with (`renew` gives the
// process new ones after each prepare, as any setgid does), and on older ones
// not at all. Then the library names it through /proc, or where /proc is not
// there copies its bytes back through a file beside the target. Every way
// must keep the same promises:
// a new name made, a taken name (a dangling link too) left as it was, and
// with replacing, whatever held the name given up for a new file of the
// user's own, nothing left beside. A folder the user may not write refuses
// with EACCES, the system's reason.
void CheckOrdinaryUsersFiles(const std::string& folder, bool renew, std::string& failures) {
  auto check = [&](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  ::umask(022);
  const Bytes old = {'o', 'l', 'd'}, tune = {'t', 'u', 'n', 'e'};
  auto prepare = [&](const std::string& path, zab_prepared_file** file) {
    const int result = zab_file_prepare(path.c_str(), tune.data(), tune.size(), file);
    if (renew && ::setgid(::getgid()) != 0) failures += "cannot renew the credentials\n";
    return result;
  };
  auto commit = [&](const std::string& name, int replace) {
    zab_prepared_file* file = nullptr;
    int result = prepare(folder + "/" + name, &file);
    if (result != ZAB_OK) return result;
    return zab_file_commit(file, replace);
  };
  auto isNewFile = [&](const std::string& name) {
    struct stat info {};
    const std::string path = folder + "/" + name;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0644 &&
           info.st_uid == ::geteuid() && zabtest::ReadFile(path) == tune;
  };

  check(commit("new.zab", 0) == ZAB_OK && isNewFile("new.zab"), "a new name is made");
  // Larger than the stretch a copy holds at a time, and not a multiple of it.
  const Bytes large = zabtest::NoiseBytes((size_t{5} << 19) + 77, 9);
  zab_prepared_file* largeFile = nullptr;
  check(zab_file_prepare((folder + "/large.zab").c_str(), large.data(), large.size(), &largeFile) == ZAB_OK &&
            zab_file_commit(largeFile, 0) == ZAB_OK && zabtest::ReadFile(folder + "/large.zab") == large,
        "a large file is named whole");
  zabtest::WriteFile(folder + "/taken.zab", old);
  check(commit("taken.zab", 0) == ZAB_E_EXISTS, "a taken name is refused");
  check(zabtest::ReadFile(folder + "/taken.zab") == old, "a taken name is left as it was");
  ::symlink((folder + "/nowhere").c_str(), (folder + "/dangling.zab").c_str());
  check(commit("dangling.zab", 0) == ZAB_E_EXISTS, "a dangling link is a name");
  check(!std::filesystem::exists(folder + "/nowhere"), "nothing is made through a dangling link");

  zabtest::WriteFile(folder + "/old.zab", old);
  zabtest::WriteFile(folder + "/readonly.zab", old);
  ::chmod((folder + "/readonly.zab").c_str(), 0444);
  zabtest::WriteFile(folder + "/target", old);
  ::symlink((folder + "/target").c_str(), (folder + "/link.zab").c_str());
  ::symlink((folder + "/gone").c_str(), (folder + "/dangling2.zab").c_str());
  ::mkfifo((folder + "/fifo.zab").c_str(), 0600);
  for (const char* name : {"taken.zab", "old.zab", "readonly.zab", "link.zab", "dangling2.zab", "fifo.zab"})
    check(commit(name, 1) == ZAB_OK && isNewFile(name), std::string("replacing gives a new file: ") + name);
  check(zabtest::ReadFile(folder + "/target") == old, "nothing is written through a link");
  check(!std::filesystem::exists(folder + "/gone"), "nothing is made through a dangling link");

  std::vector<std::string> left = OthersIn(folder, "");
  std::sort(left.begin(), left.end());
  const std::vector<std::string> expected = {"dangling.zab", "dangling2.zab", "fifo.zab",  "large.zab", "link.zab",
                                             "new.zab",      "old.zab",       "readonly.zab", "taken.zab", "target"};
  check(left == expected, "no temporary file stays");

  // A folder the user may not write: refused at once, and a folder that
  // became read-only after the file was prepared refuses the name.
  const std::string locked = folder + "/locked";
  ::mkdir(locked.c_str(), 0555);
  zab_prepared_file* file = nullptr;
  errno = 0;
  check(prepare(locked + "/song.zab", &file) == ZAB_E_WRITE && errno == EACCES,
        "preparing in a read-only folder: EACCES, errno " + std::to_string(errno));
  errno = 0;
  check(zab_write_file((locked + "/song.zab").c_str(), tune.data(), tune.size(), 0) == ZAB_E_WRITE && errno == EACCES,
        "writing into a read-only folder: EACCES, errno " + std::to_string(errno));
  {
    Context context;
    check(zab_pack_begin(context.c, "songs.dul", nullptr) == ZAB_OK, "an empty pack is begun");
    errno = 0;
    check(zab_pack_write_file(context.c, (locked + "/songs.dul").c_str()) == ZAB_E_WRITE && errno == EACCES,
          "a pack into a read-only folder: EACCES, errno " + std::to_string(errno));
  }
  const std::string closing = folder + "/closing";
  ::mkdir(closing.c_str(), 0755);
  check(prepare(closing + "/song.zab", &file) == ZAB_OK,
        "a file is prepared in a writable folder");
  ::chmod(closing.c_str(), 0555);
  errno = 0;
  check(zab_file_commit(file, 0) == ZAB_E_WRITE && errno == EACCES,
        "committing into a folder made read-only: EACCES, errno " + std::to_string(errno));
  check(OthersIn(closing, "").empty(), "nothing is named in a folder made read-only");
  ::chmod(closing.c_str(), 0755);
  check(OthersIn(locked, "").empty(), "nothing is made in a read-only folder");
  ::chmod(locked.c_str(), 0755);  // so that an ordinary user's test run can remove it

  // A pack started before its tunes are encoded is named the same ways.
  const std::string packs = folder + "/packs";
  ::mkdir(packs.c_str(), 0755);
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, 1, ZAB_LZO_FAST, 0.0f};
  Context encoder;
  check(zab_pack_begin(encoder.c, "songs.dul", &options) == ZAB_OK, "a pack is begun");
  Encode(encoder.c, kSongA);
  const Bytes pack = PackOf(encoder.c);
  auto stream = [&](const std::string& name, int replace) {
    const std::string path = packs + "/" + name;
    char temporary[4096] = "x";
    int result = zab_pack_stream_begin(encoder.c, path.c_str(), temporary, sizeof temporary);
    if (renew && ::setgid(::getgid()) != 0) failures += "cannot renew the credentials\n";
    if (result == ZAB_OK && temporary[0] != '\0') failures += "a started pack has a name: " + std::string(temporary) + "\n";
    return result == ZAB_OK ? zab_pack_write_stream(encoder.c, path.c_str(), replace, nullptr, nullptr) : result;
  };
  auto isNewPack = [&](const std::string& name) {
    struct stat info {};
    const std::string path = packs + "/" + name;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0644 &&
           info.st_uid == ::geteuid() && zabtest::ReadFile(path) == pack;
  };
  check(stream("new.dul", 0) == ZAB_OK && isNewPack("new.dul"), "a started pack makes a new name");
  zabtest::WriteFile(packs + "/taken.dul", old);
  check(stream("taken.dul", 0) == ZAB_E_EXISTS && zabtest::ReadFile(packs + "/taken.dul") == old,
        "a started pack leaves a taken name as it was");
  zabtest::WriteFile(packs + "/target", old);
  ::symlink((packs + "/target").c_str(), (packs + "/link.dul").c_str());
  check(stream("link.dul", 1) == ZAB_OK && isNewPack("link.dul") && zabtest::ReadFile(packs + "/target") == old,
        "a started pack replaces a link, not the file it leads to");
  std::vector<std::string> packsLeft = OthersIn(packs, "");
  std::sort(packsLeft.begin(), packsLeft.end());
  check(packsLeft == std::vector<std::string>{"link.dul", "new.dul", "taken.dul", "target"},
        "no temporary file stays beside the packs");
}

TEST(ZabApi, AnOrdinaryUsersPreparedFilesKeepEveryPromise) {
  if (!zabtest::OrdinaryUserAvailable()) GTEST_SKIP() << zabtest::kNoOrdinaryUser;
  for (bool renew : {false, true}) {
    // Each round needs a new folder, because the checks expect to find only the names they made
    // themselves.
    zabtest::OrdinaryUserDir dir;
    EXPECT_EQ(zabtest::AsOrdinaryUser([&](std::string& failures) { CheckOrdinaryUsersFiles(dir.path(), renew, failures); }),
              "")
        << (renew ? "named through /proc" : "named through the descriptor where the system lets the user");
  }
}

// Without /proc (a chroot, a container without it) the bytes are copied
// back; hiding /proc takes a mount namespace of its own, which only root may
// make, so an ordinary user's run skips this.
TEST(ZabApi, AnOrdinaryUsersPreparedFilesKeepEveryPromiseWithoutProc) {
  if (!zabtest::RunningAsRoot()) GTEST_SKIP() << "hiding /proc needs a mount namespace, which only root may make";
  if (!zabtest::OrdinaryUserAvailable()) GTEST_SKIP() << zabtest::kNoOrdinaryUser;
  zabtest::OrdinaryUserDir dir;
  auto hideProc = [] {
    // The order matters. The process first gets its own mount namespace, then makes all mounts
    // private so that nothing spreads to the rest of the system, and only then covers /proc with
    // an empty file system.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", MS_RDONLY, nullptr) == 0;
  };
  // A trial run with nothing to check finds out whether the system permits the set-up. Otherwise a
  // refused mount would be counted as a failure of the library.
  const bool canHide = zabtest::AsOrdinaryUser([](std::string&) {}, hideProc).empty();
  if (!canHide) GTEST_SKIP() << "this system gives the tests no mount namespace of their own (unshare or mount refused)";
  EXPECT_EQ(zabtest::AsOrdinaryUser(
                [&](std::string& failures) {
                  // This makes sure that the set-up took effect. With /proc still visible the
                  // library could name the file through it, and the copying would go untested.
                  if (std::filesystem::exists("/proc/self/fd")) failures += "/proc is still there\n";
                  // The credentials are renewed here, which rules out naming the file through its
                  // descriptor. With /proc hidden too, copying the bytes beside the target is the
                  // way that remains.
                  CheckOrdinaryUsersFiles(dir.path(), true, failures);
                },
                hideProc),
            "");
}
