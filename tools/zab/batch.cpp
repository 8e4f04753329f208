// Progress bar, byte counts and the end-of-batch summary.
#include "batch.h"

#include <unistd.h>

#include "files.h"

namespace zabcli {

namespace {

constexpr size_t kBarWidth = 30;
constexpr size_t kNameWidth = 40;

std::string ShortName(const std::string& name) {
  if (name.size() <= kNameWidth) return name;
  return "..." + name.substr(name.size() - (kNameWidth - 3));
}

std::string Bytes(uint64_t bytes) {
  return std::to_string(bytes) + " (" + HumanSize(bytes) + ")";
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
  if (length == 0 || length > text.size() - at) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  uint8_t second = byte(at + 1);
  if (lead == 0xC2 && second < 0xA0) return 0;          // C1 controls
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
    out += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, ch) : Hex(c);
  }
  return out;
}

void PrintError(const std::string& message) { std::fprintf(stderr, "zab: %s\n", ForTerminal(message).c_str()); }


void RefuseExisting(std::span<const std::filesystem::path> existing) {
  constexpr size_t kShown = 10;
  for (size_t i = 0; i < existing.size() && i < kShown; ++i)
    PrintError(existing[i].string() + " exists already; nothing was written (-f replaces it)");
  if (existing.size() > kShown)
    PrintError("and " + std::to_string(existing.size() - kShown) + " more files exist already");
}

Batch::Batch(std::string verb, size_t total)
    : verb_(std::move(verb)), total_(total), progress_(::isatty(STDERR_FILENO) == 1 && total > 1) {}

Batch::~Batch() { ClearProgress(); }

void Batch::SetLabels(std::string inLabel, std::string outLabel) {
  inLabel_ = std::move(inLabel);
  outLabel_ = std::move(outLabel);
}

void Batch::Begin(const std::string& name) {
  begun_ = begun_ < total_ ? begun_ + 1 : 1;  // a second pass over the files starts again
  if (progress_) DrawProgress(name);
}

void Batch::Line(const std::string& text) {
  ClearProgress();
  std::fprintf(stdout, "%s\n", ForTerminal(text).c_str());
  std::fflush(stdout);
}

void Batch::Succeeded(uint64_t bytesIn, uint64_t bytesOut) {
  ++done_;
  ++succeeded_;
  fileBytesIn_ += bytesIn;
  fileBytesOut_ += bytesOut;
}

void Batch::Failed(const std::string& name, const std::string& message) {
  ++done_;
  ClearProgress();
  PrintError(name + ": " + message);
  failures_.emplace_back(name, message);
}

void Batch::AddIn(const std::string& label, uint64_t bytes) { extraIn_.emplace_back(label, bytes); }
void Batch::AddOut(const std::string& label, uint64_t bytes) { extraOut_.emplace_back(label, bytes); }

void Batch::DrawProgress(const std::string& name) {
  size_t filled = total_ == 0 ? kBarWidth : (begun_ - 1) * kBarWidth / total_;
  std::string bar(filled, '#');
  bar.resize(kBarWidth, '.');
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), begun_, total_, ForTerminal(ShortName(name)).c_str());
  std::fflush(stderr);
  progressShown_ = true;
}

void Batch::ClearProgress() {
  if (!progressShown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  progressShown_ = false;
}

void Batch::PrintSummary(std::FILE* out) {
  ClearProgress();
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
  if (!extraOut_.empty() || !extraIn_.empty())
    std::fprintf(out, "total:     in %s, out %s\n", Bytes(totalIn).c_str(), Bytes(totalOut).c_str());
  if (totalIn > 0)
    std::fprintf(out, "ratio:     %.1f%% (out / in)\n",
                 100.0 * static_cast<double>(totalOut) / static_cast<double>(totalIn));
  else
    std::fprintf(out, "ratio:     -\n");
  if (!failures_.empty()) {
    std::fprintf(out, "failed:\n");
    for (const auto& [name, message] : failures_)
      std::fprintf(out, "  %s: %s\n", ForTerminal(name).c_str(), ForTerminal(message).c_str());
  }
  std::fflush(out);
}

}  // namespace zabcli
