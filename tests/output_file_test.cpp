// The output writer: what a written file looks like (mode, name, content)
// and what happens to the target and its folder when writing cannot go the
// usual way. Cases that need another umask, another user or a file-size
// limit run in a child process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture_modules.h"
#include "support/ordinary_user.h"
#include "stream/byte_stream.h"
#include "stream/output_file.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"
#include "zabdll.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
const Bytes kOld = {'o', 'l', 'd'};
const Bytes kNew = {'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
constexpr uid_t kNobody = 65534;

bool Write(const std::string& path, const Bytes& bytes = kNew) {
  return zab::WriteFileAtomically(path, bytes.data(), bytes.size());
}

Bytes Read(const std::string& path) { return zabtest::ReadFile(path); }

// The mask keeps the set-ID and sticky bits along with the permissions. A path that cannot be
// examined gives 0, which callers use as the sign of a failed write.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Folder iteration has no set order, hence the sort. The list holds whatever is in the folder, so
// a leftover temporary file shows up in a comparison.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a child as an unprivileged user when the tests run as root,
// so that permissions mean what they mean for everyone else.
int32_t AsUnprivilegedUser(const std::function<int32_t()>& body) {
  // The change of user happens in the child, so the test process keeps its own rights for setting
  // up and checking. The results -1 (user not changed) and -2 (child did not return) differ from
  // the 0 and 1 that the bodies give, so neither passes for an answer.
  zabtest::MeasuredCall call = zabtest::RunMeasured([&] {
    if (!zabtest::BecomeOrdinaryUser()) return int32_t{-1};  // root's groups dropped too
    return body();
  });
  return call.returned ? call.result : -2;
}

// A folder everyone may enter and write, for the unprivileged child.
class SharedDir : public zabtest::TempDir {
 public:
  SharedDir() { fs::permissions(path(), fs::perms::all); }
};

TEST(OutputFile, NewFilesTakeTheirModeFromTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The expected mode is 0666 with the umask's bits taken away: 0666 without 027 is 0640.
  const Case cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
  for (const Case& c : cases) {
    zabtest::TempDir dir;
    std::string path = dir.File("new.mod");
    // The umask belongs to the whole process, so it is changed in a child and cannot leak into
    // other tests.
    zabtest::MeasuredCall call = zabtest::RunMeasured([&] {
      ::umask(c.umask);
      // A failed write asks for the mode of an empty path and so yields 0, which no case expects.
      return static_cast<int32_t>(ModeOf(Write(path) ? path : "") );
    });
    ASSERT_TRUE(call.returned);
    EXPECT_EQ(static_cast<mode_t>(call.result), c.mode) << std::oct << c.umask;
    EXPECT_EQ(Read(path), kNew);
  }
}

TEST(OutputFile, AReplacedFileKeepsItsModeButNoSetIdBit) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The set-user-ID and set-group-ID bits go, so 06775 becomes 0775, but the sticky bit in 01644
  // is kept.
  const Case cases[] = {{0640, 0640}, {04755, 0755}, {02755, 0755}, {06775, 0775}, {01644, 01644}};
  for (const Case& c : cases) {
    zabtest::TempDir dir;
    std::string path = dir.File("old.mod");
    zabtest::WriteFile(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_TRUE(Write(path)) << std::oct << c.before;
    EXPECT_EQ(Read(path), kNew);
    EXPECT_EQ(ModeOf(path), c.after) << std::oct << c.before;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"old.mod"});
  }
}

TEST(OutputFile, EveryNameThatFitsCanBeWrittenAndReplaced) {
  // Linux file systems commonly allow 255 bytes in a name. A temporary name formed by lengthening
  // the target's name would no longer fit near that limit, yet the write must still succeed.
  const size_t nameLengths[] = {1, 200, 241, 242, 250, 255};
  for (size_t length : nameLengths) {
    zabtest::TempDir dir;
    std::string path = dir.File(std::string(length, 'n'));
    // The first write creates the file and the second replaces it, so both ways are tried at each
    // length.
    ASSERT_TRUE(Write(path, kOld)) << length;
    ASSERT_TRUE(Write(path)) << length;
    EXPECT_EQ(Read(path), kNew) << length;
    EXPECT_EQ(Names(dir.path()).size(), 1u) << length;
  }
}

TEST(OutputFile, WhatCannotBeWrittenStaysAsItWas) {
  // A read-only file in a writable folder: creating it would fail, so
  // replacing it does too.
  SharedDir dir;
  std::string readOnly = dir.File("read-only.mod");
  zabtest::WriteFile(readOnly, kOld);
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(::chown(readOnly.c_str(), kNobody, kNobody), 0);
  // The folder lets anyone create and rename, and a rename does not look at the mode of the file
  // it replaces. The refusal therefore has to come from the writer respecting the target's own
  // read-only mode.
  EXPECT_EQ(AsUnprivilegedUser([&] { return static_cast<int32_t>(Write(readOnly)); }), 0);
  EXPECT_EQ(Read(readOnly), kOld);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"read-only.mod"});

  // A folder path, and a file in a folder that is not there.
  EXPECT_FALSE(Write(dir.path()));
  EXPECT_FALSE(Write(dir.File("missing/out.mod")));
}

TEST(OutputFile, AWritableFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
  SharedDir outer;
  std::string folder = outer.File("locked");
  fs::create_directory(folder);
  std::string file = folder + "/song.mod";
  // The new content is 11 bytes, so writing in place without cutting the file to length would
  // leave 89 old bytes behind it.
  zabtest::WriteFile(file, Bytes(100, 'x'));  // longer than the new content
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  // Mode 0644 lets only the owner write, so the in-place write relies on the child running as
  // kNobody, who was just given the file.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Without write permission on the folder no temporary file can be made or renamed there. This
  // comes last, once the file is in place.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  EXPECT_EQ(AsUnprivilegedUser([&] {
              bool written = Write(file);
              // A new file cannot be made there at all.
              bool created = Write(folder + "/other.mod");
              // The result is 1 only if the existing file was written and the new one was refused.
              return static_cast<int32_t>(written && !created);
            }),
            1);
  EXPECT_EQ(Read(file), kNew);
  EXPECT_EQ(Names(folder), std::vector<std::string>{"song.mod"});
  ::chmod(folder.c_str(), 0755);
}

TEST(OutputFile, AWriteThatFailsRemovesItsTemporaryFile) {
  zabtest::TempDir dir;
  std::string path = dir.File("out.mod");
  zabtest::WriteFile(path, kOld);
  zabtest::MeasureLimits limits;
  // The 64 KiB written below passes this limit part of the way through, so the failure comes after
  // a file has already been opened and begun.
  limits.fileSizeLimit = 4096;
  zabtest::MeasuredCall call = zabtest::RunMeasured(
      [&] {
        Bytes big(64 * 1024, 'b');
        bool replaced = Write(path, big);
        bool created = Write(dir.File("new.mod"), big);
        // Either write succeeding would make this 1, so 0 means that both the replacement and the
        // new file failed.
        return static_cast<int32_t>(replaced || created);
      },
      limits);
  ASSERT_TRUE(call.returned) << call.Describe();
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(Read(path), kOld);
  // Neither a temporary file nor a partial new.mod may remain.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.mod"});
}

TEST(OutputFile, AFifoWithoutAReaderFailsAtOnce) {
  zabtest::TempDir dir;
  std::string fifo = dir.File("pipe.mod");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  zabtest::MeasureLimits quick;
  // An ordinary open of a FIFO for writing waits for a reader. The time limit turns such a wait
  // into a failed assertion instead of a test run that hangs.
  quick.timeoutSeconds = 20;
  zabtest::MeasuredCall call = zabtest::RunMeasured([&] { return static_cast<int32_t>(Write(fifo)); }, quick);
  ASSERT_TRUE(call.returned) << call.Describe();
  EXPECT_EQ(call.result, 0);
  // The FIFO must still be one afterwards: renaming a regular file over it would have destroyed
  // it.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(OutputFile, TheConversionCallsAnswerAFifoWithoutAReaderWithFour) {
  zabtest::TempDir dir;
  zabtest::ModTuneFixture tune = zabtest::MakeModTune(zabtest::kModSampleBytes);
  // The pack, the tune and the module are all valid, so the output path is the only thing left
  // that can make the conversions fail.
  zabtest::WriteFile(dir.File("pack.dul"), zabtest::SerializePack(tune.pack, 0));
  zabtest::WriteFile(dir.File("song.zab"), tune.tune);
  zabtest::WriteFile(dir.File("song.mod"), tune.module);
  std::string fifo = dir.File("pipe.out");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  zabtest::MeasureLimits quick;
  quick.timeoutSeconds = 20;
  zabtest::MeasuredCall toModule = zabtest::RunMeasured(
      [&] {
        // Each child sets up the library for itself, and -1 keeps a failed set-up apart from the
        // conversion's own result.
        if (InitZABDll(1, 10) != 0) return int32_t{-1};
        return ZABConvertZAB(dir.File("song.zab").c_str(), fifo.c_str(), 1);
      },
      quick);
  zabtest::MeasuredCall toTune = zabtest::RunMeasured(
      [&] {
        if (InitZABDll(1, 10) != 0) return int32_t{-1};
        return ZABConvertMOD(dir.File("song.mod").c_str(), fifo.c_str());
      },
      quick);
  ASSERT_TRUE(toModule.returned) << toModule.Describe();
  ASSERT_TRUE(toTune.returned) << toTune.Describe();
  EXPECT_EQ(toModule.result, ZAB_CANT_CREATE_OUTPUT);
  EXPECT_EQ(toTune.result, ZAB_CANT_CREATE_OUTPUT);
}

TEST(InputFile, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  zabtest::TempDir dir;
  // The name matters: the tune written further down looks for its pack under it, in the same
  // folder.
  std::string fifo = dir.File("pack.dul");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  zabtest::MeasureLimits quick;
  quick.timeoutSeconds = 20;
  // A FIFO with no writer, a character device, a folder.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    zabtest::MeasuredCall call = zabtest::RunMeasured(
        [&] { return static_cast<int32_t>(zab::ByteStream::OpenFileReader(path) != nullptr); }, quick);
    ASSERT_TRUE(call.returned) << path << ": " << call.Describe();
    EXPECT_EQ(call.result, 0) << path;
  }
  // A tune whose pack is that FIFO, and a tune that is one.
  zabtest::ModTuneFixture tune = zabtest::MakeModTune(zabtest::kModSampleBytes);
  zabtest::WriteFile(dir.File("song.zab"), tune.tune);
  std::string fifoTune = dir.File("fifo.zab");
  ASSERT_EQ(::mkfifo(fifoTune.c_str(), 0600), 0);
  // The first input is a regular file whose pack cannot be opened, the second cannot be opened
  // itself. Both must give the same code without waiting for a writer.
  for (const std::string& in : {dir.File("song.zab"), fifoTune}) {
    zabtest::MeasuredCall call = zabtest::RunMeasured(
        [&] {
          if (InitZABDll(1, 10) != 0) return int32_t{-1};
          return ZABConvertZAB(in.c_str(), dir.File("out.mod").c_str(), 1);
        },
        quick);
    ASSERT_TRUE(call.returned) << in << ": " << call.Describe();
    EXPECT_EQ(call.result, ZAB_CANT_OPEN_FILE) << in;
  }
}

}  // namespace

namespace {

TEST(OutputFile, NoOutputPathIsAnOutputThatCannotBeCreated) {
  zabtest::TempDir dir;
  zabtest::ModTuneFixture tune = zabtest::MakeModTune(zabtest::kModSampleBytes);
  zabtest::WriteFile(dir.File("pack.dul"), zabtest::SerializePack(tune.pack, 0));
  zabtest::WriteFile(dir.File("song.zab"), tune.tune);
  zabtest::WriteFile(dir.File("song.mod"), tune.module);
  // The inputs are valid here too, so a null output path is what both calls have to report, with
  // the same code as a path that cannot be created.
  ASSERT_EQ(InitZABDll(1, 10), 0);
  EXPECT_EQ(ZABConvertZAB(dir.File("song.zab").c_str(), nullptr, 0), ZAB_CANT_CREATE_OUTPUT);
  EXPECT_EQ(ZABConvertMOD(dir.File("song.mod").c_str(), nullptr), ZAB_CANT_CREATE_OUTPUT);
  FreeZABDll();
}

}  // namespace
