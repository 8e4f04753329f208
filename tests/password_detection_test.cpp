// What the entries of a pack show about the password both libraries read it
// with, and what they never show: a wrong or missing password fails every
// decode of a scrambled pack, a right one never does, and a tune whose entry
// heads another tune's Joined sample is not refused for that entry's
// signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack/pack_writer.h"
#include "pack/password_sum.h"
#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "support/files.h"
#include "support/module_builders.h"
#include "support/zab_handles.h"
#include "zab.h"
#include "zabdll.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Context = zabtest::ZabContext;

using zabtest::Take;

Bytes Song(const std::string& title, std::vector<Bytes> samples) {
  zabtest::ModFixture fixture;
  fixture.title = title;
  for (size_t i = 0; i < samples.size(); ++i) fixture.samples.emplace_back("s" + std::to_string(i), samples[i]);
  return zabtest::MakeMod(fixture);
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tunes of one pack in which entry H is the head of song A's Joined sample
// (H then T), carrying that whole sample's signature, while song B uses H
// whole and song C as the tail of its own Joined sample. Each song also has
// a sample of its own, which shows a wrong key.
struct HeadsAndTails {
  std::vector<Bytes> modules, tunes;
  Bytes pack;
};

HeadsAndTails MakeHeadsAndTails(const char* password) {
  const Bytes t = zabtest::NoiseBytes(1000, 11), h = zabtest::NoiseBytes(800, 12), g = zabtest::NoiseBytes(600, 13);
  HeadsAndTails made;
  made.modules = {Song("tail", {t, zabtest::NoiseBytes(500, 21)}), Song("joined", {Cat(h, t), zabtest::NoiseBytes(502, 22)}),
                  Song("head whole", {h, zabtest::NoiseBytes(504, 23)}),
                  Song("head as tail", {Cat(g, h), zabtest::NoiseBytes(506, 24)})};
  Context encoder;
  EXPECT_EQ(zab_set_password(encoder.c, password), ZAB_OK);
  EXPECT_EQ(zab_pack_begin(encoder.c, "songs.dul", nullptr), ZAB_OK);
  for (const Bytes& module : made.modules) {
    void* tune = nullptr;
    size_t size = 0;
    EXPECT_EQ(zab_encode(encoder.c, ZAB_FORMAT_MOD, module.data(), module.size(), &tune, &size), ZAB_OK);
    made.tunes.push_back(Take(tune, size));
  }
  void* pack = nullptr;
  size_t size = 0;
  EXPECT_EQ(zab_pack_write_memory(encoder.c, &pack, &size), ZAB_OK);
  made.pack = Take(pack, size);
  return made;
}

int Decode(zab_context* c, const Bytes& tune, Bytes& module) {
  void* out = nullptr;
  size_t size = 0;
  const int result = zab_decode(c, tune.data(), tune.size(), &out, &size);
  module = out != nullptr ? Take(out, size) : Bytes{};
  return result;
}

// The pack's entries as a writer takes them, PCM included.
std::vector<zab::PackEntry> EntriesOf(const Bytes& pack) {
  auto stream = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  zab::SamplePack loaded;
  EXPECT_EQ(loaded.LoadEveryEntry(*stream), 0);
  std::vector<zab::PackEntry> entries;
  for (uint32_t i = 0; i < loaded.count(); ++i) entries.push_back(zab::EntryFromPackSample(loaded.entry(i)));
  return entries;
}

TEST(PasswordDetection, AnEntryThatHeadsAnotherTunesJoinedSampleIsNoFalseAlarm) {
  const HeadsAndTails songs = MakeHeadsAndTails(nullptr);
  zab_tune_info info{};
  std::vector<zab_sample_record> records(2);
  ASSERT_EQ(zab_tune_query(songs.tunes[1].data(), songs.tunes[1].size(), &info, records.data(), 2), ZAB_OK);
  ASSERT_EQ(records[0].transform, ZAB_TRANSFORM_JOINED) << "song A joins H and T";
  const uint32_t head = records[0].pack_index;
  for (size_t k : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(k);
    ASSERT_EQ(zab_tune_query(songs.tunes[k].data(), songs.tunes[k].size(), &info, records.data(), 2), ZAB_OK);
    const zab_sample_record& uses = records[0];
    EXPECT_EQ(k == 2 ? uses.pack_index : uses.parameter, head) << "uses H, whole or as a tail";
  }
  Context context;
  ASSERT_EQ(zab_use_pack_memory(context.c, songs.pack.data(), songs.pack.size()), ZAB_OK);
  for (size_t k = 0; k < songs.tunes.size(); ++k) {
    SCOPED_TRACE(k);
    zab_entry_check check{};
    EXPECT_EQ(zab_check_tune_entries(context.c, songs.tunes[k].data(), songs.tunes[k].size(), songs.pack.data(),
                                     songs.pack.size(), &check),
              ZAB_OK);
    EXPECT_EQ(check.problem, ZAB_CHECK_PASSED);
    Bytes module;
    EXPECT_EQ(Decode(context.c, songs.tunes[k], module), ZAB_OK);
    EXPECT_EQ(module, songs.modules[k]);
  }
  std::vector<const void*> tunes;
  std::vector<size_t> sizes;
  for (const Bytes& tune : songs.tunes) tunes.push_back(tune.data()), sizes.push_back(tune.size());
  uint32_t entry = 0;
  EXPECT_EQ(zab_check_pack(context.c, songs.pack.data(), songs.pack.size(), tunes.data(), sizes.data(), 1, &entry),
            ZAB_OK)
      << "checked with a tune that does not join H";
}

// Every pack version that scrambles, raw and LZO1X, with the entries the
// songs give (Joined heads among them), a Vorbis entry where kinds exist and
// an empty one where they can be empty; and a pack of one entry.
TEST(PasswordDetection, AWrongOrMissingPasswordFailsEveryDecodeAndARightOneNone) {
  const HeadsAndTails songs = MakeHeadsAndTails(nullptr);
  const std::vector<zab::PackEntry> entries = EntriesOf(songs.pack);
  const Bytes alone = Song("alone", {zabtest::NoiseBytes(3000, 31)});
  Context single;
  ASSERT_EQ(zab_pack_begin(single.c, "songs.dul", nullptr), ZAB_OK);
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(zab_encode(single.c, ZAB_FORMAT_MOD, alone.data(), alone.size(), &data, &size), ZAB_OK);
  const Bytes aloneTune = Take(data, size);
  ASSERT_EQ(zab_pack_write_memory(single.c, &data, &size), ZAB_OK);
  const std::vector<zab::PackEntry> oneEntry = EntriesOf(Take(data, size));
  ASSERT_EQ(oneEntry.size(), 1u);

  Context right, wrong, none;
  ASSERT_EQ(zab_set_password(right.c, "Secret"), ZAB_OK);
  ASSERT_EQ(zab_set_password(wrong.c, "Public"), ZAB_OK);
  zabtest::TempDir dir;
  const std::string packPath = dir.File("songs.dul");
  for (const uint8_t minor : {uint8_t{23}, uint8_t{26}, uint8_t{28}, uint8_t{29}, uint8_t{36}}) {
    for (const bool compressed : {false, true}) {
      for (const bool justOne : {false, true}) {
        SCOPED_TRACE("1." + std::to_string(minor) + (compressed ? " LZO" : "") + (justOne ? " one entry" : ""));
        std::vector<zab::PackEntry> written = justOne ? oneEntry : entries;
        // The song with the tail's own sample first: its tail becomes Vorbis.
        if (minor >= 28 && !justOne) written[0].vorbis = true;
        if (minor >= 29 && !justOne) {
          zab::PackEntry empty;
          empty.empty = true;
          written.push_back(empty);
        }
        zab::PackOptions options;
        options.minor = minor;
        options.compressed = compressed;
        options.scrambled = true;
        options.passwordSum = zab::PasswordSum("Secret");
        const Bytes pack = zab::WritePack(options, written);
        const std::vector<Bytes> tunes = justOne ? std::vector<Bytes>{aloneTune} : songs.tunes;
        for (Context* c : {&right, &wrong, &none}) ASSERT_EQ(zab_use_pack_memory(c->c, pack.data(), pack.size()), ZAB_OK);
        ASSERT_TRUE(zabtest::WriteFile(packPath, pack));
        for (size_t k = 0; k < tunes.size(); ++k) {
          SCOPED_TRACE(k);
          Bytes module;
          EXPECT_EQ(Decode(right.c, tunes[k], module), ZAB_OK);
          const bool lossy = minor >= 28 && !justOne && k <= 1;  // entry 0 (T) is Vorbis
          if (!lossy) {
            EXPECT_EQ(module, justOne ? alone : songs.modules[k]);
          }
          EXPECT_EQ(Decode(wrong.c, tunes[k], module), ZAB_E_PASSWORD);
          EXPECT_EQ(Decode(none.c, tunes[k], module), ZAB_E_PASSWORD);
          // The same through the shared library.
          const std::string tunePath = dir.File("song.zab"), out = dir.File("song.mod");
          ASSERT_TRUE(zabtest::WriteFile(tunePath, tunes[k]));
          ASSERT_EQ(InitZABDll(1, 10), 0);
          char secret[] = "Secret", pub[] = "Public", empty[] = "";
          for (char* given : {secret, pub, empty}) {
            std::filesystem::remove(out);
            ZABSetPassword(given);
            EXPECT_EQ(ZABConvertZAB(tunePath.c_str(), out.c_str(), 0), given == secret ? 0 : 3) << given;
            EXPECT_EQ(std::filesystem::exists(out), given == secret);
          }
          FreeZABDll();
        }
      }
    }
  }
  // A pack that is not scrambled is never refused for a password given.
  ASSERT_EQ(zab_use_pack_memory(wrong.c, songs.pack.data(), songs.pack.size()), ZAB_OK);
  for (size_t k = 0; k < songs.tunes.size(); ++k) {
    Bytes module;
    EXPECT_EQ(Decode(wrong.c, songs.tunes[k], module), ZAB_OK);
    EXPECT_EQ(module, songs.modules[k]);
  }
}

}  // namespace
