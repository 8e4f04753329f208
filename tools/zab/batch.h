// The bookkeeping of a batch: a progress bar on stderr when stderr is a
// terminal, the byte counts, the files that failed with the reason for each,
// and the summary and exit status at the end.
#pragma once

#include <cstdint>
#include <cstdio>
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

  // Shows the file being worked on (progress bar only).
  void Begin(const std::string& name);
  void Succeeded(uint64_t bytesIn, uint64_t bytesOut);
  // Records the failure; the message is shown at once and again in the summary.
  void Failed(const std::string& name, const std::string& message);
  // Bytes read or written once for the whole batch, such as the pack.
  void AddIn(const std::string& label, uint64_t bytes);
  void AddOut(const std::string& label, uint64_t bytes);

  // Prints a line on stdout, clearing the progress bar first.
  void Line(const std::string& text);

  // Labels of the per-file byte counts in the summary ("modules", "tunes").
  void SetLabels(std::string inLabel, std::string outLabel);

  void PrintSummary(std::FILE* out);
  int ExitStatus() const { return failures_.empty() && succeeded_ > 0 ? kExitOk : kExitSomeFailed; }
  size_t failedCount() const { return failures_.size(); }
  size_t succeededCount() const { return succeeded_; }

 private:
  void DrawProgress(const std::string& name);
  void ClearProgress();

  std::string verb_;
  size_t total_;
  size_t done_ = 0;
  size_t begun_ = 0;
  size_t succeeded_ = 0;
  bool progress_;
  bool progressShown_ = false;
  std::string inLabel_ = "files";
  std::string outLabel_ = "files";
  uint64_t fileBytesIn_ = 0;
  uint64_t fileBytesOut_ = 0;
  std::vector<std::pair<std::string, uint64_t>> extraIn_;
  std::vector<std::pair<std::string, uint64_t>> extraOut_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace zabcli
