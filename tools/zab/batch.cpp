// Progress, byte counts and the end-of-batch summary.
#include "batch.h"

#include <unistd.h>

#include <cstdlib>

#include "files.h"
#include "ui.h"

namespace zabcli {

namespace {

// Turns the events of a run over many files into progress on stderr and a closing summary, as text
// or as a JSON document. A stage is opened with Stage, each step is announced with Begin, and the
// outcome goes to Succeeded or Failed, whose counters and records PrintSummary reads at the end.
// The progress line is left without a newline, so whatever prints next has to erase it first;
// progressShown_ remembers whether there is one. File names are escaped for the terminal but kept
// raw in the JSON records, where JsonText deals with bytes that are not UTF-8.
constexpr size_t kBarWidth = 24;
constexpr size_t kNameWidth = 32;
// Often enough to look alive, rarely enough to cost nothing on 7,000 files.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// On a terminal that cannot redraw a line, each line stays: fewer of them.
constexpr auto kPlainLineEvery = std::chrono::seconds(5);

// A terminal that moves no cursor and clears no line (Emacs's shell, a
// serial console) says so with TERM=dumb, or by naming none.
bool DumbTerminal() {
  const char* term = std::getenv("TERM");
  // The null test comes first because a string_view must not be built from a null pointer.
  return term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
}

// Keeps the end of a long path, where the file's own name is: 40 bytes become "..." and the last
// 29, 32 in all. The width counts bytes, not characters.
std::string ShortName(const std::string& name) {
  if (name.size() <= kNameWidth) return name;
  return "..." + name.substr(name.size() - (kNameWidth - 3));
}

std::string Bytes(uint64_t bytes) { return std::to_string(bytes) + " (" + HumanSize(bytes) + ")"; }

std::string TimeText(double seconds) {
  // Rounded before it is split, so 59.6 seconds give 1:00 and not 0:60.
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

// Length of the well-formed UTF-8 sequence at `at` that is not a C1 control
// (U+0080 to U+009F), or 0.
size_t Utf8Length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // Must precede the reads below: it ensures that every byte of the sequence, the second included,
  // lies inside the text.
  if (length == 0 || length > text.size() - at) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  uint8_t second = byte(at + 1);
  if (lead == 0xC2 && second < 0xA0) return 0;          // C1 controls
  // E0 80 AF, for example, would be a three-byte spelling of the slash.
  if (lead == 0xE0 && second < 0xA0) return 0;          // overlong
  if (lead == 0xF0 && second < 0x90) return 0;          // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;         // beyond U+10FFFF
  if (lead == 0xED && second >= 0xA0) return 0;         // surrogates
  return length;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += text[i++];
    } else if (size_t n = c >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Consumes a single byte, so the scan resumes at the very next one. The C1 control C2 9B
      // comes out as \xC2\x9B, each half refused in its own turn.
      out += Hex(c);
      ++i;
    }
  }
  return out;
}

std::string EscapedBytes(std::string_view text) {
  std::string out;
  for (char ch : text) {
    uint8_t c = static_cast<uint8_t>(ch);
    // The backslash is escaped too, so a literal \x41 in the text becomes \x5Cx41 and cannot be
    // mistaken for an escaped byte.
    out += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, ch) : Hex(c);
  }
  return out;
}

void PrintError(const std::string& message) {
  std::fprintf(stderr, "zab: %s\n", ForTerminal(message).c_str());
  // Stored unescaped: ForTerminal is for the screen, and JsonText does its own escaping.
  if (Ui().json) Ui().errors.push_back(message);
}

int EndOfRun(int status) {
  // A summary already sent to stdout has set documentPrinted, so no second document follows it.
  if (!Ui().json || Ui().documentPrinted) return status;
  nlohmann::json document = {{"command", Ui().command}, {"exit_status", status}, {"errors", Ui().errors}};
  std::printf("%s\n", JsonText(document).c_str());
  std::fflush(stdout);
  return status;
}


// Names at most ten paths and counts the rest: 13 give ten messages and "and 3 more". Each message
// is a separate entry in the JSON errors.
void RefuseExisting(std::span<const std::filesystem::path> existing) {
  constexpr size_t kShown = 10;
  for (size_t i = 0; i < existing.size() && i < kShown; ++i)
    PrintError(existing[i].string() + " exists already; nothing was written (-f replaces it)");
  if (existing.size() > kShown)
    PrintError("and " + std::to_string(existing.size() - kShown) + " more files exist already");
}

std::string JsonText(const nlohmann::json& value) {
  // The default error handler throws on a string that is not UTF-8, so a single odd file name
  // would cost the whole document.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Batch::Batch(std::string verb, size_t total)
    : verb_(std::move(verb)), total_(total), progress_(::isatty(STDERR_FILENO) == 1 && !Quiet()),
      plainProgress_(DumbTerminal()) {
  // The empty label draws nothing yet. A batch that opens no stage of its own counts its files
  // here, with verb_ as the label.
  Stage("", total);
}

// Keeps a half-drawn line from staying on the terminal when the batch ends without a summary.
Batch::~Batch() { ClearProgress(); }

void Batch::SetLabels(std::string inLabel, std::string outLabel) {
  inLabel_ = std::move(inLabel);
  outLabel_ = std::move(outLabel);
}

void Batch::Stage(const std::string& label, size_t steps) {
  stage_ = label;
  stageSteps_ = steps;
  stageBegun_ = 0;
  // The short form of Succeeded takes its name from here, so it needs a Begin after each Stage.
  current_.clear();
  stageStart_ = Clock::now();
  if (progress_ && !label.empty()) DrawProgress(true);
}

void Batch::Begin(const std::string& name) {
  ++stageBegun_;
  current_ = name;
  // The first and last steps skip the redraw limit, so a quick stage still shows up and the
  // counter reaches its end.
  if (progress_) DrawProgress(stageBegun_ == 1 || stageBegun_ == stageSteps_);
}

void Batch::Line(const std::string& text) {
  if (Quiet() || Ui().json) return;
  ClearProgress();
  std::FILE* out = Ui().stdoutTaken ? stderr : stdout;
  std::fprintf(out, "%s\n", ForTerminal(text).c_str());
  std::fflush(out);
}

void Batch::Succeeded(const std::string& name, uint64_t bytesIn, uint64_t bytesOut, nlohmann::json details) {
  ++succeeded_;
  fileBytesIn_ += bytesIn;
  fileBytesOut_ += bytesOut;
  nlohmann::json record = {{"file", name}, {"bytes_in", bytesIn}, {"bytes_out", bytesOut}};
  // Details win over the fields set above when keys coincide, but the batch's byte totals keep the
  // arguments. The default argument is null, not an object, and is passed over.
  if (details.is_object()) record.update(details);
  if (Verbose()) {
    std::string line = (record.contains("unchanged") ? std::string("unchanged") : verb_) + " " + name;
    // An "output" detail has to be a string, or get throws.
    if (record.contains("output")) line += " -> " + record["output"].get<std::string>();
    Line(line + " (" + std::to_string(bytesIn) + " -> " + std::to_string(bytesOut) + " bytes)");
  }
  results_.push_back(std::move(record));
}

void Batch::Failed(const std::string& name, const std::string& message) {
  ClearProgress();
  PrintError(name + ": " + message);
  failures_.emplace_back(name, message);
}

void Batch::AddIn(const std::string& label, uint64_t bytes) { extraIn_.emplace_back(label, bytes); }
void Batch::AddOut(const std::string& label, uint64_t bytes) { extraOut_.emplace_back(label, bytes); }
void Batch::Note(const std::string& key, nlohmann::json value) { notes_[key] = std::move(value); }

// "encoding  [#####.....] 120/7400  410/s  0:17 left  path/of/the/file.it"
void Batch::DrawProgress(bool force) {
  Clock::time_point now = Clock::now();
  // A skipped draw leaves lastDrawn_ alone, so the interval runs from the last line really shown.
  if (!force && now - lastDrawn_ < (plainProgress_ ? Clock::duration(kPlainLineEvery) : kRedrawEvery)) return;
  if (plainProgress_ && force && stageBegun_ > 1 && stageBegun_ == stageSteps_) return;  // no line for the last step
  lastDrawn_ = now;
  std::string line = stage_.empty() ? verb_ : stage_;
  if (stageSteps_ > 1) {
    // Begin counts a step as it starts, so the finished ones are one fewer. At step 6 of 10, done
    // is 5 and the bar gets 5 * 24 / 10 = 12 marks.
    size_t done = stageBegun_ > 0 ? stageBegun_ - 1 : 0;
    std::string bar(done * kBarWidth / stageSteps_, '#');
    bar.resize(kBarWidth, '.');
    line += "  [" + bar + "] " + std::to_string(stageBegun_) + "/" + std::to_string(stageSteps_);
    double elapsed = std::chrono::duration<double>(now - stageStart_).count();
    if (done > 0 && elapsed > 0) {
      double rate = static_cast<double>(done) / elapsed;
      char text[32];
      std::snprintf(text, sizeof text, rate >= 10 ? "%.0f/s" : "%.1f/s", rate);
      // Five steps done in 10 seconds make 0.5/s, and five remaining give "0:10 left". The
      // subtraction is unsigned, so it relies on Begin being called no more often than Stage
      // announced.
      line += std::string("  ") + text + "  " + TimeText(static_cast<double>(stageSteps_ - done) / rate) + " left";
    }
  } else {
    line += "...";
  }
  // Shortened before escaping, so that the cut cannot fall inside a \xNN.
  if (!current_.empty()) line += "  " + ForTerminal(ShortName(current_));
  if (plainProgress_) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    // Returns to the line's start and erases it; without a newline, the next draw lands on the
    // same line.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    progressShown_ = true;
  }
  std::fflush(stderr);
}

void Batch::ClearProgress() {
  if (!progressShown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  progressShown_ = false;
}

void Batch::PrintSummary(std::FILE* out) {
  ClearProgress();
  // Later Stage or Begin calls then draw nothing beneath the summary.
  progress_ = false;
  if (Ui().stdoutTaken) out = stderr;
  if (Ui().json) {
    std::fprintf(out, "%s\n", JsonText(JsonSummary()).c_str());
    Ui().documentPrinted = out == stdout;
  } else if (!Quiet()) {
    PrintTextSummary(out);
  }
  std::fflush(out);
}

nlohmann::json Batch::JsonSummary() const {
  nlohmann::json in = {{inLabel_, fileBytesIn_}}, out = {{outLabel_, fileBytesOut_}};
  uint64_t totalIn = fileBytesIn_, totalOut = fileBytesOut_;
  for (const auto& [label, bytes] : extraIn_) in[label] = bytes, totalIn += bytes;
  for (const auto& [label, bytes] : extraOut_) out[label] = bytes, totalOut += bytes;
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& [name, message] : failures_) failed.push_back({{"file", name}, {"error", message}});
  nlohmann::json summary = {{"command", Ui().command}, {"files", total_}, {"succeeded", succeeded_},
                            {"failed", failures_.size()}, {"bytes_in", in}, {"bytes_out", out},
                            {"total_in", totalIn}, {"total_out", totalOut}};
  // A fraction here, where the text summary prints a percentage: 0.425 against 42.5%. With no
  // bytes read it is null, which avoids dividing by zero.
  summary["ratio"] = totalIn > 0 ? nlohmann::json(static_cast<double>(totalOut) / static_cast<double>(totalIn))
                                 : nlohmann::json(nullptr);
  summary["exit_status"] = ExitStatus();
  summary["results"] = results_;
  summary["failures"] = std::move(failed);
  // Merged last, so a note replaces a standard field of the same name.
  for (const auto& [key, value] : notes_.items()) summary[key] = value;
  return summary;
}

void Batch::PrintTextSummary(std::FILE* out) {
  uint64_t totalIn = fileBytesIn_;
  uint64_t totalOut = fileBytesOut_;
  std::fprintf(out, "files:     %zu (%zu %s, %zu failed)\n", total_, succeeded_, verb_.c_str(), failures_.size());
  std::fprintf(out, "bytes in:  %s %s\n", inLabel_.c_str(), Bytes(fileBytesIn_).c_str());
  for (const auto& [label, bytes] : extraIn_) {
    std::fprintf(out, "           %s %s\n", label.c_str(), Bytes(bytes).c_str());
    totalIn += bytes;
  }
  std::fprintf(out, "bytes out: %s %s\n", outLabel_.c_str(), Bytes(fileBytesOut_).c_str());
  for (const auto& [label, bytes] : extraOut_) {
    std::fprintf(out, "           %s %s\n", label.c_str(), Bytes(bytes).c_str());
    totalOut += bytes;
  }
  // Without extra counts, the totals would only repeat the two lines above.
  if (!extraOut_.empty() || !extraIn_.empty())
    std::fprintf(out, "total:     in %s, out %s\n", Bytes(totalIn).c_str(), Bytes(totalOut).c_str());
  // With no input bytes a dash stands in for the ratio; after WithoutRatio neither line is
  // printed.
  if (ratio_ && totalIn > 0)
    std::fprintf(out, "ratio:     %.1f%% (out / in)\n",
                 100.0 * static_cast<double>(totalOut) / static_cast<double>(totalIn));
  else if (ratio_)
    std::fprintf(out, "ratio:     -\n");
}

}  // namespace zabcli
