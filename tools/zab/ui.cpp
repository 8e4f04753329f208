// The tool's conventions of speech: verbosity, suggestions, and the library's
// refusals of modules said for a user, a truncated one measured against its
// headers by the library.
#include "ui.h"

#include <algorithm>
#include <cstdio>

#include "zab.h"

namespace zabcli {

Conventions& Ui() {
  static Conventions conventions;
  return conventions;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the usual table suffice.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

std::string ClosestMatch(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& c : candidates) {
    size_t d = EditDistance(word, c);
    if (d < bestDistance) bestDistance = d, best = c;
  }
  // A third of the word may be wrong (at least one edit): "enocde" is
  // "encode", "--vorbsi" is "--vorbis", but "x" is nothing in particular.
  size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
  return bestDistance <= std::max<size_t>(1, letters / 3) ? best : std::string();
}

namespace {

const char* FormatName(int format) {
  switch (format) {
    case ZAB_FORMAT_IT: return "an Impulse Tracker module";
    case ZAB_FORMAT_XM: return "a Fast Tracker 2 module";
    case ZAB_FORMAT_S3M: return "a Scream Tracker 3 module";
    case ZAB_FORMAT_MOD: return "a ProTracker module";
    default: return "a module";
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string UnreadableModule(std::span<const uint8_t> module, int format) {
  zab_module_extent e{};
  if (zab_module_extent_query(format, module.data(), module.size(), &e) == ZAB_OK && e.known && e.end > module.size())
    return "truncated: ends at byte " + std::to_string(module.size()) + " of " + (e.exact ? "" : "at least ") +
           std::to_string(e.end);
  return std::string("not ") + FormatName(format);
}

}  // namespace zabcli
