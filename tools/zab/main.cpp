// zab: builds DUL packs and ZAB tunes from folders of tracker modules, turns
// them back, checks the round trip, shows what files hold, and bundles ORN
// containers. The command line is parsed by CLI11.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "batch.h"
#include "commands.h"
#include "zabdll.h"

namespace {

using namespace zabcli;

constexpr const char* kPasswordHelp =
    "file whose first line is the password (else the environment variable ZAB_PASSWORD; "
    "never give it on the command line). A password scrambles, it does not encrypt: see zab encode --help";

void AddVorbisOption(CLI::App& command, std::optional<float>& quality, const char* what) {
  command.add_option("--vorbis", quality, what)->type_name("QUALITY")->check(CLI::Range(-0.1f, 1.0f));
}

CLI::App* AddEncode(CLI::App& app, EncodeOptions& o) {
  CLI::App* c = app.add_subcommand("encode", "Turn modules into tunes that share one new (or grown) pack");
  c->footer(
      "Every module among the inputs (.it .xm .s3m .mod; folders are searched recursively)\n"
      "becomes a tune in DIR, beside PACK: one folder, one pack, whatever the inputs' tree.\n"
      "Names: song.it gives song.zab, which decodes to song.it again (the extension's case\n"
      "kept); where two modules share a name but not the extension, the tune keeps the\n"
      "extension (song.it.zab, song.xm.zab); where modules of different folders share\n"
      "the whole name, the folder path comes first with _ for / (a_song.it.zab); ~N last.\n"
      "Nothing existing is replaced without -f: not a tune, not the pack (use --append to\n"
      "add to it). DIR is locked while zab writes it; a second zab waits.\n"
      "--vorbis codes an entry only when every sample referring to it is plain signed PCM\n"
      "(MOD; IT flagged signed, not delta; S3M whose header says signed), mono, 2 KiB or more,\n"
      "and its Vorbis stream saves at least a quarter; XM (deltas) and unsigned S3M stay raw.\n"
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
  AddVorbisOption(*c, o.vorbis, "store entries Vorbis-coded at this quality, -0.1 to 1.0 (lossy)");
  c->add_flag("--lzo", o.lzo, "LZO1X-compress the pack's entries");
  c->add_flag("--fast", o.fast,
              "compress tunes and entries with LZO1X-1 instead of LZO1X-999: many times quicker, a little larger");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  c->add_option("inputs", o.inputs, "module files or folders")->required()->type_name("INPUT");
  return c;
}

CLI::App* AddDecode(CLI::App& app, DecodeOptions& o) {
  CLI::App* c = app.add_subcommand("decode", "Turn tunes back into modules, through the library's calls");
  c->footer(
      "song.zab becomes DIR/song.xm (the extension as the tune records it: the module's own,\n"
      "letter case kept); song.s3m.zab becomes song.s3m. A folder's tree is mirrored under\n"
      "DIR. With --orn the arguments are unit IDs of the container (none: every tune unit),\n"
      "and each unit ID.zal becomes DIR/ID.<extension>. Existing modules are not replaced\n"
      "without -f. Before the library runs, every pack entry a tune needs is checked (see\n"
      "zab check); a tune whose entries fail is not decoded.");
  c->add_option("-o,--output", o.outputDir, "folder for the modules (default: the current folder)")->type_name("DIR");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  c->add_option("--orn", o.container, "take the tunes from this container")->type_name("CONTAINER");
  c->add_flag("-f,--force", o.force, "replace existing modules");
  c->add_option("inputs", o.inputs, "tune files or folders (unit IDs with --orn)")->type_name("TUNE|ID");
  return c;
}

CLI::App* AddVerify(CLI::App& app, VerifyOptions& o) {
  CLI::App* c = app.add_subcommand("verify", "Encode and decode in memory and compare with the modules");
  c->footer(
      "Says per module whether it came back byte-identical. With --vorbis: whether everything\n"
      "but the sample data came back identical, and the worst sample's signal-to-noise ratio.");
  AddVorbisOption(*c, o.vorbis, "code entries as encode --vorbis would, at this quality");
  c->add_flag("--lzo", o.lzo, "LZO1X-compress the pack's entries");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  c->add_option("inputs", o.inputs, "module files or folders")->required()->type_name("INPUT");
  return c;
}

CLI::App* AddCheck(CLI::App& app, CheckOptions& o) {
  CLI::App* c = app.add_subcommand("check", "Check tunes and their pack without writing anything (like xz -t)");
  c->footer(
      "Each tune passes when every pack entry it needs is there and passes its check, and it\n"
      "rebuilds into a module of the length it records. A raw entry must match the signature\n"
      "it carries (computed from its PCM after LZO1X expansion and unscrambling), a Vorbis\n"
      "entry must be an Ogg Vorbis stream that decodes: this finds a wrong password and most\n"
      "damage, not all (the signature sums up the second half of each sample only).");
  c->add_option("--password-file", o.passwordFile, kPasswordHelp)->type_name("FILE");
  c->add_option("inputs", o.inputs, "tune files or folders")->required()->type_name("TUNE|DIR");
  return c;
}

CLI::App* AddInfo(CLI::App& app, InfoOptions& o) {
  CLI::App* c = app.add_subcommand("info", "Show what a module, tune, pack or container holds");
  c->add_flag("--json", o.json, "print JSON");
  c->add_option("files", o.files, "files to describe")->required()->type_name("FILE");
  return c;
}

struct OrnCommands {
  CLI::App* create;
  CLI::App* list;
  CLI::App* extract;
};

OrnCommands AddOrn(CLI::App& app, OrnCreateOptions& create, OrnListOptions& list, OrnExtractOptions& extract) {
  CLI::App* orn = app.add_subcommand("orn", "Build, list and unpack ORN containers");
  orn->require_subcommand(1);

  CLI::App* c = orn->add_subcommand("create", "Bundle a pack, its tunes and other units into a container");
  c->footer(
      "The pack becomes a unit of type 2 and each tune one of type 1. A tune's ID is its\n"
      "name without extension when that fits in 8 characters and is unique; otherwise a\n"
      "shortened name ending in ~N (the IDs given are printed). --unit adds any file under\n"
      "an ID of your choice; its TYPE defaults to 1 for tunes, 2 for packs and 3 otherwise.");
  c->add_option("output", create.output, "the container to write")->required()->type_name("OUT.orn");
  c->add_option("-p,--pack", create.pack, "the pack the tunes draw their samples from")
      ->required()
      ->type_name("PACK.dul");
  c->add_option("--unit", create.units, "add FILE under ID, with type TYPE (0 to 255); may be repeated")
      ->type_name("ID=FILE[:TYPE]")
      ->allow_extra_args(false);
  c->add_option("tunes", create.tunes, "tune files or folders")->type_name("TUNE");
  c->add_flag("-f,--force", create.force, "replace an existing container");

  CLI::App* l = orn->add_subcommand("list", "List a container's units: index, ID, type and size");
  l->add_option("container", list.container, "the container")->required()->type_name("CONTAINER");
  l->add_flag("--json", list.json, "print JSON");

  CLI::App* x = orn->add_subcommand("extract", "Write a container's units out as files");
  x->footer(
      "Tune units (type 1) become ID.zal, the pack unit the tunes use the name they record\n"
      "for it (so they decode beside it), other pack units ID.dul, other units ID.bin. Bytes\n"
      "of an ID that cannot stand in a file name are written %XX (reversibly).");
  x->add_flag("-f,--force", extract.force, "replace existing files");
  x->add_option("container", extract.container, "the container")->required()->type_name("CONTAINER");
  x->add_option("-o,--output", extract.outputDir, "folder for the units (default: the current folder)")
      ->type_name("DIR");
  x->add_option("ids", extract.ids, "IDs of the units to write (default: all)")->type_name("ID");
  return {c, l, x};
}

std::string VersionText() {
  char text[160];
  std::snprintf(text, sizeof text, "zab 1.0 (tunes %d.%02d, packs %d.%02d, containers %d.%d)", ZABGetVersion(1, 1),
                ZABGetVersion(0, 1), ZABGetVersion(1, 2), ZABGetVersion(0, 2), ZABGetVersion(1, 3),
                ZABGetVersion(0, 3));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("zab: stores tracker modules as ZAB tunes that share a DUL sample pack", "zab");
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText());
  app.footer("Exit status: 0 every file succeeded, 1 some failed, 2 usage error. Run 'zab COMMAND --help'.");

  EncodeOptions encode;
  DecodeOptions decode;
  VerifyOptions verify;
  InfoOptions info;
  CheckOptions check;
  OrnCreateOptions ornCreate;
  OrnListOptions ornList;
  OrnExtractOptions ornExtract;
  CLI::App* encodeCommand = AddEncode(app, encode);
  CLI::App* decodeCommand = AddDecode(app, decode);
  CLI::App* verifyCommand = AddVerify(app, verify);
  CLI::App* infoCommand = AddInfo(app, info);
  CLI::App* checkCommand = AddCheck(app, check);
  OrnCommands orn = AddOrn(app, ornCreate, ornList, ornExtract);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  // The commands report failures by result; what can still throw (running out
  // of memory, a file system error) ends the run with a message.
  try {
    if (encodeCommand->parsed()) return RunEncode(encode);
    if (decodeCommand->parsed()) return RunDecode(decode);
    if (verifyCommand->parsed()) return RunVerify(verify);
    if (infoCommand->parsed()) return RunInfo(info);
    if (checkCommand->parsed()) return RunCheck(check);
    if (orn.create->parsed()) return RunOrnCreate(ornCreate);
    if (orn.list->parsed()) return RunOrnList(ornList);
    if (orn.extract->parsed()) return RunOrnExtract(ornExtract);
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
    return kExitSomeFailed;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitSomeFailed;
  }
  return kExitUsage;
}
