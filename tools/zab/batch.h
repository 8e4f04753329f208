// The bookkeeping of a batch: progress on stderr when stderr is a terminal
// (every stage of the job, with rate and time left), the byte counts, the
// files that failed with the reason for each, and the summary (text, or JSON
// with --json) and exit status at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zabcli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "zab: <message>" on stderr, escaped as below.
void PrintError(const std::string& message);

// The exit status of the run, after its last words: with --json, a run that
// printed no JSON document (a usage error, a refusal) prints one now, with
// the status and every error it said, so that standard output always
// carries exactly one.
int EndOfRun(int status);

// Text as a terminal may be shown it: control bytes (C0, DEL, C1) and bytes
// that are not UTF-8 become \xNN, so no name from a file or a folder can move
// the cursor or retitle the window. Every line the tool prints goes through it.
std::string ForTerminal(std::string_view text);
// An 8-bit text from inside a file (a unit ID, a pack name): every byte
// outside printable ASCII, and the backslash, written as \xNN.
std::string EscapedBytes(std::string_view text);

// Prints the refusal for `existing` (nothing is replaced without -f).
void RefuseExisting(std::span<const std::filesystem::path> existing);

class Batch {
 public:
  // `verb` names what happened to a file that succeeded ("encoded").
  Batch(std::string verb, size_t total);
  ~Batch();

  // Starts a stage of the job ("reading", "writing the pack"); `steps` is how
  // many Begin calls it will have (0: a single step, shown with its label).
  void Stage(const std::string& label, size_t steps);
  // Shows the file being worked on (progress only).
  void Begin(const std::string& name);
  // `details` (JSON object) joins the file's record in the JSON summary.
  void Succeeded(const std::string& name, uint64_t bytesIn, uint64_t bytesOut, nlohmann::json details = {});
  // The same for the file of the last Begin.
  void Succeeded(uint64_t bytesIn, uint64_t bytesOut) { Succeeded(current_, bytesIn, bytesOut); }
  // Records the failure; the message is shown at once and again in the summary.
  void Failed(const std::string& name, const std::string& message);
  // Bytes read or written once for the whole batch, such as the pack.
  void AddIn(const std::string& label, uint64_t bytes);
  void AddOut(const std::string& label, uint64_t bytes);
  // A fact about the whole batch for the JSON summary ("pack": {...}).
  void Note(const std::string& key, nlohmann::json value);

  // Prints a line of the text report on stdout, clearing the progress first
  // (nothing with --quiet or --json).
  void Line(const std::string& text);

  // Labels of the per-file byte counts in the summary ("modules", "tunes").
  void SetLabels(std::string inLabel, std::string outLabel);
  // The text summary says no ratio (a check's modules are not made of its tunes).
  void WithoutRatio() { ratio_ = false; }

  // The summary on `out` (stderr when stdout carries data), as text or JSON;
  // with --quiet no text (the JSON document is data, and is printed).
  void PrintSummary(std::FILE* out);
  int ExitStatus() const { return failures_.empty() && succeeded_ > 0 ? kExitOk : kExitSomeFailed; }
  size_t failedCount() const { return failures_.size(); }
  size_t succeededCount() const { return succeeded_; }

 private:
  using Clock = std::chrono::steady_clock;
  void DrawProgress(bool force);
  void ClearProgress();
  void PrintTextSummary(std::FILE* out);
  nlohmann::json JsonSummary() const;

  std::string verb_;
  size_t total_;
  size_t succeeded_ = 0;
  bool progress_;
  bool plainProgress_;  // a terminal that takes no escapes (TERM=dumb): a line now and then
  bool progressShown_ = false;
  bool ratio_ = true;
  std::string stage_;
  size_t stageSteps_ = 0;
  size_t stageBegun_ = 0;
  std::string current_;
  Clock::time_point stageStart_;
  Clock::time_point lastDrawn_;
  std::string inLabel_ = "files";
  std::string outLabel_ = "files";
  uint64_t fileBytesIn_ = 0;
  uint64_t fileBytesOut_ = 0;
  std::vector<std::pair<std::string, uint64_t>> extraIn_;
  std::vector<std::pair<std::string, uint64_t>> extraOut_;
  std::vector<std::pair<std::string, std::string>> failures_;
  nlohmann::json results_ = nlohmann::json::array();
  nlohmann::json notes_ = nlohmann::json::object();
};

// JSON text of a value whose strings (file names) need not be UTF-8: bytes
// that are not become U+FFFD.
std::string JsonText(const nlohmann::json& value);

}  // namespace zabcli
