// Checksum files through libzab's calls, as a host uses them: every bit of a
// pack, a tune and the checksum file flipped in turn is found (and the entry
// named), another pack of the same name is found, the reader refuses what no
// writer writes, and a container's names unit gives units their names back.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/zab_handles.h"
#include "zab.h"

namespace {

using Bytes = std::vector<uint8_t>;

using zabtest::Take;

// Owns one handle: the calls fill s through &sums.s, and the destructor frees it at the end of the
// scope, also when a failed ASSERT returns from a test early. Fill each object once, since a
// second fill would lose the first handle.
struct Sums {
  zab_checksums* s = nullptr;
  ~Sums() { zab_checksums_free(s); }
};

// The samples are noise set by the seed, with the bass at half the length and at seed + 50 so that
// it differs from the lead. Song(3, 420) has a 420-byte lead from seed 3 and a 210-byte bass from
// seed 53.
zabtest::ModFixture Song(uint32_t seed, uint32_t length) {
  zabtest::ModFixture fixture;
  fixture.title = "song " + std::to_string(seed);
  fixture.samples.emplace_back("lead", zabtest::NoiseBytes(length, seed));
  fixture.samples.emplace_back("bass", zabtest::NoiseBytes(length / 2, seed + 50));
  return fixture;
}

// A pack of two songs, their tunes and the checksum file recording them.
struct Collection {
  // The MOD files as fed to the encoder; modules[i] belongs to tunes[i], and the file records the
  // two together under the name song<i>.zab.
  Bytes modules[2];
  Bytes tunes[2];
  Bytes pack;
  // The finished text of the checksum file, so a test reads it back as a host would instead of
  // using the writer's handle.
  Bytes sums;
};

// Encodes both songs into one context, so that the pack written afterwards holds the samples of
// both. The steps are checked with EXPECT because ASSERT needs a function returning void.
Collection MakeCollection(uint32_t seed, int lzo, const char* password = nullptr) {
  Collection c;
  zab_context* ctx = zab_context_new();
  zab_encode_options options{sizeof(zab_encode_options), 0, 0.4f, lzo, ZAB_LZO_FAST, 0.0f};
  EXPECT_EQ(zab_set_password(ctx, password), ZAB_OK);
  EXPECT_EQ(zab_pack_begin(ctx, "music.dul", &options), ZAB_OK);
  Sums sums;
  EXPECT_EQ(zab_checksums_new(nullptr, &sums.s), ZAB_OK);
  for (int i = 0; i < 2; ++i) {
    // The seed sets the sample length as well as the noise: seed 3 gives leads of 420 bytes and
    // seed 9 leads of 660. Two collections therefore differ in pack length too, which the test of
    // another collection's pack relies on.
    c.modules[i] = zabtest::MakeMod(Song(seed + static_cast<uint32_t>(i), 300 + 40 * seed));
    void* tune = nullptr;
    size_t size = 0;
    EXPECT_EQ(zab_encode(ctx, ZAB_FORMAT_MOD, c.modules[i].data(), c.modules[i].size(), &tune, &size), ZAB_OK);
    c.tunes[i] = Take(tune, size);
    const std::string name = "song" + std::to_string(i) + ".zab";
    // The tune is recorded with its module's bytes beside it. Later checks of a module find this
    // record through the tune's bytes.
    EXPECT_EQ(zab_checksums_record_tune(sums.s, name.c_str(), c.tunes[i].data(), c.tunes[i].size(),
                                        c.modules[i].data(), c.modules[i].size()),
              ZAB_OK);
  }
  void* pack = nullptr;
  size_t size = 0;
  // The pack can be written only after both encodes, as each adds its samples to it. It is
  // recorded under the name given to zab_pack_begin.
  EXPECT_EQ(zab_pack_write_memory(ctx, &pack, &size), ZAB_OK);
  c.pack = Take(pack, size);
  EXPECT_EQ(zab_checksums_record_pack(sums.s, "music.dul", c.pack.data(), c.pack.size()), ZAB_OK);
  void* text = nullptr;
  EXPECT_EQ(zab_checksums_write_memory(sums.s, &text, &size), ZAB_OK);
  c.sums = Take(text, size);
  zab_context_free(ctx);
  return c;
}

// The entry whose line in the checksum file covers byte `at` of the pack,
// or -1 for the header.
long EntryAt(const std::string& sums, size_t at) {
  // The newline in the search text makes a match start a line, so the word inside a name cannot
  // match. Stepping past the newline puts from at the word itself, where sscanf reads and from
  // which the next search moves on. The line "entry 0 13 17" covers bytes 13 to 29: byte 12 is
  // header, and byte 30 belongs to the next entry.
  size_t from = 0;
  while ((from = sums.find("\nentry ", from)) != std::string::npos) {
    ++from;
    unsigned long index = 0, offset = 0, length = 0;
    if (std::sscanf(sums.c_str() + from, "entry %lu %lu %lu", &index, &offset, &length) == 3 && at >= offset &&
        at < offset + length)
      return static_cast<long>(index);
  }
  // Entries follow one another without gaps up to the pack's end, so a byte that none of them
  // covers lies before the first, in the header.
  return -1;
}

TEST(Checksums, EveryFlippedBitOfAPackATuneOrTheFileIsFound) {
  struct Case {
    const char* what;
    int lzo;
    const char* password;
  };
  // The verifying calls take no password and no packing options: what is summed is the stored
  // bytes, so a scrambled or compressed pack is checked the same way as a raw one.
  for (const Case& k : {Case{"raw", 0, nullptr}, Case{"LZO1X", 1, nullptr}, Case{"scrambled", 1, "secret"}}) {
    SCOPED_TRACE(k.what);
    Collection c = MakeCollection(3, k.lzo, k.password);
    Sums sums;
    ASSERT_EQ(zab_checksums_read_memory(c.sums.data(), c.sums.size(), &sums.s), ZAB_OK);
    zab_checksum_fault fault{};
    // The untouched bytes have to pass first. Without that, a check that refused everything would
    // also satisfy the loops below.
    ASSERT_EQ(zab_checksums_verify_pack(sums.s, c.pack.data(), c.pack.size(), &fault), ZAB_OK);
    for (int i = 0; i < 2; ++i) {
      const std::string name = "song" + std::to_string(i) + ".zab";
      ASSERT_EQ(zab_checksums_verify_tune(sums.s, name.c_str(), c.tunes[i].data(), c.tunes[i].size(), &fault), ZAB_OK);
      ASSERT_EQ(zab_checksums_verify_module(sums.s, c.tunes[i].data(), c.tunes[i].size(), c.modules[i].data(),
                                            c.modules[i].size(), &fault),
                ZAB_OK);
    }
    const std::string text(c.sums.begin(), c.sums.end());
    // Bits are counted through the whole pack: bit 107 is byte 13 with mask 1 << 3. Each round
    // starts from a fresh copy, so exactly one bit differs from what was recorded.
    for (size_t bit = 0; bit < c.pack.size() * 8; ++bit) {
      Bytes pack = c.pack;
      pack[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_EQ(zab_checksums_verify_pack(sums.s, pack.data(), pack.size(), &fault), ZAB_E_CHECKSUM) << bit;
      const long entry = EntryAt(text, bit / 8);
      if (entry < 0) {
        EXPECT_EQ(fault.part, ZAB_SUMS_PACK_HEADER) << bit;
      } else {
        EXPECT_EQ(fault.part, ZAB_SUMS_PACK_ENTRY) << bit;
        EXPECT_EQ(fault.entry, static_cast<uint32_t>(entry)) << bit;
        // Entries do not overlap, so one flipped bit can spoil just one of them.
        EXPECT_EQ(fault.differing, 1u) << bit;
      }
    }
    // The damaged tune is checked under its recorded name. The name finds the record and the bytes
    // then fail it, which gives a checksum error instead of "not recorded".
    for (size_t bit = 0; bit < c.tunes[0].size() * 8; ++bit) {
      Bytes tune = c.tunes[0];
      tune[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_EQ(zab_checksums_verify_tune(sums.s, "song0.zab", tune.data(), tune.size(), &fault), ZAB_E_CHECKSUM);
      EXPECT_EQ(fault.part, ZAB_SUMS_TUNE);
      // A module rebuilt from it is not the one recorded either.
      EXPECT_EQ(zab_checksums_verify_module(sums.s, tune.data(), tune.size(), c.modules[0].data(),
                                            c.modules[0].size(), &fault),
                ZAB_E_NOT_RECORDED);
    }
    // This runs over the end line and the last newline as well. A refused file must leave the
    // handle null, so there is nothing to free in the loop.
    for (size_t bit = 0; bit < c.sums.size() * 8; ++bit) {
      Bytes file = c.sums;
      file[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      zab_checksums* damaged = nullptr;
      ASSERT_EQ(zab_checksums_read_memory(file.data(), file.size(), &damaged), ZAB_E_BAD_CHECKSUMS) << bit;
      EXPECT_EQ(damaged, nullptr);
    }
    // Here the tune is intact and the module is not, so the record is found and the module's own
    // checksum decides.
    Bytes module = c.modules[1];
    module[module.size() / 2] ^= 4;
    EXPECT_EQ(zab_checksums_verify_module(sums.s, c.tunes[1].data(), c.tunes[1].size(), module.data(), module.size(),
                                          &fault),
              ZAB_E_CHECKSUM);
    EXPECT_EQ(fault.part, ZAB_SUMS_MODULE);
  }
}

// A module checked a piece at a time gives what the check of it whole gives,
// however it is cut: the recorded module passes, a flipped bit anywhere, a
// byte short and a byte more fail with both lengths said, and a tune not
// recorded has nothing to be checked against.
TEST(Checksums, AModuleCheckedInPiecesIsJudgedAsTheWholeModule) {
  Collection c = MakeCollection(4, 1);
  Sums sums;
  ASSERT_EQ(zab_checksums_read_memory(c.sums.data(), c.sums.size(), &sums.s), ZAB_OK);
  const Bytes& tune = c.tunes[0];
  // Runs begin, add and end over one module, cut into pieces of the given size. The last piece is
  // trimmed to what is left: 1000 bytes in pieces of 7 make 142 full ones and one of 6.
  auto inPieces = [&](const Bytes& module, size_t piece, zab_checksum_fault& fault) {
    zab_module_check* check = nullptr;
    EXPECT_EQ(zab_checksums_module_begin(sums.s, tune.data(), tune.size(), &check), ZAB_OK);
    for (size_t at = 0; at < module.size(); at += piece)
      EXPECT_EQ(zab_checksums_module_add(check, module.data() + at, std::min(piece, module.size() - at)), ZAB_OK);
    return zab_checksums_module_end(check, &fault);
  };
  Bytes flipped = c.modules[0];
  // The flip is in the very last byte, so a check that dropped the final piece would miss it.
  flipped[flipped.size() - 1] ^= 0x80;
  Bytes shorter(c.modules[0].begin(), c.modules[0].end() - 1);
  Bytes longer = c.modules[0];
  longer.push_back(0);
  struct Case {
    const char* what;
    const Bytes& module;
  };
  // Case holds references, not copies. That lets the address comparison below pick out the row
  // with the unaltered module, the one row expected to pass.
  for (const Case& k : {Case{"the module", c.modules[0]}, Case{"a flipped bit", flipped},
                        Case{"a byte short", shorter}, Case{"a byte more", longer}}) {
    // One byte at a time, an odd size that leaves a remainder for most lengths, a large block, and
    // a piece longer than the module, which hands it over in a single add.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, k.module.size() + 1}) {
      SCOPED_TRACE(std::string(k.what) + ", pieces of " + std::to_string(piece));
      zab_checksum_fault whole{}, pieces{};
      const int expected =
          zab_checksums_verify_module(sums.s, tune.data(), tune.size(), k.module.data(), k.module.size(), &whole);
      EXPECT_EQ(expected, &k.module == &c.modules[0] ? ZAB_OK : ZAB_E_CHECKSUM);
      EXPECT_EQ(inPieces(k.module, piece, pieces), expected);
      EXPECT_EQ(pieces.part, whole.part);
      // The two lengths are reported apart and on success too: for a recorded module of N bytes,
      // the short one gives N - 1 against N and the long one N + 1 against N.
      EXPECT_EQ(pieces.length, k.module.size());
      EXPECT_EQ(pieces.recorded_length, c.modules[0].size());
    }
  }
  zab_module_check* check = nullptr;
  Bytes other = tune;
  other[other.size() / 2] ^= 1;
  // An unknown tune is refused at the start, before any module bytes are given, and the null
  // handle shows that there is no check to end.
  EXPECT_EQ(zab_checksums_module_begin(sums.s, other.data(), other.size(), &check), ZAB_E_NOT_RECORDED);
  EXPECT_EQ(check, nullptr);
  EXPECT_EQ(zab_checksums_module_begin(nullptr, tune.data(), tune.size(), &check), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_checksums_module_add(nullptr, tune.data(), 1), ZAB_E_ARGUMENT);
  EXPECT_EQ(zab_checksums_module_end(nullptr, nullptr), ZAB_E_ARGUMENT);
}

// A tune's entries checked in the pack file give what the check of the pack
// in memory gives for every flipped bit: a flip fails exactly the tunes whose
// entries (or the header) hold it, and some tune sees every flip.
TEST(Checksums, TuneEntriesCheckedInTheFileAsInMemory) {
  for (int lzo : {0, 1}) {
    SCOPED_TRACE(lzo);
    Collection c = MakeCollection(5, lzo);
    Sums sums;
    ASSERT_EQ(zab_checksums_read_memory(c.sums.data(), c.sums.size(), &sums.s), ZAB_OK);
    zabtest::TempDir dir(true);
    const std::string path = dir.File("music.dul");
    zab_checksum_fault fault{}, inMemory{};
    ASSERT_TRUE(zabtest::WriteFile(path, c.pack));
    for (const Bytes& tune : c.tunes)
      EXPECT_EQ(zab_checksums_verify_tune_entries_file(sums.s, path.c_str(), tune.data(), tune.size(), &fault), ZAB_OK);
    // Each round rewrites the file with one flipped bit, then asks both forms of the check about
    // both tunes. The results, parts and entry numbers must agree for each tune, whether it fails
    // or passes.
    for (size_t bit = 0; bit < c.pack.size() * 8; ++bit) {
      Bytes pack = c.pack;
      pack[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_TRUE(zabtest::WriteFile(path, pack));
      int failed = 0;
      for (const Bytes& tune : c.tunes) {
        const int fromFile =
            zab_checksums_verify_tune_entries_file(sums.s, path.c_str(), tune.data(), tune.size(), &fault);
        ASSERT_EQ(fromFile, zab_checksums_verify_tune_entries(sums.s, pack.data(), pack.size(), tune.data(),
                                                              tune.size(), &inMemory))
            << bit;
        EXPECT_EQ(fault.part, inMemory.part) << bit;
        EXPECT_EQ(fault.entry, inMemory.entry) << bit;
        failed += fromFile == ZAB_E_CHECKSUM;
      }
      // A header flip fails both tunes, an entry's flip those that use it. A count of zero would
      // mean a part of the pack that neither tune's check looks at.
      EXPECT_GE(failed, 1) << bit;
    }
    // The last entry has lost a byte as well, yet the fault named is the length: it is judged
    // before the entries.
    Bytes cut = c.pack;
    cut.pop_back();
    ASSERT_TRUE(zabtest::WriteFile(path, cut));
    EXPECT_EQ(zab_checksums_verify_tune_entries_file(sums.s, path.c_str(), c.tunes[0].data(), c.tunes[0].size(),
                                                     &fault),
              ZAB_E_CHECKSUM);
    EXPECT_EQ(fault.part, ZAB_SUMS_PACK_LENGTH);
    // A pack that cannot be read is told apart from one that reads but does not match.
    EXPECT_EQ(zab_checksums_verify_tune_entries_file(sums.s, dir.File("none.dul").c_str(), c.tunes[0].data(),
                                                     c.tunes[0].size(), &fault),
              ZAB_E_READ);
    // The file on disk is still the cut one, so a length fault was there to be found. Getting
    // ZAB_E_NOT_TUNE shows that the tune's bytes are judged before the pack's length.
    EXPECT_EQ(zab_checksums_verify_tune_entries_file(sums.s, path.c_str(), c.pack.data(), c.pack.size(), &fault),
              ZAB_E_NOT_TUNE);
  }
}

TEST(Checksums, AnotherCollectionsPackOfTheSameNameIsFound) {
  Collection ours = MakeCollection(3, 0);
  Collection theirs = MakeCollection(9, 0);
  Sums sums;
  ASSERT_EQ(zab_checksums_read_memory(ours.sums.data(), ours.sums.size(), &sums.s), ZAB_OK);
  zab_checksum_fault fault{};
  EXPECT_EQ(zab_checksums_verify_pack(sums.s, theirs.pack.data(), theirs.pack.size(), &fault), ZAB_E_CHECKSUM);
  EXPECT_EQ(fault.part, ZAB_SUMS_PACK_LENGTH);
  // Theirs cut to our length differs in every entry.
  Bytes cut = theirs.pack;
  // Theirs is the longer pack, so this really cuts it. With the lengths equal, the length test no
  // longer catches the mix-up and the sums have to.
  cut.resize(ours.pack.size());
  EXPECT_EQ(zab_checksums_verify_pack(sums.s, cut.data(), cut.size(), &fault), ZAB_E_CHECKSUM);
  EXPECT_NE(fault.part, ZAB_SUMS_NONE);
  // Their tune under our tune's name.
  EXPECT_EQ(zab_checksums_verify_tune(sums.s, "song0.zab", theirs.tunes[0].data(), theirs.tunes[0].size(), &fault),
            ZAB_E_CHECKSUM);
  EXPECT_EQ(zab_checksums_verify_tune(sums.s, "other.zab", theirs.tunes[0].data(), theirs.tunes[0].size(), &fault),
            ZAB_E_NOT_RECORDED);
  // Our tune renamed passes by its bytes.
  EXPECT_EQ(zab_checksums_verify_tune(sums.s, "renamed.zab", ours.tunes[1].data(), ours.tunes[1].size(), &fault),
            ZAB_OK);
}

// A checksum file with `body` (every line but the last) and a correct end line.
Bytes Sealed(const std::string& body) {
  // The canonical form has a fixed byte order, so the hex text is the same on any machine. The
  // hash covers the body with its last newline, but not the end line itself. With a correct seal,
  // a refusal in the test below must come from the body.
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(body.data(), body.size()));
  std::string text = body + "end ";
  // Room for two hex digits and the terminating zero; 16 digest bytes make 32 digits.
  char hex[3];
  for (unsigned char b : canonical.digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  text += '\n';
  return Bytes(text.begin(), text.end());
}

TEST(Checksums, TheReaderRefusesWhatNoWriterWrites) {
  // Any 32 lower-case hex digits will do as a checksum here, because reading the file compares
  // nothing with a pack or tune.
  const std::string d(32, 'a');
  const std::string head = "zab checksums 1\nhash xxh3-128\n";
  // The pack is 30 bytes with a 13-byte header, so its entries must fill bytes 13 to 29, which is
  // 17 bytes.
  const std::string pack = "pack music.dul 30 " + d + "\nheader 13 " + d + "\n";
  struct Case {
    const char* what;
    std::string body;
    int result;
  };
  // Each refused row breaks one rule. Entry 13 16 ends at 29 and 13 18 at 31, where 30 is right.
  // In the gap row, 13 + 7 = 20 but the next entry starts at 21, while 21 + 9 still ends at 30, so
  // only the gap is wrong. In names, %2F is a slash, %61 is a plain "a" that needs no escape, and
  // %20 is a space that does.
  const Case cases[] = {
      {"a pack with its entries", head + pack + "entry 0 13 17 " + d + "\n", ZAB_OK},
      {"tunes alone", head + "tune a.zab 10 " + d + " - -\ntune b.zab 10 " + d + " 20 " + d + "\n", ZAB_OK},
      {"a newer version", "zab checksums 2\nhash xxh3-128\n", ZAB_E_BAD_CHECKSUMS},
      {"another hash", "zab checksums 1\nhash sha-1\n", ZAB_E_BAD_CHECKSUMS},
      {"entries short of the pack", head + pack + "entry 0 13 16 " + d + "\n", ZAB_E_BAD_CHECKSUMS},
      {"entries past the pack", head + pack + "entry 0 13 18 " + d + "\n", ZAB_E_BAD_CHECKSUMS},
      {"an entry out of order", head + pack + "entry 1 13 17 " + d + "\n", ZAB_E_BAD_CHECKSUMS},
      {"a gap between entries",
       head + pack + "entry 0 13 7 " + d + "\nentry 1 21 9 " + d + "\n", ZAB_E_BAD_CHECKSUMS},
      {"a number with a leading zero", head + pack + "entry 0 013 17 " + d + "\n", ZAB_E_BAD_CHECKSUMS},
      {"an upper-case checksum", head + "tune a.zab 10 " + std::string(32, 'A') + " - -\n", ZAB_E_BAD_CHECKSUMS},
      {"a tune twice", head + "tune a.zab 10 " + d + " - -\ntune a.zab 10 " + d + " - -\n", ZAB_E_BAD_CHECKSUMS},
      {"tunes out of order", head + "tune b.zab 10 " + d + " - -\ntune a.zab 10 " + d + " - -\n",
       ZAB_E_BAD_CHECKSUMS},
      {"a tune in a folder", head + "tune x%2Fa.zab 10 " + d + " - -\n", ZAB_E_BAD_CHECKSUMS},
      {"a name escaped that needs none", head + "tune %61.zab 10 " + d + " - -\n", ZAB_E_BAD_CHECKSUMS},
      {"a name with a space escaped", head + "tune a%20b.zab 10 " + d + " - -\n", ZAB_OK},
      {"a line no writer writes", head + "comment hello\n", ZAB_E_BAD_CHECKSUMS},
      {"a pack after a tune", head + "tune a.zab 10 " + d + " - -\n" + pack, ZAB_E_BAD_CHECKSUMS},
      {"two spaces", head + "tune  a.zab 10 " + d + " - -\n", ZAB_E_BAD_CHECKSUMS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = Sealed(c.body);
    zab_checksums* sums = nullptr;
    EXPECT_EQ(zab_checksums_read_memory(file.data(), file.size(), &sums), c.result);
    zab_checksums_free(sums);
    // Anything after the end line.
    file.push_back('\n');
    // Even the bodies accepted above must now fail: the end line has to be the last thing in the
    // file.
    EXPECT_EQ(zab_checksums_read_memory(file.data(), file.size(), &sums), ZAB_E_BAD_CHECKSUMS);
  }
}

TEST(Checksums, AFileAndAContainerUnitReadAsTheBytesDo) {
  Collection c = MakeCollection(4, 1);
  zabtest::TempDir dir;
  Sums sums;
  ASSERT_EQ(zab_checksums_read_memory(c.sums.data(), c.sums.size(), &sums.s), ZAB_OK);
  ASSERT_EQ(zab_checksums_write_file(sums.s, dir.File("music.dul.sums").c_str(), 0), ZAB_OK);
  // Reading and writing again changes no byte, so a file has one valid form. Written a second time
  // with the last argument 0, it is not replaced.
  EXPECT_EQ(zabtest::ReadFile(dir.File("music.dul.sums")), c.sums) << "written again, the same bytes";
  EXPECT_EQ(zab_checksums_write_file(sums.s, dir.File("music.dul.sums").c_str(), 0), ZAB_E_EXISTS);
  zabtest::WriteFile(dir.File("music.dul"), c.pack);
  zabtest::WriteFile(dir.File("song1.zab"), c.tunes[1]);
  Sums fromFile;
  ASSERT_EQ(zab_checksums_read_file(dir.File("music.dul.sums").c_str(), &fromFile.s), ZAB_OK);
  zab_checksum_fault fault{};
  EXPECT_EQ(zab_checksums_verify_pack_file(fromFile.s, dir.File("music.dul").c_str(), &fault), ZAB_OK);
  EXPECT_EQ(zab_checksums_verify_tune_file(fromFile.s, dir.File("song1.zab").c_str(), &fault), ZAB_OK);
  Bytes damaged = c.pack;
  // The third byte from the end lies in the last entry, so the file's length still matches and
  // only a checksum can tell.
  damaged[damaged.size() - 3] ^= 0x80;
  zabtest::WriteFile(dir.File("music.dul"), damaged);
  EXPECT_EQ(zab_checksums_verify_pack_file(fromFile.s, dir.File("music.dul").c_str(), &fault), ZAB_E_CHECKSUM);
  zab_checksums_info info{};
  ASSERT_EQ(zab_checksums_query(fromFile.s, &info), ZAB_OK);
  EXPECT_STREQ(info.pack_name, "music.dul");
  EXPECT_EQ(info.pack_length, c.pack.size());
  EXPECT_EQ(info.tune_count, 2u);

  // In a container, beside a names unit.
  const zab_unit_name names[] = {{"song0", "song0.zab", "song0.mod"}, {"song1", "song1.zab", nullptr}};
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(zab_unit_names_write_memory(names, 2, &data, &size), ZAB_OK);
  Bytes namesUnit = Take(data, size);
  const zab_unit_input units[] = {{"music", ZAB_UNIT_PACK, c.pack.data(), c.pack.size()},
                                  {"song0", ZAB_UNIT_TUNE, c.tunes[0].data(), c.tunes[0].size()},
                                  {"song1", ZAB_UNIT_TUNE, c.tunes[1].data(), c.tunes[1].size()},
                                  {"~names", ZAB_UNIT_NAMES, namesUnit.data(), namesUnit.size()},
                                  {"~sums", ZAB_UNIT_CHECKSUMS, c.sums.data(), c.sums.size()}};
  ASSERT_EQ(zab_container_write_memory("test", units, 5, &data, &size), ZAB_OK);
  Bytes orn = Take(data, size);
  zab_container* container = nullptr;
  ASSERT_EQ(zab_container_open_memory(orn.data(), orn.size(), &container), ZAB_OK);
  Sums fromUnit;
  EXPECT_EQ(zab_checksums_read_container(container, &fromUnit.s), ZAB_OK);
  char tune[64], module[64];
  // Unit indices count from the container's first unit, the pack at 0, so song0 is unit 1 and
  // song1 is unit 2.
  EXPECT_EQ(zab_container_unit_names(container, 1, tune, sizeof tune, module, sizeof module), ZAB_OK);
  EXPECT_STREQ(tune, "song0.zab");
  EXPECT_STREQ(module, "song0.mod");
  EXPECT_EQ(zab_container_unit_names(container, 2, tune, sizeof tune, module, sizeof module), ZAB_OK);
  EXPECT_STREQ(module, "");
  // The pack unit exists but has no row in the names unit, and that is reported as ZAB_E_NO_UNIT.
  EXPECT_EQ(zab_container_unit_names(container, 0, tune, sizeof tune, nullptr, 0), ZAB_E_NO_UNIT);
  zab_container_close(container);
  // A name with a folder in it is refused on writing, just as the checksum reader refuses one on
  // reading.
  const zab_unit_name bad[] = {{"x", "a/b.zab", nullptr}};
  EXPECT_EQ(zab_unit_names_write_memory(bad, 1, &data, &size), ZAB_E_ARGUMENT);
}

}  // namespace
