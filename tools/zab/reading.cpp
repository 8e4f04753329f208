// Tunes, packs and containers read through libzab.
#include "reading.h"

#include "files.h"
#include "ui.h"

namespace zabcli {

// Puts libzab's results into the tool's own terms: reports, units and sentences for the user. A
// Library holds the one context with its password and memory limit; when that context could not be
// made, UsePackFile answers ZAB_E_NO_MEMORY. The header and tune readers first query the bytes,
// and when a query fails they work out the reason and leave it as text in error. The remaining
// functions turn codes, sizes and unit IDs into names and messages, and where there is nothing to
// complain about the check texts are empty.
Library::Library(const Password& password) : context_(zab_context_new()) {
  if (!context_) return;
  zab_set_password(context_.get(), password.given() ? password.text.c_str() : nullptr);
  memoryLimit_ = Ui().memoryLimit;
  zab_set_memory_limit(context_.get(), memoryLimit_);
}

// Both figures come from the Library: the amount asked for from its context, the limit from the
// copy its constructor kept.
std::string MemoryLimitText(const Library& library) {
  return "rebuilding it needs " + HumanSize(zab_memory_asked(library.context())) +
         " of memory, more than the limit of " + HumanSize(library.memoryLimit()) + " (--memory-limit)";
}

// "512m" splits into 512 and "M", shift 20, and gives 536870912. bytes is written only when the
// text is accepted.
bool ParseMemoryLimit(const std::string& text, uint64_t& bytes) {
  if (text == "max") return bytes = 0, true;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // With no digits std::stoull would throw, and so it would on a number past 64 bits; 15 digits
  // always fit. This also turns away "", "-5" and "M".
  if (digits == 0 || digits > 15) return false;
  const uint64_t number = std::stoull(text.substr(0, digits));
  std::string suffix = text.substr(digits);
  for (char& c : suffix)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  unsigned shift = 0;
  if (suffix.empty() || suffix == "B") shift = 0;
  else if (suffix == "K" || suffix == "KIB" || suffix == "KB") shift = 10;
  else if (suffix == "M" || suffix == "MIB" || suffix == "MB") shift = 20;
  else if (suffix == "G" || suffix == "GIB" || suffix == "GB") shift = 30;
  else return false;
  // Checked before shifting, since the lost bits would go unnoticed: 17179869184G is exactly 2 to
  // the 64th and would come out as 0, which means no limit.
  if (number > (~uint64_t{0} >> shift)) return false;
  bytes = number << shift;
  return true;
}

int Library::UsePackFile(const std::string& path) {
  if (!context_) return ZAB_E_NO_MEMORY;
  // The paths are compared as text, so another spelling of the same file is handed to the library
  // again.
  if (!packPath_.empty() && path == packPath_) return ZAB_OK;
  // Forgotten before the call, so that after a failure no path counts as in use and asking for the
  // earlier pack again really loads it.
  packPath_.clear();
  int result = zab_use_pack_file(context_.get(), path.c_str());
  if (result == ZAB_OK) packPath_ = path;
  return result;
}

namespace {

std::string Version(uint8_t major, uint8_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

// Asks the library a second time, now for the reason. headerOnly has to match the query that
// failed, so that the same part of the tune is judged.
std::string TuneProblemText(std::span<const uint8_t> tune, bool headerOnly) {
  int problem = ZAB_TUNE_NOT_TUNE;
  uint8_t major = 0, minor = 0;
  zab_format_versions newest{};
  zab_get_format_versions(&newest);
  if (zab_tune_problem(tune.data(), tune.size(), headerOnly ? 1 : 0, &problem, &major, &minor) != ZAB_OK)
    return "the tune is 4 GiB or larger";
  switch (problem) {
    case ZAB_TUNE_NOT_TUNE: return "not a ZAB tune (no \"ZAB1\" header)";
    case ZAB_TUNE_NEWER:
      return "tune version " + Version(major, minor) + " is newer than " +
             Version(newest.tune_major, newest.tune_minor) + ", the newest this tool reads";
    case ZAB_TUNE_HEADER_CUT: return "tune header is cut short";
    case ZAB_TUNE_IMAGE_CUT: return "tune is cut short inside its packed image";
    case ZAB_TUNE_EXTRAS_CUT: return "tune is cut short inside its extra entry list";
    case ZAB_TUNE_RECORDS_CUT: return "tune is cut short inside its sample records";
    default: break;
  }
  return "the tune cannot be read";
}

}  // namespace

// Works in two passes: the first, without buffers, learns the counts, and the second fills vectors
// of just that size. The report counts only when the result is true, as a failure in the second
// pass leaves it already sized.
bool ReadTune(std::span<const uint8_t> tune, TuneReport& report, std::string& error) {
  report = TuneReport{};
  if (zab_tune_query(tune.data(), tune.size(), &report.info, nullptr, 0) != ZAB_OK ||
      zab_tune_layout_query(tune.data(), tune.size(), &report.layout, nullptr, 0) != ZAB_OK) {
    error = TuneProblemText(tune, false);
    return false;
  }
  // Both vectors must have their final size before the second pass, which writes through their
  // data pointers.
  report.records.resize(report.info.sample_count);
  report.extras.resize(report.layout.extra_count);
  if (zab_tune_query(tune.data(), tune.size(), &report.info, report.records.data(), report.records.size()) !=
          ZAB_OK ||
      zab_tune_layout_query(tune.data(), tune.size(), &report.layout, report.extras.data(), report.extras.size()) !=
          ZAB_OK) {
    error = "out of memory";
    return false;
  }
  return true;
}

bool ReadTuneHeader(std::span<const uint8_t> tune, zab_tune_info& info, std::string& error) {
  if (zab_tune_header_query(tune.data(), tune.size(), &info) == ZAB_OK) return true;
  error = TuneProblemText(tune, true);
  return false;
}

bool ReadPackHeader(std::span<const uint8_t> pack, zab_pack_info& info, std::string& error) {
  int problem = ZAB_PACK_NOT_PACK;
  if (zab_pack_header_query(pack.data(), pack.size(), &info, &problem) == ZAB_OK) return true;
  zab_format_versions newest{};
  zab_get_format_versions(&newest);
  switch (problem) {
    case ZAB_PACK_NEWER:
      // The version is taken from info although the query failed, so this case relies on the query
      // having filled it in.
      error = "pack version " + Version(info.version_major, info.version_minor) + " is newer than " +
              Version(newest.pack_major, newest.pack_minor) + ", the newest this tool reads";
      break;
    case ZAB_PACK_HEADER_CUT: error = "pack header is cut short"; break;
    default: error = "not a DUL pack (no \"DUL1\" header)"; break;
  }
  return false;
}

// Records come first, in tune order, then the extras. Duplicates stay: two samples that use entry
// 7 list it twice.
std::vector<uint32_t> EntriesNeeded(const TuneReport& tune) {
  std::vector<uint32_t> needed;
  needed.reserve(tune.records.size() + tune.extras.size());
  for (const zab_sample_record& r : tune.records) needed.push_back(r.pack_index);
  needed.insert(needed.end(), tune.extras.begin(), tune.extras.end());
  return needed;
}

const char* TransformName(int transform) {
  switch (transform) {
    case ZAB_TRANSFORM_WHOLE: return "whole";
    case ZAB_TRANSFORM_REVERSED: return "reversed";
    case ZAB_TRANSFORM_PREFIX: return "prefix";
    case ZAB_TRANSFORM_JOINED: return "joined";
    case ZAB_TRANSFORM_REVERSED_SUFFIX: return "reversed-suffix";
    default: break;
  }
  return "unknown";
}

std::string EntryCheckText(const zab_entry_check& check, const std::string& packLabel) {
  // Shared by the cases where a wrong key and damaged bytes look alike; only ZAB_CHECK_WRONG_KEY
  // puts it down to the password alone.
  const std::string damaged = "wrong password or damaged pack";
  const std::string entry = "entry " + std::to_string(check.entry) + " of " + packLabel;
  switch (check.problem) {
    case ZAB_CHECK_PASSED: return {};
    case ZAB_CHECK_MISSING_ENTRY:
      return "it needs pack entry " + std::to_string(check.entry) + ", but " + packLabel + " has " +
             std::to_string(check.pack_entries);
    case ZAB_CHECK_SIGNATURE: return damaged + " (" + entry + " does not match its signature)";
    case ZAB_CHECK_NOT_VORBIS: return damaged + " (" + entry + " is no Ogg Vorbis stream that decodes)";
    case ZAB_CHECK_NO_EXPAND: return damaged + ": " + entry + " does not expand";
    case ZAB_CHECK_PACK_CUT: return damaged + ": " + packLabel + " is cut short";
    case ZAB_CHECK_WRONG_KEY:
      return "wrong password, or none given for " + packLabel + ", which is scrambled (" + entry +
             " matches its signature only under another key)";
    default: break;
  }
  // The entries themselves do not load: the pack ends early or is garbled.
  return packLabel + " is cut short or damaged: its entries cannot be read";
}

// On false, info may already be the new unit's while held and data are still the old ones.
bool ReadUnit(const zab_container* container, uint32_t index, Unit& unit) {
  void* data = nullptr;
  size_t size = 0;
  if (zab_container_unit(container, index, &unit.info) != ZAB_OK ||
      zab_container_unit_data(container, index, &data, &size) != ZAB_OK)
    return false;
  // Frees the buffer the unit held before, so the old span is dead until the next line replaces
  // it. The new span is valid only as long as held keeps this buffer.
  unit.held.reset(data);
  unit.data = std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
  return true;
}

bool FirstPackUnit(const zab_container* container, uint32_t& index) {
  uint32_t count = zab_container_unit_count(container);
  for (uint32_t i = 0; i < count; ++i) {
    // A unit whose description cannot be read is passed over, and index is left alone unless a
    // pack is found.
    zab_unit_info info{};
    if (zab_container_unit(container, i, &info) == ZAB_OK && info.type == ZAB_UNIT_PACK) return index = i, true;
  }
  return false;
}

std::string FileNameFromId(const std::string& id) {
  auto hex = [](uint8_t byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{'%', kDigits[byte >> 4], kDigits[byte & 15]};
  };
  // "." and ".." would name folders, so their dots are escaped: ".." becomes "%2E%2E", while
  // "a..b" stays as it is.
  bool onlyDots = id.find_first_not_of('.') == std::string::npos;
  if (id.empty()) return hex(0);
  std::string name;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~' || c == '+' || (c == '.' && !onlyDots);
    // "a/b%" becomes "a%2Fb%25".
    name += plain ? std::string(1, c) : hex(static_cast<uint8_t>(c));
  }
  return name;
}

std::string LengthProblem(const zab_tune_layout& layout, size_t moduleBytes) {
  // Widened to signed 64 bits before subtracting, because the delta may be negative: an image of
  // 1000 with a delta of -200 expects a module of 1200 bytes.
  const int64_t expected = int64_t{layout.image_length} - layout.size_delta;
  if (static_cast<int64_t>(moduleBytes) == expected) return {};
  return "it rebuilds " + std::to_string(moduleBytes) + " bytes, but records a module of " + std::to_string(expected) +
         " (its pack is damaged or another collection's)";
}

}  // namespace zabcli
