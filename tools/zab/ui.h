// How the tool speaks to its user: how much it says (--quiet, -v), whether
// its summary is text or JSON, "did you mean" for a mistyped word, and the
// library's refusals of modules said the way a user reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace zabcli {

enum class Verbosity { Quiet, Normal, Verbose };

struct Conventions {
  Verbosity verbosity = Verbosity::Normal;
  bool json = false;          // the summary is a JSON document on stdout
  bool stdoutTaken = false;   // stdout carries data (decode -c): summaries go to stderr
  std::string command;        // "encode", for the JSON summary
  uint64_t memoryLimit = 0;   // --memory-limit in bytes: what one decode may ask for (0: the library's own)
  std::vector<std::string> errors;  // every error said on stderr, for a JSON document that has no summary
  bool documentPrinted = false;     // the run's JSON document is on stdout
};

// The conventions of this run, set once from the command line.
Conventions& Ui();
inline bool Quiet() { return Ui().verbosity == Verbosity::Quiet; }
inline bool Verbose() { return Ui().verbosity == Verbosity::Verbose; }

// Edits (insertions, deletions, changes, swaps of neighbours) from a to b.
size_t EditDistance(std::string_view a, std::string_view b);
// The candidate a mistyped word was most likely meant to be, or "" when none
// is close enough to suggest.
std::string ClosestMatch(std::string_view word, const std::vector<std::string>& candidates);

// Bytes outside 0x20..0x7E become '?' and trailing blanks go, so names print
// and serialise safely.
std::string Printable(std::string_view text);

// Why the library could not read a module of a ZAB_FORMAT_: "truncated:
// ends at byte N of M" when its own header says it goes on, else "not an
// Impulse Tracker module".
std::string UnreadableModule(std::span<const uint8_t> module, int format);

}  // namespace zabcli
