// zab: builds DUL packs and ZAB tunes from folders of tracker modules, turns
// them back, checks the round trip, shows what files hold, and bundles ORN
// containers. The command line is parsed by CLI11.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "batch.h"
#include "commands.h"
#include "integrity.h"
#include "exit_status.h"
#include "reading.h"
#include "reference.h"
#include "ui.h"
#include "usage.h"
#include "zab.h"

namespace {

using namespace zabcli;

// Defines the zab command line with CLI11, checks it and hands over to one Run function. Main
// first writes out a bare --min-snr, then lets the Add functions bind options to structs that live
// in Main, so parsing fills those structs directly. Between parsing and running it refuses options
// that exclude one another, turns -q into libvorbis's scale, and stores run-wide settings in Ui()
// and through UsePackForEveryTune. That order matters: the conflict tests need the values from
// before the conversion, and the settings must stand before a command starts.
std::string FloorText(float db) {
  char text[16];
  // %g drops trailing zeros, so 20 gives "20" and 22.5 gives "22.5". Its six digits with sign and
  // exponent take at most 12 characters, which fits the buffer.
  std::snprintf(text, sizeof text, "%g", static_cast<double>(db));
  return text;
}

// "--min-snr" followed by no number takes the default floor, written out
// ("--min-snr=20"), so that the word after it stays what it is (an input,
// another option).
std::vector<std::string> DefaultFloorWhereNoValue(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  for (size_t i = 1; i < words.size(); ++i) {
    // What follows "--" is an input even when it looks like an option, so it must stay as typed.
    if (words[i] == "--") break;
    if (words[i] != "--min-snr") continue;
    double value = 0;
    // The index test comes first, as --min-snr may be the last word. "--min-snr 25 a.it" is left
    // alone, while "--min-snr a.it" becomes "--min-snr=20 a.it". An input whose name is a plain
    // number is taken as the floor.
    const bool numberNext = i + 1 < words.size() && CLI::detail::lexical_cast(words[i + 1], value);
    // The value is joined to the same word and not inserted as a new one, so the number of words
    // stays the same; Main relies on that when it keeps the argc it was given.
    if (!numberNext) words[i] += "=" + FloorText(ZAB_DEFAULT_MIN_SNR);
  }
  return words;
}

constexpr const char* kPasswordHelp =
    "file whose first line is the password (else the environment variable ZAB_PASSWORD; "
    "never give it on the command line). A password scrambles, it does not encrypt: see zab encode --help";

// -q/--quality on oggenc's scale (-1 to 10) and --vorbis on libvorbis's own
// (-0.1 to 1.0) both choose Vorbis coding; the first is turned into the second.
// A number from `low` to `high`, fractions allowed; the help shows no
// validator text, since the option's own description gives the range.
CLI::Validator Between(double low, double high, const std::string& scale) {
  // The lambda copies the bounds and the scale's name, because the validator is kept by its option
  // and runs long after this function has returned.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0;
        // The range is tested in the positive and then negated, so that "nan", which compares
        // false with everything, is refused too. The value is a double like the bounds: "-0.1"
        // then equals its bound, whereas the nearest float lies just below it and would fail.
        if (!CLI::detail::lexical_cast(text, value) || !(value >= low && value <= high))
          return "\"" + text + "\" is not a quality on " + scale;
        // An empty string is how a CLI11 validator says that the text is accepted.
        return {};
      },
      "");
}

// The two options fill two separate variables, so that Main can see when both were given. Only the
// first takes `what` as its description, as the second refers back to it.
void AddVorbisOptions(CLI::App& command, std::optional<float>& quality, std::optional<float>& oggencQuality,
                      const char* what) {
  command.add_option("-q,--quality", oggencQuality, std::string(what) + ", -1 to 10 as oggenc's -q (3 is good)")
      ->type_name("Q")
      ->check(Between(-1, 10, "oggenc's scale, -1 to 10"));
  command.add_option("--vorbis", quality, "the same on libvorbis's scale, -0.1 to 1.0 (-q 3 is --vorbis 0.3)")
      ->type_name("QUALITY")
      ->check(Between(-0.1, 1.0, "libvorbis's scale, -0.1 to 1.0"));
}

// --min-snr[=DB]: a floor in dB for every Vorbis entry; alone, the default
// floor. The value is optional, so the word after it is taken only when it
// is a number (see DefaultFloorWhereNoValue).
void AddFloorOption(CLI::App& command, std::optional<float>& minSnr, const char* what) {
  // The text is built at run time because the default floor appears in it. CLI11 copies it into
  // its own string, so a local buffer is enough; a longer `what` would be cut at the buffer's end
  // by snprintf, not overrun it.
  char help[400];
  std::snprintf(help, sizeof help,
                "%s: each entry at the lowest quality from -q's (else 3) upward whose PCM keeps this "
                "signal-to-noise ratio, raw where none does; without DB %g dB, the noise at most a hundredth "
                "of the signal (see --help)",
                what, static_cast<double>(ZAB_DEFAULT_MIN_SNR));
  // expected(0, 1) makes the value optional, but the parser would then try the next word as the
  // value. The rewriting in DefaultFloorWhereNoValue prevents that, so the two belong together.
  command.add_option("--min-snr", minSnr, help)
      ->type_name("[=DB]")
      ->expected(0, 1)
      ->default_str(FloorText(ZAB_DEFAULT_MIN_SNR))
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            double value = 0;
            // Zero is refused and 100 accepted. As in Between, the negated form also refuses
            // "nan".
            if (!CLI::detail::lexical_cast(text, value) || !(value > 0 && value <= 100))
              return "\"" + text + "\" is not a floor in dB above 0 and up to 100";
            return {};
          },
          ""));
}

void ApplyOggencQuality(std::optional<float>& quality, const std::optional<float>& oggencQuality) {
  // The scales differ by a factor of ten over their whole range: -1 gives -0.1, 3 gives 0.3 and 10
  // gives 1.0. Without -q the value from --vorbis, or its absence, is left as it is.
  if (oggencQuality) quality = *oggencQuality / 10.0f;
}

// The flags every command takes, before or after its name.
struct CommonFlags {
  bool verbose = false;
  bool quiet = false;
  bool json = false;
  // Kept apart from the commands' own Vorbis quality until the conflict test is done. Encode and
  // verify can share it because a run has one command.
  std::optional<float> oggencQuality;
};

void AddJsonFlag(CLI::App& command, bool& json) {
  // The commands that call this bind the same bool, which is harmless as one command is parsed per
  // run. Info and orn list have fields of their own instead.
  command.add_flag("--json", json, "print the summary as JSON on standard output");
}

constexpr const char* kPackOfEveryTune =
    "rebuild every tune from this pack (default: the one each tune names, beside it; a tune from standard input "
    "has no folder, so its pack is looked for in the current one without -p)";

// The options are bound by reference, so `o` and `common` must outlive the parse. The returned
// pointer belongs to `app`; Main uses it to ask whether this command was the one given.
CLI::App* AddEncode(CLI::App& app, EncodeOptions& o, CommonFlags& common) {
  CLI::App* c = app.add_subcommand("encode", "Turn modules into tunes that share one new (or grown) pack");
  c->footer(
      "Every module among the inputs (.it .xm .s3m .mod; folders are searched recursively)\n"
      "becomes a tune in DIR, beside PACK: one folder, one pack, whatever the inputs' tree.\n"
      "Names: song.it gives song.zab, which decodes to song.it again (the extension's case\n"
      "kept); where two modules share a name but not the extension, the tune keeps the\n"
      "extension (song.it.zab, song.xm.zab); where modules of different folders share\n"
      "the whole name, the folder path comes first with _ for / (a_song.it.zab); ~N last.\n"
      "Tunes already in DIR keep their names: new ones are named against them by the same\n"
      "rule (a second game's menu.xm beside menu.zab becomes menu.xm.zab), and a module whose\n"
      "tune is there already adds nothing. -f replaces a tune only with a new version of its\n"
      "own module (the name it decodes to and the title it records); without -f that version\n"
      "takes a name beside it. The pack is grown with --append, which keeps its settings\n"
      "(LZO1X or not, scrambled or not); -f starts it anew only when no other tune names it.\n"
      "Entries are LZO1X-999-compressed unless --no-lzo.\n"
      "DIR is locked while zab writes it; a second zab waits.\n"
      "-q/--vorbis codes an entry only when every sample referring to it is plain signed PCM\n"
      "(MOD; IT flagged signed, not delta; S3M whose header says signed), mono, 2 KiB or more,\n"
      "and its Vorbis stream saves at least a quarter; XM (deltas) and unsigned S3M stay raw.\n"
      "One quality for every entry is too low for some samples (a few fall below 10 dB at -q 3)\n"
      "and more than others need: --min-snr codes each entry at the lowest quality from -q's\n"
      "(else -q 3) upward, in steps of 1, that keeps the floor, measured as verify measures it;\n"
      "an entry no quality keeps there stays raw. The default, 20 dB, is under the 22 dB the\n"
      "median entry of real game modules keeps at -q 3 (oggenc's default, called good above),\n"
      "and costs those modules' packs 1 to 3 per cent. The summary gives the qualities used\n"
      "and the worst and median ratio; zab info shows each entry's quality.\n"
      "--append keeps the appended pack's entries as they are (Vorbis ones too).\n"
      "A password scrambles, it does not encrypt: each byte of the sample data is shifted by a\n"
      "key from the sum of the password's characters (anagrams give the same key, and there\n"
      "are only a few hundred keys); tunes, sample names and sizes are not scrambled at all.");
  c->add_option("-o,--output", o.outputDir, "folder for the tunes and the pack (default: PACK's folder, else the current one)")
      ->type_name("DIR");
  c->add_option("-p,--pack", o.pack, "the pack file the tunes name (its name: 26 characters at most)")
      ->required()
      ->type_name("PACK.dul");
  c->add_flag("--append", o.append, "load the existing pack first and only add entries to it");
  c->add_flag("-f,--force", o.force, "replace existing tunes, and an existing pack (without --append: anew)");
  AddVorbisOptions(*c, o.vorbis, common.oggencQuality, "store entries Vorbis-coded at this quality (lossy)");
  AddFloorOption(*c, o.minSnr, "code entries as Vorbis held to a floor");
  // Two flags and not one, so that three cases stay distinct: compression asked for, refused, or
  // left open. The last lets --append keep the pack's own way, and both together are refused in
  // Main.
  c->add_flag("--lzo", o.lzo, "LZO1X-compress the pack's entries (the default; --append keeps the pack's own way)");
  c->add_flag("--no-lzo", o.noLzo, "store the pack's entries uncompressed");
  c->add_flag("--fast", o.fast,
              "compress tunes and entries with LZO1X-1 instead of LZO1X-999: many times quicker, a little larger");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  AddJsonFlag(*c, common.json);
  c->add_option("inputs", o.inputs, "module files or folders")->required()->type_name("INPUT");
  return c;
}

CLI::App* AddDecode(CLI::App& app, DecodeOptions& o, CommonFlags& common) {
  CLI::App* c = app.add_subcommand("decode", "Turn tunes back into modules, through the library's calls");
  c->footer(
      "song.zab becomes DIR/song.xm (the extension as the tune records it: the module's own,\n"
      "letter case kept); song.s3m.zab becomes song.s3m. A folder's tree is mirrored under\n"
      "DIR. With --orn the arguments are unit IDs of the container (none: every tune unit),\n"
      "and each unit ID.zal becomes DIR/ID.<extension>. Existing modules are not replaced\n"
      "without -f. Before the library runs, every pack entry a tune needs is checked (see\n"
      "zab check); a tune whose entries fail is not decoded.\n"
      "-c writes the one module to standard output instead (zab decode -c song.zab | player -).");
  c->add_option("-o,--output", o.outputDir, "folder for the modules (default: the current folder)")->type_name("DIR");
  c->add_flag("-c,--stdout", o.toStdout, "write the module of the one TUNE (or ID) to standard output");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  c->add_option("--orn", o.container, "take the tunes from this container")->type_name("CONTAINER");
  c->add_option("-p,--pack", o.pack, kPackOfEveryTune)->type_name("PACK.dul");
  c->add_flag("-f,--force", o.force, "replace existing modules");
  c->add_flag("--sync", o.sync,
              "put each module on disk (fsync, then its folder) before going on; by default, as xz and zstd, the "
              "modules are renamed into place and left to the system to write");
  AddJsonFlag(*c, common.json);
  // Not marked as required, because with --orn an empty list has a meaning: every tune unit. The
  // same list holds file names or unit IDs depending on that option.
  c->add_option("inputs", o.inputs, "tune files or folders (unit IDs with --orn; - reads a tune from standard input, "
                "with -c)")
      ->type_name("TUNE|ID");
  return c;
}

CLI::App* AddVerify(CLI::App& app, VerifyOptions& o, CommonFlags& common) {
  CLI::App* c = app.add_subcommand("verify", "Encode and decode in memory and compare with the modules");
  c->footer(
      "Says per module whether it came back byte-identical. With --vorbis: whether everything\n"
      "but the sample data came back identical, and the worst sample's signal-to-noise ratio.");
  // Verify takes the same quality, floor and LZO options as encode, through the same helpers, so a
  // trial run accepts the same ranges. A change to a range belongs in the helper, where both
  // commands get it.
  AddVorbisOptions(*c, o.vorbis, common.oggencQuality, "code entries as encode -q would, at this quality");
  AddFloorOption(*c, o.minSnr, "code entries as encode --min-snr would");
  c->add_flag("--lzo", o.lzo, "LZO1X-compress the pack's entries, as encode does by default");
  c->add_flag("--no-lzo", o.noLzo, "store the pack's entries uncompressed");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  AddJsonFlag(*c, common.json);
  c->add_option("inputs", o.inputs, "module files or folders (- reads one from standard input)")
      ->required()
      ->type_name("INPUT");
  return c;
}

CLI::App* AddCheck(CLI::App& app, CheckOptions& o, CommonFlags& common) {
  CLI::App* c = app.add_subcommand("check", "Check tunes and their pack without writing anything (like xz -t)");
  c->footer(
      "Checks tunes, packs (every entry), containers (the pack unit and every tune unit) and\n"
      "folders (everything in them), told by their first bytes. A tune passes when the pack\n"
      "entries it needs are there and pass, and it rebuilds into the module it records.\n"
      "With the checksum file encode writes beside the pack (music.dul.sums, XXH3-128): every\n"
      "byte of the pack, of each tune and of each lossless tune's rebuilt module is compared\n"
      "with what it records, and the file checks itself: 1,000 of 1,000 random bit flips over\n"
      "raw, LZO1X, Vorbis and scrambled packs, tunes and checksum files were found, and a pack\n"
      "swapped for another of the same name is. A tune renamed and changed, or made by another\n"
      "writer, is not recorded: its pack is checked, the tune by the signature alone.\n"
      "Without the checksum file only the signature check applies (said once): a raw entry\n"
      "must match the signature it carries, a Vorbis entry must decode. It finds a wrong\n"
      "password and a broken LZO1X block, but misses damage in the first half of a sample, in a\n"
      "second stereo channel, in a Vorbis stream that still decodes and in the tunes: of the\n"
      "same flips it found 182 of 677.");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  AddJsonFlag(*c, common.json);
  // Main passes this value to UsePackForEveryTune, as it does with decode's. It stays empty when
  // another command runs, which leaves the override off.
  c->add_option("-p,--pack", o.pack, kPackOfEveryTune)->type_name("PACK.dul");
  c->add_option("inputs", o.inputs, "tunes, packs, containers or folders (- reads a tune from standard input)")
      ->required()
      ->type_name("TUNE|DIR");
  return c;
}

CLI::App* AddInfo(CLI::App& app, InfoOptions& o) {
  CLI::App* c = app.add_subcommand("info", "Show what a module, tune, pack or container holds");
  c->footer(
      "A module is described from its headers (format, version, title, each sample's size,\n"
      "bits, channels, rate and encoding), a tune from its header and records (the pack it\n"
      "names, the format it was made from, each sample's pack entry and transform), a pack\n"
      "from its entries' fields (its data is not read), a container from its units.");
  // This flag has its own field, so it does not reach common.json; Main learns of it through
  // AsksForJson.
  c->add_flag("--json", o.json, "print the descriptions as JSON");
  c->add_option("files", o.files, "files to describe (- reads one from standard input)")->required()->type_name("FILE");
  return c;
}

// The three nested commands, for Main to test with parsed(). The pointers belong to the app and
// are valid as long as it is.
struct OrnCommands {
  CLI::App* create;
  CLI::App* list;
  CLI::App* extract;
};

OrnCommands AddOrn(CLI::App& app, OrnCreateOptions& create, OrnListOptions& list, OrnExtractOptions& extract) {
  CLI::App* orn = app.add_subcommand("orn", "Build, list and unpack ORN containers");
  // Without this a bare "zab orn" would parse, and Main would find no command to run.
  orn->require_subcommand(1);

  CLI::App* c = orn->add_subcommand("create", "Bundle a pack, its tunes and other units into a container");
  c->footer(
      "The pack becomes a unit of type 2 and each tune one of type 1. A tune's ID is its\n"
      "name without extension when that fits in 8 characters and is unique; otherwise a\n"
      "shortened name ending in ~N (the IDs given are printed). --unit adds any file under\n"
      "an ID of your choice; its TYPE defaults to 1 for tunes, 2 for packs and 3 otherwise.");
  // Words without an option name are given out in the order the positionals are defined, so the
  // container must be defined before the tunes: "a.orn x.zab y.zab" writes a.orn from two tunes.
  c->add_option("output", create.output, "the container to write")->required()->type_name("OUT.orn");
  c->add_option("-p,--pack", create.pack, "the pack the tunes draw their samples from")
      ->required()
      ->type_name("PACK.dul");
  // allow_extra_args(false) makes each --unit take one value. Otherwise an option that may be
  // repeated would go on to swallow the tunes that follow it.
  c->add_option("--unit", create.units, "add FILE under ID, with type TYPE (0 to 255); may be repeated")
      ->type_name("ID=FILE[:TYPE]")
      ->allow_extra_args(false);
  c->add_option("tunes", create.tunes, "tune files or folders")->type_name("TUNE");
  c->add_flag("-f,--force", create.force, "replace an existing container");

  CLI::App* l = orn->add_subcommand("list", "List a container's units: index, ID, type and size");
  l->footer(
      "One line per unit: its index, its ID (bytes outside printable ASCII as \\xNN), its type\n"
      "(1 tune, 2 pack, others data), what it holds (a tune's title and format, a pack's\n"
      "version and entry count) and its size; then the totals. --json gives the units as an array.");
  l->add_option("container", list.container, "the container")->required()->type_name("CONTAINER");
  l->add_flag("--json", list.json, "print JSON");

  CLI::App* x = orn->add_subcommand("extract", "Write a container's units out as files");
  x->footer(
      "Tune units (type 1) become ID.zal, the pack unit the tunes use the name they record\n"
      "for it (so they decode beside it), other pack units ID.dul, other units ID.bin. Bytes\n"
      "of an ID that cannot stand in a file name are written %XX (reversibly).");
  x->add_flag("-f,--force", extract.force, "replace existing files");
  // Defined before the IDs, because the first free word must be the container: "game.orn menu"
  // extracts the unit menu from game.orn.
  x->add_option("container", extract.container, "the container")->required()->type_name("CONTAINER");
  x->add_option("-o,--output", extract.outputDir, "folder for the units (default: the current folder)")
      ->type_name("DIR");
  x->add_option("ids", extract.ids, "IDs of the units to write (default: all)")->type_name("ID");
  return {c, l, x};
}

CLI::App* AddMount(CLI::App& app, MountOptions& o) {
  CLI::App* c = app.add_subcommand("mount", "Show a folder of tunes as the modules they hold, read-only (FUSE)");
  c->footer(
      "Every tune of DIR appears under MOUNTPOINT as its module, under the name zab decode\n"
      "gives it (song.zab as song.xm) and with its exact length before anything is rebuilt;\n"
      "folders are mirrored, and a container (game.orn) is a folder of its tunes' modules,\n"
      "under the names it records. Packs, checksum files and every other file are not shown:\n"
      "the mount holds only what players and trackers open (DIR still holds them). Where two\n"
      "tunes would give one name, the later in name order is shown as name~2.ext.\n"
      "Times, owner and permissions (less the write bits) are the tune's; nothing can be written.\n"
      "A module is rebuilt when it is first opened, checked as zab decode checks it (the\n"
      "checksum file beside the pack, the library's checks, the length the tune records), and\n"
      "kept in a cache of at most --cache SIZE (modules open now are kept besides); a tune\n"
      "that is damaged, or whose pack is missing or needs another password, fails to open\n"
      "with an input/output error (EIO) and a message, and no byte of it is served. A tune\n"
      "added, removed or changed in DIR is seen at the next listing or open.\n"
      "The mount goes into the background once it is made and then says nothing on the\n"
      "terminal: its messages go to the system log, or to standard error when that is a file\n"
      "(zab mount DIR MNT 2>>mount.log); -f keeps it in the foreground, messages on stderr.\n"
      "It ends, unmounting, on SIGINT (Ctrl-C with -f), SIGTERM or SIGHUP, and with\n"
      "fusermount3 -u MOUNTPOINT. Refused, with exit 1: a MOUNTPOINT that is not an empty\n"
      "folder or lies inside DIR, a DIR without tunes, a system without /dev/fuse.");
  // Here -f means foreground, while in the commands that write files it means force. Mount writes
  // no modules into a folder, so it has no force flag to clash with.
  c->add_flag("-f,--foreground", o.foreground, "stay in the foreground, messages on standard error");
  c->add_option("--cache", o.cache,
                "keep at most SIZE of rebuilt modules (bytes, or with K, M or G; default 256M; 0 keeps none)")
      ->type_name("SIZE");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  c->add_flag("--allow-other", o.allowOther,
              "let other users read the mount too (for users but root, needs user_allow_other in /etc/fuse.conf)");
  // The two folders are told apart by position alone, so the order of these two definitions is
  // part of the command line: the tunes first, then the mount point.
  c->add_option("folder", o.folder, "the folder of tunes to show")->required()->type_name("DIR");
  c->add_option("mountpoint", o.mountPoint, "the empty folder to show it in")->required()->type_name("MOUNTPOINT");
  return c;
}

std::string VersionText() {
  zab_format_versions v{};
  zab_get_format_versions(&v);
  char text[160];
  // Tune and pack minors are padded to two digits, so a minor of 5 reads ".05"; the container's
  // minor is printed unpadded.
  std::snprintf(text, sizeof text, "zab 1.0 (tunes %d.%02d, packs %d.%02d, containers %d.%d)", v.tune_major,
                v.tune_minor, v.pack_major, v.pack_minor, v.container_major, v.container_minor);
  return text;
}


int Main(int argcGiven, char** argvGiven) {
  // `given` owns the characters that `pointers` refers to, so it must not be changed or resized
  // from here on while argv is in use.
  std::vector<std::string> given = DefaultFloorWhereNoValue(argcGiven, argvGiven);
  std::vector<char*> pointers;
  for (std::string& word : given) pointers.push_back(word.data());
  // Keeps the promise of a normal argument vector, where argv[argc] is null.
  pointers.push_back(nullptr);
  const int argc = argcGiven;
  char** argv = pointers.data();
  CLI::App app("zab: stores tracker modules as ZAB tunes that share a DUL sample pack", "zab");
  // Exactly one command is required, which is why the chain of parsed() tests at the end can stop
  // at the first match.
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText());
  std::string exitStatuses;
  // Builds the list from the table of statuses, with a comma before each item but the first, so
  // the help follows the table when a status is added.
  for (const ExitStatus& e : kExitStatuses)
    exitStatuses += (exitStatuses.empty() ? "" : ", ") + std::to_string(e.status) + " " + e.brief;
  app.footer("Exit status: " + exitStatuses + ". Run 'zab COMMAND --help'.");
  // The flags below are the whole tool's; every command takes them too.
  app.fallthrough();
  // From here to the parse, the options being registered keep references to these variables;
  // moving one into a narrower scope would leave CLI11 writing to a dead object. fallthrough() is
  // called before the commands are added because a subcommand copies that setting from its parent
  // when it is created.
  CommonFlags common;
  app.add_flag("-v,--verbose", common.verbose, "say what happens to each file");
  // Has no short form, since -q means --quality in encode and verify.
  app.add_flag("--quiet", common.quiet, "print only errors (no progress, no summary)");
  std::string memoryLimit;
  app.add_option("--memory-limit", memoryLimit,
                 "refuse a tune whose module needs more memory than SIZE to rebuild, as xz --memlimit "
                 "(bytes, or with K, M or G; 0 or max: only the library's own 1 GiB)")
      ->type_name("SIZE");

  EncodeOptions encode;
  DecodeOptions decode;
  VerifyOptions verify;
  InfoOptions info;
  CheckOptions check;
  OrnCreateOptions ornCreate;
  OrnListOptions ornList;
  OrnExtractOptions ornExtract;
  CLI::App* encodeCommand = AddEncode(app, encode, common);
  CLI::App* decodeCommand = AddDecode(app, decode, common);
  CLI::App* verifyCommand = AddVerify(app, verify, common);
  CLI::App* infoCommand = AddInfo(app, info);
  CLI::App* checkCommand = AddCheck(app, check, common);
  OrnCommands orn = AddOrn(app, ornCreate, ornList, ornExtract);
  MountOptions mount;
  CLI::App* mountCommand = AddMount(app, mount);

  // The build writes the man page and the bash completion from these very
  // definitions (zab --reference man|bash), so they say what --help says.
  if (argc == 3 && std::string(argv[1]) == "--reference") return PrintReference(app, argv[2]);
  std::string command;
  // Set from the raw words before anything is parsed, so that the choice of JSON already stands
  // when a faulty command line is reported below. The command's name follows for the same reason.
  Ui().json = AsksForJson(argc, argv);
  std::string problem = CommandLineProblem(app, argc, argv, command);
  Ui().command = command;
  // The comma prints the message and then yields the status, a form used for the refusals below as
  // well.
  if (!problem.empty()) return PrintError(problem), kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI11 throws for --help and --version too. Success derives from ParseError, so its handler
    // must stand first or a request for help would be reported as a mistake.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;  // --help, --version
  } catch (const CLI::ParseError& e) {
    return PrintError(ParseFailure(command, e)), kExitUsage;
  }
  // The first pair that applies is reported and the rest are not looked at. The tests on -q must
  // run before ApplyOggencQuality, which fills the same field as --vorbis and would make each use
  // of -q look like a conflict. -o counts as given when the folder is not ".", so "-c -o ."
  // passes.
  std::string conflict = common.quiet && common.verbose           ? "--quiet and --verbose"
                         : encode.vorbis && common.oggencQuality ? "-q/--quality and --vorbis"
                         : verify.vorbis && common.oggencQuality ? "-q/--quality and --vorbis"
                         : decode.toStdout && decode.outputDir != "." ? "-c/--stdout and -o/--output"
                         : decode.toStdout && common.json         ? "-c/--stdout and --json"
                         : !decode.pack.empty() && !decode.container.empty() ? "-p/--pack and --orn"
                         : (encode.lzo && encode.noLzo) || (verify.lzo && verify.noLzo) ? "--lzo and --no-lzo"
                                                                  : "";
  if (!conflict.empty()) return PrintError(conflict + " cannot be given together"), kExitUsage;
  auto readsStandardInput = [](const std::vector<std::string>& words) {
    return std::find(words.begin(), words.end(), "-") != words.end();
  };
  if (encodeCommand->parsed() && readsStandardInput(encode.inputs))
    return PrintError("encode: a tune is named after its module's file, so modules are read from files, not from "
                      "standard input (zab verify - takes one)"),
           kExitUsage;
  // With --orn the words are unit IDs, so "-" is not standard input there and is let through.
  if (decodeCommand->parsed() && decode.container.empty() && !decode.toStdout && readsStandardInput(decode.inputs))
    return PrintError("decode: a tune from standard input is decoded to standard output: give -c "
                      "(zab decode -c -p music.dul - < song.zab > song.xm)"),
           kExitUsage;
  // Has to happen before a command runs, since PackPathOf reads it at each lookup. Encode and orn
  // create also take -p, but there it names the pack they work on, so it is not passed here.
  UsePackForEveryTune(decodeCommand->parsed() ? decode.pack : check.pack);
  // The limit is read as text and parsed here, which lets the message quote what was typed. When
  // the option is absent, the value in Ui() is not touched.
  if (!memoryLimit.empty() && !ParseMemoryLimit(memoryLimit, Ui().memoryLimit))
    return PrintError("--memory-limit takes a size such as 512M or 2G, not \"" + memoryLimit + "\""), kExitUsage;
  Ui().verbosity = common.quiet ? Verbosity::Quiet : common.verbose ? Verbosity::Verbose : Verbosity::Normal;
  // The earlier answer is kept with "or", because the flags of info and orn list do not set
  // common.json.
  Ui().json = Ui().json || common.json;
  Ui().command.clear();
  // Replaces the name guessed before parsing with the one really parsed, going down one level at a
  // time: "orn" and then "create" give "orn create". The loop ends at a command that has no parsed
  // subcommand.
  for (CLI::App* level = &app; !level->get_subcommands().empty();) {
    level = level->get_subcommands().front();
    Ui().command += (Ui().command.empty() ? "" : " ") + level->get_name();
  }
  // Both conversions can run whatever the command is, as the options of a command that was not
  // given are not used.
  ApplyOggencQuality(encode.vorbis, common.oggencQuality);
  ApplyOggencQuality(verify.vorbis, common.oggencQuality);
  // The commands report failures by result; what can still throw (running out
  // of memory, a file system error) ends the run with a message.
  try {
    // Each Run function's return value becomes the exit status. Its arguments are complete by now:
    // parsed, tested for conflicts and converted.
    if (encodeCommand->parsed()) return RunEncode(encode);
    if (decodeCommand->parsed()) return RunDecode(decode);
    if (verifyCommand->parsed()) return RunVerify(verify);
    if (infoCommand->parsed()) return RunInfo(info);
    if (checkCommand->parsed()) return RunCheck(check);
    if (orn.create->parsed()) return RunOrnCreate(ornCreate);
    if (orn.list->parsed()) return RunOrnList(ornList);
    if (orn.extract->parsed()) return RunOrnExtract(ornExtract);
    if (mountCommand->parsed()) return RunMount(mount);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it is caught first to get this plain message
    // instead of the text of what().
    PrintError("out of memory");
    return kExitSomeFailed;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitSomeFailed;
  }
  return kExitUsage;
}

}  // namespace

// Main has returned by the time EndOfRun is called, so the parser and the option structs are
// already destroyed and the status is all that is passed on.
int main(int argc, char** argv) { return zabcli::EndOfRun(Main(argc, argv)); }
