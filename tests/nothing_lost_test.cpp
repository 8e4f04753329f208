// A failed call loses nothing: a failed ZABConvertMOD, ZABConvertZAB or
// ZABLoadORNUnit leaves an existing output file as it was and no stray file
// beside it; a failed load leaves the converter's image and the pack cache
// as they are documented to be; the container stays open and usable after
// any failed unit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/bytes.h"
#include "support/fixture_modules.h"
#include "zabdll/library_state.h"
#include "zabdll.h"

namespace {

using zabtest::Bytes;

// Seven bytes that no conversion here would write, so a file still holding them was left alone and
// one that was replaced or cut short shows up in the comparison.
const Bytes kPreviousOutput = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

// Every file of a directory with its bytes.
std::map<std::string, Bytes> Snapshot(const zabtest::TempDir& dir) {
  // Keyed by name, so comparing two snapshots catches a file added or removed as well as one whose
  // bytes changed.
  std::map<std::string, Bytes> files;
  for (const std::string& name : dir.Names()) {
    std::string path = dir.File(name);
    // A directory or FIFO is recorded as empty bytes, the same as an empty file; tests that put
    // one in place check its type separately.
    files[name] = std::filesystem::is_regular_file(path) ? zabtest::ReadFile(path) : Bytes{};
  }
  return files;
}

// An IT module whose first sample starts at offset 0: it loads, but no tune
// can hold it (the tune writer refuses it).
Bytes ItWithSampleAtStart() {
  Bytes it = zabtest::MakeFixtureIt({{200, false, false}});
  // The IT header takes 192 bytes and two more stand before the offset read here. Only the low 16
  // bits are read, so the sample header must lie below 65,536.
  size_t header = zabtest::U16LEAt(it, 192 + 2);
  // Offset 72 of an IT sample header is the field that says where the sample's data starts.
  zabtest::SetU32LE(it, header + 72, 0);
  return it;
}

// The fixture is taken by value, so the caller's stays good and the result differs from it in the
// extension alone.
Bytes WithExtension(zabtest::TuneFixture fixture, const std::string& extension) {
  fixture.sourceExtension = extension;
  return zabtest::MakeTune(fixture);
}

// Only the last record is redirected, the earlier ones still name valid entries. The fixture needs
// at least one record, as back() on an empty vector is undefined.
Bytes WithPackIndex(zabtest::TuneFixture fixture, uint32_t index) {
  fixture.records.back().packIndex = index;
  return zabtest::MakeTune(fixture);
}

// Each test gets a freshly initialised library and its own directory holding a good tune beside
// its pack. The tests then look past the exported calls into the converter to see what a failure
// left there.
class NothingLost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitZABDll(1, 4), 0);
    tune_ = zabtest::MakeModTune(zabtest::kModSampleBytes);
    pack_ = zabtest::SerializePack(tune_.pack, 0);
    zabtest::WriteFile(dir_.File("pack.dul"), pack_);
    zabtest::WriteFile(dir_.File("song.zab"), tune_.tune);
  }
  void TearDown() override { FreeZABDll(); }

  zab::TuneConverter& converter() { return *zab::State().converter; }
  // Loads the good tune, leaving its image held and its entries in the cache.
  void LoadGoodTune() {
    // A failed ASSERT here ends only this helper, and the calling test runs on. The call also
    // leaves good.mod in the directory, so a snapshot must be taken after it.
    ASSERT_EQ(ZABConvertZAB(dir_.File("song.zab").c_str(), dir_.File("good.mod").c_str(), 0), 0);
    ASSERT_EQ(zabtest::ReadFile(dir_.File("good.mod")), tune_.module);
    ASSERT_EQ(converter().pack().count(), tune_.pack.entries.size());
  }
  void ExpectCacheHoldsTheGoodTunesPack() {
    // This must be an ASSERT: with unequal counts the loop below could index past the end of the
    // fixture's entries.
    ASSERT_EQ(converter().pack().count(), tune_.pack.entries.size());
    for (uint32_t i = 0; i < converter().pack().count(); ++i)
      EXPECT_EQ(converter().pack().entry(i).data, tune_.pack.entries[i].stream) << i;
  }

  zabtest::TempDir dir_;
  zabtest::ModTuneFixture tune_;
  // Kept serialized so that a test can put pack.dul back after removing it.
  Bytes pack_;
};

TEST_F(NothingLost, AFailedModuleConversionKeepsTheOutputTheCacheAndNoStrayFile) {
  struct Case {
    const char* what;
    std::string input;  // file name in the directory
    Bytes bytes;        // written there unless empty
    int32_t code;
  };
  Bytes noSignature = zabtest::MakeFixtureIt(zabtest::kTrackerSamples);
  noSignature[0] = 'X';
  // The song.txt row holds a valid MOD, so its name alone makes it fail. The last row loads and is
  // refused only when the tune is written, hence 6 and not 3.
  const Case cases[] = {
      {"missing input", "absent.mod", {}, 3},
      {"unknown extension", "song.txt", zabtest::MakeFixtureMod({600}), 3},
      {"damaged module", "bad.it", noSignature, 3},
      {"module no tune can hold", "start.it", ItWithSampleAtStart(), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadGoodTune();
    if (!c.bytes.empty()) zabtest::WriteFile(dir_.File(c.input), c.bytes);
    zabtest::WriteFile(dir_.File("out.zab"), kPreviousOutput);
    // Taken once the input and the old output are in place, so any difference afterwards is the
    // call's own doing.
    auto before = Snapshot(dir_);
    EXPECT_EQ(ZABConvertMOD(dir_.File(c.input).c_str(), dir_.File("out.zab").c_str()), c.code);
    EXPECT_EQ(Snapshot(dir_), before);
    // Nothing was added to the cache: it still holds the tune's pack.
    ExpectCacheHoldsTheGoodTunesPack();
  }
}

TEST_F(NothingLost, AModuleConversionThatCannotWriteKeepsWhatStoodThere) {
  zabtest::WriteFile(dir_.File("in.mod"), zabtest::MakeFixtureMod({600}));
  // A directory under the output's name cannot be replaced by a file, so the write fails although
  // the module itself is good.
  std::filesystem::create_directory(dir_.File("out.zab"));
  auto before = Snapshot(dir_);
  EXPECT_EQ(ZABConvertMOD(dir_.File("in.mod").c_str(), dir_.File("out.zab").c_str()), 4);
  EXPECT_EQ(ZABConvertMOD(dir_.File("in.mod").c_str(), dir_.File("no/such/dir/out.zab").c_str()), 4);
  EXPECT_EQ(Snapshot(dir_), before);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("out.zab")));
}

TEST_F(NothingLost, AFailedTuneConversionKeepsTheOutputAndNoStrayFile) {
  struct Case {
    const char* what;
    Bytes tune;
    bool packThere;
    int32_t code;
    bool cacheKept;  // the failure comes before the tune reader clears the cache
  };
  Bytes badMagic = tune_.tune;
  badMagic[3] = '2';
  Bytes badImage = tune_.tune;
  // Flipping a bit always changes the stored length, whatever value the fixture gave it.
  badImage[37] ^= 0x40;  // an image length the packed image does not expand to
  const Case cases[] = {
      {"damaged magic", badMagic, true, 3, true},
      {"image that does not expand", badImage, true, 3, true},
      {"pack missing", tune_.tune, false, 3, false},
      {"entry out of range", WithPackIndex(tune_.fixture, 99), true, 3, false},
      {"source format unknown", WithExtension(tune_.fixture, ".XXX"), true, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "pack missing" row removes this file, and LoadGoodTune needs it again in the next round.
    zabtest::WriteFile(dir_.File("pack.dul"), pack_);
    LoadGoodTune();
    zabtest::WriteFile(dir_.File("bad.zab"), c.tune);
    // Removed only after the good tune has filled the cache, so the expected 3 also shows that
    // entries cached under the same pack name do not stand in for the missing file.
    if (!c.packThere) std::filesystem::remove(dir_.File("pack.dul"));
    zabtest::WriteFile(dir_.File("out.mod"), kPreviousOutput);
    auto before = Snapshot(dir_);
    EXPECT_EQ(ZABConvertZAB(dir_.File("bad.zab").c_str(), dir_.File("out.mod").c_str(), 1), c.code);
    EXPECT_EQ(Snapshot(dir_), before);
    if (c.cacheKept) ExpectCacheHoldsTheGoodTunesPack();
    // The row with the unknown source format returns 6 instead, and nothing is claimed about the
    // image held after it.
    if (c.code == 3) {
      // A load that failed holds nothing of itself.
      EXPECT_FALSE(converter().loaded());
      EXPECT_TRUE(converter().image().bytes.empty() && converter().image().slots.empty());
    }
  }
}

TEST_F(NothingLost, ATuneThatCannotBeOpenedKeepsTheHeldImage) {
  LoadGoodTune();
  // A copy, not a reference, so that it still has the old bytes if the call changes the image.
  Bytes held = converter().image().bytes;
  EXPECT_EQ(ZABConvertZAB(dir_.File("absent.zab").c_str(), dir_.File("out.mod").c_str(), 0), 3);
  EXPECT_TRUE(converter().loaded());
  EXPECT_EQ(converter().image().bytes, held);
  ExpectCacheHoldsTheGoodTunesPack();
}

TEST_F(NothingLost, ATuneConversionThatCannotWriteEmptiesTheCacheAndKeepsWhatStoodThere) {
  std::filesystem::create_directory(dir_.File("out.mod"));
  auto before = Snapshot(dir_);
  EXPECT_EQ(ZABConvertZAB(dir_.File("song.zab").c_str(), dir_.File("out.mod").c_str(), 0), 4);
  EXPECT_EQ(Snapshot(dir_), before);
  // The tune and pack are good, so the call gets as far as writing; the entries it loaded must be
  // gone after the write fails.
  EXPECT_EQ(converter().pack().count(), 0u);
  EXPECT_FALSE(converter().pack().loaded());
}

TEST_F(NothingLost, OutputThroughALinkReplacesTheLinkedFileAndKeepsTheLink) {
  zabtest::TempDir elsewhere;
  zabtest::WriteFile(elsewhere.File("real.mod"), kPreviousOutput);
  // Set outright to 0600, so the check at the end does not depend on the umask the test runs
  // under.
  std::filesystem::permissions(elsewhere.File("real.mod"), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  std::filesystem::create_symlink(elsewhere.File("real.mod"), dir_.File("link.mod"));
  ASSERT_EQ(ZABConvertZAB(dir_.File("song.zab").c_str(), dir_.File("link.mod").c_str(), 1), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("link.mod")));
  EXPECT_EQ(zabtest::ReadFile(elsewhere.File("real.mod")), tune_.module);
  // A temporary file left beside the link's target would show here, since the target lies in
  // another directory than the link.
  EXPECT_EQ(elsewhere.Names(), std::vector<std::string>{"real.mod"});
  // The replaced file keeps its permissions.
  EXPECT_EQ(std::filesystem::status(elsewhere.File("real.mod")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(NothingLost, OutputInAFolderReachedThroughALinkReplacesTheFileThere) {
  // The name itself is no link, so the file it names is replaced where it
  // lies, keeping its permissions, and the link to its folder stays.
  zabtest::TempDir elsewhere;
  zabtest::WriteFile(elsewhere.File("real.mod"), kPreviousOutput);
  std::filesystem::permissions(elsewhere.File("real.mod"), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  std::filesystem::create_directory_symlink(std::filesystem::path(elsewhere.File("real.mod")).parent_path(),
                                           dir_.File("folder"));
  ASSERT_EQ(ZABConvertZAB(dir_.File("song.zab").c_str(), dir_.File("folder/real.mod").c_str(), 1), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("folder")));
  EXPECT_EQ(zabtest::ReadFile(elsewhere.File("real.mod")), tune_.module);
  EXPECT_EQ(elsewhere.Names(), std::vector<std::string>{"real.mod"});
  EXPECT_EQ(std::filesystem::status(elsewhere.File("real.mod")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(NothingLost, OutputToAFifoIsWrittenIntoIt) {
  // Devices and FIFOs (/dev/null, a pipe to a player) are written to, never
  // replaced by a file.
  std::string fifo = dir_.File("pipe.mod");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so this end must be open before the conversion.
  // O_NONBLOCK lets it open with no writer yet.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Nothing reads until this call returns, so the whole module has to fit in the pipe's buffer or
  // the write would block for good.
  ASSERT_EQ(ZABConvertZAB(dir_.File("song.zab").c_str(), fifo.c_str(), 1), 0);
  // One byte more than expected, so output that is too long makes the comparison fail instead of
  // being cut to the right length.
  Bytes got(tune_.module.size() + 1);
  ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  got.resize(n < 0 ? 0 : static_cast<size_t>(n));
  EXPECT_EQ(got, tune_.module);
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
}

class NothingLostInContainers : public NothingLost {
 protected:
  void SetUp() override {
    NothingLost::SetUp();
    zabtest::ModTuneFixture t = zabtest::MakeModTune(zabtest::kModSampleBytes, 20, "");
    good_ = t.module;
    // Units are numbered from 0 in this order: GOOD is 0, TEXT 1, ODDTYPE 2, NOENTRY 3 and SAMPLES
    // 4. The cases and the expected types below depend on it, so add new units at the end.
    Bytes orn = zabtest::MakeOrn({{1, "GOOD", t.tune},
                                  {3, "TEXT", {'h', 'i'}},
                                  {1, "ODDTYPE", WithExtension(t.fixture, ".XXX")},
                                  {1, "NOENTRY", WithPackIndex(t.fixture, 99)},
                                  {2, "SAMPLES", zabtest::SerializePack(t.pack, 0)}});
    zabtest::WriteFile(dir_.File("box.orn"), orn);
    ASSERT_EQ(ZABLoadORN(dir_.File("box.orn").c_str()), 0);
  }
  // Run after a failure, this shows that types and names are still answered, that a second load is
  // refused with 10 because a container is open, and that unit 0 still rebuilds.
  void ExpectContainerAnswers() {
    EXPECT_EQ(ZABGetORNUnitType(1), 3);
    EXPECT_EQ(ZABGetORNUnitType(4), 2);
    // The unit is stored as NOENTRY, so this also checks that names are found whatever their case.
    EXPECT_EQ(ZABGetORNUnitID("noentry"), 3);
    EXPECT_EQ(ZABLoadORN(dir_.File("box.orn").c_str()), 10);
    EXPECT_EQ(ZABLoadORNUnit(0, dir_.File("again.mod").c_str()), 0);
    EXPECT_EQ(zabtest::ReadFile(dir_.File("again.mod")), good_);
    std::filesystem::remove(dir_.File("again.mod"));
  }

  Bytes good_;
};

TEST_F(NothingLostInContainers, AFailedUnitKeepsTheOutputAndTheContainerOpen) {
  struct Case {
    const char* what;
    int32_t unit;
    int32_t code;
  };
  // Unit 5 is one past the last and gets its own code, 12. A bad entry index gives 13 here, where
  // ZABConvertZAB returns 3, while the unknown source format is 6 in both.
  const Case cases[] = {
      {"not a tune", 1, 13},
      {"source format unknown", 2, 6},
      {"entry out of range", 3, 13},
      {"the pack itself", 4, 13},
      {"no such unit", 5, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zabtest::WriteFile(dir_.File("out.mod"), kPreviousOutput);
    auto before = Snapshot(dir_);
    EXPECT_EQ(ZABLoadORNUnit(c.unit, dir_.File("out.mod").c_str()), c.code);
    EXPECT_EQ(Snapshot(dir_), before);
    ExpectContainerAnswers();
  }
}

TEST_F(NothingLostInContainers, AUnitThatCannotWriteEmptiesTheCacheAndKeepsTheContainerOpen) {
  std::filesystem::create_directory(dir_.File("out.mod"));
  auto before = Snapshot(dir_);
  EXPECT_EQ(ZABLoadORNUnit(0, dir_.File("out.mod").c_str()), 4);
  EXPECT_EQ(Snapshot(dir_), before);
  EXPECT_FALSE(converter().pack().loaded());
  // This rebuilds unit 0 from the emptied cache, so the unit's pack must be loaded again from the
  // open container.
  ExpectContainerAnswers();
}

TEST_F(NothingLostInContainers, ADamagedContainerLeavesTheOpenOneAsItWas) {
  Bytes damaged = zabtest::ReadFile(dir_.File("box.orn"));
  damaged.resize(damaged.size() / 2);
  zabtest::WriteFile(dir_.File("damaged.orn"), damaged);
  // The code is 10 and not 8: with a container open the call is refused for that reason, even
  // though the file is damaged.
  EXPECT_EQ(ZABLoadORN(dir_.File("damaged.orn").c_str()), 10);
  ExpectContainerAnswers();
  // Closed, a damaged container opens nothing, and a good one opens again.
  EXPECT_EQ(ZABCloseORN(), 0);
  EXPECT_EQ(ZABLoadORN(dir_.File("damaged.orn").c_str()), 8);
  EXPECT_EQ(ZABGetORNUnitType(0), -1);
  // The failed load opened nothing, so there is nothing to close and the call answers 11.
  EXPECT_EQ(ZABCloseORN(), 11);
  ASSERT_EQ(ZABLoadORN(dir_.File("box.orn").c_str()), 0);
  ExpectContainerAnswers();
}

}  // namespace
