// zab mount as a user meets it, on the real-module corpus: every module read
// through the mount is the original byte for byte, also with 8 reader
// processes at once at random offsets and with a cache too small to hold
// them; libopenmpt loads every mounted file by its path; a container is a
// folder of its modules; damage, a missing pack or a wrong password fails
// the open with EIO, never giving a wrong byte; changes in the folder are
// seen; the mount ends by signal and by fusermount3 -u with no process left;
// and what cannot be mounted is refused with exit 1.
//
// Each mount runs in a process of its own; every read of it runs in a child
// process with a deadline, and every mount is taken away (fusermount3 -u -z)
// when its test ends, so that a fault in the mount fails a test and never
// leaves the run hanging. Where the system has no /dev/fuse, or mounting
// is not allowed, the tests say so and are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.h>
#include <libopenmpt/libopenmpt_stream_callbacks_file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/corpus.h"
#include "support/files.h"
#include "support/zab_process.h"

extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zabtest::ZabRun;

using zabtest::Zab;

auto& Show = zabtest::Described;

std::vector<uint8_t> Bytes(const fs::path& path) { return zabtest::ReadFile(path.string()); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when `path` is a mount point now (as /proc/self/mountinfo lists it).
bool Mounted(const fs::path& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  const std::string wanted = " " + path.string() + " ";
  while (std::getline(info, line))
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

// Runs `work` in a child process that must end within `seconds`: its exit
// status, or -1 when it had to be killed (a read of the mount that hangs).
template <class Work>
int InChild(Work work, int seconds = 120) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program run with a deadline (cmp, fusermount3): its exit status, -1 when killed.
int RunFor(const std::vector<std::string>& argv, int seconds = 120) {
  return InChild(
      [&] {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        return 127;
      },
      seconds);
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return false;
  return state != "Z";  // a zombie has ended; only its parent has not looked yet
}

template <class Condition>
bool WaitFor(Condition condition, int seconds = 20) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The processes whose command line holds `word` (the mount point, unique to a test).
std::vector<pid_t> ProcessesNaming(const std::string& word) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadText(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && cmdline.find(ZAB_CLI_PATH) != std::string::npos &&
        cmdline.find(" " + word) != std::string::npos && Alive(pid))
      found.push_back(pid);
  }
  return found;
}

// zab mount -f in a process of its own, its messages in a file; taken away
// when the object goes.
class Mount {
 public:
  Mount(const fs::path& folder, const fs::path& point, std::vector<std::string> options = {},
        std::vector<std::string> env = {})
      : point_(point), log_(point.string() + ".log") {
    fs::create_directories(point);
    std::vector<std::string> argv = {ZAB_CLI_PATH, "mount", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(folder.string());
    argv.push_back(point.string());
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDERR_FILENO);
      ::dup2(log, STDOUT_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    up_ = WaitFor([&] { return Mounted(point_) || Ended(); });
    up_ = up_ && Mounted(point_);
  }
  ~Mount() {
    if (Mounted(point_)) RunFor({"fusermount3", "-u", "-z", point_.string()}, 20);
    if (!Ended() && !WaitFor([&] { return Ended(); }, 10)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return ReadText(log_); }
  // True once the process has ended; its exit status is then status().
  bool Ended() {
    if (ended_) return true;
    ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return ended_;
  }
  int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  fs::path point_;
  std::string log_;
  pid_t pid_ = -1;
  bool up_ = false;
  bool ended_ = false;
  int status_ = 0;
};

using zabtest::Corpus;
using zabtest::FindCorpus;
using zabtest::TuneOf;

// The name the mount shows a module under: the one decode gives it.
std::string ShownName(const fs::path& tunes, const fs::path& module) { return zabtest::DecodedName(tunes, module); }

// Reads `path` whole with plain read calls; errno of the first failure, 0.
int ReadAll(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return 0;
}

// Whether this system lets a test mount at all: /dev/fuse, fusermount3, and
// a trial mount of a folder holding one (unreadable) tune.
std::string MountingUnavailable() {
  static std::string why = [] {
    struct stat st {};
    if (::stat("/dev/fuse", &st) != 0) return std::string("no /dev/fuse on this system");
    if (RunFor({"sh", "-c", "command -v fusermount3"}, 20) != 0) return std::string("no fusermount3 (Debian: fuse3)");
    zabtest::TempDir temp;
    fs::create_directories(fs::path(temp.path()) / "dir");
    std::ofstream(fs::path(temp.path()) / "dir" / "x.zab") << "not a tune";
    Mount trial(fs::path(temp.path()) / "dir", fs::path(temp.path()) / "mnt");
    if (!trial.up()) return "a trial mount failed: " + trial.log();
    return std::string();
  }();
  return why;
}

class MountCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FindCorpus(corpus_) || !MountingUnavailable().empty()) return;
    temp_ = new zabtest::TempDir();
    // The whole corpus as one folder of tunes with their pack and checksum file.
    ZabRun run = Zab({"encode", "--fast", "-o", Tunes().string(), "-p", "corpus.dul", corpus_.root.string()});
    if (run.status != 0) {
      encodeError_ = Show(run);
      return;
    }
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }
  void SetUp() override {
    if (corpus_.modules.empty()) GTEST_SKIP() << "no corpus; run scripts/fetch-corpus.sh";
    if (std::string why = MountingUnavailable(); !why.empty()) GTEST_SKIP() << "cannot mount here: " << why;
    ASSERT_TRUE(encodeError_.empty()) << encodeError_;
  }
  static fs::path Tunes() { return fs::path(temp_->path()) / "tunes"; }
  fs::path Own(const std::string& name) const { return fs::path(own_.path()) / name; }

  // Every module of the corpus through the mount at `point`, by `cmp` against its original.
  void ExpectEveryModuleIdentical(const fs::path& point) {
    for (const fs::path& module : corpus_.modules) {
      const fs::path shown = point / ShownName(Tunes(), module);
      struct stat st {};
      ASSERT_EQ(::stat(shown.c_str(), &st), 0) << shown;
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), fs::file_size(corpus_.root / module)) << shown;
      EXPECT_EQ(RunFor({"cmp", shown.string(), (corpus_.root / module).string()}), 0) << shown;
    }
  }

  static Corpus corpus_;
  static zabtest::TempDir* temp_;
  static std::string encodeError_;
  zabtest::TempDir own_;
};

Corpus MountCli::corpus_;
zabtest::TempDir* MountCli::temp_ = nullptr;
std::string MountCli::encodeError_;

TEST_F(MountCli, ShowsEveryModuleOfTheCorpusByteIdenticalWithItsSizeBeforeItIsRebuilt) {
  Mount mount(Tunes(), Own("mnt"));
  ASSERT_TRUE(mount.up()) << mount.log();
  // Only modules: the pack and its checksum file are not shown.
  std::set<std::string> expected, listed;
  for (const fs::path& module : corpus_.modules) expected.insert(ShownName(Tunes(), module));
  for (const auto& entry : fs::directory_iterator(Own("mnt"))) listed.insert(entry.path().filename().string());
  EXPECT_EQ(listed, expected);
  // Sizes, times and permissions come from the tunes; no write bit.
  for (const fs::path& module : corpus_.modules) {
    struct stat shown {}, tune {};
    ASSERT_EQ(::stat((Own("mnt") / ShownName(Tunes(), module)).c_str(), &shown), 0);
    ASSERT_EQ(::stat(TuneOf(Tunes(), module).c_str(), &tune), 0);
    EXPECT_EQ(shown.st_mtim.tv_sec, tune.st_mtim.tv_sec);
    EXPECT_EQ(shown.st_mode, S_IFREG | (tune.st_mode & 0444)) << module;
  }
  ExpectEveryModuleIdentical(Own("mnt"));
  // A second pass (from the cache) as well.
  ExpectEveryModuleIdentical(Own("mnt"));
  // Nothing can be written.
  EXPECT_EQ(::open((Own("mnt") / "new.xm").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
}

// 8 processes at once read every module at random offsets and lengths, in
// their own orders; with a cache far smaller than the corpus, modules are
// dropped and rebuilt while others read them.
TEST_F(MountCli, EightReadersAtOnceAtRandomOffsetsGetTheOriginalBytes) {
  struct Case {
    const char* cache;
  };
  for (const Case& c : {Case{"256M"}, Case{"2M"}}) {
    SCOPED_TRACE(c.cache);
    const fs::path point = Own(std::string("mnt-") + c.cache);
    Mount mount(Tunes(), point, {"--cache", c.cache});
    ASSERT_TRUE(mount.up()) << mount.log();
    std::vector<pid_t> readers;
    for (int r = 0; r < 8; ++r) {
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        std::mt19937 random(static_cast<unsigned>(r) * 7919u + 1);
        std::vector<fs::path> order = corpus_.modules;
        std::shuffle(order.begin(), order.end(), random);
        int wrong = 0;
        for (const fs::path& module : order) {
          const std::vector<uint8_t> original = Bytes(corpus_.root / module);
          const int fd = ::open((point / ShownName(Tunes(), module)).c_str(), O_RDONLY);
          if (fd < 0) ::_exit(2);
          for (int i = 0; i < 24; ++i) {
            const size_t offset = random() % (original.size() + 1);
            const size_t length = 1 + random() % 70000;
            std::vector<uint8_t> got(length);
            const ssize_t n = ::pread(fd, got.data(), length, static_cast<off_t>(offset));
            const size_t want = std::min(length, original.size() - offset);
            if (n != static_cast<ssize_t>(want) ||
                !std::equal(got.begin(), got.begin() + static_cast<long>(want), original.begin() + static_cast<long>(offset)))
              ++wrong;
          }
          ::close(fd);
        }
        ::_exit(wrong == 0 ? 0 : 1);
      }
      readers.push_back(pid);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    for (pid_t pid : readers) {
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << pid << " status " << status;
    }
  }
}

TEST_F(MountCli, LibopenmptLoadsEveryMountedFileByItsPath) {
  Mount mount(Tunes(), Own("mnt"));
  ASSERT_TRUE(mount.up()) << mount.log();
  for (const fs::path& module : corpus_.modules) {
    const std::string path = (Own("mnt") / ShownName(Tunes(), module)).string();
    const int status = InChild([&] {
      FILE* file = std::fopen(path.c_str(), "rb");
      if (file == nullptr) return 2;
      openmpt_module* loaded = openmpt_module_create2(openmpt_stream_get_file_callbacks(), file, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr);
      std::fclose(file);
      if (loaded == nullptr) return 3;
      const double seconds = openmpt_module_get_duration_seconds(loaded);
      openmpt_module_destroy(loaded);
      return seconds > 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << path;
  }
}

TEST_F(MountCli, AContainerIsAFolderOfItsModulesUnderTheNamesItRecords) {
  // One game's tunes and the pack bundled; the container alone in the folder.
  const fs::path game = Own("game");
  fs::create_directories(game);
  ZabRun encode = Zab({"encode", "--fast", "-o", Own("tunes").string(), "-p", "game.dul",
                       (corpus_.root / corpus_.modules.front().parent_path()).string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  std::vector<std::string> args = {"orn", "create", (game / "game.orn").string(), "-p", Own("tunes/game.dul").string()};
  std::vector<fs::path> originals;
  for (const fs::path& module : corpus_.modules)
    if (module.parent_path() == corpus_.modules.front().parent_path()) originals.push_back(module);
  args.push_back(Own("tunes").string());
  ZabRun create = Zab(args);
  ASSERT_EQ(create.status, 0) << Show(create);
  Mount mount(game, Own("mnt"));
  ASSERT_TRUE(mount.up()) << mount.log();
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(Own("mnt") / "game.orn")) listed.insert(entry.path().filename().string());
  EXPECT_EQ(listed.size(), originals.size());
  for (const fs::path& module : originals) {
    const fs::path shown = Own("mnt") / "game.orn" / module.filename();
    EXPECT_EQ(RunFor({"cmp", shown.string(), (corpus_.root / module).string()}), 0) << shown << "\n" << mount.log();
  }
}

// A tree of folders, each game's tunes beside their own pack, is mirrored:
// each folder shows only its own modules, and a folder without tunes shows
// empty.
TEST_F(MountCli, FoldersOfTunesAreMirroredEachWithItsOwnPack) {
  std::map<fs::path, std::vector<fs::path>> games;  // a game's folder in the corpus, its modules
  for (const fs::path& module : corpus_.modules) games[module.parent_path()].push_back(module);
  ASSERT_GE(games.size(), 2u);
  const fs::path tree = Own("tree");
  const std::vector<fs::path> places = {tree / "first", tree / "more" / "second"};
  auto game = games.begin();
  for (const fs::path& place : places) {
    ZabRun encode = Zab({"encode", "--fast", "-o", place.string(), "-p", "game.dul", (corpus_.root / game->first).string()});
    ASSERT_EQ(encode.status, 0) << Show(encode);
    ++game;
  }
  fs::create_directories(tree / "more" / "empty");
  Mount mount(tree, Own("mnt"));
  ASSERT_TRUE(mount.up()) << mount.log();
  EXPECT_TRUE(fs::is_empty(Own("mnt") / "more" / "empty"));
  game = games.begin();
  for (const fs::path& place : places) {
    const fs::path shown = Own("mnt") / place.lexically_relative(tree);
    std::set<std::string> listed, expected;
    for (const auto& entry : fs::directory_iterator(shown)) listed.insert(entry.path().filename().string());
    for (const fs::path& module : game->second) expected.insert(module.filename().string());
    EXPECT_EQ(listed, expected) << shown;
    for (const fs::path& module : game->second)
      EXPECT_EQ(RunFor({"cmp", (shown / module.filename()).string(), (corpus_.root / module).string()}), 0)
          << shown / module.filename();
    ++game;
  }
}

// What would give wrong bytes fails the open with EIO, says why, and leaves
// the other tunes be.
TEST_F(MountCli, DamageAMissingPackOrAWrongPasswordFailTheOpenWithEio) {
  // Two tunes and their pack, raw, so that a flipped byte lands in PCM that
  // only the checksum file sees.
  const fs::path source = Own("source");
  fs::create_directories(source);
  std::vector<fs::path> two;
  for (const fs::path& module : corpus_.modules)
    if (two.size() < 2 && module.extension() == ".xm") two.push_back(module);
  ASSERT_EQ(two.size(), 2u);
  for (const fs::path& module : two) fs::copy_file(corpus_.root / module, source / module.filename());

  struct Case {
    const char* name;
    std::vector<std::string> encodeEnv;  // ZAB_PASSWORD for a scrambled pack
    std::vector<std::string> mountEnv;
    std::function<void(const fs::path&)> spoil;  // given the folder of tunes
    const char* said;                            // in the mount's message
    int fewest, most;                            // of the two tunes, how many fail
  };
  auto flipByte = [](const fs::path& file, double where) {
    std::vector<uint8_t> bytes = Bytes(file);
    bytes[static_cast<size_t>(static_cast<double>(bytes.size()) * where)] ^= 0x10;
    zabtest::WriteFileBytes(file.string(), bytes);
  };
  const std::string first = two[0].stem().string();
  const std::vector<Case> cases = {
      {"a byte of the first tune flipped", {}, {}, [&](const fs::path& d) { flipByte(d / (first + ".zab"), 0.6); },
       "damaged", 1, 1},
      {"a byte of the pack flipped", {}, {}, [&](const fs::path& d) { flipByte(d / "two.dul", 0.5); }, "damaged",
       1, 2},
      {"the pack missing", {}, {}, [&](const fs::path& d) { fs::remove(d / "two.dul"); }, "two.dul", 2, 2},
      {"a wrong password", {"ZAB_PASSWORD=right one"}, {"ZAB_PASSWORD=wrong one"}, [](const fs::path&) {},
       "password", 2, 2},
      {"no password for a scrambled pack", {"ZAB_PASSWORD=right one"}, {}, [](const fs::path&) {}, "scrambled",
       2, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tunes = Own("tunes" + std::to_string(n));
    const fs::path point = Own("mnt" + std::to_string(n++));
    ZabRun encode = Zab({"encode", "--no-lzo", "-o", tunes.string(), "-p", "two.dul", source.string()}, c.encodeEnv);
    ASSERT_EQ(encode.status, 0) << Show(encode);
    c.spoil(tunes);
    Mount mount(tunes, point, {}, c.mountEnv);
    ASSERT_TRUE(mount.up()) << mount.log();
    int failed = 0;
    for (const fs::path& module : two) {
      const fs::path shown = point / module.filename();
      std::vector<uint8_t> got;
      const int error = InChild([&] { return ReadAll(shown.string(), got); }, 60);
      if (error == EIO) {
        ++failed;
        continue;
      }
      EXPECT_EQ(error, 0) << shown;
      EXPECT_EQ(RunFor({"cmp", shown.string(), (corpus_.root / module).string()}), 0) << shown;
    }
    EXPECT_GE(failed, c.fewest) << mount.log();
    EXPECT_LE(failed, c.most) << mount.log();
    EXPECT_NE(mount.log().find(c.said), std::string::npos) << mount.log();
    EXPECT_NE(mount.log().find("is not served"), std::string::npos) << mount.log();
  }
}

// A tune added, removed or replaced is seen at the next listing and open,
// also when the kernel had kept the old module's bytes.
TEST_F(MountCli, ChangesInTheFolderAreSeenAtTheNextListingAndOpen) {
  const fs::path tunes = Own("tunes");
  fs::create_directories(tunes);
  std::vector<fs::path> xms;
  for (const fs::path& module : corpus_.modules)
    if (module.extension() == ".xm" && xms.size() < 3) xms.push_back(module);
  ASSERT_EQ(xms.size(), 3u);
  for (const fs::path& module : xms) {
    fs::copy_file(TuneOf(Tunes(), module), tunes / TuneOf(Tunes(), module).filename());
  }
  fs::copy_file(Tunes() / "corpus.dul", tunes / "corpus.dul");
  fs::copy_file(Tunes() / "corpus.dul.sums", tunes / "corpus.dul.sums");
  Mount mount(tunes, Own("mnt"));
  ASSERT_TRUE(mount.up()) << mount.log();
  const std::string a = ShownName(Tunes(), xms[0]), b = ShownName(Tunes(), xms[1]), c = ShownName(Tunes(), xms[2]);
  EXPECT_EQ(RunFor({"cmp", (Own("mnt") / a).string(), (corpus_.root / xms[0]).string()}), 0);
  // Removed: gone from the listing and from lookups.
  fs::remove(tunes / TuneOf(Tunes(), xms[2]).filename());
  EXPECT_FALSE(fs::exists(Own("mnt") / c));
  // Replaced in place by another tune's bytes (cp writes into the same file):
  // the next open gives the other module, not what the kernel kept.
  {
    std::vector<uint8_t> other = Bytes(TuneOf(Tunes(), xms[1]));
    std::ofstream out(tunes / TuneOf(Tunes(), xms[0]).filename(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  EXPECT_EQ(fs::file_size(Own("mnt") / a), fs::file_size(corpus_.root / xms[1]));
  EXPECT_EQ(RunFor({"cmp", (Own("mnt") / a).string(), (corpus_.root / xms[1]).string()}), 0);
  // Added: listed, and read.
  fs::copy_file(TuneOf(Tunes(), xms[2]), tunes / TuneOf(Tunes(), xms[2]).filename());
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(Own("mnt"))) listed.insert(entry.path().filename().string());
  EXPECT_EQ(listed, (std::set<std::string>{a, b, c}));
  EXPECT_EQ(RunFor({"cmp", (Own("mnt") / c).string(), (corpus_.root / xms[2]).string()}), 0);
}

// The mount in the background: silent once started, ended by SIGTERM, SIGINT
// and fusermount3 -u, with no process left behind and nothing left mounted.
TEST_F(MountCli, EndsBySignalAndByFusermountLeavingNoProcessBehind) {
  const fs::path module = corpus_.modules.front();
  struct Case {
    const char* name;
    std::function<void(pid_t, const fs::path&)> end;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", [](pid_t pid, const fs::path&) { ::kill(pid, SIGTERM); }},
      {"SIGINT", [](pid_t pid, const fs::path&) { ::kill(pid, SIGINT); }},
      {"fusermount3 -u", [](pid_t, const fs::path& point) { EXPECT_EQ(RunFor({"fusermount3", "-u", point.string()}), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path point = Own("bg" + std::to_string(n++));
    fs::create_directories(point);
    ZabRun run = Zab({"mount", Tunes().string(), point.string()});
    // Whatever happens below, nothing stays mounted.
    struct Unmount {
      fs::path point;
      ~Unmount() {
        if (Mounted(point)) RunFor({"fusermount3", "-u", "-z", point.string()}, 20);
      }
    } unmount{point};
    ASSERT_EQ(run.status, 0) << Show(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(Mounted(point));
    std::vector<pid_t> daemons = ProcessesNaming(point.string());
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(RunFor({"cmp", (point / ShownName(Tunes(), module)).string(), (corpus_.root / module).string()}), 0);
    c.end(daemons.front(), point);
    EXPECT_TRUE(WaitFor([&] { return !Alive(daemons.front()); })) << "the mount's process is still there";
    EXPECT_TRUE(WaitFor([&] { return !Mounted(point); })) << "still mounted";
    EXPECT_TRUE(ProcessesNaming(point.string()).empty());
  }
  // In the foreground, Ctrl-C's SIGINT ends it with exit 0.
  Mount foreground(Tunes(), Own("fg"));
  ASSERT_TRUE(foreground.up()) << foreground.log();
  ::kill(foreground.pid(), SIGINT);
  EXPECT_TRUE(WaitFor([&] { return foreground.Ended(); }));
  EXPECT_EQ(foreground.status(), 0) << foreground.log();
  EXPECT_FALSE(Mounted(Own("fg")));
}

TEST_F(MountCli, RefusesWhatCannotBeMountedWithExitOneAndNothingMounted) {
  const fs::path withTune = Own("with-tune"), empty = Own("no-tunes"), full = Own("full"), point = Own("point");
  fs::create_directories(withTune / "sub");
  fs::create_directories(empty / "sub");
  fs::create_directories(full);
  fs::create_directories(point);
  fs::copy_file(TuneOf(Tunes(), corpus_.modules.front()), withTune / "a.zab");
  std::ofstream(full / "already.txt") << "here";
  std::ofstream(empty / "sub" / "notes.txt") << "no tunes";
  struct Case {
    fs::path folder, point;
    const char* said;
  };
  for (const Case& c : {Case{withTune, full, "not empty"}, Case{empty, point, "holds no tunes"},
                        Case{withTune, withTune / "sub", "lies inside"}, Case{withTune, Own("missing"), "no such folder"},
                        Case{Own("missing"), point, "no such folder"}}) {
    SCOPED_TRACE(c.said);
    ZabRun run = Zab({"mount", c.folder.string(), c.point.string()});
    EXPECT_EQ(run.status, 1) << Show(run);
    EXPECT_EQ(run.err.rfind("zab: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_FALSE(Mounted(c.point));
  }
  // A system without /dev/fuse: a mount namespace of its own whose /dev is empty.
  ZabRun probe = zabtest::RunProcess("/usr/bin/unshare", {"-m", "true"});
  if (probe.status != 0) {
    std::cout << "[ note ] no mount namespace here (unshare -m): the missing /dev/fuse is not tried\n";
    return;
  }
  ZabRun run = zabtest::RunProcess(
      "/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c",
                           "mount -t tmpfs none /dev && exec " + std::string(ZAB_CLI_PATH) + " mount " +
                               withTune.string() + " " + point.string()});
  EXPECT_EQ(run.status, 1) << Show(run);
  EXPECT_NE(run.err.find("zab: /dev/fuse is missing"), std::string::npos) << run.err;
}

}  // namespace
