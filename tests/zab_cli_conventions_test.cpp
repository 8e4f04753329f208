// The conventions users bring from oggenc, xz, zstd and zip, tried on the
// real zab process: -q on oggenc's scale, -v and --quiet, decode -c,
// did-you-mean, "zab:" on every error, messages a user can act on, progress
// on a terminal only, --json summaries, and the man page and completion
// written from the same definitions as --help.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/tracker_builders.h"
#include "support/zab_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zabtest::ZabRun;

// Cases that name relative paths, such as "in" or "p.dul", pass the temporary folder as cwd, so
// the names resolve there and whatever a run writes lands there too.
ZabRun Zab(const std::vector<std::string>& args, const std::string& cwd = "") {
  return zabtest::RunProcess(ZAB_CLI_PATH, args, {}, cwd);
}

std::string Show(const ZabRun& run) {
  return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ASSERT_TRUE returns from the function it stands in, which is why this returns void. A failed
// write therefore ends Put alone: the failure is recorded, but the calling test goes on.
void Put(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(zabtest::WriteFile(path.string(), bytes)) << path;
}

std::vector<uint8_t> Bytes(const fs::path& path) { return zabtest::ReadFile(path.string()); }

// A MOD with a long signed sine (worth coding as Vorbis) and some noise.
std::vector<uint8_t> Mod(uint32_t seed) {
  zabtest::ModFixture fixture;
  // The seed goes into both samples, so modules made from different seeds share no sample and each
  // adds two entries to a pack. Tests count on it: two modules give 4 entries, six give 12.
  fixture.samples.emplace_back("sine", zabtest::MakeSinePcm(6000, 8, 1, 30 + seed));
  fixture.samples.emplace_back("noise", zabtest::NoiseBytes(800, seed));
  return zabtest::MakeMod(fixture);
}

// The same process with its stderr on a terminal (stdout and stdin stay
// pipes), as a user at a shell sees it; what the terminal showed is returned.
ZabRun ZabOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The pseudo-terminal and the pipe must exist before the fork so that both processes hold them.
  // The child writes to slave and outPipe[1]; the parent reads master and outPipe[0].
  int master = -1, slave = -1;
  ZabRun run;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  int outPipe[2];
  if (::pipe(outPipe) != 0) return run;
  std::string program = ZAB_CLI_PATH;
  std::vector<char*> argv{program.data()};
  // execv wants pointers to writable characters and args is const, hence the copies. argv points
  // into these strings, so copies must not grow or go away once the pointers are taken.
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  // execv finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(outPipe[0]);
    ::close(master);
    // This runs in the child only, so the test process keeps its own environment. putenv stores
    // the pointer itself, which is enough here because env outlives the call to execv, and it has
    // to come first because execv passes on the environment as it stands at that moment.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(outPipe[1]);
  char buffer[4096];
  // read returns 0 only when every write end of the pipe is closed. That is why the parent closes
  // its own outPipe[1] first: with it open, this loop would wait for ever after the child had
  // gone.
  for (ssize_t n; (n = ::read(outPipe[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
  ::close(outPipe[0]);
  // The terminal's side reads until the process has gone (EIO once it closed).
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) run.err.append(buffer, static_cast<size_t>(n));
  ::close(master);
  // The wait comes after both streams are drained. Waiting first could hang, with the child
  // blocked on a full pipe that nobody reads.
  int status = 0;
  // Only a normal exit sets the status. A child ended by a signal leaves run.status at the value
  // ZabRun starts with.
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Googletest builds a new fixture object for each test, so each has a temporary folder of its own
// and can reuse names such as "in" and "out" without meeting another test's files.
class ZabConventions : public ::testing::Test {
 protected:
  // This only joins a path and creates nothing. Put makes the parent folders of what it writes,
  // and some tests need the folder to be absent, as "no" and "nothing" are.
  fs::path Dir(const std::string& name) const { return fs::path(temp_.path()) / name; }
  // `info --json` prints an array with an element for each file, and this returns the first.
  // Output that is no such array gives a null value; indexing null yields null again, so the
  // caller's comparison fails with a message and nothing throws.
  json Info(const fs::path& file) {
    ZabRun run = Zab({"info", "--json", file.string()});
    EXPECT_EQ(run.status, 0) << Show(run);
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, for
    // which is_array() is false.
    json all = json::parse(run.out, nullptr, false);
    return all.is_array() && !all.empty() ? all[0] : json();
  }
  zabtest::TempDir temp_;
};

TEST_F(ZabConventions, QualityTakesOggencsScaleWithFractionsAndVorbisKeepsItsOwn) {
  Put(Dir("in") / "a.mod", Mod(1));
  // -q 3 is --vorbis 0.3: the same pack, byte for byte.
  ZabRun q = Zab({"encode", "-o", Dir("q").string(), "-p", "p.dul", "-q", "3", Dir("in").string()});
  // The two scales differ by a factor of ten, so -q 3 and --vorbis 0.3 must reach the encoder as
  // the same number. Each run has its own output folder, which lets the packs be compared
  // afterwards.
  ZabRun vorbis = Zab({"encode", "-o", Dir("v").string(), "-p", "p.dul", "--vorbis", "0.3", Dir("in").string()});
  ASSERT_EQ(q.status, 0) << Show(q);
  ASSERT_EQ(vorbis.status, 0) << Show(vorbis);
  // Without this check the next comparison would prove little: two packs that both stored the sine
  // raw would be equal whatever quality was asked for.
  EXPECT_EQ(Info(Dir("q") / "p.dul")["entries"][0]["kind"], "vorbis");
  EXPECT_EQ(Bytes(Dir("q") / "p.dul"), Bytes(Dir("v") / "p.dul"));
  // Both ends of the scale, zero and a fraction. "-1" also shows that a value starting with a dash
  // is read as the option's value and not as another option.
  for (const char* quality : {"-1", "0", "2.5", "10"}) {
    ZabRun run = Zab({"encode", "-o", Dir(std::string("f") + quality).string(), "-p", "p.dul", "--quality",
                      quality, Dir("in").string()});
    EXPECT_EQ(run.status, 0) << quality << "\n" << Show(run);
  }
  // verify takes the same scale. Its result is "lossy" and not "identical", yet the status stays
  // 0, because a loss that was asked for is no failure.
  ZabRun verify = Zab({"verify", "-q", "4.5", Dir("in").string()});
  EXPECT_EQ(verify.status, 0) << Show(verify);
  EXPECT_TRUE(Has(verify.out, "lossy")) << verify.out;
  // One value above the scale (11), one below it (-1.5), one that is no number, one outside
  // Vorbis's own scale (3), and the two options together, which would name two qualities at once.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"-q", "11"}, {"-q", "-1.5"}, {"-q", "loud"}, {"--vorbis", "3"}, {"-q", "3", "--vorbis", "0.3"}}) {
    std::vector<std::string> args{"encode", "-o", Dir("no").string(), "-p", "p.dul"};
    args.insert(args.end(), refused.begin(), refused.end());
    args.push_back(Dir("in").string());
    ZabRun run = Zab(args);
    EXPECT_EQ(run.status, 2) << refused[1] << "\n" << Show(run);
    // rfind with a start of 0 can match only at the beginning, so this asks whether the text
    // starts with "zab: ", not whether it holds it somewhere.
    EXPECT_EQ(run.err.rfind("zab: ", 0), 0u) << run.err;
  }
  // All the refused runs named this folder. Its absence shows that the options are judged before
  // anything is created.
  EXPECT_FALSE(fs::exists(Dir("no")));
}

TEST_F(ZabConventions, QuietPrintsOnlyErrorsAndVerboseNamesEveryFileWhereverTheFlagStands) {
  Put(Dir("in") / "a.mod", Mod(1));
  Put(Dir("in") / "b.mod", Mod(2));
  ZabRun quiet = Zab({"encode", "--quiet", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(quiet.status, 0) << Show(quiet);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // A module is not a tune, so decode fails on a.mod. The point is that --quiet, given here before
  // the command, silences the summary but not the error.
  ZabRun failing = Zab({"--quiet", "decode", "-o", Dir("back").string(), (Dir("in") / "a.mod").string()});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_TRUE(Has(failing.err, "zab: ")) << failing.err;

  // The same flag before and after the command, in its short and its long form. Each run decodes
  // into a folder of its own because an existing output could be refused.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-v", "decode", "-o", Dir("back1").string(), Dir("out").string()},
           {"decode", "--verbose", "-o", Dir("back2").string(), Dir("out").string()}}) {
    ZabRun run = Zab(args);
    EXPECT_EQ(run.status, 0) << Show(run);
    for (const char* name : {"a", "b"})
      EXPECT_TRUE(Has(run.out, "decoded " + (Dir("out") / name).string() + ".zab -> ")) << run.out;
    // -v adds lines to the normal output and does not replace it, so the closing summary must
    // still be there.
    EXPECT_TRUE(Has(run.out, "files:     2 (2 decoded, 0 failed)")) << run.out;
  }
  // The two flags contradict each other, and neither wins: it is a usage error, status 2, even
  // though the file itself could be described.
  ZabRun both = Zab({"-v", "--quiet", "info", (Dir("in") / "a.mod").string()});
  EXPECT_EQ(both.status, 2) << Show(both);
}

TEST_F(ZabConventions, DecodeToStandardOutputWritesOnlyTheModule) {
  Put(Dir("in") / "a.mod", Mod(1));
  Put(Dir("in") / "b.mod", Mod(2));
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  // The working folder is the tune's own folder on purpose. A module written beside the tune and
  // one written to the current folder would both be out/a.mod, so the one existence check below
  // catches either.
  ZabRun run = Zab({"decode", "-c", (Dir("out") / "a.zab").string()}, Dir("out").string());
  ASSERT_EQ(run.status, 0) << Show(run);
  // The module is binary and may hold zero bytes. Building the vector from the string's iterators
  // keeps them, where a C string would stop at the first.
  std::vector<uint8_t> written(run.out.begin(), run.out.end());
  EXPECT_EQ(written, Bytes(Dir("in") / "a.mod"));
  EXPECT_FALSE(fs::exists(Dir("out") / "a.mod")) << "nothing is written beside the tune";
  EXPECT_EQ(run.err, "");

  // The container takes the tunes of the folder together with their pack, so the decode that
  // follows needs no -p. A unit in it is asked for by its bare name, "b", without the .zab.
  ASSERT_EQ(Zab({"orn", "create", Dir("c.orn").string(), "-p", (Dir("out") / "p.dul").string(),
                 Dir("out").string()}).status, 0);
  ZabRun unit = Zab({"decode", "--orn", Dir("c.orn").string(), "--stdout", "b"});
  ASSERT_EQ(unit.status, 0) << Show(unit);
  EXPECT_EQ(std::vector<uint8_t>(unit.out.begin(), unit.out.end()), Bytes(Dir("in") / "b.mod"));

  // One stream can carry one module, so two tunes and a folder are refused, and so is -o, which
  // names a second place for the output. These are usage errors (2), and standard output stays
  // empty so that a pipe never receives part of a module.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"decode", "-c", (Dir("out") / "a.zab").string(), (Dir("out") / "b.zab").string()},
           {"decode", "-c", Dir("out").string()},
           {"decode", "-c", "-o", Dir("x").string(), (Dir("out") / "a.zab").string()}}) {
    ZabRun refused = Zab(args);
    EXPECT_EQ(refused.status, 2) << Show(refused);
    EXPECT_EQ(refused.out, "");
  }
}

TEST_F(ZabConventions, MistypedCommandsAndOptionsGetASuggestion) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // The names are one slip away from a real one, at the top level, inside orn and among a
  // command's options. "--qualty=3" is cut at the equals sign before it is compared and quoted.
  // "transmogrify" is near no command, so it gets the list of commands instead of a guess.
  for (const Case& c : std::vector<Case>{
           {{"enocde", "x.mod"}, "zab: unknown command \"enocde\"; did you mean \"encode\"?"},
           {{"decod"}, "zab: unknown command \"decod\"; did you mean \"decode\"?"},
           {{"chekc", "x.zab"}, "zab: unknown command \"chekc\"; did you mean \"check\"?"},
           {{"orn", "craete", "x.orn"}, "zab: orn: unknown command \"craete\"; did you mean \"create\"?"},
           {{"encode", "--vorbsi", "3", "x.mod"}, "zab: encode: unknown option \"--vorbsi\"; did you mean \"--vorbis\"?"},
           {{"decode", "--stodut", "x.zab"}, "zab: decode: unknown option \"--stodut\"; did you mean \"--stdout\"?"},
           {{"verify", "--qualty=3", "x.mod"}, "zab: verify: unknown option \"--qualty\"; did you mean \"--quality\"?"},
           {{"info", "--verbsoe", "x"}, "zab: info: unknown option \"--verbsoe\"; did you mean \"--verbose\"?"},
           {{"transmogrify"}, "zab: unknown command \"transmogrify\" (the commands: encode, decode, verify, info, check, orn, mount)"},
       }) {
    ZabRun run = Zab(c.args, temp_.path());
    EXPECT_EQ(run.status, 2) << c.args[0] << "\n" << Show(run);
    // The whole of stderr is compared, newline included, so a second message or a usage text
    // printed after the first would fail the test.
    EXPECT_EQ(run.err, c.said + "\n") << c.args[0];
  }
}

// What CLI11 would have said, each said once in the tool's words, short
// options with a suggestion as long ones have.
TEST_F(ZabConventions, UsageErrorsAreSaidOnceInTheToolsWords) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // A lone "-v" is a valid flag, so the complaint is about the missing command. "-P" and "-C"
  // differ from real options by case only, while "-a" is led to a long option with that initial.
  // In "-vx" the v is accepted and only "-x" is named. A command that lacks several things reports
  // one of them: `encode in` asks for the pack, `encode -p p.dul` for the input.
  for (const Case& c : std::vector<Case>{
           {{}, "zab: give a command: encode, decode, verify, info, check, orn or mount ('zab --help' says more)"},
           {{"-V"}, "zab: unknown option \"-V\"; did you mean \"--version\"?"},
           {{"-v"}, "zab: give a command: encode, decode, verify, info, check, orn or mount ('zab --help' says more)"},
           {{"encode", "-p", "p.dul"}, "zab: encode: give at least one INPUT: module files or folders"},
           {{"encode", "in"}, "zab: encode: give -p/--pack PACK.dul: the pack file the tunes name (its name: 26 "
                              "characters at most)"},
           {{"encode", "-x", "-p", "p.dul", "in"}, "zab: encode: unknown option \"-x\"; 'zab encode --help' lists the options"},
           {{"encode", "-P", "p.dul", "in"}, "zab: encode: unknown option \"-P\"; did you mean \"-p\"?"},
           {{"encode", "-a", "-p", "p.dul", "in"}, "zab: encode: unknown option \"-a\"; did you mean \"--append\"?"},
           {{"decode", "-C", "x.zab"}, "zab: decode: unknown option \"-C\"; did you mean \"-c\"?"},
           {{"encode", "-vx", "in"}, "zab: encode: unknown option \"-x\"; 'zab encode --help' lists the options"},
           {{"encode", "in", "-p"}, "zab: encode: -p/--pack needs a value (PACK.dul)"},
           {{"encode", "-p", "a.dul", "-p", "b.dul", "in"}, "zab: encode: -p/--pack was given twice; give it once"},
           {{"info"}, "zab: info: give at least one FILE: files to describe (- reads one from standard input)"},
           {{"orn"}, "zab: orn: give a command: create, list or extract ('zab orn --help' says more)"},
           {{"orn", "list", "a.orn", "b.orn"}, "zab: orn list: \"b.orn\" is one argument too many (it takes one "
                                               "CONTAINER)"},
           {{"orn", "create", "-p", "p.dul"}, "zab: orn create: give the OUT.orn: the container to write"},
           {{"encode", "-q", "20", "-p", "p.dul", "in"}, "zab: encode: --quality: \"20\" is not a quality on "
                                                          "oggenc's scale, -1 to 10"},
       }) {
    ZabRun run = Zab(c.args, temp_.path());
    // The first case has no arguments and some have only one, so both lengths are tested before
    // c.args is indexed.
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(run.status, 2) << shown << "\n" << Show(run);
    EXPECT_EQ(run.err, c.said + "\n") << shown;
    // Without --json a usage error goes to stderr alone, so a script reading standard output gets
    // nothing it could take for a result.
    EXPECT_EQ(run.out, "") << shown;
  }
}

// With --json, standard output carries exactly one JSON document whatever
// happens: a summary, or (for a usage error or a refusal) the exit status
// and every error said.
TEST_F(ZabConventions, JsonIsAlwaysOneDocumentOnStandardOutput) {
  Put(Dir("in") / "a.mod", Mod(1));
  // This run fills the "out" folder first. The third case below encodes to the same place and is
  // refused because the files exist already, while the check case needs the tunes to be there.
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // part of the first error, "" when none
  };
  const std::string out = Dir("out").string();
  // Status 2 marks a command line that cannot be carried out as given, including an unreadable
  // password file; status 1 marks a run that started and met a bad or missing file. --quiet
  // appears before and after the command, with and without success, and must not silence the JSON.
  for (const Case& c : std::vector<Case>{
           {{"encode", "--json", "-p", "p.dul"}, 2, "give at least one INPUT"},
           {{"encode", "--json", "--bogus", "-p", "p.dul", "in"}, 2, "unknown option \"--bogus\""},
           {{"encode", "--json", "-o", out, "-p", "p.dul", Dir("in").string()}, 1, "exists already"},
           {{"encode", "--quiet", "--json", "-o", Dir("q").string(), "-p", "p.dul", Dir("in").string()}, 0, ""},
           {{"--quiet", "check", "--json", out}, 0, ""},
           {{"decode", "--json", "-c", out + "/a.zab"}, 2, "cannot be given together"},
           {{"decode", "--json", "-o", Dir("back").string(), Dir("nothing").string()}, 1, "no such file"},
           {{"verify", "--json", "--quiet", Dir("in").string()}, 0, ""},
           {{"info", "--json"}, 2, "give at least one FILE"},
           {{"orn", "list", "--json", Dir("none.orn").string()}, 1, "none.orn"},
           {{"check", "--json", "--password-file", Dir("nopw").string(), out}, 2, "nopw"},
       }) {
    ZabRun run = Zab(c.args, temp_.path());
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(run.status, c.status) << shown << "\n" << Show(run);
    // The parser accepts nothing but blanks after the first value, so a successful parse proves
    // that there is exactly one document. Empty output and stray text around the document are both
    // discarded.
    json document = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << shown << "\n" << Show(run);
    // info answers with an array of files, which has no place for exit_status or command, so these
    // fields are looked for in objects only.
    if (document.is_object()) {
      EXPECT_EQ(document["exit_status"], c.status) << shown;
      // The expected name skips a leading --quiet and joins the two words of orn: `--quiet check
      // --json` gives "check" and `orn list --json` gives "orn list".
      EXPECT_EQ(document["command"], c.args[0] == "--quiet" ? c.args[1] : c.args[0] == "orn" ? "orn list" : c.args[0])
          << shown;
    }
    // The error is said twice, as text on stderr and inside the document, so a reader of either
    // stream learns of it.
    if (!c.error.empty()) {
      EXPECT_TRUE(Has(run.err, c.error)) << shown << "\n" << Show(run);
      if (document.is_object()) {
        // A refusal lists its errors; a batch names each failed file.
        std::string first = document.contains("errors") && !document["errors"].empty()
                                ? document["errors"][0].get<std::string>()
                            : document.contains("failures") && !document["failures"].empty()
                                ? document["failures"][0].dump()
                                : "";
        // Items of "errors" are strings, but those of "failures" are objects, which is why the
        // latter are dumped to text first. A document with neither leaves `first` empty, and the
        // search then fails.
        EXPECT_TRUE(Has(first, c.error)) << shown << "\n" << run.out;
      }
    }
  }
}

// A terminal that takes no escapes (TERM=dumb) gets its progress as plain
// lines; no colour is ever used, so NO_COLOR finds none.
TEST_F(ZabConventions, ProgressOnADumbTerminalIsPlainLinesAndNoColourIsEverUsed) {
  for (uint32_t i = 0; i < 4; ++i) Put(Dir("in") / ("m" + std::to_string(i) + ".mod"), Mod(i));
  // Four modules give the progress something to count. The variable is set in the child only, so
  // the terminal type the tests themselves run under does not matter.
  ZabRun dumb = ZabOnTerminal({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}, {"TERM=dumb"});
  ASSERT_EQ(dumb.status, 0) << Show(dumb);
  EXPECT_TRUE(Has(dumb.err, "reading and matching")) << dumb.err;
  EXPECT_FALSE(Has(dumb.err, "\x1b")) << dumb.err;
  // The terminal ends each line with \r\n; no line is drawn over another.
  std::string lines = dumb.err;
  // Each pass removes one character, the \r of a \r\n pair: "a\r\nb" becomes "a\nb". A \r that is
  // left over would be a return to the start of a line, which is how a progress line is redrawn.
  for (size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.erase(at, 1);
  EXPECT_FALSE(Has(lines, "\r")) << dumb.err;
  // A second folder, because encoding into "out" again would be refused. TERM promises escapes
  // here, so it is the other way of drawing progress that is tried.
  ZabRun noColour = ZabOnTerminal({"encode", "-o", Dir("out2").string(), "-p", "p.dul", Dir("in").string()},
                                  {"TERM=xterm-256color", "NO_COLOR=1"});
  ASSERT_EQ(noColour.status, 0) << Show(noColour);
  EXPECT_TRUE(Has(noColour.err, "reading and matching")) << noColour.err;
  // The one escape is the one that clears the progress line; none sets a colour.
  std::string rest = noColour.err;
  // The sequence is three characters long (escape, bracket, K), hence erase(at, 3). After all of
  // them are gone, an escape still in the text must belong to some other sequence.
  for (size_t at; (at = rest.find("\x1b[K")) != std::string::npos;) rest.erase(at, 3);
  EXPECT_FALSE(Has(rest, "\x1b")) << noColour.err;
}

// The tool with its standard input read from `file`.
ZabRun ZabFrom(const fs::path& file, const std::vector<std::string>& args) {
  // After -c and the script, the shell takes the next word as $0 and the rest as "$@", so the
  // arguments reach the tool unchanged. exec replaces the shell, so the status is the tool's own.
  // The path stands in single quotes, which allows blanks in it; it must contain no single quote
  // itself.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" < '" + file.string() + "'", ZAB_CLI_PATH};
  shell.insert(shell.end(), args.begin(), args.end());
  return zabtest::RunProcess("/bin/sh", shell);
}

// "-" reads standard input where a user expects it: info, verify, check and
// decode -c (with -p for the pack, as such a tune has no folder); decode
// without -c and encode say why not.
TEST_F(ZabConventions, StandardInputIsReadWhereAUserExpectsIt) {
  Put(Dir("in") / "a.mod", Mod(1));
  Put(Dir("in") / "b.s3m", zab::test::MakeS3m(zab::test::S3mModule{}).bytes);
  ASSERT_EQ(Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  const std::string pack = (Dir("out") / "p.dul").string();
  struct Case {
    fs::path input;
    std::vector<std::string> args;
    int status;
    std::string says;  // in stdout, or stderr when it fails
  };
  // With "-" in place of a file, the reports name the input "-". The same tune passes check with
  // -p and fails without it, because its bytes say that the pack is called p.dul but not where it
  // lies. Where "-" cannot work at all, the status is 2 rather than 1.
  for (const Case& c : std::vector<Case>{
           {Dir("in") / "a.mod", {"info", "-"}, 0, "-: MOD Module"},
           {Dir("in") / "b.s3m", {"info", "--json", "-"}, 0, "\"kind\": \"module\""},
           {Dir("out") / "a.zab", {"info", "-"}, 0, "-: ZAB tune"},
           {Dir("out") / "p.dul", {"info", "-"}, 0, "-: DUL pack"},
           {Dir("in") / "a.mod", {"verify", "-"}, 0, "identical  -"},
           {Dir("in") / "b.s3m", {"verify", "-"}, 0, "identical  -"},
           {Dir("out") / "a.zab", {"check", "-p", pack, "-"}, 0, "1 passed"},
           {Dir("out") / "a.zab", {"check", "-"}, 1, "its pack p.dul cannot be read"},
           {Dir("out") / "a.zab", {"decode", "-"}, 2, "give -c"},
           {Dir("in") / "a.mod", {"encode", "-p", "q.dul", "-"}, 2, "not from standard input"},
           {Dir("out") / "a.zab", {"decode", "-c", "--orn", "c.orn", "-p", pack, "-"}, 2, "cannot be given together"},
       }) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    ZabRun run = ZabFrom(c.input, c.args);
    EXPECT_EQ(run.status, c.status) << shown << "\n" << Show(run);
    EXPECT_TRUE(Has(c.status == 0 ? run.out : run.err, c.says)) << shown << "\n" << Show(run);
  }
  // The bytes are compared as well as the status: the tune arrives on standard input, the pack by
  // -p, and the module must leave on standard output exactly as it was before encoding.
  ZabRun decoded = ZabFrom(Dir("out") / "a.zab", {"decode", "-c", "-p", pack, "-"});
  EXPECT_EQ(decoded.status, 0) << Show(decoded);
  EXPECT_EQ(std::vector<uint8_t>(decoded.out.begin(), decoded.out.end()), Bytes(Dir("in") / "a.mod"));
}

TEST_F(ZabConventions, EveryErrorStartsWithTheToolsName) {
  Put(Dir("in") / "a.mod", Mod(1));
  // Usage errors and failures on missing files are mixed here, which is why the status is only
  // required to differ from 0.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"encode"},
           {"encode", "-p", "p.dul"},
           {"encode", "-p", "p.dul", "-x", "in"},
           {"decode", "nothing.zab"},
           {"info", "missing.it"},
           {"decode", "--orn", "missing.orn"},
           {"orn", "list", "missing.orn"},
           {"verify", "--vorbis", "7", "in"}}) {
    ZabRun run = Zab(args, temp_.path());
    EXPECT_NE(run.status, 0);
    // Each line is tested, not just the first, so an error that takes several lines has to repeat
    // the prefix on every one.
    std::istringstream lines(run.err);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
      EXPECT_TRUE(line.rfind("zab: ", 0) == 0)
          << (args.empty() ? "(none)" : args[0]) << ": " << line;
    // With no output the loop above has nothing to test and would pass. This makes a silent
    // failure count as one.
    EXPECT_GT(count, 0u) << (args.empty() ? "(none)" : args[0]);
  }
}

// Modules the library refuses because they end inside what their headers
// describe: the message says where the file ends and at least how far it
// should go on, a bound that never exceeds the uncut size.
TEST_F(ZabConventions, ATruncatedModuleSaysWhereItEndsAndANonModuleWhatItIsNot) {
  zab::test::ItModule it;
  it.samples.push_back({.fileName = "s", .frames = 3000});
  zab::test::XmModule xm;
  // Two instruments, so that the file can be cut inside the first one's sample while a whole
  // instrument is still to come.
  xm.instruments.push_back({263, {{"s", 3000}}});
  xm.instruments.push_back({263, {{"t", 3000}}});
  zab::test::S3mModule s3m;
  s3m.instruments.push_back({.fileName = "s", .length = 3000});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    size_t cut;
  };
  // Kept in a variable because the cut is counted back from the end: the second instrument (3000
  // bytes of sample and 263 + 40 of headers) and then 1000 bytes more, which leaves 2000 of the
  // first sample's 3000 bytes.
  std::vector<uint8_t> xmBytes = zab::test::MakeXm(xm).bytes;
  for (Case& c : std::vector<Case>{{"header.it", zab::test::MakeIt(it).bytes, 20},
                                   {"tables.it", zab::test::MakeIt(it).bytes, 200},
                                   {"header.xm", xmBytes, 100},
                                   {"samples.xm", xmBytes, xmBytes.size() - 3000 - 303 - 1000},
                                   {"header.s3m", zab::test::MakeS3m(s3m).bytes, 60}}) {
    // The full size has to be taken before the resize, since it is the upper limit for the bound
    // checked below.
    size_t whole = c.bytes.size();
    c.bytes.resize(c.cut);
    Put(Dir("cut") / c.name, c.bytes);
    ZabRun run = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", (Dir("cut") / c.name).string()});
    EXPECT_EQ(run.status, 1) << c.name;
    std::string said = c.name + ": truncated: ends at byte " + std::to_string(c.cut) + " of at least ";
    size_t at = run.err.find(said);
    // ASSERT and not EXPECT, because the next line computes a position from `at` and reads a
    // number there; without a match there would be none to read.
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.err;
    // stoull stops at the first character that is no digit, so whatever follows the number in the
    // message does no harm.
    uint64_t bound = std::stoull(run.err.substr(at + said.size()));
    // The exact bound depends on how many headers survive the cut, so only its range is fixed. For
    // header.it, cut at 20, it may be anything from 21 up to the uncut size; more than that would
    // ask the user for bytes the module never had.
    EXPECT_GT(bound, c.cut) << c.name;
    EXPECT_LE(bound, whole) << c.name;
  }
  struct Refused {
    const char* name;
    const char* said;
  };
  // All four files hold the same 100 bytes of text, so the format the message names can come only
  // from the extension.
  for (const Refused& c : std::vector<Refused>{{"x.it", "not an Impulse Tracker module"},
                                               {"x.xm", "not a Fast Tracker 2 module"},
                                               {"x.s3m", "not a Scream Tracker 3 module"},
                                               {"x.mod", "not a ProTracker module"}}) {
    Put(Dir("text") / c.name, std::vector<uint8_t>(100, 'x'));
    ZabRun run = Zab({"info", (Dir("text") / c.name).string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, std::string(c.name) + ": " + c.said + "\n")) << run.err;
  }
}

TEST_F(ZabConventions, ProgressCoversEveryStageWithRateAndTimeLeftOnATerminalOnly) {
  for (uint32_t i = 0; i < 6; ++i) Put(Dir("in") / ("m" + std::to_string(i) + ".mod"), Mod(i));
  // A quality is given so that the middle stage has Vorbis coding to report. Each of the six
  // modules brings two samples of its own, which is where the 6/6 and 12/12 below come from.
  ZabRun shown = ZabOnTerminal({"encode", "-q", "2", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  ASSERT_EQ(shown.status, 0) << Show(shown);
  for (const char* stage : {"reading and matching", "writing the pack, coding entries as Vorbis",
                            "writing the tunes"})
    EXPECT_TRUE(Has(shown.err, stage)) << stage << "\n" << shown.err;
  EXPECT_TRUE(Has(shown.err, "6/6")) << shown.err;
  EXPECT_TRUE(Has(shown.err, "12/12")) << "each of the pack's 12 entries" << shown.err;
  EXPECT_TRUE(Has(shown.err, "/s  ")) << "a rate" << shown.err;
  EXPECT_TRUE(Has(shown.err, " left")) << shown.err;
  EXPECT_TRUE(Has(shown.out, "files:     6 (6 encoded, 0 failed)")) << shown.out;

  // Here stderr is a terminal, so it is --quiet alone that holds the progress back; in the next
  // run it is the pipe alone.
  ZabRun quiet = ZabOnTerminal({"encode", "--quiet", "-o", Dir("out2").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_FALSE(Has(quiet.err, "reading")) << quiet.err;
  ZabRun piped = Zab({"decode", "-o", Dir("back").string(), Dir("out").string()});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "") << "no progress when stderr is not a terminal";
}

TEST_F(ZabConventions, JsonSummariesOfEncodeDecodeVerifyAndCheck) {
  Put(Dir("in") / "a.mod", Mod(1));
  Put(Dir("in") / "b.mod", Mod(2));
  // A file that fails beside two that succeed. The batch goes on past it, so the counts are 3 = 2
  // + 1, while the exit status still turns to 1.
  Put(Dir("in") / "bad.it", std::vector<uint8_t>(300, 'x'));
  ZabRun encode = Zab({"encode", "--json", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  EXPECT_EQ(encode.status, 1) << Show(encode);
  json e = json::parse(encode.out, nullptr, false);
  // ASSERT stops the test here when the output is no object, before the fields are read from it.
  ASSERT_TRUE(e.is_object()) << encode.out;
  EXPECT_EQ(e["command"], "encode");
  EXPECT_EQ(e["files"], 3);
  EXPECT_EQ(e["succeeded"], 2);
  EXPECT_EQ(e["failed"], 1);
  ASSERT_EQ(e["results"].size(), 2u);
  // The results are expected in name order, a before b. The failed file is not among them but in
  // "failures", so there are two results for three files.
  EXPECT_EQ(e["results"][0]["file"], (Dir("in") / "a.mod").string());
  EXPECT_EQ(e["results"][0]["output"], (Dir("out") / "a.zab").string());
  EXPECT_EQ(e["results"][0]["bytes_in"], Bytes(Dir("in") / "a.mod").size());
  EXPECT_EQ(e["results"][0]["bytes_out"], Bytes(Dir("out") / "a.zab").size());
  EXPECT_EQ(e["bytes_out"]["pack"], Bytes(Dir("out") / "p.dul").size());
  EXPECT_EQ(e["pack"]["entries"], 4);
  EXPECT_EQ(e["failures"][0]["file"], (Dir("in") / "bad.it").string());
  EXPECT_EQ(e["failures"][0]["error"], "not an Impulse Tracker module");

  ZabRun decode = Zab({"decode", "--json", "-o", Dir("back").string(), Dir("out").string()});
  EXPECT_EQ(decode.status, 0) << Show(decode);
  json d = json::parse(decode.out, nullptr, false);
  ASSERT_TRUE(d.is_object()) << decode.out;
  EXPECT_EQ(d["command"], "decode");
  EXPECT_EQ(d["succeeded"], 2);
  EXPECT_EQ(d["results"][1]["output"], (Dir("back") / "b.mod").string());

  ZabRun check = Zab({"check", "--json", Dir("out").string()});
  EXPECT_EQ(check.status, 0) << Show(check);
  json c = json::parse(check.out, nullptr, false);
  ASSERT_TRUE(c.is_object()) << check.out;
  EXPECT_EQ(c["command"], "check");
  // The pack is checked as an item of its own, so the count is one higher than decode's for the
  // same folder.
  EXPECT_EQ(c["succeeded"], 3) << "the two tunes and their pack";
  EXPECT_EQ(c["results"][0]["file"], (Dir("out") / "a.zab").string());
  EXPECT_EQ(c["results"][0]["bytes_out"], Bytes(Dir("in") / "a.mod").size()) << "the module it rebuilds";

  ZabRun verify = Zab({"verify", "--json", "-q", "3", (Dir("in") / "a.mod").string()});
  EXPECT_EQ(verify.status, 0) << Show(verify);
  json v = json::parse(verify.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << verify.out;
  EXPECT_EQ(v["command"], "verify");
  EXPECT_EQ(v["results"][0]["result"], "lossy");
  // Only the type is checked: the figure itself depends on the Vorbis encoder and would tie the
  // test to one build of it.
  EXPECT_TRUE(v["results"][0]["worst_snr_db"].is_number()) << v.dump();
  EXPECT_TRUE(v["worst_snr_db_by_format"]["MOD"].is_number()) << v.dump();
}

// The option names ("--vorbis", "-o") a --help text lists.
std::vector<std::string> OptionNames(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // Lines that list an option start with two blanks and a dash. The description, the headings
    // and wrapped text do not, and are passed over.
    if (line.rfind("  -", 0) != 0) continue;
    // Takes the text from the dash to the next blank. In "  -q,--quality X" the blank is at 14, so
    // 12 characters are taken: "-q,--quality". With no blank the length is huge, and substr stops
    // at the end of the line.
    std::string first = line.substr(2, line.find(' ', 2) - 2);
    for (size_t at = 0; at < first.size();) {
      // Splits at the commas: "-q,--quality" has one at 2, giving "-q", and then the rest from 3,
      // "--quality". The last name has no comma after it, so `at` is set to the end and the loop
      // stops.
      size_t comma = first.find(',', at);
      names.push_back(first.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? first.size() : comma + 1;
    }
  }
  return names;
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes = zabtest::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(ZabConventions, TheManPageSaysWhatHelpSaysAndRendersCleanly) {
  std::string page = ReadText(ZAB_MAN_PAGE);
  // The tool prints the page from its own definitions, and the built file must match it to the
  // byte, so a page left over from an earlier build fails here.
  ZabRun now = Zab({"--reference", "man"});
  ASSERT_EQ(now.status, 0);
  EXPECT_EQ(page, now.out) << "the built man page is the tool's own";
  // -ww turns on all of groff's warnings and -z drops the formatted text, so anything on stderr is
  // a complaint about the page.
  ZabRun warnings = zabtest::RunProcess("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", ZAB_MAN_PAGE});
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.err, "") << "groff warns about the man page";
  // The options after -P reach the terminal driver and switch off escapes, overstriking and
  // underlining, which would otherwise break up words. A line of 300 characters keeps long
  // descriptions unwrapped, so a plain search can find them whole.
  ZabRun text = zabtest::RunProcess("/usr/bin/groff", {"-man", "-Tascii", "-P-cbou", "-rLL=300n", ZAB_MAN_PAGE});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {}, {"encode"}, {"decode"}, {"verify"}, {"info"}, {"orn", "create"}, {"orn", "list"},
           {"orn", "extract"}}) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    ZabRun help = Zab(args);
    ASSERT_EQ(help.status, 0);
    std::string path = "zab";
    // Builds the name as the page writes it: no words give "zab", and {"orn", "create"} gives "zab
    // orn create".
    for (const std::string& word : command) path += " " + word;
    EXPECT_TRUE(Has(text.out, path)) << path;
    for (const std::string& option : OptionNames(help.out))
      EXPECT_TRUE(Has(text.out, option)) << path << ": " << option << " is in --help but not in zab(1)";
    // The description and the first line of the footer say the same in both.
    std::string description = help.out.substr(0, help.out.find('\n'));
    if (!command.empty()) {
      EXPECT_TRUE(Has(text.out, description)) << description;
    }
  }
}

// What the completion offers for the words typed so far (the last one being
// completed), as bash would ask it.
std::string Complete(const std::string& cwd, const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& w : words) list += " '" + w + "'";
  // Word 0 is "zab", so the index of the last word equals words.size(): for {"orn", "c"} it is 2.
  // The result is sorted so that the order in which the completion finds names does not matter.
  // With nothing on offer printf still prints one empty line.
  std::string script = "source '" + std::string(ZAB_COMPLETION) + "'; COMP_WORDS=(zab" + list +
                       "); COMP_CWORD=" + std::to_string(words.size()) +
                       "; _zab; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  return zabtest::RunProcess("/bin/bash", {"--norc", "-c", script}, {}, cwd).out;
}

TEST_F(ZabConventions, BashCompletionOffersTheCommandsOptionsAndFoldersOfEachCommand) {
  fs::create_directories(Dir("tunes"));
  Put(Dir("track.mod"), Mod(1));
  EXPECT_EQ(Complete(temp_.path(), {"enc"}), "encode\n");
  EXPECT_EQ(Complete(temp_.path(), {"orn", "c"}), "create\n");
  EXPECT_EQ(Complete(temp_.path(), {"encode", "--vo"}), "--vorbis\n");
  EXPECT_EQ(Complete(temp_.path(), {"decode", "--st"}), "--stdout\n");
  // The flag before the command must not be mistaken for the command. Two options share the
  // prefix, and both are offered.
  EXPECT_EQ(Complete(temp_.path(), {"-v", "verify", "--q"}), "--quality\n--quiet\n");
  EXPECT_EQ(Complete(temp_.path(), {"encode", "-o", ""}), "tunes\n") << "a folder, not the module";
  // "m.dul" is used up as the value of -p though no such file exists, so "tr" is completed as an
  // input, where a module fits.
  EXPECT_EQ(Complete(temp_.path(), {"encode", "-p", "m.dul", "tr"}), "track.mod\n");
}

// Each place is offered what it takes, folders to go into besides, and a
// name with a blank stays one name.
TEST_F(ZabConventions, BashCompletionOffersFilesOfTheKindEachPlaceTakesAndKeepsNamesWhole) {
  const fs::path here = Dir("here");
  fs::create_directories(here / "my tunes");
  // The names mix cases and blanks, and each file holds a single byte, so a file can be told from
  // another by its extension only. notes.txt belongs to no kind and should turn up only where any
  // file will do.
  for (const char* name : {"a b.dul", "c.DUL", "x.orn", "t 1.zab", "T2.ZAL", "m.mod", "n.XM", "notes.txt"})
    Put(here / name, {1});
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  // The lists are in byte order, capitals first: "T2.ZAL", "my tunes", "t 1.zab". The folder is
  // offered wherever files are, since they may lie inside it. Places that take a unit's name or a
  // number offer nothing.
  for (const Case& c : std::vector<Case>{
           {{"encode", "-p", ""}, "a b.dul\nc.DUL\nmy tunes\n"},
           {{"encode", "--pack", "a"}, "a b.dul\n"},
           {{"encode", "-p", "c.dul", ""}, "m.mod\nmy tunes\nn.XM\n"},
           {{"verify", ""}, "m.mod\nmy tunes\nn.XM\n"},
           {{"decode", ""}, "T2.ZAL\nmy tunes\nt 1.zab\n"},
           {{"decode", "-o", "out", "t"}, "t 1.zab\n"},
           {{"check", "--password-file", "pw", ""}, "T2.ZAL\nmy tunes\nt 1.zab\n"},
           {{"decode", "--orn", ""}, "my tunes\nx.orn\n"},
           {{"decode", "--orn", "x.orn", ""}, ""},
           {{"orn", "create", ""}, "my tunes\nx.orn\n"},
           {{"orn", "create", "new.orn", "-p", "c.dul", ""}, "T2.ZAL\nmy tunes\nt 1.zab\n"},
           {{"orn", "list", ""}, "my tunes\nx.orn\n"},
           {{"orn", "extract", "x.orn", ""}, ""},
           {{"info", "n"}, "n.XM\nnotes.txt\n"},
           {{"encode", "-q", ""}, ""},
           {{"decode", "my"}, "my tunes\n"},
       }) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    // An empty offer arrives as a lone newline, the empty line printf prints for an empty array,
    // so that is what an empty `offered` stands for.
    EXPECT_EQ(Complete(here.string(), c.words), c.offered.empty() ? "\n" : c.offered) << shown;
  }
}

// Every command has a description of its own in zab(1), not the tool's
// footer, and the page lists every exit status the tool returns.
TEST_F(ZabConventions, TheManPageDescribesEveryCommandAndEveryExitStatus) {
  ZabRun text = zabtest::RunProcess("/usr/bin/groff", {"-man", "-Tascii", "-P-cbou", "-rLL=300n", ZAB_MAN_PAGE});
  ASSERT_EQ(text.status, 0) << text.err;
  // substr takes a start and a length, hence the difference of the two positions. It relies on
  // COMMANDS coming before EXIT STATUS in the page.
  const std::string commands = text.out.substr(text.out.find("COMMANDS"), text.out.find("EXIT STATUS") -
                                                                               text.out.find("COMMANDS"));
  EXPECT_FALSE(Has(commands, "Exit status:")) << "a command given the tool's footer\n" << commands;
  for (const char* own : {"A module is described from its headers", "One line per unit"})
    EXPECT_TRUE(Has(commands, own)) << own;
  const std::string statuses = text.out.substr(text.out.find("EXIT STATUS"));
  // The newline and indent before the number and the blank after it make it the label of an entry.
  // Otherwise "1" would be found inside "130" or "141".
  for (const char* status : {"0", "1", "2", "129", "130", "141", "143", "153"})
    EXPECT_TRUE(Has(statuses, std::string("\n       ") + status + " ")) << status << "\n" << statuses;
  // And the statuses are those the tool returns: an interrupted run ends
  // with 130 and 143, a closed pipe with 141, the file size limit with 153.
  ZabRun help = Zab({"--help"});
  // These follow the shell's convention of 128 plus the signal's number: 2 for SIGINT gives 130,
  // 13 for SIGPIPE 141, 15 for SIGTERM 143 and 25 for SIGXFSZ 153.
  EXPECT_TRUE(Has(help.out, "130 after Ctrl-C (SIGINT), 141 after SIGPIPE, 143 after SIGTERM, 153 after SIGXFSZ"))
      << help.out;
}

}  // namespace
