// The command line read once before CLI11 parses it, so that every mistake
// is said in the tool's own words, once, with a suggestion where one helps:
// an unknown command or option (long or short), an option without its
// value or given twice, an argument too many, and what a command needs but
// was not given.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zabcli {

// "" when CLI11 can take the command line as it is; else what is wrong,
// starting with the command it concerns ("encode: ..."). `command` is the
// command the words name ("orn list"; "" for none).
std::string CommandLineProblem(CLI::App& app, int argc, char** argv, std::string& command);

// What a CLI11 failure says, in the tool's words, for the few it still
// finds (a value its check refuses).
std::string ParseFailure(const std::string& command, const CLI::ParseError& error);

// True when --json stands among the words (before a "--"): a failed
// command line then still answers with a JSON document.
bool AsksForJson(int argc, char** argv);

}  // namespace zabcli
