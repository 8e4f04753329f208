// The zab tool driven as a user drives it: real processes of the built
// binary, real files in a temporary folder, modules built in code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <csignal>
#include <tuple>

#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "support/bytes.h"
#include "support/module_builders.h"
#include "support/no_unnamed_files.h"
#include "support/ordinary_user.h"
#include "support/pack_fixtures.h"
#include "support/handler_checks.h"
#include "support/tracker_builders.h"
#include "support/zab_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zabtest::ZabRun;

using zabtest::Zab;

auto& Show = zabtest::Described;

// The period sets the content: two calls with different periods give different samples. Tests rely
// on this to keep samples from being merged into one pack entry, and to notice when two modules of
// equal size are swapped.
std::vector<uint8_t> Sine(uint32_t bytes, uint32_t period) { return zabtest::MakeSinePcm(bytes, 8, 1, period); }

// Makes the parent folders first, so tests can name a deep path or a new output folder directly.
// The function has to return void because ASSERT_TRUE does a plain return; that return leaves Put
// alone, and the calling test goes on with the failure recorded. Tests also use it to put altered
// bytes over a tune or pack that is already there.
void Put(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(zabtest::WriteFile(path.string(), bytes)) << path;
}

std::vector<uint8_t> Bytes(const fs::path& path) { return zabtest::ReadFile(path.string()); }

// Writes the characters as they stand and adds no newline or terminator. A test that wants the
// line end an editor would leave in a password file has to pass it itself.
void PutText(const fs::path& path, const std::string& text) {
  Put(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A password file as its owner keeps it: no one else may read it.
void PutPassword(const fs::path& path, const std::string& text) {
  PutText(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A MOD whose samples hold exactly the given bytes (even lengths).
std::vector<uint8_t> Mod(const std::vector<std::vector<uint8_t>>& samples) {
  // The names "mod sample 0", "mod sample 1" and so on come back as entry names in the pack, where
  // the Vorbis and info tests look them up. ModSamplePosition builds the same fixture, so a change
  // to names or order here has to be made there too.
  zabtest::ModFixture fixture;
  for (size_t i = 0; i < samples.size(); ++i) fixture.samples.emplace_back("mod sample " + std::to_string(i), samples[i]);
  return zabtest::MakeMod(fixture);
}

// Gives the byte offset in the finished module at which sample number index begins: the start of
// the sample area plus the sizes of the samples before it. With sizes 20000, 1000 and 20000,
// sample 2 lies 21000 bytes after that start. Only sizes count, so the offset also holds for a
// decoded module whose sample bytes differ. The index must not exceed the number of samples.
uint32_t ModSamplePosition(const std::vector<std::vector<uint8_t>>& samples, size_t index) {
  zabtest::ModFixture fixture;
  for (size_t i = 0; i < samples.size(); ++i) fixture.samples.emplace_back("mod sample " + std::to_string(i), samples[i]);
  uint32_t at = zabtest::ModSampleStart(fixture);
  for (size_t i = 0; i < index; ++i) at += static_cast<uint32_t>(samples[i].size());
  return at;
}

// Stores the low byte first, as these module formats do: the value 2 at offset 42 becomes the
// bytes 02 00. Both at and at + 1 must lie inside the vector, which is not grown.
void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// One sample of an IT module together with how its header says the bytes are to be read. A convert
// value of 0x01 means signed, 0x05 signed and delta-coded, 0x00 unsigned. The data is stored
// unchanged in each case; no conversion takes place when the flag is set.
struct ItSampleFixture {
  std::string name;
  std::vector<uint8_t> data;  // 8-bit mono
  uint8_t convert;            // bit 0 signed, bit 2 delta
};

// An IT module; each sample header's conversion flags (offset 46) set as given.
zab::test::BuiltModule It(const std::vector<ItSampleFixture>& samples) {
  zab::test::ItModule module;
  for (const auto& s : samples) {
    zab::test::ItSample sample;
    sample.fileName = s.name;
    sample.frames = static_cast<uint32_t>(s.data.size());
    sample.data = s.data;
    module.samples.push_back(sample);
  }
  // The module is built first and patched afterwards, since the conversion byte is not among the
  // fields set on the builder's sample. Patching one byte in place moves nothing, so the
  // dataPositions in the result stay right for callers.
  zab::test::BuiltModule built = zab::test::MakeIt(module);
  // In an IT file the 192-byte header is followed by one byte per order, then four bytes per
  // instrument offset, then the table of sample header offsets. With 2 orders and 1 instrument
  // that table would start at 192 + 2 + 4 = 198.
  size_t table = 192 + module.orders + 4u * module.instruments;
  // Entry i of the table is a little-endian 32-bit file offset to sample header i, so the flag is
  // found by following that offset and not by assuming where the headers lie.
  for (size_t i = 0; i < samples.size(); ++i) built.bytes[zabtest::U32LEAt(built.bytes, table + 4 * i) + 46] = samples[i].convert;
  return built;
}

// An S3M whose sample data is replaced by the given bytes; the header's
// sample format (offset 42) says signed (1) or unsigned (2).
zab::test::BuiltModule S3m(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& samples,
                           bool signedSamples) {
  zab::test::S3mModule module;
  for (const auto& [name, data] : samples) {
    zab::test::S3mInstrument instrument;
    instrument.fileName = name;
    // The length makes the builder reserve exactly as much room as the given data needs. The copy
    // further down then overwrites that room in place; a different length would spill into what
    // follows or leave the builder's own bytes at the end.
    instrument.length = static_cast<uint32_t>(data.size());
    module.instruments.push_back(instrument);
  }
  zab::test::BuiltModule built = zab::test::MakeS3m(module);
  for (size_t i = 0; i < samples.size(); ++i)
    std::copy(samples[i].second.begin(), samples[i].second.end(), built.bytes.begin() + built.dataPositions[i]);
  Put16(built.bytes, 42, signedSamples ? 1 : 2);
  return built;
}

std::vector<uint8_t> Xm(const std::vector<uint32_t>& lengths) {
  zab::test::XmModule module;
  zab::test::XmInstrument instrument;
  // All samples go into a single instrument and share the name "xm sample". Only lengths are given
  // because the builder supplies the contents, so tests compare a decoded XM with the input file
  // and not with bytes of their own.
  for (uint32_t length : lengths) instrument.samples.push_back({"xm sample", length});
  module.instruments.push_back(instrument);
  return zab::test::MakeXm(module).bytes;
}

// Describes one file through the tool itself, so tests check packs and tunes without parsing them
// here. The status check is an EXPECT because a function that returns a value cannot use ASSERT.
json Info(const fs::path& file) {
  ZabRun run = Zab({"info", "--json", file.string()});
  EXPECT_EQ(run.status, 0) << Show(run);
  // The third argument turns parse exceptions off. Output that is not JSON becomes a discarded
  // value, which is no array, so the function returns null and the caller's comparison fails
  // instead of an exception ending the test.
  json all = json::parse(run.out, nullptr, false);
  return all.is_array() && !all.empty() ? all[0] : json();
}

// Every file under `root` whose name holds the temporary-file marker.
std::vector<std::string> Leftovers(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // A folder that does not exist yet counts as one without leftovers. Tests depend on this when
  // they poll the output folder of a background run before that run has made it.
  if (!fs::exists(root, ec)) return found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".zabtmp-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// folder and the short names used below (in, out, back) do not meet. Searching temp_.path() for
// leftovers therefore covers whatever the test's runs put into that folder.
class ZabCli : public ::testing::Test {
 protected:
  // Only forms a path and creates nothing. That lets tests check that a refused run did not make
  // its output folder.
  fs::path Dir(const std::string& name) const { return fs::path(temp_.path()) / name; }
  zabtest::TempDir temp_;
};

// The four formats, in a folder tree.
void WriteFourFormats(const fs::path& in) {
  // The four stems differ, so the tunes can stand side by side in one flat output folder as a.zab
  // to d.zab although the modules lie at three depths. The IT module carries a plain signed and a
  // delta-coded sample, and the S3M an unsigned one, so a round trip passes through several sample
  // encodings.
  Put(in / "a.mod", Mod({Sine(3000, 40), zabtest::NoiseBytes(1200, 3)}));
  Put(in / "sub" / "b.it", It({{"signed", Sine(4000, 30), 0x01}, {"delta", zabtest::NoiseBytes(900, 4), 0x05}}).bytes);
  Put(in / "sub" / "deeper" / "c.xm", Xm({1500, 700}));
  Put(in / "d.s3m", S3m({{"unsigned", zabtest::NoiseBytes(2000, 5)}}, false).bytes);
}

// Every file of a folder, recursively, relative to it.
std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> found;
  // The iterator yields folders as well as files, so comparing the set with an expected one also
  // fails when an unwanted subfolder appears. It throws if root is missing, which is why tests
  // that may find no output folder ask fs::exists first.
  for (const auto& e : fs::recursive_directory_iterator(root)) found.insert(e.path().lexically_relative(root).string());
  return found;
}

TEST_F(ZabCli, AFolderTreeBecomesOneFolderOfTunesBesideOnePackAndDecodesByteForByte) {
  WriteFourFormats(Dir("in"));
  ZabRun encode = Zab({"encode", "-o", Dir("out").string(), "-p", "music.dul", Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  EXPECT_NE(encode.out.find("files:     4 (4 encoded, 0 failed)"), std::string::npos) << encode.out;
  EXPECT_NE(encode.out.find("bytes out: tunes "), std::string::npos) << encode.out;
  EXPECT_NE(encode.out.find("           pack "), std::string::npos) << encode.out;
  EXPECT_NE(encode.out.find("ratio:"), std::string::npos) << encode.out;
  EXPECT_EQ(encode.err, "") << "no progress bar when stderr is not a terminal";
  // One pack on disk, once: no folders, no links that cp -r or zip -r would multiply.
  EXPECT_EQ(FilesUnder(Dir("out")), (std::set<std::string>{"a.zab", "b.zab", "c.zab", "d.zab", "music.dul", "music.dul.sums"}));
  for (const std::string& file : FilesUnder(Dir("out"))) {
    EXPECT_FALSE(fs::is_symlink(Dir("out") / file)) << file;
    EXPECT_EQ(fs::hard_link_count(Dir("out") / file), 1u) << file;
  }

  ZabRun decode = Zab({"decode", "-o", Dir("back").string(), Dir("out").string()});
  ASSERT_EQ(decode.status, 0) << Show(decode);
  EXPECT_NE(decode.out.find("           pack " + std::to_string(fs::file_size(Dir("out") / "music.dul")) + " "),
            std::string::npos)
      << decode.out;
  for (const char* module : {"a.mod", "sub/b.it", "sub/deeper/c.xm", "d.s3m"})
    EXPECT_EQ(Bytes(Dir("back") / fs::path(module).filename()), Bytes(Dir("in") / module)) << module;
  EXPECT_TRUE(Leftovers(temp_.path()).empty());
}

// Modules are renamed into place unsynced, as xz and zstd leave theirs;
// --sync puts each on disk (the file, then its folder) before the next.
TEST_F(ZabCli, DecodeSyncsItsModulesOnlyWithSync) {
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  WriteFourFormats(Dir("in"));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "music.dul", Dir("in").string()}).status, 0);
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    const fs::path back = Dir(sync ? "synced" : "plain");
    const fs::path log = Dir(sync ? "synced.log" : "plain.log");
    // A sanitized build's leak check cannot run under a tracer: it is left out.
    std::vector<std::string> args{"-f", "-qq", "-e", "trace=fsync,fdatasync,sync_file_range", "-o", log.string(),
                                  "-E", "ASAN_OPTIONS=detect_leaks=0", ZAB_CLI_PATH, "decode", "-o", back.string()};
    if (sync) args.push_back("--sync");
    args.push_back(Dir("out").string());
    ZabRun run = zabtest::RunProcess(strace, args, {}, "");
    ASSERT_EQ(run.status, 0) << Show(run);
    for (const char* module : {"a.mod", "sub/b.it", "sub/deeper/c.xm", "d.s3m"})
      EXPECT_EQ(Bytes(back / fs::path(module).filename()), Bytes(Dir("in") / module)) << module;
    const std::vector<uint8_t> traced = Bytes(log);
    const std::string text(traced.begin(), traced.end());
    size_t syncs = 0;
    for (size_t at = 0; (at = text.find("sync(", at)) != std::string::npos; at += 5) ++syncs;
    if (sync)
      EXPECT_GE(syncs, 8u) << "a file and its folder per module\n" << text;
    else
      EXPECT_EQ(syncs, 0u) << text;
  }
}

// The tune's own name, such as FINALLY.zab, no longer shows the extension, so decode has to take
// it from inside the tune. Comparing the listed names, and not asking whether a path exists, keeps
// the check strict even where the file system ignores letter case.
TEST_F(ZabCli, ADecodedModuleKeepsTheLetterCaseOfItsExtension) {
  for (const char* name : {"FINALLY.MOD", "song.mod", "Mixed.Mod"}) {
    SCOPED_TRACE(name);
    fs::path in = Dir(std::string("in-") + name), out = Dir(std::string("out-") + name);
    Put(in / name, Mod({Sine(2000, 20)}));
    ZabRun encode = Zab({"encode", "-o", out.string(), "-p", (out / "p.dul").string(), (in / name).string()});
    ASSERT_EQ(encode.status, 0) << Show(encode);
    std::string stem = fs::path(name).stem().string();
    ASSERT_TRUE(fs::is_regular_file(out / (stem + ".zab")));
    ZabRun decode = Zab({"decode", "-o", (out / "back").string(), (out / (stem + ".zab")).string()});
    ASSERT_EQ(decode.status, 0) << Show(decode);
    EXPECT_EQ(FilesUnder(out / "back"), std::set<std::string>{name});
    EXPECT_EQ(Bytes(out / "back" / name), Bytes(in / name));
  }
}

TEST_F(ZabCli, ModulesWhoseNamesMeetEachComeBackUnderTheirOwnName) {
  // The same stem with two extensions, and the same name in two folders.
  Put(Dir("in") / "trunc.s3m", S3m({{"s", zabtest::NoiseBytes(1000, 5)}}, false).bytes);
  Put(Dir("in") / "trunc.xm", Xm({1000}));
  Put(Dir("in") / "level1" / "song.mod", Mod({Sine(2000, 20)}));
  Put(Dir("in") / "level2" / "song.mod", Mod({Sine(2000, 21)}));
  Put(Dir("in") / "tune.mod.mod", Mod({Sine(2000, 22)}));
  ZabRun encode = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  EXPECT_EQ(FilesUnder(Dir("out")), (std::set<std::string>{"trunc.s3m.zab", "trunc.xm.zab", "level1_song.mod.zab",
                                                           "level2_song.mod.zab", "tune.mod.mod.zab", "p.dul",
                                                           "p.dul.sums"}));
  ZabRun decode = Zab({"decode", "-o", Dir("back").string(), Dir("out").string()});
  ASSERT_EQ(decode.status, 0) << Show(decode);
  EXPECT_EQ(Bytes(Dir("back") / "trunc.s3m"), Bytes(Dir("in") / "trunc.s3m"));
  EXPECT_EQ(Bytes(Dir("back") / "trunc.xm"), Bytes(Dir("in") / "trunc.xm"));
  EXPECT_EQ(Bytes(Dir("back") / "level1_song.mod"), Bytes(Dir("in") / "level1" / "song.mod"));
  EXPECT_EQ(Bytes(Dir("back") / "level2_song.mod"), Bytes(Dir("in") / "level2" / "song.mod"));
  EXPECT_EQ(Bytes(Dir("back") / "tune.mod.mod"), Bytes(Dir("in") / "tune.mod.mod"));
}

TEST_F(ZabCli, ASampleSharedByTwoModulesIsStoredOnce) {
  std::vector<uint8_t> shared = Sine(2000, 25);
  Put(Dir("in") / "one.mod", Mod({shared, zabtest::NoiseBytes(1000, 1)}));
  Put(Dir("in") / "two.mod", Mod({zabtest::NoiseBytes(1000, 2), shared}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  // Two modules with two samples each make four uses, but the sine is common to both, so the pack
  // holds three entries.
  EXPECT_EQ(Info(Dir("out") / "p.dul")["count"], 3);
  // The shared sine is the second sample of two.mod and the first of one.mod, hence the different
  // indexes. Equal entry numbers show that both tunes point at the one stored copy, which the
  // count alone would not prove.
  json two = Info(Dir("out") / "two.zab");
  EXPECT_EQ(two["samples"][1]["pack_entry"], Info(Dir("out") / "one.zab")["samples"][0]["pack_entry"]);
}

// Tunes wait for their pack in files without a name, each holding a file
// descriptor; past what the process may hold they wait in the spool. Both
// give the same tunes, new and replacing (-f), and leave nothing else.
TEST_F(ZabCli, TunesPastTheDescriptorsAProcessMayHoldComeOutTheSame) {
  constexpr int kModules = 40;
  for (int i = 0; i < kModules; ++i)
    Put(Dir("in") / ("song" + std::to_string(i) + ".mod"),
        Mod({Sine(1500 + 10 * static_cast<uint32_t>(i), 20 + static_cast<uint32_t>(i))}));
  // An ordinary user's run too: its tunes are named and spooled as that user may.
  zabtest::OrdinaryUserDir home;
  const std::string tool = zabtest::ToolForOrdinaryUser(ZAB_CLI_PATH, home);
  auto encode = [&](const std::string& out, const std::string& descriptors, bool force, bool ordinary = false) {
    // With 100 descriptors, 18 tunes wait in files of their own, the rest in the spool.
    std::string command = "ulimit -n " + descriptors + " && exec \"$0\" \"$@\"";
    const std::string folder = ordinary ? home.File(out) : Dir(out).string();
    std::vector<std::string> args = {"-c", command, ordinary ? tool : ZAB_CLI_PATH, "encode", "--lzo", "-o",
                                     folder, "-p", "p.dul"};
    if (force) args.push_back("-f");
    args.push_back(ordinary ? home.File("in") : Dir("in").string());
    return zabtest::RunProcess("/bin/sh", args, {}, "", ordinary);
  };
  ZabRun plenty = encode("plenty", "1024", false);
  ASSERT_EQ(plenty.status, 0) << Show(plenty);
  ZabRun few = encode("few", "100", false);
  ASSERT_EQ(few.status, 0) << Show(few);
  ZabRun again = encode("few", "100", true);
  ASSERT_EQ(again.status, 0) << Show(again);
  const std::set<std::string> files = FilesUnder(Dir("plenty"));
  EXPECT_EQ(files.size(), kModules + 2u) << "the tunes, the pack and its checksum file";
  EXPECT_EQ(FilesUnder(Dir("few")), files);
  for (const std::string& file : files) EXPECT_EQ(Bytes(Dir("few") / file), Bytes(Dir("plenty") / file)) << file;
  EXPECT_TRUE(Leftovers(temp_.path()).empty());

  if (!zabtest::OrdinaryUserAvailable()) return;  // kNoOrdinaryUser
  fs::copy(Dir("in"), home.File("in"));
  for (bool force : {false, true}) {
    ZabRun ordinary = encode("few", "100", force, true);
    ASSERT_EQ(ordinary.status, 0) << Show(ordinary);
    EXPECT_EQ(FilesUnder(home.File("few")), files);
    for (const std::string& file : files)
      EXPECT_EQ(Bytes(fs::path(home.File("few")) / file), Bytes(Dir("plenty") / file)) << file;
  }
  EXPECT_TRUE(Leftovers(home.path()).empty());
}

// 250 bytes: a temporary name made by adding a marker to it would not fit.
TEST_F(ZabCli, ModulesWithTheLongestNamesEncodeAndDecodeBackUnderThem) {
  const std::string stem(246, 'm');
  const std::vector<uint8_t> module = Mod({Sine(2000, 21)});
  Put(Dir("in") / (stem + ".mod"), module);
  ZabRun encode = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  EXPECT_EQ(FilesUnder(Dir("out")), (std::set<std::string>{stem + ".zab", "p.dul", "p.dul.sums"}));
  for (int round = 0; round < 2; ++round) {  // the second one replaces what the first wrote
    ZabRun decode = Zab({"decode", "-f", "-o", Dir("back").string(), Dir("out").string()});
    ASSERT_EQ(decode.status, 0) << Show(decode);
    EXPECT_EQ(FilesUnder(Dir("back")), (std::set<std::string>{stem + ".mod"}));
    EXPECT_EQ(zabtest::ReadFile((Dir("back") / (stem + ".mod")).string()), module);
  }
}

TEST_F(ZabCli, AModuleThatWouldBeWrittenOverThePackIsRefusedBeforeAnythingIsWritten) {
  Put(Dir("in") / "p.mod", Mod({Sine(2000, 20)}));
  // The tune for p.mod would be called p.zab, which is the pack's name in the same folder. The
  // clash follows from the names alone, so it is treated as a usage error with exit 2, and the
  // missing output folder shows that it is found before any work begins.
  ZabRun run = Zab({"encode", "-o", Dir("out").string(), "-p", "p.zab", Dir("in").string()});
  EXPECT_EQ(run.status, 2) << Show(run);
  EXPECT_NE(run.err.find("p.mod"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Dir("out")));
}

TEST_F(ZabCli, AppendOnlyAddsEntriesSoEarlierTunesStayValid) {
  std::vector<uint8_t> shared = Sine(3000, 33);
  Put(Dir("first") / "a.mod", Mod({shared, zabtest::NoiseBytes(800, 7)}));
  Put(Dir("second") / "b.mod", Mod({zabtest::NoiseBytes(900, 8), shared}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("first").string()}).status, 0);
  json before = Info(Dir("out") / "p.dul");
  ZabRun append = Zab({"encode", "--append", "-o", Dir("out").string(), "-p", "p.dul", Dir("second").string()});
  ASSERT_EQ(append.status, 0) << Show(append);
  json after = Info(Dir("out") / "p.dul");
  ASSERT_EQ(after["count"], 3) << "the shared sample is matched, the new one added";
  // Tunes refer to entries by number, so the first two must keep both their places and their
  // contents. The first module gave entries 0 and 1; of the second module's samples one matches
  // entry 0, and the other becomes entry 2.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(after["entries"][i], before["entries"][i]) << i;

  ASSERT_EQ(Zab({"decode", "-o", Dir("back").string(), Dir("out").string()}).status, 0);
  EXPECT_EQ(Bytes(Dir("back") / "a.mod"), Bytes(Dir("first") / "a.mod"));
  EXPECT_EQ(Bytes(Dir("back") / "b.mod"), Bytes(Dir("second") / "b.mod"));
}

// --append holds a few MiB of the pack's entries at a time, whatever they
// expand to: a pack of 200 MiB of LZO1X silence (800 KB of file) is checked,
// grown and written again, twice (the second time checking every entry the
// first wrote), and the new tunes check and decode.
TEST_F(ZabCli, AppendGrowsAPackThatExpandsPastWhatOneLoadMayHold) {
  Put(Dir("out") / "p.dul", zabtest::SilentPack(200, 1 << 20));
  Put(Dir("in") / "b.mod", Mod({zabtest::NoiseBytes(900, 8)}));
  Put(Dir("more") / "c.mod", Mod({zabtest::NoiseBytes(1200, 9)}));
  for (const char* folder : {"in", "more"}) {
    const uintmax_t before = fs::file_size(Dir("out") / "p.dul");
    ZabRun append = Zab({"encode", "--append", "--lzo", "--fast", "-o", Dir("out").string(), "-p", "p.dul",
                         Dir(folder).string()});
    ASSERT_EQ(append.status, 0) << Show(append);
    EXPECT_GT(fs::file_size(Dir("out") / "p.dul"), before);
  }
  ZabRun check = Zab({"check", Dir("out").string()});
  EXPECT_EQ(check.status, 0) << Show(check);
  ASSERT_EQ(Zab({"decode", "-o", Dir("back").string(), Dir("out").string()}).status, 0);
  EXPECT_EQ(Bytes(Dir("back") / "b.mod"), Bytes(Dir("in") / "b.mod"));
  EXPECT_EQ(Bytes(Dir("back") / "c.mod"), Bytes(Dir("more") / "c.mod"));
}

// The Vorbis entries are read again from the pack file being replaced, as
// it is written over: appending modules whose samples the pack has (here
// the decoded ones) gives the same bytes, scrambled and compressed too.
TEST_F(ZabCli, AppendWritesAnAppendedPacksVorbisEntriesAgainAsTheyWere) {
  Put(Dir("first") / "a.mod", Mod({Sine(20000, 45), Sine(12000, 33)}));
  Put(Dir("second") / "b.mod", Mod({zabtest::NoiseBytes(3000, 9)}));
  PutPassword(Dir("pw"), "hush\n");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
  } cases[] = {
      {"raw", {}, {}},
      {"lzo", {"--lzo"}, {}},
      {"lzo-password-file", {"--lzo", "--password-file", Dir("pw").string()}, {}},
      {"lzo-password", {"--lzo"}, {"ZAB_PASSWORD=hush"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = Dir(std::string(c.name) + "-out");
    auto run = [&](std::vector<std::string> args, const fs::path& in) {
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"-o", out.string(), "-p", "p.dul", in.string()});
      ZabRun done = Zab(args, c.env);
      EXPECT_EQ(done.status, 0) << Show(done);
    };
    auto decodeTo = [&](const std::string& back) {
      std::vector<std::string> args{"decode", "-o", Dir(back).string(), (out / "a.zab").string()};
      if (c.options.size() > 1) args.insert(args.begin() + 1, {"--password-file", Dir("pw").string()});
      ZabRun done = Zab(args, c.env);
      EXPECT_EQ(done.status, 0) << Show(done);
      return Bytes(Dir(back) / "a.mod");
    };
    run({"encode", "--vorbis", "0.3"}, Dir("first"));
    const std::vector<uint8_t> made = Bytes(out / "p.dul");
    ASSERT_EQ(Info(out / "p.dul")["entries"][0]["kind"], "vorbis");
    ASSERT_EQ(Info(out / "p.dul")["entries"][1]["kind"], "vorbis");
    const std::string back1 = std::string(c.name) + "-back1";
    const std::vector<uint8_t> before = decodeTo(back1);
    run({"encode", "--append", "-f"}, Dir(back1));
    EXPECT_EQ(Bytes(out / "p.dul"), made) << "nothing new: the same bytes";
    run({"encode", "--append"}, Dir("second"));
    json pack = Info(out / "p.dul");
    EXPECT_EQ(pack["entries"][0]["kind"], "vorbis");
    EXPECT_EQ(pack["entries"][1]["kind"], "vorbis");
    EXPECT_EQ(pack["entries"][2]["kind"], "raw");
    EXPECT_EQ(decodeTo(std::string(c.name) + "-back2"), before) << "no second generation of loss";
  }
}

TEST_F(ZabCli, AppendStoresAVorbisEntryRawOnceASampleThatIsNotSignedPcmUsesIt) {
  Put(Dir("first") / "a.mod", Mod({Sine(20000, 45)}));
  ASSERT_EQ(Zab({"encode", "--vorbis", "0.3", "-o", Dir("out").string(), "-p", "p.dul", Dir("first").string()}).status,
            0);
  ASSERT_EQ(Zab({"decode", "-o", Dir("back1").string(), (Dir("out") / "a.zab").string()}).status, 0);
  // An unsigned S3M sample holding exactly what the Vorbis entry decodes to.
  std::vector<uint8_t> decoded = Bytes(Dir("back1") / "a.mod");
  // The position comes from the original sample's size. It fits the decoded module too, because
  // decoding changes sample bytes but not their number. Cutting the 20000 bytes from the decoded
  // file, and not from the sine, is what makes the new sample equal to the entry's decoded
  // content.
  uint32_t at = ModSamplePosition({Sine(20000, 45)}, 0);
  std::vector<uint8_t> same(decoded.begin() + at, decoded.begin() + at + 20000);
  Put(Dir("second") / "b.s3m", S3m({{"unsigned", same}}, false).bytes);

  // Vorbis is asked for again on purpose. Even so the entry must end up raw, because an unsigned
  // sample now refers to it, and the raw form has to hold the decoded bytes, not the original
  // sine, for the match to be true.
  ZabRun append = Zab({"encode", "--append", "--vorbis", "0.3", "-o", Dir("out").string(), "-p", "p.dul",
                       Dir("second").string()});
  ASSERT_EQ(append.status, 0) << Show(append);
  json pack = Info(Dir("out") / "p.dul");
  ASSERT_EQ(pack["count"], 1) << "the S3M sample matches the entry";
  EXPECT_EQ(pack["entries"][0]["kind"], "raw");
  ASSERT_EQ(Zab({"decode", "-o", Dir("back2").string(), Dir("out").string()}).status, 0);
  EXPECT_EQ(Bytes(Dir("back2") / "a.mod"), decoded) << "the earlier tune gets what it got before";
  EXPECT_EQ(Bytes(Dir("back2") / "b.s3m"), Bytes(Dir("second") / "b.s3m"));
}

TEST_F(ZabCli, AppendToAPackThatIsNotThereFails) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  // A missing pack shows up only when the tool looks at the disk, so it is a failed run with exit
  // 1 and not a usage error with exit 2. Starting a new pack instead would hide a mistyped name.
  ZabRun run = Zab({"encode", "--append", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("does not exist"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Dir("out") / "a.zab"));
}

TEST_F(ZabCli, ScrambledCompressedPackRoundTripsWithThePasswordFromAFileOrTheEnvironment) {
  const std::string secret = "Corvette-Summer";
  WriteFourFormats(Dir("in"));
  PutPassword(Dir("pw"), secret + "\n");
  ZabRun encode = Zab({"encode", "--lzo", "--password-file", Dir("pw").string(), "-o", Dir("out").string(), "-p",
                       "p.dul", Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  json pack = Info(Dir("out") / "p.dul");
  EXPECT_EQ(pack["scrambled"], true);
  EXPECT_EQ(pack["compressed"], true);

  ZabRun without = Zab({"decode", "-o", Dir("nopw").string(), Dir("out").string()});
  EXPECT_EQ(without.status, 1) << Show(without);
  EXPECT_NE(without.err.find("scrambled"), std::string::npos) << without.err;
  EXPECT_FALSE(fs::exists(Dir("nopw") / "a.mod"));

  ZabRun fromFile = Zab({"decode", "--password-file", Dir("pw").string(), "-o", Dir("back1").string(),
                         Dir("out").string()});
  ZabRun fromEnv = Zab({"decode", "-o", Dir("back2").string(), Dir("out").string()}, {"ZAB_PASSWORD=" + secret});
  ASSERT_EQ(fromFile.status, 0) << Show(fromFile);
  ASSERT_EQ(fromEnv.status, 0) << Show(fromEnv);
  for (const char* module : {"a.mod", "sub/b.it", "sub/deeper/c.xm", "d.s3m"}) {
    EXPECT_EQ(Bytes(Dir("back1") / fs::path(module).filename()), Bytes(Dir("in") / module)) << module;
    EXPECT_EQ(Bytes(Dir("back2") / fs::path(module).filename()), Bytes(Dir("in") / module)) << module;
  }
  ZabRun verify = Zab({"verify", "--lzo", Dir("in").string()}, {"ZAB_PASSWORD=" + secret});
  EXPECT_EQ(verify.status, 0) << Show(verify);
  for (const ZabRun* run : {&encode, &without, &fromFile, &fromEnv, &verify}) {
    EXPECT_EQ(run->out.find(secret), std::string::npos);
    EXPECT_EQ(run->err.find(secret), std::string::npos);
  }
}

// As ssh warns of a private key others may read: a password file open to
// anyone but its owner is used all the same, with a warning that names it,
// its permissions and the fix; quiet runs (--quiet) say nothing of it.
TEST_F(ZabCli, APasswordFileOthersCanReadIsUsedWithAWarning) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  struct Case {
    fs::perms perms;
    const char* permissions;  // as the warning prints them; null: no warning
    bool quiet;
  };
  using P = fs::perms;
  const Case cases[] = {
      {P::owner_read | P::owner_write | P::group_read | P::others_read, "0644", false},
      {P::owner_read | P::group_read, "0440", false},
      {P::owner_read | P::owner_write | P::others_write, "0602", false},
      {P::owner_read | P::owner_write, nullptr, false},
      {P::owner_read, nullptr, false},
      {P::owner_read | P::owner_write | P::group_read | P::others_read, nullptr, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string file = Dir("pw" + std::to_string(run)).string(), out = Dir("out" + std::to_string(run++)).string();
    SCOPED_TRACE(file);
    PutText(file, "hush\n");
    fs::permissions(file, c.perms);
    std::vector<std::string> args = {"encode", "--password-file", file, "-o", out, "-p", "p.dul", Dir("in").string()};
    if (c.quiet) args.insert(args.begin() + 1, "--quiet");
    ZabRun encode = Zab(args);
    EXPECT_EQ(encode.status, 0) << Show(encode);
    EXPECT_EQ(Info(fs::path(out) / "p.dul")["scrambled"], true) << "the password was used";
    const std::string warning = "zab: warning: the password file " + file + " is open to others (permissions ";
    if (c.permissions == nullptr) {
      EXPECT_EQ(encode.err.find("warning"), std::string::npos) << encode.err;
    } else {
      EXPECT_NE(encode.err.find(warning + c.permissions + "): only its owner should be able to read it (chmod 600 " +
                                file + ")\n"),
                std::string::npos)
          << encode.err;
    }
    EXPECT_EQ(encode.err.find("hush"), std::string::npos);
  }
}

TEST_F(ZabCli, EncodeTakesThePasswordFromTheEnvironment) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}, {"ZAB_PASSWORD=hush"}).status,
            0);
  EXPECT_EQ(Info(Dir("out") / "p.dul")["scrambled"], true);
  ASSERT_EQ(Zab({"decode", "-o", Dir("back").string(), Dir("out").string()}, {"ZAB_PASSWORD=HUSH"}).status, 0)
      << "the password is not case-sensitive";
  EXPECT_EQ(Bytes(Dir("back") / "a.mod"), Bytes(Dir("in") / "a.mod"));
}

TEST_F(ZabCli, PasswordsThatCannotScrambleAreRefused) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  PutText(Dir("key0"), "aa9");  // 97 + 97 + 57 = 251: the key would be 0
  PutText(Dir("empty"), "\n");
  // The third file is deliberately never created. A key of 0, an empty password and a missing file
  // have to end the same way: exit 2, a message that starts with the file's path, and no output
  // folder.
  for (const char* file : {"key0", "empty", "missing"}) {
    ZabRun run = Zab({"encode", "--password-file", Dir(file).string(), "-o", Dir("out").string(), "-p", "p.dul",
                      Dir("in").string()});
    EXPECT_EQ(run.status, 2) << file << "\n" << Show(run);
    EXPECT_NE(run.err.find("zab: password file " + Dir(file).string() + ": "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Dir("out"))) << file;
  }
  // The same password by the other route. The message has to name ZAB_PASSWORD as the source,
  // since there is no file to point at.
  ZabRun fromEnvironment = Zab({"verify", Dir("in").string()}, {"ZAB_PASSWORD=aa9"});
  EXPECT_EQ(fromEnvironment.status, 2) << Show(fromEnvironment);
  EXPECT_NE(fromEnvironment.err.find("zab: the password in ZAB_PASSWORD: this password gives the key 0"),
            std::string::npos)
      << fromEnvironment.err;
}

// Where each module's Vorbis candidates lie, and what the pack must do with them.
TEST_F(ZabCli, VorbisCodesOnlyEntriesThatEveryReferringSampleStoresAsPlainSignedPcm) {
  // This sample goes into a.mod as signed data and into d.s3m as unsigned. Equal bytes share one
  // entry, so a single entry gets two uses that disagree about Vorbis, and the stricter one has to
  // win.
  std::vector<uint8_t> sharedWithUnsigned = Sine(20000, 37);
  std::vector<std::vector<uint8_t>> modSamples = {Sine(20000, 41), Sine(1000, 9), sharedWithUnsigned};
  Put(Dir("in") / "a.mod", Mod(modSamples));
  // Three samples of the same length that differ in their flags. Size therefore cannot explain the
  // outcome: the flags must decide that only the first one is coded.
  auto it = It({{"it signed", Sine(20000, 29), 0x01},
                {"it delta", Sine(20000, 31), 0x05},
                {"it unsigned", Sine(20000, 43), 0x00}});
  Put(Dir("in") / "b.it", it.bytes);
  auto s3mSigned = S3m({{"s3m signed", Sine(20000, 47)}}, true);
  Put(Dir("in") / "c.s3m", s3mSigned.bytes);
  Put(Dir("in") / "d.s3m", S3m({{"s3m unsigned", sharedWithUnsigned}}, false).bytes);
  Put(Dir("in") / "e.xm", Xm({20000}));

  ZabRun encode = Zab({"encode", "--vorbis", "0.4", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  // Maps each entry's name to how it is stored. The fixtures give the entries different names, so
  // none overwrites another. The shared sample appears under the name it has in a.mod, "mod sample
  // 2". A name that is missing yields an empty string, which fails the comparison.
  std::map<std::string, std::string> kinds;
  json pack = Info(Dir("out") / "p.dul");
  for (const json& e : pack["entries"]) kinds[e["name"].get<std::string>()] = e["kind"].get<std::string>();
  SCOPED_TRACE(pack.dump(1));
  EXPECT_EQ(kinds["mod sample 0"], "vorbis");
  EXPECT_EQ(kinds["mod sample 1"], "raw") << "too short to be worth coding";
  EXPECT_EQ(kinds["mod sample 2"], "raw") << "an unsigned S3M sample uses it too";
  EXPECT_EQ(kinds["it signed"], "vorbis");
  EXPECT_EQ(kinds["it delta"], "raw");
  EXPECT_EQ(kinds["it unsigned"], "raw");
  EXPECT_EQ(kinds["s3m signed"], "vorbis");
  EXPECT_EQ(kinds["xm sample"], "raw");

  ASSERT_EQ(Zab({"decode", "-o", Dir("back").string(), Dir("out").string()}).status, 0);
  EXPECT_EQ(Bytes(Dir("back") / "d.s3m"), Bytes(Dir("in") / "d.s3m"));
  EXPECT_EQ(Bytes(Dir("back") / "e.xm"), Bytes(Dir("in") / "e.xm"));
  // Elsewhere only the Vorbis-coded samples may differ.
  struct Lossy {
    const char* file;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  for (const Lossy& l : {Lossy{"a.mod", {{ModSamplePosition(modSamples, 0), 20000}}},
                         Lossy{"b.it", {{it.dataPositions[0], 20000}}},
                         Lossy{"c.s3m", {{s3mSigned.dataPositions[0], 20000}}}}) {
    // Checked in three steps: the size must be the same, the bytes must differ (otherwise Vorbis
    // was not used at all), and once the original bytes are laid over the permitted ranges nothing
    // may differ any more.
    std::vector<uint8_t> original = Bytes(Dir("in") / l.file), decoded = Bytes(Dir("back") / l.file);
    ASSERT_EQ(decoded.size(), original.size()) << l.file;
    EXPECT_NE(decoded, original) << l.file << " is lossy";
    for (auto [at, length] : l.ranges)
      std::copy_n(original.begin() + at, length, decoded.begin() + at);
    EXPECT_EQ(decoded, original) << l.file << " differs outside its Vorbis-coded samples";
  }
}

TEST_F(ZabCli, VerifySaysPerModuleThatItCameBackIdentical) {
  WriteFourFormats(Dir("in"));
  ZabRun run = Zab({"verify", Dir("in").string()});
  ASSERT_EQ(run.status, 0) << Show(run);
  for (const char* module : {"a.mod", "sub/b.it", "sub/deeper/c.xm", "d.s3m"})
    EXPECT_NE(run.out.find("identical  " + (Dir("in") / module).string() + "\n"), std::string::npos) << module;
  EXPECT_NE(run.out.find("files:     4 (4 identical, 0 failed)"), std::string::npos) << run.out;
}

TEST_F(ZabCli, VerifyWithVorbisReportsTheWorstSignalToNoiseRatioPerFormat) {
  Put(Dir("in") / "a.mod", Mod({Sine(20000, 41)}));
  // XM stores its samples as deltas, which Vorbis coding leaves alone. Its line therefore says
  // identical and gives no ratio, while the MOD line carries a figure in dB.
  Put(Dir("in") / "c.xm", Xm({3000}));
  ZabRun run = Zab({"verify", "--vorbis", "0.5", Dir("in").string()});
  ASSERT_EQ(run.status, 0) << Show(run);
  EXPECT_NE(run.out.find("worst signal-to-noise ratio by format:"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("MOD "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" dB"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("XM identical"), std::string::npos) << run.out;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each failure is said once, on standard error, as it happens; the summary
// counts them.
TEST_F(ZabCli, FailedFilesAreSaidOnceWithTheLibrarysMessageAndTheRestIsDone) {
  Put(Dir("in") / "good.mod", Mod({Sine(2000, 20)}));
  PutText(Dir("in") / "bad.it", "this is not an Impulse Tracker module");
  PutText(Dir("already.zab"), "ZAB1");
  ZabRun run = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string(),
                    Dir("nowhere").string(), Dir("already.zab").string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.out.find("files:     4 (1 encoded, 3 failed)"), std::string::npos) << run.out;
  for (const char* said : {"bad.it: not an Impulse Tracker module", "already.zab: this is a tune already",
                           "nowhere: no such file or folder"}) {
    EXPECT_EQ(Occurrences(run.err, said), 1u) << said << "\n" << Show(run);
    EXPECT_EQ(Occurrences(run.out, said), 0u) << said << "\n" << Show(run);
  }
  EXPECT_TRUE(fs::is_regular_file(Dir("out") / "good.zab"));
  EXPECT_FALSE(fs::exists(Dir("out") / "bad.zab"));
  EXPECT_TRUE(Leftovers(temp_.path()).empty());
}

TEST_F(ZabCli, DecodeNamesThePackItCannotFindAndWritesNothing) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  fs::remove(Dir("out") / "p.dul");
  ZabRun run = Zab({"decode", "-o", Dir("back").string(), (Dir("out") / "a.zab").string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("p.dul"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Dir("back") / "a.mod"));
  EXPECT_TRUE(Leftovers(temp_.path()).empty());

  // As ZABConvertMOD writes them: no pack name at all.
  std::vector<uint8_t> tune = Bytes(Dir("out") / "a.zab");
  // The pack's name takes up 26 bytes from offset 6 of the tune. Filling them with zeros leaves
  // the rest of the tune as it was, so the message about the name is the first thing that can go
  // wrong.
  std::fill_n(tune.begin() + 6, 26, 0);
  Put(Dir("out") / "nameless.zab", tune);
  ZabRun nameless = Zab({"decode", "-o", Dir("back").string(), (Dir("out") / "nameless.zab").string()});
  EXPECT_EQ(nameless.status, 1) << Show(nameless);
  EXPECT_NE(nameless.err.find("names no pack"), std::string::npos) << nameless.err;
}

TEST_F(ZabCli, EveryCommandHasHelp) {
  for (std::vector<std::string> command : std::vector<std::vector<std::string>>{
           {}, {"encode"}, {"decode"}, {"verify"}, {"info"}, {"orn"}, {"orn", "create"}, {"orn", "list"},
           {"orn", "extract"}}) {
    // The loop variable is a copy, so the option can be appended to it. Afterwards command[0]
    // exists even for the empty command, where it is "--help" itself, and the messages below can
    // use it.
    command.push_back("--help");
    ZabRun run = Zab(command);
    EXPECT_EQ(run.status, 0) << command[0];
    EXPECT_NE(run.out.find("Usage"), std::string::npos) << command[0] << "\n" << run.out;
  }
}

TEST_F(ZabCli, UsageErrorsExitWithTwo) {
  // With .dul the name is 31 bytes long and cannot fit into the tune's 26-byte field for it.
  std::string longName(27, 'x');
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"transmogrify"},
           {"encode", "in"},
           {"encode", "-p", "p.dul"},
           {"encode", "-p", "p.dul", "--vorbis", "2", "in"},
           {"encode", "-p", longName + ".dul", "in"},
           {"encode", "-p", "p.dul", "--password", "x", "in"},
           {"decode"},
           {"orn", "create", "x.orn", "-p", "p.dul", "--unit", "toolongid=f.txt"}}) {
    // The commands run inside the temporary folder, since their paths are relative: a case that
    // was wrongly accepted would write there and not into the folder the tests were started from.
    // In the last case the ID toolongid has nine characters, one more than a unit's ID can hold.
    ZabRun run = Zab(args, {}, temp_.path());
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args[0]) << "\n" << Show(run);
    EXPECT_FALSE(run.err.empty());
  }
}

TEST_F(ZabCli, InfoDescribesModulesTunesPacksAndContainers) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20), zabtest::NoiseBytes(600, 1)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "p.dul").string(),
                 (Dir("out") / "a.zab").string()})
                .status,
            0);

  json module = Info(Dir("in") / "a.mod");
  EXPECT_EQ(module["kind"], "module");
  EXPECT_EQ(module["format"], "MOD Module");
  EXPECT_EQ(module["title"], "zab test module");
  ASSERT_EQ(module["samples"].size(), 2u);
  EXPECT_EQ(module["samples"][0]["bytes"], 2000);
  EXPECT_EQ(module["samples"][0]["encoding"], "signed");

  json tune = Info(Dir("out") / "a.zab");
  EXPECT_EQ(tune["kind"], "tune");
  EXPECT_EQ(tune["version"], "1.20");
  EXPECT_EQ(tune["pack"], "p.dul");
  EXPECT_EQ(tune["source_extension"], ".mod");
  EXPECT_EQ(tune["title"], "zab test module");
  ASSERT_EQ(tune["samples"].size(), 2u);
  EXPECT_EQ(tune["samples"][1]["bytes"], 600);
  EXPECT_EQ(tune["samples"][1]["transform"], "whole");

  json pack = Info(Dir("out") / "p.dul");
  EXPECT_EQ(pack["kind"], "pack");
  EXPECT_EQ(pack["version"], "1.36");
  ASSERT_EQ(pack["entries"].size(), 2u);
  EXPECT_EQ(pack["entries"][0]["kind"], "raw");
  EXPECT_EQ(pack["entries"][0]["pcm_bytes"], 2000);
  EXPECT_EQ(pack["entries"][0]["name"], "mod sample 0");

  json container = Info(Dir("c.orn"));
  EXPECT_EQ(container["kind"], "container");
  // The pack, the tune, and zab's own data units: the pack's checksum file and the files' names.
  ASSERT_EQ(container["units"].size(), 4u);
  EXPECT_EQ(container["units"][0]["type"], 2);
  EXPECT_EQ(container["units"][2]["id"], "~sums");
  EXPECT_EQ(container["units"][3]["id"], "~names");
  EXPECT_EQ(container["units"][3]["type"], 3);
  EXPECT_EQ(container["units"][1]["id"], "a");
  EXPECT_EQ(container["units"][1]["type"], 1);
  EXPECT_EQ(container["units"][1]["size"], fs::file_size(Dir("out") / "a.zab"));

  ZabRun text = Zab({"info", (Dir("out") / "a.zab").string()});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("ZAB tune 1.20"), std::string::npos) << text.out;
  PutText(Dir("notes.txt"), "hello");
  ZabRun unknown = Zab({"info", Dir("notes.txt").string()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("notes.txt"), std::string::npos) << unknown.err;
}

// A pack is described from its entries' fields, read from the file a little
// at a time, their data neither loaded nor expanded: 200 MiB of LZO1X
// silence (800 KB of file), past what one load may hold, is described in
// full, and so is a tiny one, whose whole file is smaller than what the
// kind of a file is told from.
TEST_F(ZabCli, InfoDescribesAPackThatExpandsPastWhatOneLoadMayHold) {
  const fs::path big = Dir("big") / "p.dul";
  Put(big, zabtest::SilentPack(200, 1 << 20));
  json pack = Info(big);
  EXPECT_EQ(pack["kind"], "pack");
  EXPECT_EQ(pack["compressed"], true);
  EXPECT_EQ(pack["size"], fs::file_size(big));
  EXPECT_EQ(pack["count"], 200);
  ASSERT_EQ(pack["entries"].size(), 200u);
  for (const json& entry : pack["entries"]) {
    EXPECT_EQ(entry["kind"], "raw");
    EXPECT_EQ(entry["pcm_bytes"], 1 << 20);
    EXPECT_EQ(entry["name"], "silence");
  }
  ZabRun text = Zab({"info", big.string()});
  ASSERT_EQ(text.status, 0) << Show(text);
  EXPECT_NE(text.out.find("DUL pack 1.36, 200 entries, " + std::to_string(fs::file_size(big)) +
                          " bytes, LZO-compressed"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("   199  raw   1048576  "), std::string::npos) << text.out;

  const fs::path tiny = Dir("tiny") / "p.dul";
  Put(tiny, zabtest::SilentPack(0, 1));
  json none = Info(tiny);
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["size"], 12);
}

TEST_F(ZabCli, ContainerOfTheTunesDecodesToTheSameModules) {
  Put(Dir("in") / "a_long_module_name.mod", Mod({Sine(2000, 20), zabtest::NoiseBytes(700, 1)}));
  Put(Dir("in") / "a_long_module_name2.it", It({{"s", Sine(3000, 30), 0x01}}).bytes);
  Put(Dir("in") / "x.xm", Xm({1500}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "music.dul", Dir("in").string()}).status, 0);
  PutText(Dir("notes.txt"), "credits");
  ZabRun create = Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "music.dul").string(), "--unit",
                       "readme=" + Dir("notes.txt").string(), Dir("out").string()});
  ASSERT_EQ(create.status, 0) << Show(create);
  EXPECT_NE(create.out.find("a_long~1"), std::string::npos) << create.out;
  EXPECT_NE(create.out.find("a_long~2"), std::string::npos) << create.out;

  ZabRun list = Zab({"orn", "list", Dir("c.orn").string()});
  ASSERT_EQ(list.status, 0) << Show(list);
  EXPECT_NE(list.out.find("readme"), std::string::npos) << list.out;

  ZabRun decode = Zab({"decode", "--orn", Dir("c.orn").string(), "-o", Dir("back").string()});
  ASSERT_EQ(decode.status, 0) << Show(decode);
  // The container keeps the modules' names, whatever the units' IDs.
  EXPECT_EQ(Bytes(Dir("back") / "a_long_module_name.mod"), Bytes(Dir("in") / "a_long_module_name.mod"));
  EXPECT_EQ(Bytes(Dir("back") / "a_long_module_name2.it"), Bytes(Dir("in") / "a_long_module_name2.it"));
  EXPECT_EQ(Bytes(Dir("back") / "x.xm"), Bytes(Dir("in") / "x.xm"));
  EXPECT_FALSE(fs::exists(Dir("back") / "readme.bin")) << "only tune units are decoded";

  ZabRun chosen = Zab({"decode", "--orn", Dir("c.orn").string(), "-o", Dir("one").string(), "X"});
  ASSERT_EQ(chosen.status, 0) << Show(chosen);
  EXPECT_EQ(Bytes(Dir("one") / "x.xm"), Bytes(Dir("in") / "x.xm"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir("one")), fs::directory_iterator()), 1);

  ZabRun extract = Zab({"orn", "extract", Dir("c.orn").string(), "-o", Dir("units").string(), "readme", "music"});
  ASSERT_EQ(extract.status, 0) << Show(extract);
  EXPECT_EQ(Bytes(Dir("units") / "readme.bin"), Bytes(Dir("notes.txt")));
  EXPECT_EQ(Bytes(Dir("units") / "music.dul"), Bytes(Dir("out") / "music.dul"));
  ZabRun missing = Zab({"orn", "extract", Dir("c.orn").string(), "-o", Dir("units").string(), "nothere"});
  EXPECT_EQ(missing.status, 1) << Show(missing);
}

TEST_F(ZabCli, ContainerRefusesATuneMadeForAnotherPack) {
  Put(Dir("one") / "a.mod", Mod({Sine(2000, 20)}));
  Put(Dir("two") / "b.mod", Mod({Sine(2000, 22)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out1").string(), "-p", "one.dul", Dir("one").string()}).status, 0);
  ASSERT_EQ(Zab({"encode", "-o", Dir("out2").string(), "-p", "two.dul", Dir("two").string()}).status, 0);
  // A container carries one pack, and b.zab records two.dul as its own. Entry numbers mean
  // something only within the pack they were made for, so with one.dul this tune would play the
  // wrong samples.
  ZabRun run = Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out1") / "one.dul").string(),
                    (Dir("out1") / "a.zab").string(), (Dir("out2") / "b.zab").string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("b.zab: made for the pack two.dul, not " + (Dir("out1") / "one.dul").string()),
            std::string::npos)
      << run.err;
}

// ---- Nothing a user owns is lost or silently wrong ----

// A zab process running in the background, its output going to files.
struct Background {
  pid_t pid = -1;
  // Blocks until the process ends and turns its end into one number the way a shell does: its exit
  // status, or 128 plus the signal that ended it, so 130 for SIGINT. A tool that catches the
  // signal and exits with 130 looks the same here. It is meant to be called once, since a process
  // can be collected only once; a second call gives -1.
  int Wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// `setUp`, when given, runs in the child before the tool starts (and the
// tool does not when it returns false).
Background Start(const std::vector<std::string>& args, const fs::path& log,
                 const std::function<bool()>& setUp = {}) {
  std::vector<std::string> all = {ZAB_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  Background b;
  b.pid = ::fork();
  if (b.pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::unsetenv("ZAB_PASSWORD");
    if (setUp && !setUp()) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return b;
}

// Modules large enough that encoding them takes a while: an interrupt or a
// second run lands in the middle of the work.
void WriteSlowModules(const fs::path& in, int count, int seed) {
  for (int i = 0; i < count; ++i) {
    // Each module uses four noise seeds, s to s + 3, and the next one starts four further on, so
    // no two modules share a sample. Each value of seed has 100 numbers to itself: with seed 5 and
    // 24 modules they run from 500 to 595. A count above 25 would reach into those of the next
    // seed.
    uint32_t s = static_cast<uint32_t>(100 * seed + 4 * i);
    Put(in / ("m" + std::to_string(seed) + "_" + std::to_string(i) + ".mod"),
        Mod({zabtest::NoiseBytes(120000, s), zabtest::NoiseBytes(120000, s + 1), zabtest::NoiseBytes(120000, s + 2),
             zabtest::NoiseBytes(120000, s + 3)}));
  }
}

// Every tune in `out` decodes to the module of the same stem in one of `ins`.
void ExpectEveryTuneDecodesToItsModule(const fs::path& out, const std::vector<fs::path>& ins, const fs::path& back) {
  // Callers use one folder again in each round. Modules from the round before would make decode
  // refuse to write, as it does without -f, or could pass for results of this round.
  fs::remove_all(back);
  ZabRun decode = Zab({"decode", "-o", back.string(), out.string()});
  size_t tunes = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() != ".zab") continue;
    ++tunes;
    fs::path module = back / (e.path().stem().string() + ".mod");
    // The module's origin is found by name among the input folders, so their file names have to
    // differ. A tune without a matching input fails the test, because no run could rightly have
    // made it. The lookup adds .mod, so it serves only tests whose inputs are all MOD files.
    bool found = false;
    for (const fs::path& in : ins)
      if (fs::exists(in / module.filename())) {
        EXPECT_EQ(Bytes(module), Bytes(in / module.filename())) << e.path();
        found = true;
      }
    EXPECT_TRUE(found) << e.path();
  }
  // A run stopped early may leave no tune at all. That is a valid result, and decoding a folder
  // without tunes then says nothing about the run, so its status is not looked at.
  if (tunes > 0) {
    EXPECT_EQ(decode.status, 0) << Show(decode);
  }
}

TEST_F(ZabCli, NothingThatExistsIsReplacedWithoutForce) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "p.dul").string(),
                 (Dir("out") / "a.zab").string()}).status, 0);
  Put(Dir("in") / "b.mod", Mod({Sine(2000, 30)}));
  const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
  struct Case {
    const char* what;
    fs::path existing;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"decode over a module", Dir("back") / "a.mod", {"decode", "-o", Dir("back").string(), Dir("out").string()},
       "a.mod exists already"},
      {"orn create over a container", Dir("c.orn"), {"orn", "create", Dir("c.orn").string(), "-p",
       (Dir("out") / "p.dul").string(), (Dir("out") / "a.zab").string()}, "c.orn exists already"},
      {"orn extract over a file", Dir("units") / "a.zab", {"orn", "extract", Dir("c.orn").string(), "-o",
       Dir("units").string()}, "a.zab exists already"},
      {"encode over a pack", Dir("out") / "p.dul", {"encode", "-o", Dir("out").string(), "-p", "p.dul",
       (Dir("in") / "b.mod").string()}, "--append"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> before = fs::exists(c.existing) ? Bytes(c.existing) : mine;
    if (!fs::exists(c.existing)) Put(c.existing, mine);
    ZabRun refused = Zab(c.args);
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_EQ(Bytes(c.existing), before);
    EXPECT_TRUE(Leftovers(temp_.path()).empty());
    std::vector<std::string> forced = c.args;
    forced.insert(forced.begin() + (forced[0] == "orn" ? 2 : 1), "-f");
    if (std::string(c.says) == "--append") {
      // Started anew, the pack would rebuild a.zab, which this run does not
      // write again, into another module: -f refuses while it is there.
      ZabRun orphaned = Zab(forced);
      EXPECT_EQ(orphaned.status, 1) << Show(orphaned);
      EXPECT_NE(orphaned.err.find("1 tunes beside it name it"), std::string::npos) << orphaned.err;
      EXPECT_EQ(Bytes(c.existing), before);
      fs::rename(Dir("out") / "a.zab", Dir("a.zab"));
    }
    struct stat old {};
    ::stat(c.existing.c_str(), &old);
    ZabRun replaced = Zab(forced);
    EXPECT_EQ(replaced.status, 0) << Show(replaced);
    struct stat now {};
    ::stat(c.existing.c_str(), &now);
    EXPECT_NE(now.st_ino, old.st_ino) << "replaced by a new file";
  }
}

// A symbolic link at an output's name is a file there, even when what it
// names is gone: without -f the run refuses before it writes anything, not
// after it has written every other output, and the link stays as it was.
TEST_F(ZabCli, ADanglingLinkAtAnOutputsNameRefusesTheRunBeforeAnythingIsWritten) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  Put(Dir("in") / "b.mod", Mod({Sine(2400, 30)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "p.dul").string(),
                 (Dir("out") / "a.zab").string(), (Dir("out") / "b.zab").string()}).status, 0);
  struct Case {
    const char* what;
    fs::path link;  // alone in its folder, naming a file that is not there
    std::vector<std::string> args;
  };
  const Case cases[] = {
      // (A tune is named away from any file in its folder, a link among them.)
      {"encode over the pack", Dir("tunes") / "p.dul", {"encode", "-o", Dir("tunes").string(), "-p", "p.dul", Dir("in").string()}},
      {"decode", Dir("back") / "b.mod", {"decode", "-o", Dir("back").string(), Dir("out").string()}},
      {"orn extract", Dir("units") / "b.zab", {"orn", "extract", Dir("c.orn").string(), "-o", Dir("units").string()}},
      {"orn create", Dir("made") / "d.orn", {"orn", "create", (Dir("made") / "d.orn").string(), "-p",
       (Dir("out") / "p.dul").string(), (Dir("out") / "a.zab").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path gone = Dir("gone") / c.link.filename();
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(gone, c.link);
    ZabRun refused = Zab(c.args);
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_NE(refused.err.find(c.link.filename().string() + " exists already"), std::string::npos) << refused.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(c.link.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.link.filename().string()}) << "nothing written beside the link";
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), gone);
    EXPECT_FALSE(fs::exists(Dir("gone"))) << "nothing written through the link";
  }
}

TEST_F(ZabCli, DecodingInAFolderOfOriginalsLeavesThemAlone) {
  // As a new user tried it: tunes written among the originals, then decoded there.
  Put(Dir("game") / "song.mod", Mod({Sine(2000, 20)}));
  Put(Dir("game") / "intro.xm", Xm({1500}));
  std::vector<uint8_t> song = Bytes(Dir("game") / "song.mod"), intro = Bytes(Dir("game") / "intro.xm");
  // The originals, the tunes and the pack all share one folder, given as "." from inside it. With
  // --vorbis a decoded module may differ from its original, so writing it back over song.mod could
  // lose the original for good.
  ASSERT_EQ(Zab({"encode", "-o", ".", "-p", "music.dul", "--vorbis", "0.3", "."}, {}, Dir("game").string()).status, 0);
  ZabRun decode = Zab({"decode", "."}, {}, Dir("game").string());
  EXPECT_EQ(decode.status, 1) << Show(decode);
  EXPECT_EQ(Bytes(Dir("game") / "song.mod"), song);
  EXPECT_EQ(Bytes(Dir("game") / "intro.xm"), intro);
  EXPECT_TRUE(Leftovers(temp_.path()).empty());
}

TEST_F(ZabCli, ThePackOpensNothingTheLibraryWouldRefuseAndNeverWaitsOnAFifo) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  std::vector<uint8_t> tune = Bytes(Dir("out") / "a.zab");
  // Makes copies of a valid tune that differ in the recorded pack name alone. The field is cleared
  // first so that nothing of p.dul remains behind a shorter name. The name has to fit into 26
  // bytes; the path to /dev/stdin below takes 24.
  auto naming = [&](const std::string& packName) {
    std::vector<uint8_t> t = tune;
    std::fill_n(t.begin() + 6, 26, 0);
    std::copy(packName.begin(), packName.end(), t.begin() + 6);
    return t;
  };
  Put(Dir("out") / "up.zab", naming("../../../../../dev/stdin"));
  Put(Dir("out") / "esc.zab", naming("\x1b]0;owned\x07.dul"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. If
  // the tool opened it that way, the run would hang and not fail.
  ASSERT_EQ(::mkfifo((Dir("out") / "fifo.dul").c_str(), 0600), 0);
  Put(Dir("out") / "fifo.zab", naming("fifo.dul"));
  for (const char* name : {"up.zab", "esc.zab", "fifo.zab"}) {
    SCOPED_TRACE(name);
    ZabRun run = Zab({"decode", "-o", Dir("back").string(), (Dir("out") / name).string()});
    EXPECT_EQ(run.status, 1) << Show(run);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "control bytes are shown escaped";
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_FALSE(fs::exists(Dir("back")));
  }
  EXPECT_NE(Zab({"decode", "-o", Dir("back").string(), (Dir("out") / "esc.zab").string()}).err.find("\\x1B]0;owned"),
            std::string::npos);
  // Nor is a FIFO in place of a container, a module or a password file waited on.
  ASSERT_EQ(::mkfifo(Dir("box.orn").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Dir("song.mod").c_str(), 0600), 0);
  // These commands reach a FIFO by different routes: as a container, as a module and as a password
  // file. The check asks only for a status other than 0, since trouble with a password file exits
  // with 2 and a file that cannot be used with 1.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"decode", "--orn", Dir("box.orn").string(), "-o", Dir("back").string()},
           {"orn", "extract", Dir("box.orn").string(), "-o", Dir("back").string()},
           {"orn", "list", Dir("box.orn").string()},
           {"info", Dir("box.orn").string()},
           {"encode", "-o", Dir("out2").string(), "-p", "p.dul", Dir("song.mod").string()},
           {"decode", "--password-file", Dir("song.mod").string(), Dir("out").string()}}) {
    ZabRun run = Zab(args);
    EXPECT_NE(run.status, 0) << args[0] << " " << args[1] << "\n" << Show(run);
    EXPECT_FALSE(fs::exists(Dir("back"))) << args[0];
  }
}

TEST_F(ZabCli, UnreadableFoldersAndLinkLoopsAreReportedAsFailures) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  fs::create_directory_symlink(".", Dir("in") / "up");                  // back into the folder searched
  fs::create_symlink("loop.mod", Dir("in") / "loop.mod");               // a link to itself
  Put(Dir("in") / "locked" / "b.mod", Mod({Sine(2000, 21)}));
  fs::permissions(Dir("in") / "locked", fs::perms::none);
  bool root = ::geteuid() == 0;  // root reads every folder
  ZabRun run = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  // Restored before the first check, so that the folder can be emptied and removed at the end
  // whatever the checks say.
  fs::permissions(Dir("in") / "locked", fs::perms::owner_all);
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("loop.mod: a link loop"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("up: a link that leads back"), std::string::npos) << run.err;
  if (!root) {
    EXPECT_NE(run.err.find("locked: cannot read the folder"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_regular_file(Dir("out") / "a.zab")) << "the rest is done";
}

TEST_F(ZabCli, NamesWithControlBytesArePrintedEscaped) {
  const std::string evil = "evil\x1b[2J\x07.mod";
  Put(Dir("in") / evil, Mod({Sine(2000, 20)}));
  PutText(Dir("in") / "bad\x1b[31m.it", "not a module");
  ZabRun run = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  for (const std::string* text : {&run.out, &run.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
  }
  EXPECT_NE(run.err.find("bad\\x1B[31m.it"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_regular_file(Dir("out") / ("evil\x1b[2J\x07.zab")));
}

// The files without a name that process `pid` holds in `folder` (an
// O_TMPFILE shows as "folder/#inode (deleted)"): their sizes, and whether
// each begins as a pack does.
struct UnnamedFile {
  uintmax_t size = 0;
  bool pack = false;
};
std::vector<UnnamedFile> UnnamedFilesOf(pid_t pid, const fs::path& folder) {
  std::vector<UnnamedFile> found;
  std::error_code ec;
  const std::string prefix = fs::canonical(folder, ec).string() + "/#";
  if (ec) return found;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& link : fs::directory_iterator(fds, ec)) {
    const std::string target = fs::read_symlink(link.path(), ec).string();
    if (ec || !target.starts_with(prefix) || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    int fd = ::open(link.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char head[4] = {};
    const bool pack = ::pread(fd, head, sizeof head, 0) == 4 && std::memcmp(head, "DUL1", 4) == 0;
    if (::fstat(fd, &st) == 0) found.push_back({static_cast<uintmax_t>(st.st_size), pack});
    ::close(fd);
  }
  return found;
}

// Whether process `pid` is writing a pack, with at least one entry, into a
// file without a name in `folder`.
bool WritesAPackWithoutAName(pid_t pid, const fs::path& folder) {
  for (const UnnamedFile& file : UnnamedFilesOf(pid, folder))
    if (file.pack && file.size > 64) return true;
  return false;
}

TEST_F(ZabCli, SigintAndSigtermRemoveEveryTemporaryFileAndLeaveEveryTuneWhole) {
  WriteSlowModules(Dir("in"), 6, 0);
  // The signal lands at a different moment of the run each time.
  int run = 0;
  for (int signal : {SIGINT, SIGTERM}) {
    for (int delayMs : {5, 25, 60, 120, 250}) {
      SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delayMs) + " ms");
      // The counter gives each of the ten rounds an output folder of its own, so what one
      // interrupted run leaves cannot help or disturb the next.
      fs::path out = Dir("out" + std::to_string(run++));
      Background zab = Start({"encode", "--lzo", "-o", out.string(), "-p", "p.dul", Dir("in").string()},
                             Dir("log"));
      ::usleep(static_cast<useconds_t>(delayMs) * 1000);
      ::kill(zab.pid, signal);
      int status = zab.Wait();
      // Both results are right: the signal may stop the run, or come after the work is done on a
      // fast machine. A signal that lands before the tool has set up its handling kills it
      // outright, which Wait reports as the same number.
      EXPECT_TRUE(status == 128 + signal || status == 0) << status;
      EXPECT_TRUE(Leftovers(temp_.path()).empty()) << "temporary files left behind";
      if (fs::exists(out)) ExpectEveryTuneDecodesToItsModule(out, {Dir("in")}, Dir("back"));
    }
  }
}

// The tunes wait in a file without a name, and the pack is written into one
// of its own while the modules are encoded: a signal once its entries are
// being written stops the pack's write, which gives its file up, and no tune
// is written.
TEST_F(ZabCli, AnInterruptWhileThePackIsWrittenLeavesNoPackNoTuneAndNoTemporaryFile) {
  WriteSlowModules(Dir("in"), 8, 2);
  int run = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::path out = Dir("out" + std::to_string(run++));
    Background zab = Start({"encode", "--lzo", "-o", out.string(), "-p", "p.dul", Dir("in").string()}, Dir("log"));
    bool writingThePack = false;
    for (int waited = 0; waited < 60000 && !writingThePack; ++waited) {
      writingThePack = WritesAPackWithoutAName(zab.pid, out);
      if (!writingThePack) ::usleep(1000);
    }
    ASSERT_TRUE(writingThePack) << "the pack's file never showed";
    EXPECT_TRUE(Leftovers(out).empty()) << "the pack's file has no name";
    ::kill(zab.pid, signal);
    EXPECT_EQ(zab.Wait(), 128 + signal);
    EXPECT_TRUE(Leftovers(temp_.path()).empty()) << "temporary files left behind";
    std::set<std::string> left = fs::exists(out) ? FilesUnder(out) : std::set<std::string>{};
    EXPECT_TRUE(left.empty() || left == std::set<std::string>{"p.dul"}) << "tunes written before their pack";
  }
}

// Under nohup SIGHUP is ignored, and stays ignored: a hang-up while the
// modules are encoded and again while the pack is written changes nothing,
// and the run ends as any other, every tune whole beside its pack.
TEST_F(ZabCli, AHangUpIgnoredAsUnderNohupLetsTheRunFinish) {
  WriteSlowModules(Dir("in"), 8, 2);
  const fs::path out = Dir("out");
  Background zab = Start({"encode", "--lzo", "-o", out.string(), "-p", "p.dul", Dir("in").string()}, Dir("log"),
                         [] { return ::signal(SIGHUP, SIG_IGN) != SIG_ERR; });
  // The run's own files show once it has set its handlers up.
  bool encoding = false;
  for (int waited = 0; waited < 60000 && !encoding; ++waited) {
    encoding = fs::exists(out) && !UnnamedFilesOf(zab.pid, out).empty();
    if (!encoding) ::usleep(1000);
  }
  ASSERT_TRUE(encoding) << "the run's files never showed";
  ::kill(zab.pid, SIGHUP);
  auto running = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(zab.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  bool writingThePack = false;
  for (int waited = 0; waited < 60000 && !writingThePack && running(); ++waited) {
    writingThePack = WritesAPackWithoutAName(zab.pid, out);
    if (!writingThePack) ::usleep(1000);
  }
  EXPECT_TRUE(writingThePack) << "the pack's file never showed";
  ::kill(zab.pid, SIGHUP);
  const int status = zab.Wait();
  const std::vector<uint8_t> said = Bytes(Dir("log"));
  EXPECT_EQ(status, 0) << std::string(said.begin(), said.end());
  std::set<std::string> written = FilesUnder(out);
  EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const std::string& f) { return f.ends_with(".zab"); }), 8);
  EXPECT_EQ(written.count("p.dul"), 1u);
  ExpectEveryTuneDecodesToItsModule(out, {Dir("in")}, Dir("back"));
  EXPECT_TRUE(Leftovers(temp_.path()).empty()) << "temporary files left behind";
}

// Where no file without a name can be made, the pack is written under a
// temporary name beside its target, listed for removal: a signal while it is
// written removes it and no tune is written, and a run that is not stopped
// writes every tune and its pack as anywhere else.
TEST_F(ZabCli, WhereNoFileWithoutANameCanBeMadeAnInterruptRemovesThePacksNamedFile) {
  if (!zabtest::InChild([](std::string&) {}, [] { return zabtest::RefuseFilesWithoutAName() ? "" : "no"; }).empty())
    GTEST_SKIP() << "this system gives the tests no seccomp filter to refuse files without a name";
  WriteSlowModules(Dir("in"), 8, 2);
  auto encode = [&](const fs::path& out) {
    return Start({"encode", "--lzo", "-o", out.string(), "-p", "p.dul", Dir("in").string()}, Dir("log"),
                 zabtest::RefuseFilesWithoutAName);
  };
  {
    Background zab = encode(Dir("whole"));
    ASSERT_EQ(zab.Wait(), 0) << zabtest::ReadFile(Dir("log").string()).size();
    ExpectEveryTuneDecodesToItsModule(Dir("whole"), {Dir("in")}, Dir("back"));
    EXPECT_EQ(Leftovers(Dir("whole")), std::vector<std::string>{});
  }
  int run = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::path out = Dir("out" + std::to_string(run++));
    Background zab = encode(out);
    bool writingThePack = false;
    for (int waited = 0; waited < 60000 && !writingThePack; ++waited) {
      writingThePack = !Leftovers(out).empty();
      if (!writingThePack) ::usleep(1000);
    }
    ASSERT_TRUE(writingThePack) << "the pack's temporary file never showed";
    ::kill(zab.pid, signal);
    EXPECT_EQ(zab.Wait(), 128 + signal);
    EXPECT_EQ(Leftovers(temp_.path()), std::vector<std::string>{}) << "temporary files left behind";
    std::set<std::string> left = fs::exists(out) ? FilesUnder(out) : std::set<std::string>{};
    EXPECT_TRUE(left.empty() || left == std::set<std::string>{"p.dul"}) << "tunes written before their pack";
  }
}

TEST_F(ZabCli, AnInterruptedDecodeLeavesNoTemporaryFileAndOnlyWholeModules) {
  WriteSlowModules(Dir("in"), 8, 4);
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  int run = 0;
  for (int delayMs : {5, 20, 50, 100}) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delayMs) + " ms");
    fs::path back = Dir("back" + std::to_string(run++));
    Background zab = Start({"decode", "-o", back.string(), Dir("out").string()}, Dir("log"));
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(zab.pid, SIGINT);
    int status = zab.Wait();
    // 130 is 128 plus SIGINT, which is 2; a status of 0 means that the decoding was finished
    // before the signal came.
    EXPECT_TRUE(status == 130 || status == 0) << status;
    EXPECT_TRUE(Leftovers(temp_.path()).empty()) << "temporary files left behind";
    if (!fs::exists(back)) continue;
    // Whatever stands under its final name must be complete. A module written in place would show
    // up here as a shortened file after some of the delays.
    for (const auto& e : fs::directory_iterator(back))
      EXPECT_EQ(Bytes(e.path()), Bytes(Dir("in") / e.path().filename())) << e.path();
  }
}

TEST_F(ZabCli, SigkillLeavesEveryTuneDecodingToItsModuleAndTheEarlierOnesToo) {
  Put(Dir("first") / "first.mod", Mod({Sine(3000, 33), zabtest::NoiseBytes(800, 7)}));
  WriteSlowModules(Dir("in"), 6, 1);
  int run = 0;
  for (int delayMs : {5, 25, 60, 120, 250}) {
    SCOPED_TRACE("SIGKILL after " + std::to_string(delayMs) + " ms");
    fs::path out = Dir("out" + std::to_string(run++));
    ASSERT_EQ(Zab({"encode", "-o", out.string(), "-p", "p.dul", Dir("first").string()}).status, 0);
    Background zab = Start({"encode", "--append", "--lzo", "-o", out.string(), "-p", "p.dul",
                            Dir("in").string()}, Dir("log"));
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(zab.pid, SIGKILL);
    zab.Wait();
    ExpectEveryTuneDecodesToItsModule(out, {Dir("in"), Dir("first")}, Dir("back"));
    EXPECT_TRUE(fs::exists(out / "first.zab"));
    EXPECT_EQ(Leftovers(out), std::vector<std::string>{}) << "no file of the run's has a name before it is whole";
  }
}

// The samples of the pack being built and the pack itself wait in files
// without a name in the output folder, beside the tunes' one: a SIGKILL
// while the modules are encoded leaves nothing of them, and a pack being
// grown (--append, -f too) stays as it was, with its tunes. The run is
// stopped (SIGSTOP) once a file without a name in the output folder holds
// some samples and the pack's file is being written, checked to be still
// encoding, and killed.
TEST_F(ZabCli, ASigkillWhileModulesAreEncodedLeavesNothingOfThePackBeingWritten) {
  Put(Dir("first") / "first.mod", Mod({Sine(3000, 33), zabtest::NoiseBytes(800, 7)}));
  WriteSlowModules(Dir("in"), 24, 5);
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool grown;
  } cases[] = {
      {"a new pack", {}, false},
      {"--append", {"--append"}, true},
      {"--append -f", {"--append", "-f"}, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool killedWhileEncoding = false;
    for (int attempt = 0; attempt < 5 && !killedWhileEncoding; ++attempt) {
      const fs::path out = Dir("out" + std::to_string(run++));
      std::set<std::string> before;
      std::vector<uint8_t> oldPack, oldTune;
      if (c.grown) {
        ASSERT_EQ(Zab({"encode", "-o", out.string(), "-p", "p.dul", Dir("first").string()}).status, 0);
        before = FilesUnder(out);
        oldPack = Bytes(out / "p.dul");
        oldTune = Bytes(out / "first.zab");
      }
      std::vector<std::string> args = {"encode", "--lzo", "-o", out.string(), "-p", "p.dul"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.push_back(Dir("in").string());
      Background zab = Start(args, Dir("log"));
      auto holdsSamples = [&] {
        bool samples = false, pack = false;
        for (const UnnamedFile& file : UnnamedFilesOf(zab.pid, out)) {
          samples = samples || (!file.pack && file.size >= 120000);
          pack = pack || (file.pack && file.size > 64);
        }
        return samples && pack;
      };
      bool stopped = false;
      for (int waited = 0; waited < 60000 && !stopped; ++waited) {
        if (holdsSamples()) {
          ::kill(zab.pid, SIGSTOP);
          stopped = true;
        } else {
          ::usleep(1000);
        }
      }
      ASSERT_TRUE(stopped) << "the samples' and the pack's files never showed in the output folder";
      // Stopped holding samples and the pack's entries in files without a
      // name, the pack not yet in place.
      killedWhileEncoding = (c.grown || !fs::exists(out / "p.dul")) && holdsSamples() &&
                            (!c.grown || Bytes(out / "p.dul") == oldPack);
      ::kill(zab.pid, SIGKILL);
      EXPECT_EQ(zab.Wait(), 128 + SIGKILL);
      if (killedWhileEncoding) {
        EXPECT_EQ(FilesUnder(out), before) << "nothing of the run, no temporary file either";
        if (c.grown) {
          EXPECT_EQ(Bytes(out / "p.dul"), oldPack) << "the pack being grown is as it was";
          EXPECT_EQ(Bytes(out / "first.zab"), oldTune);
          ExpectEveryTuneDecodesToItsModule(out, {Dir("first")}, Dir("back"));
        }
      }
    }
    EXPECT_TRUE(killedWhileEncoding) << "every run was past its encoding when it stopped";
  }
}

TEST_F(ZabCli, TwoConcurrentAppendsToOnePackBothKeepEveryTune) {
  Put(Dir("first") / "first.mod", Mod({Sine(3000, 33)}));
  WriteSlowModules(Dir("one"), 4, 2);
  WriteSlowModules(Dir("two"), 4, 3);
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("first").string()}).status, 0);
  Background a = Start({"encode", "--append", "--lzo", "-o", Dir("out").string(), "-p", "p.dul",
                        Dir("one").string()}, Dir("log1"));
  Background b = Start({"encode", "--append", "--lzo", "-o", Dir("out").string(), "-p", "p.dul",
                        Dir("two").string()}, Dir("log2"));
  EXPECT_EQ(a.Wait(), 0) << zabtest::ReadFile(Dir("log1").string()).size();
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(FilesUnder(Dir("out")).size(), 2u + 1 + 4 + 4) << "the pack, its checksum file and all nine tunes";
  ExpectEveryTuneDecodesToItsModule(Dir("out"), {Dir("first"), Dir("one"), Dir("two")}, Dir("back"));
  EXPECT_EQ(FilesUnder(Dir("back")).size(), 9u);
}

// Where `part` first stands in `bytes`.
size_t Find(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part) {
  // Works only on a pack stored without compression or scrambling, where a sample's bytes stand as
  // they were given. A part that is absent gives npos, which callers have to check before using
  // the result as an index.
  auto at = std::search(bytes.begin(), bytes.end(), part.begin(), part.end());
  return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

TEST_F(ZabCli, AWrongPasswordOrADamagedPackGivesExitOneAndNoOutput) {
  std::vector<uint8_t> sample = Sine(6000, 41);
  Put(Dir("in") / "a.mod", Mod({sample, zabtest::NoiseBytes(2000, 3)}));
  Put(Dir("in") / "b.it", It({{"s", Sine(4000, 30), 0x01}}).bytes);
  Put(Dir("more") / "c.mod", Mod({Sine(3000, 17)}));
  PutPassword(Dir("pw"), "Corvette-Summer\n");
  PutText(Dir("wrong"), "Corvette-Autumn\n");  // ("-Winter" has the same sum, and so the same key)
  ASSERT_EQ(Zab({"encode", "--no-lzo", "--password-file", Dir("pw").string(), "-o", Dir("secret").string(), "-p",
                 "p.dul", Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"encode", "--lzo", "--password-file", Dir("pw").string(), "-o", Dir("lzo").string(), "-p", "p.dul",
                 Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"encode", "--no-lzo", "-o", Dir("plain").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  // One flipped byte in the second half of a sample, which the signature covers.
  std::vector<uint8_t> pack = Bytes(Dir("plain") / "p.dul");
  size_t at = Find(pack, sample);
  ASSERT_NE(at, std::string::npos);
  pack[at + sample.size() * 3 / 4] ^= 0x10;
  Put(Dir("plain") / "p.dul", pack);

  struct Case {
    const char* what;
    fs::path folder;
    const char* passwordFile;  // nullptr: none
  };
  // A flipped byte of raw PCM (the plain pack) is no case here: a signature
  // that does not match proves nothing alone (a Joined head carries another
  // sample's), so only the checksum file sees it.
  for (const Case& c : {Case{"wrong password", Dir("secret"), "wrong"}, Case{"wrong password, LZO", Dir("lzo"), "wrong"},
                        Case{"no password", Dir("lzo"), nullptr}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> password;
    if (c.passwordFile) password = {"--password-file", Dir(c.passwordFile).string()};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, password.begin(), password.end());
      return Zab(args);
    };
    fs::path back = Dir(std::string("back-") + c.what);
    ZabRun decode = with({"decode", "-o", back.string(), (c.folder / "a.zab").string()});
    EXPECT_EQ(decode.status, 1) << Show(decode);
    // A wrong password leaves every byte as the checksum file records it:
    // the key's check finds it.
    const char* said = "password";
    EXPECT_NE(decode.err.find(said), std::string::npos) << decode.err;
    EXPECT_FALSE(fs::exists(back / "a.mod"));
    ZabRun check = with({"check", c.folder.string()});
    EXPECT_EQ(check.status, 1) << Show(check);
    EXPECT_NE(check.err.find("a.zab: "), std::string::npos) << check.err;
    EXPECT_NE(check.err.find(said), std::string::npos) << check.err;
    // --append keeps entries for good: it refuses them and leaves the pack as it was.
    std::vector<uint8_t> before = Bytes(c.folder / "p.dul");
    ZabRun append = with({"encode", "--append", "-o", c.folder.string(), "-p", "p.dul", Dir("more").string()});
    EXPECT_EQ(append.status, 1) << Show(append);
    EXPECT_NE(append.err.find(said), std::string::npos) << append.err;
    EXPECT_EQ(Bytes(c.folder / "p.dul"), before);
    EXPECT_FALSE(fs::exists(c.folder / "c.zab"));
  }
  // The tune that needs none of the damaged entry still decodes.
  ZabRun other = Zab({"decode", "-o", Dir("back-b").string(), (Dir("plain") / "b.zab").string()});
  EXPECT_EQ(other.status, 0) << Show(other);
  EXPECT_EQ(Bytes(Dir("back-b") / "b.it"), Bytes(Dir("in") / "b.it"));
  EXPECT_TRUE(Leftovers(temp_.path()).empty());
}

TEST_F(ZabCli, APackCutShortInsideItsEntriesIsCalledThatByCheckDecodeAndInfo) {
  Put(Dir("in") / "a.mod", Mod({Sine(6000, 41), zabtest::NoiseBytes(2000, 3)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  std::vector<uint8_t> pack = Bytes(Dir("out") / "p.dul");
  pack.resize(pack.size() - 1000);  // the header whole, the last entry cut
  Put(Dir("out") / "p.dul", pack);
  const std::string tune = (Dir("out") / "a.zab").string();
  const std::string packPath = (Dir("out") / "p.dul").string();
  // The checksum file tells it by the pack's length; without it the walk of
  // the entries tells it.
  for (const char* says : {" is not the pack ", " is cut short or damaged"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"check", tune},
                                          std::vector<std::string>{"decode", "-o", Dir("back").string(), tune}}) {
      ZabRun run = Zab(args);
      EXPECT_EQ(run.status, 1) << Show(run);
      EXPECT_NE(run.err.find("zab: " + tune + ": its pack " + packPath + says), std::string::npos) << run.err;
    }
    fs::remove(packPath + ".sums");
  }
  EXPECT_FALSE(fs::exists(Dir("back") / "a.mod"));
  ZabRun info = Zab({"info", packPath});
  EXPECT_EQ(info.status, 1) << Show(info);
  // Named once, with what is wrong.
  EXPECT_NE(info.err.find("zab: " + packPath + ": cut short or damaged"), std::string::npos) << info.err;
  EXPECT_EQ(info.err.find(packPath + ": " + packPath), std::string::npos) << info.err;
}

// The line of `err` that starts with `start`, or "".
std::string LineStarting(const std::string& err, const std::string& start) {
  // Only the first place where start occurs is considered, and it must stand at the beginning of
  // the text or right after a line break. If it first occurs in the middle of a line the result is
  // empty, even when a later line begins with it. The line comes back without its line break.
  size_t at = err.find(start);
  if (at == std::string::npos || (at > 0 && err[at - 1] != '\n')) return {};
  return err.substr(at, err.find('\n', at) - at);
}

// A message about a tune's pack is printed after the tune's name, and names
// the pack's file too: "zab: out/a.zab: its pack out/p.dul is scrambled".
TEST_F(ZabCli, EveryProblemWithATunesPackNamesThePacksFile) {
  std::vector<uint8_t> sample = Sine(6000, 41);
  Put(Dir("in") / "a.mod", Mod({sample, zabtest::NoiseBytes(2000, 3)}));
  PutPassword(Dir("pw"), "hush\n");
  ASSERT_EQ(Zab({"encode", "--no-lzo", "-o", Dir("plain").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"encode", "--password-file", Dir("pw").string(), "-o", Dir("scrambled").string(), "-p", "p.dul",
                 Dir("in").string()}).status, 0);
  const std::vector<uint8_t> pack = Bytes(Dir("plain") / "p.dul");
  const std::vector<uint8_t> tune = Bytes(Dir("plain") / "a.zab");

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;  // given the folder of a.zab and p.dul
    std::string says;                            // after "its pack <path>"
  };
  const std::vector<Case> cases = {
      {"scrambled, no password", [&](const fs::path& f) { fs::copy(Dir("scrambled"), f); },
       " is scrambled; give its password"},
      {"entry missing",
       [&](const fs::path& f) {
         std::vector<uint8_t> changed = tune;
         changed[changed.size() - 2 - 18] = 99;  // the last record's entry, before the two-byte trailer
         Put(f / "a.zab", changed);
         Put(f / "p.dul", pack);
       },
       " has "},
      // (Raw PCM whose signature no longer matches is no case: a mismatch
      // alone proves nothing, and only the checksum file sees such damage.)
      {"cut short",
       [&](const fs::path& f) {
         Put(f / "a.zab", tune);
         Put(f / "p.dul", std::vector<uint8_t>(pack.begin(), pack.end() - 1000));
       },
       " is cut short or damaged"},
      {"not a pack",
       [&](const fs::path& f) {
         Put(f / "a.zab", tune);
         PutText(f / "p.dul", "no pack at all");
       },
       " cannot be read: not a DUL pack"},
      {"no pack", [&](const fs::path& f) { Put(f / "a.zab", tune); }, " cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = Dir(std::string("case ") + c.what);
    c.spoil(folder);
    const std::string tunePath = (folder / "a.zab").string();
    const std::string packPath = (folder / "p.dul").string();
    for (std::vector<std::string> args : {std::vector<std::string>{"check", tunePath},
                                          std::vector<std::string>{"decode", "-o", Dir("back").string(), tunePath}}) {
      ZabRun run = Zab(args);
      EXPECT_EQ(run.status, 1) << Show(run);
      std::string line = LineStarting(run.err, "zab: " + tunePath + ": ");
      EXPECT_NE(line.find("its pack " + packPath + c.says), std::string::npos) << args[0] << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(Dir("back") / "a.mod"));
  }
}

// How a run ended, and what it said, run with a file size limit and the
// dispositions of SIGXFSZ and SIGPIPE set as a shell leaves them (default),
// or SIGXFSZ ignored (trap '' XFSZ); `out` is its standard output.
struct SignalledRun {
  bool exited = false;  // false: the signal's default action ended it
  int status = -1;      // exit status, or the signal that ended it
  std::string err;
};

SignalledRun RunUnderLimits(const std::vector<std::string>& args, const fs::path& log, rlim_t fileSizeLimit,
                            bool ignoreXfsz, int out = -1, const std::string& tmpdir = "") {
  std::vector<std::string> all = {ZAB_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out >= 0 ? out : fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::unsetenv("ZAB_PASSWORD");
    if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, ignoreXfsz ? SIG_IGN : SIG_DFL);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::min(fileSizeLimit, limit.rlim_max);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  SignalledRun run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  }
  const std::vector<uint8_t> said = zabtest::ReadFile(log.string());
  run.err.assign(said.begin(), said.end());
  return run;
}

// Past the file size limit (ulimit -f, prlimit --fsize), as a shell leaves
// SIGXFSZ: the write that passes it fails, the library removes its file,
// and the signal then ends the run as SIGTERM would, with 128 + 25 and
// nothing left behind: no pack, no tune, no module, no temporary file.
TEST_F(ZabCli, AFileSizeLimitEndsTheRunWith153AndLeavesNothing) {
  Put(Dir("in") / "a.mod", Mod({zabtest::NoiseBytes(60000, 8), zabtest::NoiseBytes(60000, 9)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("whole").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path notWritten;
  };
  const Case cases[] = {
      {"encode: the pack", {"encode", "-o", Dir("limited").string(), "-p", "p.dul", Dir("in").string()},
       Dir("limited")},
      {"decode: the module", {"decode", "-o", Dir("back").string(), (Dir("whole") / "a.zab").string()}, Dir("back")},
      {"decode -c: the module in the private folder", {"decode", "-c", (Dir("whole") / "a.zab").string()}, ""},
  };
  fs::create_directories(Dir("tmp"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int sink = ::open("/dev/null", O_WRONLY);
    // Room for a tune, not for the pack or the module (each over 100 KB).
    SignalledRun run = RunUnderLimits(c.args, Dir("log"), 32 * 1024, false, sink, Dir("tmp").string());
    ::close(sink);
    EXPECT_TRUE(run.exited) << "ended by signal " << run.status << ": " << run.err;
    EXPECT_EQ(run.status, 128 + SIGXFSZ) << run.err;
    EXPECT_NE(run.err.find("zab: a file passed the file size limit (SIGXFSZ); temporary files removed"),
              std::string::npos)
        << run.err;
    if (!c.notWritten.empty()) {
      EXPECT_TRUE(FilesUnder(c.notWritten).empty()) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(Dir("tmp"))) << "decode -c's private folder is gone";
    EXPECT_TRUE(Leftovers(temp_.path()).empty());
  }
}

// decode -c whose reader has gone (a player stopped, head -c): the write to
// standard output raises SIGPIPE, which ends the run quietly with 128 + 13
// and removes the private folder the module was written to.
TEST_F(ZabCli, DecodeToAClosedPipeEndsWith141AndLeavesNothing) {
  Put(Dir("in") / "a.mod", Mod({zabtest::NoiseBytes(60000, 8), zabtest::NoiseBytes(60000, 9)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  fs::create_directories(Dir("tmp"));
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[0]);  // no reader at all
  SignalledRun run = RunUnderLimits({"decode", "-c", (Dir("out") / "a.zab").string()}, Dir("log"), RLIM_INFINITY,
                                    false, pipeEnds[1], Dir("tmp").string());
  ::close(pipeEnds[1]);
  EXPECT_TRUE(run.exited) << "ended by signal " << run.status << ": " << run.err;
  EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_empty(Dir("tmp"))) << "decode -c's private folder is gone";
}

// decode -c held up by a reader that takes nothing: the module sits in the
// private folder while its copy waits on the full pipe. SIGINT, SIGTERM or
// SIGHUP then removes the module first and the folder after it, so nothing
// of either is left.
TEST_F(ZabCli, AnInterruptWhileDecodeToStandardOutputCopiesLeavesNoPrivateFolder) {
  const std::vector<uint8_t> module = Mod({zabtest::NoiseBytes(60000, 8), zabtest::NoiseBytes(60000, 9)});
  Put(Dir("in") / "a.mod", module);
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove_all(Dir("tmp"));
    fs::create_directories(Dir("tmp"));
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    Background zab = Start({"decode", "-c", (Dir("out") / "a.zab").string()}, Dir("log"), [&] {
      ::dup2(pipeEnds[1], STDOUT_FILENO);
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
      return ::setenv("TMPDIR", Dir("tmp").c_str(), 1) == 0;
    });
    ::close(pipeEnds[1]);
    // The module whole in the private folder, and the pipe full.
    auto holdsTheModule = [&] {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(Dir("tmp"), ec))
        if (e.is_regular_file(ec) && e.file_size(ec) == module.size()) return true;
      return false;
    };
    bool waiting = false;
    for (int waited = 0; waited < 20000 && !waiting; ++waited) {
      int queued = 0;
      waiting = holdsTheModule() && ::ioctl(pipeEnds[0], FIONREAD, &queued) == 0 && queued >= 4096 &&
                ::waitpid(zab.pid, nullptr, WNOHANG) == 0;
      if (!waiting) ::usleep(1000);
    }
    ASSERT_TRUE(waiting) << "the copy never waited on the pipe with the module in the private folder";
    ::kill(zab.pid, signal);
    EXPECT_EQ(zab.Wait(), 128 + signal);
    ::close(pipeEnds[0]);
    EXPECT_TRUE(fs::is_empty(Dir("tmp"))) << "decode -c's private folder is gone, and the module in it";
    const std::vector<uint8_t> said = Bytes(Dir("log"));
    EXPECT_NE(std::string(said.begin(), said.end()).find("zab: interrupted; temporary files removed"),
              std::string::npos);
  }
}

// A file that cannot be written is named with the system's reason, which
// libzab leaves in errno: a pack past the file size limit where SIGXFSZ is
// ignored (trap '' XFSZ, nohup-like callers), a folder where a tune or a
// container belongs.
TEST_F(ZabCli, AFileThatCannotBeWrittenIsNamedWithTheSystemsReason) {
  Put(Dir("in") / "a.mod", Mod({zabtest::NoiseBytes(60000, 8), zabtest::NoiseBytes(60000, 9)}));
  const std::string pack = (Dir("limited") / "p.dul").string();
  // Room for the tune, not for the pack.
  SignalledRun limited = RunUnderLimits({"encode", "-o", Dir("limited").string(), "-p", "p.dul", Dir("in").string()},
                                        Dir("log"), 32 * 1024, true);
  EXPECT_TRUE(limited.exited);
  EXPECT_EQ(limited.status, 1) << limited.err;
  EXPECT_NE(limited.err.find("zab: the pack " + pack + " could not be written: cannot write " + pack +
                             ": File too large; no tune was written"),
            std::string::npos)
      << limited.err;
  EXPECT_FALSE(fs::exists(pack));

  // A folder where the tune would go is no tune of its module: even -f
  // leaves it, and the tune takes a name beside it.
  fs::create_directories(Dir("out") / "a.zab");
  ZabRun tune = Zab({"encode", "-f", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(tune.status, 0) << Show(tune);
  EXPECT_TRUE(fs::is_directory(Dir("out") / "a.zab"));
  EXPECT_TRUE(fs::is_regular_file(Dir("out") / "a.mod.zab"));

  fs::create_directories(Dir("c.orn"));
  ZabRun container = Zab({"orn", "create", "-f", Dir("c.orn").string(), "-p", (Dir("out") / "p.dul").string(),
                          "--unit", "notes=" + (Dir("in") / "a.mod").string()});
  EXPECT_EQ(container.status, 1) << Show(container);
  EXPECT_NE(container.err.find("zab: " + Dir("c.orn").string() + ": the container could not be written: Is a directory"),
            std::string::npos)
      << container.err;
  EXPECT_TRUE(Leftovers(temp_.path()).empty());
}

// decode -c names the folder it could not make its private folder in.
TEST_F(ZabCli, DecodeToStandardOutputNamesTheFolderItCannotWorkIn) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  // The child takes TMPDIR from this process's environment; /proc takes no folder, not even root's.
  const char* before = std::getenv("TMPDIR");
  // Copied because the text that getenv points to may no longer be valid after setenv. From here
  // on the pointer before only tells whether the variable was set at all.
  const std::string kept = before ? before : "";
  ::setenv("TMPDIR", "/proc", 1);
  ZabRun run = Zab({"decode", "-c", (Dir("out") / "a.zab").string()}, {}, "");
  // Put back before the checks, so that later tests in this process find the usual temporary
  // folder. A variable that was not set is removed again and not left empty, which would be a
  // different state.
  if (before) ::setenv("TMPDIR", kept.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(LineStarting(run.err, "zab: decode -c: ").find(" in /proc: "), std::string::npos) << run.err;
}

TEST_F(ZabCli, CheckPassesWholeTunesWritesNothingAndFailsMissingEntries) {
  WriteFourFormats(Dir("in"));
  PutPassword(Dir("pw"), "hush\n");
  ASSERT_EQ(Zab({"encode", "--lzo", "--vorbis", "0.3", "--password-file", Dir("pw").string(), "-o",
                 Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  std::set<std::string> before = FilesUnder(temp_.path());
  ZabRun check = Zab({"check", "--password-file", Dir("pw").string(), Dir("out").string()});
  EXPECT_EQ(check.status, 0) << Show(check);
  // Quiet on success, as every command: the summary alone, no line per tune, no ratio.
  EXPECT_EQ(check.out.find("a.zab"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("ratio"), std::string::npos) << check.out;
  EXPECT_TRUE(check.err.empty()) << check.err;
  EXPECT_NE(check.out.find("files:     5 (5 passed, 0 failed)"), std::string::npos) << "the tunes and the pack"
                                                                                 << check.out;
  ZabRun verbose = Zab({"check", "-v", "--password-file", Dir("pw").string(), Dir("out").string()});
  for (const char* tune : {"a.zab", "b.zab", "c.zab", "d.zab", "p.dul"})
    EXPECT_NE(verbose.out.find("passed " + (Dir("out") / tune).string()), std::string::npos) << verbose.out;
  EXPECT_EQ(FilesUnder(temp_.path()), before) << "check writes nothing";

  ZabRun noPassword = Zab({"check", Dir("out").string()});
  EXPECT_EQ(noPassword.status, 1) << Show(noPassword);
  EXPECT_NE(noPassword.err.find("scrambled"), std::string::npos) << noPassword.err;

  // A tune naming an entry the pack lacks.
  std::vector<uint8_t> tune = Bytes(Dir("out") / "a.zab");
  json info = Info(Dir("out") / "a.zab");
  uint32_t records = static_cast<uint32_t>(info["samples"].size());
  ASSERT_GT(records, 0u);
  size_t last = tune.size() - 2 - 18;  // the last record, before the two-byte trailer
  tune[last] = 99;
  Put(Dir("out") / "broken.zab", tune);
  ZabRun broken = Zab({"check", "--password-file", Dir("pw").string(), (Dir("out") / "broken.zab").string()});
  EXPECT_EQ(broken.status, 1) << Show(broken);
  EXPECT_NE(broken.err.find("pack entry 99"), std::string::npos) << broken.err;
}

// An ORN container written byte by byte: units of (type, ID bytes, data).
std::vector<uint8_t> Orn(const std::vector<std::tuple<uint8_t, std::string, std::vector<uint8_t>>>& units) {
  // The fixed part is 106 bytes: four of magic, two for the version and 100 for the banner. The
  // number of units follows, then the units themselves. The test writes all this itself so that it
  // can use IDs and sizes that the tool's own create command might not allow.
  std::vector<uint8_t> out(6 + 100, 0);  // magic, version 1.0, banner
  const char magic[] = "ORN1";
  std::copy(magic, magic + 4, out.begin());
  out[4] = 1;
  // Appends the four bytes with the lowest first: 300, which is 0x12C, becomes 2C 01 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(units.size()));
  for (const auto& [type, id, data] : units) {
    out.push_back(type);
    std::string padded = id;
    // An ID always takes eight bytes: a shorter one is filled up with zeros, a longer one is cut.
    // With the type byte and the length a unit has 13 bytes in front of its data.
    padded.resize(8, '\0');
    out.insert(out.end(), padded.begin(), padded.end());
    u32(static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST_F(ZabCli, AContainerComesBackWholeThroughExtractAndItsIdsKeepTheirBytes) {
  Put(Dir("in") / "intro.mod", Mod({Sine(2000, 20), zabtest::NoiseBytes(700, 1)}));
  Put(Dir("in") / "level.xm", Xm({1500}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "soundtrack.dul", Dir("in").string()}).status, 0);
  ZabRun create = Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "soundtrack.dul").string(),
                       Dir("out").string()});
  ASSERT_EQ(create.status, 0) << Show(create);
  ZabRun extract = Zab({"orn", "extract", Dir("c.orn").string(), "-o", Dir("units").string()});
  ASSERT_EQ(extract.status, 0) << Show(extract);
  // The pack under the name its tunes record, not its unit ID (soundt~1),
  // its checksum file beside it, and the tunes under their own names.
  EXPECT_EQ(FilesUnder(Dir("units")),
            (std::set<std::string>{"soundtrack.dul", "soundtrack.dul.sums", "intro.zab", "level.zab"}));
  EXPECT_EQ(Bytes(Dir("units") / "soundtrack.dul.sums"), Bytes(Dir("out") / "soundtrack.dul.sums"));
  ZabRun decode = Zab({"decode", "-o", Dir("back").string(), Dir("units").string()});
  ASSERT_EQ(decode.status, 0) << Show(decode);
  EXPECT_EQ(Bytes(Dir("back") / "intro.mod"), Bytes(Dir("in") / "intro.mod"));
  EXPECT_EQ(Bytes(Dir("back") / "level.xm"), Bytes(Dir("in") / "level.xm"));

  ZabRun list = Zab({"orn", "list", Dir("c.orn").string()});
  ASSERT_EQ(list.status, 0) << Show(list);
  EXPECT_NE(list.out.find("\"zab test module\" (MOD Module)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("(Fast Tracker Module)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("DUL pack 1.36, 3 entries"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("total: 5 units"), std::string::npos) << "with the checksum and names units" << list.out;
  EXPECT_NE(list.out.find("tunes 2"), std::string::npos) << list.out;

  // IDs with bytes above 127 and control bytes: shown escaped, written as %XX.
  std::vector<uint8_t> text = {'h', 'i'};
  Put(Dir("odd.orn"), Orn({{3, "B\xE9\x1b", text}, {3, "a/../b", text}, {3, "..", text}}));
  ZabRun oddList = Zab({"orn", "list", Dir("odd.orn").string()});
  EXPECT_EQ(oddList.status, 0) << Show(oddList);
  EXPECT_NE(oddList.out.find("B\\xE9\\x1B"), std::string::npos) << oddList.out;
  EXPECT_EQ(oddList.out.find('\x1b'), std::string::npos);
  ZabRun oddExtract = Zab({"orn", "extract", Dir("odd.orn").string(), "-o", Dir("odd").string()});
  EXPECT_EQ(oddExtract.status, 0) << Show(oddExtract);
  EXPECT_EQ(FilesUnder(Dir("odd")), (std::set<std::string>{"B%E9%1B.bin", "a%2F..%2Fb.bin", "%2E%2E.bin"}));
}

// A file named twice, by two paths or as itself and inside a folder named,
// is one input of every command.
TEST_F(ZabCli, AFileGivenTwiceIsOneInput) {
  Put(Dir("in") / "a.mod", Mod({Sine(3000, 40)}));
  const std::string module = (Dir("in") / "a.mod").string();
  ZabRun encode = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", module,
                       (Dir("in") / "." / "a.mod").string(), Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  EXPECT_NE(encode.out.find("files:     1 (1 encoded, 0 failed)"), std::string::npos) << encode.out;
  EXPECT_EQ(FilesUnder(Dir("out")), (std::set<std::string>{"a.zab", "p.dul", "p.dul.sums"}));
  const std::string tune = (Dir("out") / "a.zab").string();
  for (const std::vector<std::string>& twice :
       {std::vector<std::string>{"decode", "-o", Dir("back").string(), tune, tune, Dir("out").string()},
        std::vector<std::string>{"check", tune, Dir("out").string()},
        std::vector<std::string>{"verify", module, module}}) {
    ZabRun run = Zab(twice);
    EXPECT_EQ(run.status, 0) << twice[0] << "\n" << Show(run);
    // The folder's pack is checked too, once.
    const char* files = twice[0] == "check" ? "files:     2 (" : "files:     1 (";
    EXPECT_NE(run.out.find(files), std::string::npos) << twice[0] << "\n" << run.out;
  }
  EXPECT_EQ(Bytes(Dir("back") / "a.mod"), Bytes(module));
}

// A folder where the pack should be is said to be one at once, whatever
// else is asked (before, it was "exists already" until -f was given).
TEST_F(ZabCli, AFolderGivenAsThePackIsCalledThatWithOrWithoutForce) {
  Put(Dir("in") / "a.mod", Mod({Sine(3000, 40)}));
  fs::create_directories(Dir("out") / "p.dul");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-f"}, {"--append"}}) {
    std::vector<std::string> args{"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()};
    args.insert(args.begin() + 1, extra.begin(), extra.end());
    ZabRun run = Zab(args);
    EXPECT_EQ(run.status, 1) << Show(run);
    EXPECT_EQ(run.err, "zab: " + (Dir("out") / "p.dul").string() + " is a folder, not a pack; nothing was written "
                       "(give the pack's file name, such as -p " + (Dir("out") / "p.dul" / "music.dul").string() +
                       ")\n") << Show(run);
    EXPECT_EQ(FilesUnder(Dir("out")), (std::set<std::string>{"p.dul"}));
  }
}

// After a real error nothing else is said: a folder that was never made is
// not synced.
TEST_F(ZabCli, WhereNothingWasWrittenNoFolderIsSynced) {
  PutText(Dir("bad.mod"), "not a module at all");
  ASSERT_EQ(Zab({"encode", "-o", Dir("tunes").string(), "-p", "p.dul", Dir("bad.mod").string()}).status, 1);
  Put(Dir("in") / "a.mod", Mod({Sine(3000, 40)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("tunes").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  ASSERT_EQ(Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("tunes") / "p.dul").string(),
                 (Dir("tunes") / "a.zab").string()}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {{"encode", "-o", Dir("newdir").string(), "-p", "p.dul", Dir("bad.mod").string()},
            "zab: " + Dir("bad.mod").string() + ": not a ProTracker module\n"},
           {{"orn", "extract", Dir("c.orn").string(), "-o", Dir("newdir2").string(), "NOSUCH"},
            "zab: " + Dir("c.orn").string() + ":NOSUCH: no unit has this ID\n"},
       }) {
    ZabRun run = Zab(c.args);
    EXPECT_EQ(run.status, 1) << Show(run);
    EXPECT_EQ(run.err, c.said) << Show(run);
  }
}

// A MOD of the given title whose samples hold exactly the given bytes.
std::vector<uint8_t> TitledMod(const std::string& title, const std::vector<std::vector<uint8_t>>& samples) {
  zabtest::ModFixture fixture;
  fixture.title = title;
  for (size_t i = 0; i < samples.size(); ++i) fixture.samples.emplace_back("sample " + std::to_string(i), samples[i]);
  return zabtest::MakeMod(fixture);
}

// Two games as they come: both have a menu (of two formats) and a level.mod
// of their own, and both ship the same credits.mod.
void WriteTwoGames(const fs::path& one, const fs::path& two) {
  std::vector<uint8_t> shared = Sine(2600, 37);
  Put(one / "menu.s3m", S3m({{"menu", Sine(3000, 23)}}, true).bytes);
  Put(one / "level.mod", TitledMod("first level", {Sine(3000, 40), shared}));
  Put(one / "credits.mod", TitledMod("credits", {Sine(2200, 51)}));
  Put(one / "music" / "intro.xm", Xm({1500, 700}));
  Put(two / "menu.xm", Xm({1800, 900}));
  Put(two / "level.mod", TitledMod("dark level", {Sine(3200, 44), shared}));
  Put(two / "credits.mod", TitledMod("credits", {Sine(2200, 51)}));
}

// Every module file under `root`, by its bytes.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::multiset<std::string> ModulesUnder(const fs::path& root) {
  std::multiset<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) found.insert(Text(Bytes(e.path())));
  return found;
}

// Every run keeps what earlier runs made: a second game appended into the
// folder of the first, in either order, with or without -f, gives every
// module of both a tune that decodes to it, under a name that begins with
// the module's own; a module there already (the shared credits) adds
// nothing, and running again adds nothing either.
TEST_F(ZabCli, TwoGamesAppendedIntoOneFolderKeepEveryTuneOfBoth) {
  WriteTwoGames(Dir("game1"), Dir("game2"));
  std::multiset<std::string> all = ModulesUnder(Dir("game1"));
  for (const auto& module : ModulesUnder(Dir("game2")))
    if (all.count(module) == 0) all.insert(module);
  // Whether the text suggests -f, the test's own folder aside (its random name may hold "-f").
  const std::string root = Dir("").string();
  auto suggestsForce = [&root](std::string text) {
    for (size_t at; (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
    return text.find("-f") != std::string::npos;
  };
  for (bool secondFirst : {false, true})
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(secondFirst ? "game2 first" : "game1 first") + (force ? ", -f" : ""));
      const fs::path music = Dir(std::string("music") + (secondFirst ? "21" : "12") + (force ? "f" : ""));
      const fs::path first = Dir(secondFirst ? "game2" : "game1"), second = Dir(secondFirst ? "game1" : "game2");
      ZabRun one = Zab({"encode", "-o", music.string(), "-p", "music.dul", first.string()});
      ASSERT_EQ(one.status, 0) << Show(one);
      // Forgetting --append is refused, and -f, which would lose the first game's tunes, is not offered.
      ZabRun forgot = Zab({"encode", "-o", music.string(), "-p", "music.dul", second.string()});
      EXPECT_EQ(forgot.status, 1) << Show(forgot);
      EXPECT_NE(forgot.err.find("Use --append to add to it"), std::string::npos) << forgot.err;
      EXPECT_FALSE(suggestsForce(forgot.err)) << forgot.err;
      std::vector<std::string> args{"encode", "--append", "-o", music.string(), "-p", "music.dul", second.string()};
      if (force) args.insert(args.begin() + 1, "-f");
      ZabRun two = Zab(args);
      ASSERT_EQ(two.status, 0) << Show(two);
      EXPECT_EQ(two.err, "") << "nothing to warn of";
      EXPECT_FALSE(suggestsForce(two.out)) << "no step that would lose a tune is suggested\n" << two.out;
      const std::set<std::string> tunes = FilesUnder(music);
      EXPECT_EQ(tunes.size(), all.size() + 2) << "a tune per module, the shared one once, the pack, its checksums";

      ZabRun again = Zab(args);
      EXPECT_EQ(again.status, 0) << Show(again);
      EXPECT_EQ(FilesUnder(music), tunes) << "a run again adds nothing";

      const fs::path back = Dir("back") / music.filename();
      ZabRun decode = Zab({"decode", "-o", back.string(), music.string()});
      ASSERT_EQ(decode.status, 0) << Show(decode);
      EXPECT_EQ(ModulesUnder(back), all) << "every module of both games comes back";
      for (const auto& e : fs::directory_iterator(back)) {
        const std::string name = e.path().filename().string();
        bool own = false;
        for (const fs::path& game : {Dir("game1"), Dir("game2")})
          for (const auto& m : fs::recursive_directory_iterator(game))
            if (m.is_regular_file() && Text(Bytes(m.path())) == Text(Bytes(e.path())))
              own = own || name.rfind(m.path().stem().string(), 0) == 0;
        EXPECT_TRUE(own) << name << " is named after its module";
      }
      EXPECT_TRUE(tunes.count("menu.zab") == 1 && tunes.count("menu.xm.zab") + tunes.count("menu.s3m.zab") == 1)
          << "the second menu is named against the first as within one run";
    }
}

// -f replaces a tune only for that tune's own module: a module of its name
// and title (a new version of it); without -f the new version takes a name
// beside the old one, which stays.
TEST_F(ZabCli, ForceReplacesATuneOnlyWithANewVersionOfItsOwnModule) {
  WriteTwoGames(Dir("game1"), Dir("game2"));
  const std::vector<uint8_t> oldLevel = Bytes(Dir("game1") / "level.mod");
  Put(Dir("v2") / "level.mod", TitledMod("first level", {Sine(3000, 41), Sine(2600, 37)}));
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "-f" : "without -f");
    const fs::path music = Dir(force ? "forced" : "kept"), back = Dir(force ? "back-forced" : "back-kept");
    ASSERT_EQ(Zab({"encode", "-o", music.string(), "-p", "music.dul", Dir("game1").string()}).status, 0);
    std::vector<std::string> args{"encode", "--append", "-o", music.string(), "-p", "music.dul",
                                  (Dir("v2") / "level.mod").string()};
    if (force) args.insert(args.begin() + 1, "-f");
    ZabRun run = Zab(args);
    ASSERT_EQ(run.status, 0) << Show(run);
    EXPECT_EQ(run.out.find("holds another version of it, which stays") == std::string::npos, force) << run.out;
    ASSERT_EQ(Zab({"decode", "-o", back.string(), music.string()}).status, 0);
    EXPECT_EQ(Bytes(back / "level.mod"), force ? Bytes(Dir("v2") / "level.mod") : oldLevel);
    EXPECT_EQ(fs::exists(back / "level.mod~2.mod"), !force);
    if (!force) {
      EXPECT_EQ(Bytes(back / "level.mod~2.mod"), Bytes(Dir("v2") / "level.mod"));
    }
    EXPECT_EQ(Bytes(back / "menu.s3m"), Bytes(Dir("game1") / "menu.s3m")) << "nothing else is touched";
  }
}

// The tool stores entries LZO1X-compressed unless told --no-lzo; --append
// keeps the pack's own way and refuses an option that contradicts it,
// naming the pack's settings.
TEST_F(ZabCli, EntriesAreCompressedByDefaultAndAppendKeepsThePacksSettings) {
  Put(Dir("in") / "a.mod", Mod({Sine(6000, 41)}));
  Put(Dir("more") / "b.mod", Mod({Sine(5000, 29)}));
  struct Case {
    std::vector<std::string> options;
    bool compressed;
  };
  for (const Case& c : std::vector<Case>{{{}, true}, {{"--lzo"}, true}, {{"--no-lzo"}, false}}) {
    const std::string name = c.options.empty() ? "default" : c.options[0].substr(2);
    const fs::path out = Dir(name);
    std::vector<std::string> args{"encode", "-o", out.string(), "-p", "p.dul", Dir("in").string()};
    args.insert(args.begin() + 1, c.options.begin(), c.options.end());
    ASSERT_EQ(Zab(args).status, 0) << name;
    EXPECT_EQ(Info(out / "p.dul")["compressed"], c.compressed) << name;
    // Appended without an option, the pack stays as it was.
    ZabRun append = Zab({"encode", "--append", "-o", out.string(), "-p", "p.dul", Dir("more").string()});
    ASSERT_EQ(append.status, 0) << name << "\n" << Show(append);
    EXPECT_EQ(Info(out / "p.dul")["compressed"], c.compressed) << name;
    // The contrary option is refused, naming the pack's settings.
    const std::string contrary = c.compressed ? "--no-lzo" : "--lzo";
    const std::vector<uint8_t> before = Bytes(out / "p.dul");
    ZabRun refused = Zab({"encode", "--append", contrary, "-o", out.string(), "-p", "p.dul", Dir("more").string()});
    EXPECT_EQ(refused.status, 2) << name << "\n" << Show(refused);
    EXPECT_EQ(refused.err, "zab: --append: " + (out / "p.dul").string() + " is " +
                               (c.compressed ? "LZO1X-compressed" : "stored uncompressed") +
                               " and not scrambled, and --append keeps a pack as it is: append without " + contrary +
                               "; nothing was written\n")
        << name;
    EXPECT_EQ(Bytes(out / "p.dul"), before) << name;
  }
  ZabRun both = Zab({"encode", "--lzo", "--no-lzo", "-o", Dir("x").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(both.status, 2) << Show(both);
  EXPECT_EQ(both.err, "zab: --lzo and --no-lzo cannot be given together\n");
  ZabRun verify = Zab({"verify", "--json", Dir("in").string()});
  EXPECT_EQ(verify.status, 0) << Show(verify);
}

TEST_F(ZabCli, OrnCreateWritesNothingWhenATuneFails) {
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  // The magic is right but the rest of a tune is absent, so the file is taken for a tune and fails
  // when it is read. One such failure must hold back the whole container, even though a.zab is
  // good.
  PutText(Dir("out") / "bad.zab", "ZAB1 but nothing more");
  ZabRun run = Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "p.dul").string(),
                    Dir("out").string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("was not written"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Dir("c.orn")));
  EXPECT_TRUE(Leftovers(temp_.path()).empty());
}

// Sanitizer builds run the tool many times slower; the quadratic lookups took
// 45 s even without them.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kGenerousSeconds = 90.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro tested above. The test
// is nested because a compiler without __has_feature could not parse it in the same condition.
constexpr double kGenerousSeconds = 90.0;
#else
constexpr double kGenerousSeconds = 30.0;
#endif
#else
// For compilers that know neither way of asking; the bound is the same as in an ordinary build.
constexpr double kGenerousSeconds = 30.0;
#endif

TEST_F(ZabCli, AHundredThousandUnitsAreLookedUpInWellUnderASecondEach) {
  // Looking up every one of 100,000 IDs took 45 s with two scans per lookup.
  constexpr uint32_t kUnits = 100000;
  std::vector<std::tuple<uint8_t, std::string, std::vector<uint8_t>>> units;
  // All the IDs go onto one command line, whose total size the system limits. A much larger kUnits
  // could keep the tool from starting at all.
  std::vector<std::string> args = {"decode", "--orn", Dir("big.orn").string(), "-o", Dir("back").string()};
  for (uint32_t i = 0; i < kUnits; ++i) {
    // The units are named in small letters and asked for in capitals, so the fast lookup has to
    // ignore case as the slow one did. The longest ID, u99999, has six characters and fits into
    // the eight.
    units.emplace_back(3, "u" + std::to_string(i), std::vector<uint8_t>{'x'});
    args.push_back("U" + std::to_string(i));
  }
  Put(Dir("in") / "a.mod", Mod({Sine(2000, 20)}));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  // The pack comes after all the other units, so it cannot be found by looking at the start of the
  // container alone.
  units.emplace_back(2, "pack", Bytes(Dir("out") / "p.dul"));
  Put(Dir("big.orn"), Orn(units));
  // The clock starts after the container is built and written, so the bound applies to the tool's
  // run and not to the preparation.
  auto start = std::chrono::steady_clock::now();
  ZabRun run = Zab(args);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 1) << "data units are no tunes";
  // Each of the 100000 units is found and then turned down because it is no tune. Only the start
  // of the output goes into the message, as the list of failures is very long.
  EXPECT_NE(run.out.find("files:     100000 (0 decoded, 100000 failed)"), std::string::npos) << run.out.substr(0, 300);
  EXPECT_EQ(run.out.find("no unit has this ID"), std::string::npos) << "every ID is found, in any letter case";
  EXPECT_LT(seconds, kGenerousSeconds) << "a generous bound: indexed, this takes a fraction of a second";
}

// What an ordinary user may not read or write, which root always may: the
// tool run as that user reports each such file with the system's reason and
// does the rest; a folder it may not write gets nothing; another user's tune
// in a shared sticky folder is refused even with -f (only its owner may take
// its name) and left as it was, the other tunes written. Root's run of the
// same commands never reaches any of this.
TEST(ZabCliAsOrdinaryUser, WhatTheUserMayNotReadOrWriteIsReportedAndTheRestDone) {
  if (!zabtest::OrdinaryUserAvailable()) GTEST_SKIP() << zabtest::kNoOrdinaryUser;
  zabtest::OrdinaryUserDir home;
  const std::string tool = zabtest::ToolForOrdinaryUser(ZAB_CLI_PATH, home);
  const fs::path in = fs::path(home.path()) / "in";
  Put(in / "a.mod", Mod({Sine(2000, 20)}));
  Put(in / "b.mod", Mod({Sine(2000, 23)}));
  Put(in / "locked" / "c.mod", Mod({Sine(2000, 21)}));
  Put(in / "secret.mod", Mod({Sine(2000, 22)}));
  fs::permissions(in / "locked", fs::perms::none);
  fs::permissions(in / "secret.mod", fs::perms::none);
  const fs::path out = fs::path(home.path()) / "out", readOnly = fs::path(home.path()) / "ro";
  fs::create_directory(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  ASSERT_TRUE(home.Give(readOnly.string()));
  auto encode = [&](const fs::path& folder, std::vector<std::string> inputs, bool force) {
    std::vector<std::string> args = {"encode", "--lzo", "--fast", "-o", folder.string(), "-p", "p.dul"};
    if (force) args.push_back("-f");
    args.insert(args.end(), inputs.begin(), inputs.end());
    return zabtest::RunProcess(tool, args, {}, "", true);
  };

  ZabRun run = encode(out, {in.string()}, false);
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("locked: cannot read the folder: Permission denied"), std::string::npos) << Show(run);
  EXPECT_NE(run.err.find("secret.mod: cannot open: Permission denied"), std::string::npos) << Show(run);
  EXPECT_EQ(FilesUnder(out), (std::set<std::string>{"a.zab", "b.zab", "p.dul", "p.dul.sums"})) << "the rest is done";

  run = encode(readOnly, {(in / "a.mod").string()}, false);
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("cannot write " + (readOnly / "p.dul").string() + ": Permission denied"), std::string::npos)
      << Show(run);
  EXPECT_EQ(FilesUnder(readOnly), std::set<std::string>{}) << "nothing in a folder the user may not write";
  fs::permissions(in / "locked", fs::perms::owner_all);  // so that an ordinary user's run can remove it

  if (zabtest::RunningAsRoot()) {
    const fs::path shared = fs::path(home.path()) / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(Zab({"encode", "--lzo", "--fast", "-o", shared.string(), "-p", "old.dul", (in / "a.mod").string()}).status,
              0);
    const std::vector<uint8_t> roots = zabtest::ReadFile((shared / "a.zab").string());
    // Another user's tune of another pack is no tune of this run's: even -f
    // leaves it, and the user's tune of the same module takes a name beside it.
    run = encode(shared, {(in / "a.mod").string(), (in / "b.mod").string()}, true);
    EXPECT_EQ(run.status, 0) << Show(run);
    EXPECT_EQ(zabtest::ReadFile((shared / "a.zab").string()), roots) << "another user's tune is left as it was";
    for (const char* mine : {"a.mod~2.zab", "b.zab"}) {
      struct stat info {};
      EXPECT_EQ(::stat((shared / mine).c_str(), &info), 0) << mine;
      EXPECT_EQ(info.st_uid, zabtest::kNobodyUser) << mine << " is the user's own";
    }
    EXPECT_EQ(FilesUnder(shared), (std::set<std::string>{"a.zab", "a.mod~2.zab", "b.zab", "old.dul", "old.dul.sums", "p.dul",
                                                         "p.dul.sums"}))
        << "nothing left beside";
  }
}

}  // namespace
