// The command line checked word by word against the commands' definitions,
// as CLI11 will read it, so that its mistakes are said by the tool.
#include "usage.h"

#include <algorithm>
#include <map>
#include <vector>

#include "ui.h"

namespace zabcli {

namespace {

using Chain = std::vector<CLI::App*>;

std::vector<CLI::App*> Subcommands(CLI::App* level) {
  return level->get_subcommands([](CLI::App*) { return true; });
}

std::string CommandPath(const Chain& chain) {
  std::string path;
  for (CLI::App* level : chain) path += (path.empty() ? "" : " ") + level->get_name();
  return path;
}

// "encode: " for the words of a command, "" for the tool's own.
std::string Where(const Chain& chain) {
  std::string path = CommandPath(chain);
  return chain.size() > 1 ? path.substr(path.find(' ') + 1) + ": " : "";
}

std::string HelpHint(const Chain& chain) { return "'" + CommandPath(chain) + " --help' lists the options"; }

// "a, b or c"
std::string OneOf(const std::vector<std::string>& words, const char* last) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i)
    text += (i == 0                                          ? ""
             : i + 1 < words.size() || std::string(last) == "," ? ", "
                                                                 : std::string(" ") + last + " ") +
            words[i];
  return text;
}

std::string Quoted(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back("\"" + w + "\"");
  return OneOf(quoted, "or");
}

// Options of a command are looked for there first, then in the commands
// above it (whose options every command takes).
const CLI::Option* FindOption(const Chain& chain, const std::string& name) {
  for (auto level = chain.rbegin(); level != chain.rend(); ++level)
    if (const CLI::Option* o = (*level)->get_option_no_throw(name); o != nullptr && !o->get_positional()) return o;
  return nullptr;
}

bool TakesValue(const CLI::Option& o) { return !o.get_type_name().empty(); }
bool Single(const CLI::Option& o) { return o.get_items_expected_max() == 1; }

// "-p/--pack", "--json"
std::string OptionName(const CLI::Option& o) {
  std::string names;
  for (const std::string& s : o.get_snames()) names += (names.empty() ? "-" : "/-") + s;
  for (const std::string& l : o.get_lnames()) names += (names.empty() ? "--" : "/--") + l;
  return names;
}

bool IsHelpOrVersion(const CLI::Option& o) {
  for (const std::string& l : o.get_lnames())
    if (l == "help" || l == "version") return true;
  return false;
}

// A value such as "-1" for -q, not an option.
bool IsNumber(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-' && !IsNumber(word); }

std::vector<std::string> LongNames(const Chain& chain) {
  std::vector<std::string> names;
  for (CLI::App* level : chain)
    for (const CLI::Option* option : level->get_options())
      if (!option->get_positional())
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

std::string UnknownLong(const Chain& chain, const std::string& name) {
  std::string guess = ClosestMatch(name, LongNames(chain));
  return Where(chain) + "unknown option \"" + name + "\"" +
         (guess.empty() ? "; " + HelpHint(chain) : "; did you mean \"" + guess + "\"?");
}

char OtherCase(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// A short option is one letter, too short to be mistyped the way a word is:
// what it was meant to be is the same letter in the other case (-P for -p),
// or a long option it begins (-a for --append), or, for -V, the version as
// xz and zstd give it.
std::string UnknownShort(const Chain& chain, char letter) {
  std::vector<std::string> guesses;
  std::string other = std::string("-") + OtherCase(letter);
  if (letter == 'V' && FindOption(chain, "--version") != nullptr) {
    guesses.push_back("--version");
  } else if (OtherCase(letter) != letter && FindOption(chain, other) != nullptr) {
    guesses.push_back(other);
  } else {
    // Options with a letter of their own are not meant by another one.
    char lower = OtherCase(letter) < letter ? letter : OtherCase(letter);
    for (const std::string& name : LongNames(chain))
      if (name.size() > 2 && name[2] == lower && FindOption(chain, name)->get_snames().empty())
        guesses.push_back(name);
  }
  std::string word = std::string("-") + letter;
  if (guesses.empty() || guesses.size() > 3) return Where(chain) + "unknown option \"" + word + "\"; " + HelpHint(chain);
  return Where(chain) + "unknown option \"" + word + "\"; did you mean " + Quoted(guesses) + "?";
}

std::string UnknownCommand(const Chain& chain, const std::string& word) {
  std::vector<std::string> names;
  for (CLI::App* command : Subcommands(chain.back())) names.push_back(command->get_name());
  std::string guess = ClosestMatch(word, names);
  return Where(chain) + "unknown command \"" + word + "\"" +
         (guess.empty() ? " (the commands: " + OneOf(names, ",") + ")" : "; did you mean \"" + guess + "\"?");
}

std::vector<const CLI::Option*> Positionals(const CLI::App& command) {
  std::vector<const CLI::Option*> found;
  for (const CLI::Option* o : command.get_options())
    if (o->get_positional()) found.push_back(o);
  return found;
}

// The words a command takes after its options: the most, and how many it
// needs at least.
size_t PositionalRoom(const CLI::App& command) {
  size_t room = 0;
  for (const CLI::Option* p : Positionals(command)) {
    size_t most = static_cast<size_t>(std::max(0, p->get_items_expected_max()));
    room = most >= (1u << 20) || room + most >= (1u << 20) ? (1u << 20) : room + most;
  }
  return room;
}

// Reads the words as CLI11 will; "" with `chain` the commands named, or
// the first mistake.
std::string Scan(CLI::App& app, int argc, char** argv, Chain& chain, bool& help) {
  chain = {&app};
  std::map<const CLI::Option*, int> given;
  size_t positionals = 0;
  bool onlyArguments = false;
  // Counts an option with a value, which must then be there; false with the
  // problem when it is not, or when a single value is given twice.
  auto take = [&](const CLI::Option& o, bool valueAttached, int& i, std::string& problem) {
    if (IsHelpOrVersion(o)) help = true;
    if (!TakesValue(o)) return true;
    if (!valueAttached) {
      if (i + 1 >= argc || LooksLikeOption(argv[i + 1]))
        return problem = Where(chain) + OptionName(o) + " needs a value (" + o.get_type_name() + ")", false;
      ++i;
    }
    if (++given[&o] > 1 && Single(o))
      return problem = Where(chain) + OptionName(o) + " was given twice; give it once", false;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    std::string problem;
    if (!onlyArguments && word == "--") {
      onlyArguments = true;
      continue;
    }
    if (!onlyArguments && word.rfind("--", 0) == 0) {
      const size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      const CLI::Option* o = FindOption(chain, name);
      if (o == nullptr) return UnknownLong(chain, name);
      if (!take(*o, equals != std::string::npos, i, problem)) return problem;
      given.try_emplace(o, 1);
      continue;
    }
    if (!onlyArguments && LooksLikeOption(word)) {
      for (size_t j = 1; j < word.size(); ++j) {
        const CLI::Option* o = FindOption(chain, std::string("-") + word[j]);
        if (o == nullptr) return UnknownShort(chain, word[j]);
        given.try_emplace(o, 0);
        if (!TakesValue(*o)) {
          ++given[o];
          continue;
        }
        // The rest of the word is the value (-q3), or the next word is.
        if (!take(*o, j + 1 < word.size(), i, problem)) return problem;
        break;
      }
      continue;
    }
    std::vector<CLI::App*> commands = Subcommands(chain.back());
    if (!onlyArguments && !commands.empty()) {
      auto next = std::find_if(commands.begin(), commands.end(), [&](CLI::App* c) { return c->check_name(word); });
      if (next == commands.end()) return UnknownCommand(chain, word);
      chain.push_back(*next);
      positionals = 0;
      continue;
    }
    if (++positionals > PositionalRoom(*chain.back())) {
      std::vector<const CLI::Option*> takes = Positionals(*chain.back());
      if (takes.empty()) return Where(chain) + "\"" + word + "\" is not an argument it takes";
      return Where(chain) + "\"" + word + "\" is one argument too many (it takes one " + takes.back()->get_type_name() +
             ")";
    }
  }
  if (help) return {};
  CLI::App& command = *chain.back();
  std::vector<CLI::App*> commands = Subcommands(&command);
  if (!commands.empty()) {
    std::vector<std::string> names;
    for (CLI::App* c : commands) names.push_back(c->get_name());
    return Where(chain) + "give a command: " + OneOf(names, "or") + " ('" + CommandPath(chain) + " --help' says more)";
  }
  for (const CLI::Option* o : command.get_options())
    if (!o->get_positional() && o->get_required() && given.count(o) == 0)
      return Where(chain) + "give " + OptionName(*o) + " " + o->get_type_name() + ": " + o->get_description();
  size_t needed = 0;
  for (const CLI::Option* p : Positionals(command)) {
    ++needed;
    if (p->get_required() && positionals < needed)
      return Where(chain) + "give " + (Single(*p) ? "the " : "at least one ") + p->get_type_name() + ": " +
             p->get_description();
  }
  return {};
}

}  // namespace

std::string CommandLineProblem(CLI::App& app, int argc, char** argv, std::string& command) {
  Chain chain;
  bool help = false;
  std::string problem = Scan(app, argc, argv, chain, help);
  command = chain.size() > 1 ? CommandPath(chain).substr(CommandPath(chain).find(' ') + 1) : "";
  return problem;
}

std::string ParseFailure(const std::string& command, const CLI::ParseError& error) {
  std::string where = command.empty() ? "" : command + ": ";
  std::string what = error.what();
  // The checks of -q and --vorbis say what is wrong in the tool's words.
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) return where + what;
  return where + "cannot read the command line (" + what + "); 'zab " + command + (command.empty() ? "" : " ") +
         "--help' lists the options";
}

bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    if (word == "--json") return true;
  }
  return false;
}

}  // namespace zabcli
