// zab(1) and the bash completion from the CLI11 definitions of the commands:
// names, value names, descriptions and footers are the ones --help prints.
#include "reference.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "batch.h"
#include "exit_status.h"

namespace zabcli {

namespace {

// Walks the CLI11 command tree and writes it out as a troff page or as a bash completion script.
// PrintReference picks the form, and each generator builds its whole text in one string before
// anything is printed. Both read options through the same helpers, which keep named options and
// positional arguments apart; the page describes only the commands at the ends of the tree, while
// the script needs the groups above them too. The filter here accepts everything because CLI11
// would otherwise list just the subcommands seen while parsing.
std::vector<CLI::App*> Commands(CLI::App& app) { return app.get_subcommands([](CLI::App*) { return true; }); }

// "zab orn create"
std::string PathOf(const CLI::App& command) {
  std::string path = command.get_name();
  // Each parent is put in front: "create", then "orn create", then "zab orn create".
  for (const CLI::App* up = command.get_parent(); up != nullptr; up = up->get_parent())
    path = up->get_name() + " " + path;
  return path;
}

// Flags have no value name; every option that takes a value was given one.
bool TakesValue(const CLI::Option& option) { return !option.get_type_name().empty(); }

// An option with an empty group is one CLI11 hides from --help, so it stays out of the page and
// the completion as well. The help option is still included; callers that don't want it skip it
// themselves.
std::vector<const CLI::Option*> Named(const CLI::App& command) {
  std::vector<const CLI::Option*> named;
  for (const CLI::Option* o : command.get_options())
    if (!o->get_positional() && !o->get_group().empty()) named.push_back(o);
  return named;
}

std::vector<const CLI::Option*> Positionals(const CLI::App& command) {
  std::vector<const CLI::Option*> found;
  for (const CLI::Option* o : command.get_options())
    if (o->get_positional()) found.push_back(o);
  return found;
}

// Every command that does something, depth first: the leaves of the tree.
void Leaves(CLI::App& app, std::vector<CLI::App*>& out) {
  for (CLI::App* c : Commands(app)) {
    // A command with subcommands is only a group: "orn" itself is left out and "orn create" is
    // listed.
    if (Commands(*c).empty())
      out.push_back(c);
    else
      Leaves(*c, out);
  }
}

// --- troff ---

// Text safe in troff: backslashes and hyphens escaped, no line starting with
// a control character.
std::string Roff(const std::string& text) {
  std::string out;
  // Starts as true because the caller may put the text at the start of a line. Elsewhere the added
  // mark does no harm, as it prints nothing.
  bool lineStart = true;
  for (char c : text) {
    // troff would take a line such as ".it files" for a request and drop it from the page; the
    // zero-width \& in front makes it plain text.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The font changes are added around the result of Roff, never passed through it, since it would
// turn their backslashes into printed ones. An option -o with the value DIR gives \fB\-o\fR
// \fIDIR\fR.
std::string OptionNames(const CLI::Option& o) {
  std::string names;
  for (const std::string& s : o.get_snames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-" + Roff(s) + "\\fR");
  for (const std::string& l : o.get_lnames())
    names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + Roff(l) + "\\fR");
  if (TakesValue(o)) names += " \\fI" + Roff(o.get_type_name()) + "\\fR";
  return names;
}

// Each item goes on a source line of its own and troff joins them when it fills the paragraph.
// Required items stand bare, the others in brackets, and "..." follows an argument that may be
// given more than once.
std::string Synopsis(const CLI::App& command) {
  std::string line = ".B " + Roff(PathOf(command)) + "\n";
  for (const CLI::Option* o : Named(command)) {
    if (o == command.get_help_ptr()) continue;
    // One name is enough here, the long one if there is one; OptionList gives them all.
    std::string name = o->get_lnames().empty() ? "-" + o->get_snames().front() : "--" + o->get_lnames().front();
    std::string item = "\\fB" + Roff(name) + "\\fR" + (TakesValue(*o) ? " \\fI" + Roff(o->get_type_name()) + "\\fR" : "");
    line += o->get_required() ? item + "\n" : "[" + item + "]\n";
  }
  for (const CLI::Option* p : Positionals(command)) {
    std::string item = "\\fI" + Roff(p->get_type_name()) + "\\fR" + (p->get_expected_max() > 1 ? "..." : "");
    line += p->get_required() ? item + "\n" : "[" + item + "]\n";
  }
  return line;
}

void OptionList(const CLI::App& command, std::string& page) {
  for (const CLI::Option* o : Named(command)) {
    if (o == command.get_help_ptr()) continue;
    // .TP takes the next line as the tag and what follows as its indented text, so the names have
    // to stay on a single line.
    page += ".TP\n" + OptionNames(*o) + "\n" + Roff(o->get_description()) + "\n";
  }
  for (const CLI::Option* p : Positionals(command))
    page += ".TP\n\\fI" + Roff(p->get_type_name()) + "\\fR\n" + Roff(p->get_description()) + "\n";
}

std::string ManPage(CLI::App& app) {
  std::vector<CLI::App*> leaves;
  Leaves(app, leaves);
  // The NAME line uses only what follows the first ": " in the tool's description, so that
  // description must keep one.
  std::string page =
      ".\\\" zab(1), written by `zab --reference man` from the tool's own option definitions.\n"
      ".TH ZAB 1 \"\" \"zab\" \"User Commands\"\n.nh\n.ad l\n.SH NAME\nzab \\- " +
      Roff(app.get_description().substr(app.get_description().find(": ") + 2)) + "\n.SH SYNOPSIS\n";
  // Without the .br troff would run the synopses of all commands together into one paragraph.
  for (CLI::App* c : leaves) page += Synopsis(*c) + ".br\n";
  page +=
      ".SH DESCRIPTION\n"
      "A tracker module (Impulse Tracker .it, Fast Tracker 2 .xm, Scream Tracker 3 .s3m, .mod) is\n"
      "mostly sample data, and the tunes of a game share many samples.\n"
      ".B zab\n"
      "keeps each module as a ZAB tune that names the entries of one shared DUL sample pack, turns\n"
      "tunes back into the exact module files, and bundles a pack and its tunes into ORN containers.\n"
      ".PP\n"
      "Every batch shows its progress on a terminal (each stage, with its rate and the time left)\n"
      "and ends with a summary on standard output; errors go to standard error, each starting\n"
      "with \"zab:\".\n"
      ".SH OPTIONS\nThese are taken before or after the command's name.\n";
  OptionList(app, page);
  // OptionList leaves the help option out for every command, so it is described once, here.
  page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n" + Roff(app.get_help_ptr()->get_description()) + "\n";
  page += ".SH COMMANDS\n";
  for (CLI::App* c : leaves) {
    // The full stop is added here, so command descriptions are written without one.
    page += ".SS \"" + Roff(PathOf(*c)) + "\"\n" + Roff(c->get_description()) + ".\n";
    // CLI11 hands the tool's footer down to a command that has none of its own.
    if (!c->get_footer().empty() && c->get_footer() != app.get_footer())
      page += ".PP\n" + Roff(c->get_footer()) + "\n";
    OptionList(*c, page);
  }
  page +=
      ".SH EXIT STATUS\n";
  for (const ExitStatus& e : kExitStatuses) page += ".TP\n" + std::to_string(e.status) + "\n" + Roff(e.meaning) + "\n";
  page +=
      ".SH ENVIRONMENT\n.TP\n.B ZAB_PASSWORD\nthe password of scrambled packs, when no \\fB\\-\\-password\\-file\\fR "
      "is given; a password is never taken on the command line, and never printed\n"
      ".TP\n.B TERM\nwith \\fBdumb\\fR (or none), progress is a plain line now and then, with no escapes\n"
      ".TP\n.B NO_COLOR\nrespected: the tool uses no colour at all\n"
      ".SH EXAMPLES\n.nf\n"
      "zab encode \\-o tunes \\-p music.dul \\-q 3 modules/\n"
      "zab decode \\-o modules tunes/\n"
      "zab decode \\-c tunes/title.zab > title.it\n"
      "zab verify \\-\\-json modules/\n"
      "zab orn create game.orn \\-p tunes/music.dul tunes/\n"
      ".fi\n"
      ".SH SEE ALSO\n.BR oggenc (1),\n.BR xz (1)\n";
  return page;
}

// --- bash ---

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

std::vector<std::string> OptionWords(const CLI::App& command) {
  std::vector<std::string> words;
  for (const CLI::Option* o : Named(command)) {
    for (const std::string& s : o->get_snames()) words.push_back("-" + s);
    for (const std::string& l : o->get_lnames()) words.push_back("--" + l);
  }
  return words;
}

// What the completion offers for a value of a kind: its type name says it.
// "dir" folders, "" nothing (a number, an ID), "any" any file, else the
// extensions of the files (lower case, "|" between).
std::string KindOf(const std::string& type) {
  // Matches the value names used in the command definitions. A name changed there without a change
  // here falls through to "", and its completion offers nothing.
  if (type == "DIR" || type == "MOUNTPOINT") return "dir";
  if (type == "PACK.dul") return "dul";
  if (type == "CONTAINER" || type == "OUT.orn") return "orn";
  // Tests only the start of the name, so any value name beginning with TUNE counts. The script
  // puts the "|" list straight into a bash pattern that it matches against the lower-cased file
  // name.
  if (type.rfind("TUNE", 0) == 0) return "zab|zal";
  if (type == "INPUT") return "it|xm|s3m|mod";
  if (type == "FILE") return "any";
  return "";
}

// bash words "-p:dul --pack:dul -o:dir ...": each option that takes a value,
// and the kind of its value.
std::string ValueKinds(const CLI::App& command) {
  std::vector<std::string> words;
  for (const CLI::Option* o : Named(command)) {
    if (!TakesValue(*o)) continue;
    std::string kind = KindOf(o->get_type_name());
    // An option without files to offer is still listed, as "-", because the script also uses this
    // list to tell that the word after the option is its value and not an argument.
    if (kind.empty()) kind = "-";
    for (const std::string& n : o->get_snames()) words.push_back("-" + n + ":" + kind);
    for (const std::string& n : o->get_lnames()) words.push_back("--" + n + ":" + kind);
  }
  return Words(words);
}

// The kinds of the command's arguments in order; the last one repeats.
std::string ArgumentKinds(const CLI::App& command) {
  std::vector<std::string> kinds;
  for (const CLI::Option* p : Positionals(command)) {
    std::string kind = KindOf(p->get_type_name());
    // The "-" holds the place: the script picks a kind by position, and leaving one out would
    // shift those after it.
    kinds.push_back(kind.empty() ? "-" : kind);
  }
  return Words(kinds);
}

// Writes one branch of the script's second case, setting the four tables for this command's path,
// then does the same for each subcommand. The branches come out as a flat list, not nested.
void CompletionCase(CLI::App& command, const std::vector<std::string>& common, const std::string& commonValues,
                    std::string& script) {
  std::vector<CLI::App*> subs = Commands(command);
  std::string path = PathOf(command);
  // Drops the tool's own name: "zab orn create" becomes "orn create", and "zab" alone becomes the
  // empty path the script starts with.
  path = path.find(' ') == std::string::npos ? "" : path.substr(path.find(' ') + 1);
  script += "    \"" + path + "\")\n";
  std::vector<std::string> words = OptionWords(command);
  // The tool's own options are also taken after a command's name, so each command offers them too.
  // The top level already has them, and a name both share, such as that of a help option, is
  // offered once.
  if (command.get_parent() != nullptr)
    for (const std::string& w : common)
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  std::vector<std::string> names;
  for (CLI::App* s : subs) names.push_back(s->get_name());
  // The command's own values come before the common ones. The script takes the first match, so
  // when both define an option the command's kind wins.
  script += "      options=\"" + Words(words) + "\"; commands=\"" + Words(names) + "\"; values=\"" +
            ValueKinds(command) + (command.get_parent() != nullptr ? " " + commonValues : "") + "\"; arguments=\"" +
            ArgumentKinds(command) + "\" ;;\n";
  for (CLI::App* s : subs) CompletionCase(*s, common, commonValues, script);
}

std::string Completion(CLI::App& app) {
  std::vector<std::string> common = OptionWords(app);
  // In _zab_files, IFS is a newline so that names with blanks are not split. Folders are offered
  // first for every kind but "-", as the way to files further down, and the second loop skips them
  // because compgen -f lists them again.
  std::string script =
      "# bash completion for zab, written by `zab --reference bash` from the tool's own option definitions.\n"
      "# Offers what each place takes: packs (*.dul) after -p, containers (*.orn)\n"
      "# after --orn, tunes for decode and check, modules for encode and verify,\n"
      "# folders where they lead there; names with blanks stay whole.\n"
      "_zab_files() {\n"
      "  local kind=\"$1\" f IFS=$'\\n'\n"
      "  COMPREPLY=()\n"
      "  [ \"$kind\" = \"-\" ] && return\n"
      "  for f in $(compgen -d -- \"$cur\"); do COMPREPLY+=(\"$f\"); done\n"
      "  [ \"$kind\" = dir ] && return\n"
      "  for f in $(compgen -f -- \"$cur\"); do\n"
      "    [ -d \"$f\" ] && continue\n"
      "    if [ \"$kind\" = any ] || [[ \"${f,,}\" == *.@($kind) ]]; then COMPREPLY+=(\"$f\"); fi\n"
      "  done\n"
      "}\n"
      "_zab() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  local path=\"\" word i options commands values arguments kind=\"\" given=0 pending=\"\" after=0 orn=0\n"
      "  # The command so far: the words that name commands, before the one being completed.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    case \"$path:$word\" in\n";
  // Collects the commands of all levels with a stack. Their order does not matter, since each one
  // gets a different "parent:name" pattern.
  std::vector<CLI::App*> all;
  std::vector<CLI::App*> pending = Commands(app);
  while (!pending.empty()) {
    CLI::App* c = pending.back();
    pending.pop_back();
    all.push_back(c);
    for (CLI::App* s : Commands(*c)) pending.push_back(s);
  }
  for (CLI::App* c : all) {
    // Cuts off "zab " by its four characters, so the app's name has to stay three letters long.
    // "orn create" then gives the pattern "orn:create", which matches only once the path is
    // already "orn".
    std::string full = PathOf(*c).substr(4);
    std::string parent = full.find(' ') == std::string::npos ? "" : full.substr(0, full.rfind(' '));
    // after keeps the position of the last command word; the count of arguments starts behind it.
    script += "      \"" + parent + ":" + c->get_name() + "\") path=\"" + full + "\"; after=$i ;;\n";
  }
  script +=
      "    esac\n"
      "  done\n"
      "  case \"$path\" in\n";
  CompletionCase(app, common, ValueKinds(app), script);
  // For "zab orn create game.orn -p music.dul tu", after is 2, game.orn makes given 1, and -p with
  // its value is passed over, so "tu" is completed with the second kind, or the last if there are
  // fewer. --orn is noted before the test for options with values, whose continue would skip it.
  // The previous word is looked at before options and commands, because after an option that takes
  // a value only that value fits.
  script +=
      "  esac\n"
      "  # The arguments given so far, past options and their values.\n"
      "  for ((i = after + 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    if [ -n \"$pending\" ]; then pending=\"\"; continue; fi\n"
      "    [ \"$word\" = --orn ] && orn=1\n"
      "    case \" $values \" in *\" $word:\"*) pending=1; continue ;; esac\n"
      "    [[ \"$word\" == -?* ]] || given=$((given + 1))\n"
      "  done\n"
      "  case \" $values \" in *\" $prev:\"*)\n"
      "    kind=\" $values \"; kind=\"${kind#* $prev:}\"; kind=\"${kind%% *}\"\n"
      "    _zab_files \"$kind\"; return ;;\n"
      "  esac\n"
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "  elif [ -n \"$commands\" ]; then\n"
      "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
      "  else\n"
      "    # With --orn, decode's arguments are unit IDs.\n"
      "    [ \"$orn\" = 1 ] && { COMPREPLY=(); return; }\n"
      "    local kinds=($arguments)\n"
      "    [ ${#kinds[@]} -eq 0 ] && { COMPREPLY=(); return; }\n"
      "    [ \"$given\" -ge ${#kinds[@]} ] && given=$((${#kinds[@]} - 1))\n"
      "    _zab_files \"${kinds[$given]}\"\n"
      "  fi\n"
      "}\n"
      "complete -o filenames -F _zab zab\n";
  return script;
}

}  // namespace

// An unknown kind is turned away before anything reaches standard output, so a redirected file
// never receives half a reference.
int PrintReference(CLI::App& app, const std::string& kind) {
  std::string text;
  if (kind == "man")
    text = ManPage(app);
  else if (kind == "bash")
    text = Completion(app);
  else
    return PrintError("--reference: give man or bash"), kExitUsage;
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed here, while the exit status can still report a failure.
  return std::fflush(stdout) == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace zabcli
