// The man page zab(1) and the bash completion, written from the tool's own
// command-line definitions, so they list exactly the commands and options
// (with the same words) that --help shows.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zabcli {

// `kind` "man" prints the troff source of zab(1), "bash" the completion
// script; the exit status is 2 for any other kind.
int PrintReference(CLI::App& app, const std::string& kind);

}  // namespace zabcli
