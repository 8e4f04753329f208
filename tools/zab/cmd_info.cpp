// zab info: what a module, tune, pack or container holds. Each file is first
// described as JSON (nlohmann-json); --json prints that, otherwise it is laid
// out as text.
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "batch.h"
#include "commands.h"
#include "files.h"
#include "module_query.h"
#include "password.h"
#include "reading.h"
#include "ui.h"
#include "zab.h"

namespace zabcli {

namespace {

using nlohmann::json;

// Tells a file's kind from its leading magic or its name, then builds one JSON object that both
// output forms share. Describe picks the reader for the kind, and the reader fills keys that
// PrintText later looks up by name, so a renamed key has to change in both places. The "kind" key
// alone decides which text layout is used. RunInfo takes a list of files and carries on past the
// ones that fail, while RunOrnList handles one container and shows only its units.
enum class FileKind { Module, Tune, Pack, Container, Unknown };

// The magic is tested before the name, so a file that starts with ZAB1 is a tune even when it is
// called song.it. Modules are recognised by name alone. A file shorter than four bytes matches no
// magic and is judged by its name.
FileKind KindOf(std::span<const uint8_t> bytes, const fs::path& path) {
  auto starts = [&](const char* magic, bool anyCase) {
    if (bytes.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      char c = static_cast<char>(bytes[i]);
      // Only the file's byte is raised to upper case, so a magic passed with anyCase has to be
      // written in capitals. "orn1" and "Orn1" both match "ORN1", while "zab1" is not taken for a
      // tune.
      if (anyCase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != magic[i]) return false;
    }
    return true;
  };
  if (starts("ZAB1", false)) return FileKind::Tune;
  if (starts("DUL1", false)) return FileKind::Pack;
  if (starts("ORN1", true)) return FileKind::Container;
  if (zab_format_from_name(TypedName(path.string()).c_str()) != ZAB_FORMAT_UNKNOWN) return FileKind::Module;
  return FileKind::Unknown;
}

// Versions are a major and a minor number: 1.20, 1.5, 0.200.
std::string VersionText(uint8_t major, uint8_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

// The format comes from the file name and is what QueryModule parses by, so the same bytes under
// another extension may be read differently or refused. Nothing is put into out before the query
// has succeeded.
bool DescribeModule(std::span<const uint8_t> bytes, const fs::path& path, json& out, std::string& error) {
  int format = zab_format_from_name(TypedName(path.string()).c_str());
  ModuleReport report;
  if (!QueryModule(bytes, format, report)) {
    error = UnreadableModule(bytes, format);
    return false;
  }
  out["kind"] = "module";
  out["format"] = report.info.format_name;
  out["extension"] = report.info.extension;
  out["version"] = report.info.version;
  out["title"] = report.info.title;
  json list = json::array();
  for (size_t i = 0; i < report.samples.size(); ++i) {
    const zab_module_sample& s = report.samples[i];
    // Samples are numbered from 1 here and in tunes, while pack entries and container units count
    // from 0.
    list.push_back({{"index", i + 1}, {"name", Printable(s.name)}, {"bytes", s.length}, {"position", s.position},
                    {"bits", s.bits}, {"channels", s.channels}, {"frames", s.frames}, {"rate", s.rate},
                    {"encoding", zab_encoding_name(s.encoding)}});
  }
  out["samples"] = std::move(list);
  return true;
}

// The format a tune was made from, for people.
std::string SourceFormat(const zab_tune_info& info) {
  // An empty extension marks a tune whose source is not recorded, and it is tested first so that
  // source_format is not named in that case.
  return info.extension[0] == '\0' ? "unknown" : zab_format_name(info.source_format);
}

// Works from the tune's own bytes: the pack is only named, never opened. Each sample therefore
// shows the pack entry number it refers to, without a check that such an entry exists.
bool DescribeTune(std::span<const uint8_t> bytes, json& out, std::string& error) {
  TuneReport tune;
  if (!ReadTune(bytes, tune, error)) return false;
  out["kind"] = "tune";
  out["version"] = VersionText(tune.info.version_major, tune.info.version_minor);
  out["pack"] = EscapedBytes(tune.info.pack_name);
  out["source_extension"] = tune.info.extension;
  out["source_format"] = SourceFormat(tune.info);
  out["title"] = tune.info.title;
  out["image_bytes"] = tune.layout.image_length;
  out["packed_bytes"] = tune.layout.packed_length;
  out["size_delta"] = tune.layout.size_delta;
  out["extra_entries"] = tune.extras;
  json list = json::array();
  for (size_t i = 0; i < tune.records.size(); ++i) {
    const zab_sample_record& r = tune.records[i];
    list.push_back({{"index", i + 1}, {"pack_entry", r.pack_index}, {"bytes", r.source_length},
                    {"position", r.position}, {"transform", TransformName(r.transform)},
                    {"parameter", r.parameter}, {"volume", r.volume}});
  }
  out["samples"] = std::move(list);
  return true;
}

// Kinds other than Vorbis and empty all read as "raw", which is why the description carries
// kind_byte next to this word.
const char* EntryKind(const zab_pack_entry_info& e) {
  return e.kind == ZAB_ENTRY_VORBIS ? "vorbis" : e.kind == ZAB_ENTRY_EMPTY ? "empty" : "raw";
}

// Why the entries of a pack whose header reads cannot be described.
std::string EntriesUnread(int result, const zab_pack_info& header) {
  switch (result) {
    case ZAB_E_BAD_PACK:
      return "cut short or damaged: the header counts " + std::to_string(header.entry_count) +
             " entries, which cannot all be read";
    case ZAB_E_READ: return "cannot be read any more: it went away or changed while it was read";
    default: return zab_result_message(result);
  }
}

// Each Vorbis entry's quality, on oggenc's scale as -q takes it, where its
// stream's header tells: the pack itself records none. A scrambled pack's
// streams are read with ZAB_PASSWORD's key, when it is set.
void AddQualities(const fs::path& path, const zab_pack_info& info, json& out, json& list) {
  const bool anyVorbis = std::any_of(list.begin(), list.end(), [](const json& e) { return e["kind"] == "vorbis"; });
  // Without Vorbis entries no "quality" key is added at all, and PrintText takes that as the sign
  // to leave out its -q column.
  if (!anyVorbis) return;
  // Filled with the unknown mark beforehand, so entries that the library does not write, or that
  // are never asked for, come out as null rather than as quality 0.
  std::vector<float> qualities(info.entry_count, ZAB_QUALITY_UNKNOWN);
  std::string why;
  if (IsStandardInput(path)) {
    why = "a pack from standard input is not read again for its streams";
  } else {
    Password password;
    std::string error;
    zab_context* context = zab_context_new();
    // A password that cannot be read is not reported here. The streams are tried without one, and
    // the text in error is dropped.
    if (context != nullptr && ReadPassword("", password, error)) zab_set_password(context, password.text.c_str());
    if (zab_pack_qualities_file(context, path.c_str(), qualities.data(), qualities.size()) != ZAB_OK)
      why = "its streams could not be read";
    zab_context_free(context);
    // This hint is given only when the read itself went through, since a failed read has already
    // set its own reason.
    if (why.empty() && info.scrambled && !password.given())
      why = "the pack is scrambled: give its password in ZAB_PASSWORD to read the streams";
  }
  uint32_t unknown = 0;
  for (uint32_t i = 0; i < info.entry_count; ++i) {
    json& entry = list[i];
    if (entry["kind"] != "vorbis") continue;
    if (qualities[i] == ZAB_QUALITY_UNKNOWN) {
      entry["quality"] = nullptr;
      ++unknown;
    } else {
      // Multiplies by ten and keeps two decimals: 0.5 gives 500 / 100 = 5, and 0.4567 gives 456.7,
      // rounded to 457, so 4.57. The rounding also hides float noise, so 0.4f shows as 4 and not
      // 4.00000006.
      entry["quality"] = std::round(static_cast<double>(qualities[i]) * 1000.0) / 100.0;  // -q's scale
    }
  }
  // A reason collected above is shown only if some Vorbis entry really lacks a quality. With three
  // such entries the note begins "3 Vorbis entries do not tell their quality".
  if (unknown > 0)
    out["quality_note"] = std::to_string(unknown) + " Vorbis entries do not tell their quality" +
                          (why.empty() ? std::string(" (coded by another encoder, or above 50 kHz)") : ": " + why);
}

// The entries come from libzab's walk of the file, their data skipped, so a
// pack of any size costs memory for its entries' fields alone; the PCM
// length of Vorbis entries is the one they declare. The file's first bytes,
// read already, give the header's faults.
bool DescribePack(const fs::path& path, std::span<const uint8_t> start, json& out, std::string& error) {
  zab_pack_info header{};
  if (!ReadPackHeader(start, header, error)) return false;
  zab_pack_info info{};
  std::vector<zab_pack_entry_info> entries;
  // The count is sized only once the walk has found the entries it claims.
  // Standard input is in memory already.
  std::vector<uint8_t> whole;
  // The buffer is declared outside the lambda because both queries read from it. Input from a pipe
  // cannot be walked twice by path.
  if (IsStandardInput(path) && !ReadWholeFile(path, whole, error)) return false;
  auto query = [&](zab_pack_entry_info* list, size_t count) {
    return IsStandardInput(path) ? zab_pack_query(whole.data(), whole.size(), &info, list, count)
                                 : zab_pack_query_file(path.c_str(), &info, list, count);
  };
  // Passing no list makes this a counting pass. Only its success makes info.entry_count fit to
  // size the vector by, so a damaged header cannot ask for a huge allocation.
  int result = query(nullptr, 0);
  if (result == ZAB_OK) {
    entries.resize(info.entry_count);
    result = query(entries.data(), entries.size());
  }
  // The caller names the file; the header read, so the entries are what fails.
  if (result != ZAB_OK) return error = EntriesUnread(result, header), false;
  // The second walk reads the file again and overwrites info. If the file changed in between, the
  // new count may differ from the vector's size, and the loop below, which runs to
  // info.entry_count, would go past its end.
  if (info.entry_count != entries.size()) return error = EntriesUnread(ZAB_E_READ, header), false;
  out["kind"] = "pack";
  out["version"] = VersionText(info.version_major, info.version_minor);
  out["scrambled"] = info.scrambled != 0;
  out["compressed"] = info.compressed != 0;
  out["count"] = info.entry_count;
  json list = json::array();
  for (uint32_t i = 0; i < info.entry_count; ++i) {
    const zab_pack_entry_info& e = entries[i];
    json entry = {{"index", i}, {"kind", EntryKind(e)}, {"kind_byte", e.kind_byte}, {"stored_bytes", e.stored_size},
                  {"bits", e.bits}, {"channels", e.channels}, {"rate", e.rate}, {"name", Printable(e.name)}};
    // A zero length is kept only when the kind byte is 0. For other kinds the key is left out, and
    // the table then prints "-" instead of claiming 0 bytes.
    if (e.pcm_length > 0 || e.kind_byte == 0) entry["pcm_bytes"] = e.pcm_length;
    list.push_back(std::move(entry));
  }
  // Runs while list is still a plain array, before it is moved into out, since it adds a "quality"
  // key to the objects in place.
  AddQualities(path, info, out, list);
  out["entries"] = std::move(list);
  return true;
}

// These words are also keys: DescribeContainer adds an "s" to make "tunes", "packs" and "datas",
// the names PrintUnits looks for. Types other than tune and pack count as "data".
const char* UnitTypeName(uint8_t type) {
  return type == ZAB_UNIT_TUNE ? "tune" : type == ZAB_UNIT_PACK ? "pack" : "data";
}

// What a unit holds, said from its bytes: a tune's title and source format,
// a pack's version and entry count.
json UnitContents(const Unit& unit) {
  json holds = json::object();
  std::string error;
  if (unit.info.type == ZAB_UNIT_TUNE) {
    zab_tune_info tune{};
    if (!ReadTuneHeader(unit.data, tune, error)) return {{"error", error}};
    holds["title"] = tune.title;
    holds["source_format"] = SourceFormat(tune);
    holds["pack"] = EscapedBytes(tune.pack_name);
  } else if (unit.info.type == ZAB_UNIT_PACK) {
    zab_pack_info header{};
    if (!ReadPackHeader(unit.data, header, error)) return {{"error", error}};
    holds["version"] = VersionText(header.version_major, header.version_minor);
    holds["count"] = header.entry_count;
  }
  return holds;
}

// Tells the cases apart by the keys UnitContents set, not by unit type: "error" first, then
// "title" for a tune and "count" for a pack. An empty object becomes "-".
std::string ContentsText(const json& holds) {
  if (holds.contains("error")) return "damaged: " + holds["error"].get<std::string>();
  if (holds.contains("title"))
    return "\"" + holds["title"].get<std::string>() + "\" (" + holds["source_format"].get<std::string>() + ")";
  if (holds.contains("count"))
    return "DUL pack " + holds["version"].get<std::string>() + ", " + std::to_string(holds["count"].get<uint32_t>()) +
           " entries";
  return "-";
}

bool DescribeContainer(std::span<const uint8_t> bytes, json& out, std::string& error) {
  zab_container* opened = nullptr;
  if (zab_container_open_memory(bytes.data(), bytes.size(), &opened) != ZAB_OK)
    return error = "the library cannot read this container", false;
  Container container(opened);
  uint8_t major = 0, minor = 0;
  zab_container_version(opened, &major, &minor);
  // Zeroed and sized for 100 characters and a closing NUL.
  char banner[101] = {};
  zab_container_banner(opened, banner);
  out["kind"] = "container";
  out["version"] = VersionText(major, minor);
  out["banner"] = Printable(banner);
  json list = json::array();
  std::map<std::string, uint64_t> units, unitBytes;
  uint64_t totalBytes = 0;
  const uint32_t unitCount = zab_container_unit_count(opened);
  for (uint32_t i = 0; i < unitCount; ++i) {
    Unit u;
    // Unlike damaged contents, a unit that cannot be fetched ends the whole description, and the
    // units gathered so far are not reported.
    if (!ReadUnit(opened, i, u)) return error = "out of memory", false;
    json holds = UnitContents(u);
    const uint8_t type = u.info.type;
    list.push_back({{"index", i}, {"id", EscapedBytes(u.info.id)}, {"type", type}, {"type_name", UnitTypeName(type)},
                    {"size", u.info.size}, {"holds", holds}, {"contents", ContentsText(holds)}});
    ++units[UnitTypeName(type)];
    unitBytes[UnitTypeName(type)] += u.info.size;
    totalBytes += u.info.size;
  }
  out["units"] = std::move(list);
  json totals = {{"units", unitCount}, {"bytes", totalBytes}};
  // Only types that occur get a key. Tunes of 100 and 200 bytes and a data unit of 50 give units
  // 3, bytes 350, "tunes" with 2 and 300, "datas" with 1 and 50, and no "packs".
  for (const auto& [name, count] : units) totals[name + "s"] = {{"units", count}, {"bytes", unitBytes[name]}};
  out["totals"] = std::move(totals);
  return true;
}

// Packs can be large, and their entries are described without their data,
// so a pack is not read whole: its first bytes say that it is one. Other
// files are described from all of their bytes.
constexpr size_t kKindBytes = 32;  // past the magic, and any version's pack header

// On failure out may already hold "file" and "size", so callers should use it only after a true
// result.
bool Describe(const fs::path& path, json& out, std::string& error) {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  if (!ReadFileHead(path, kKindBytes, bytes, size, error)) return false;
  out["file"] = path.string();
  out["size"] = size;
  if (KindOf(bytes, path) == FileKind::Pack) return DescribePack(path, bytes, out, error);
  // Checked from the head, so a module over the limit is refused before it is read into memory. An
  // empty message means the size is accepted.
  if (KindOf(bytes, path) == FileKind::Module)
    if (error = OversizedModule(path, zab_format_from_name(TypedName(path.string()).c_str()), true); !error.empty())
      return false;
  if (!ReadWholeFile(path, bytes, error)) return false;
  // Replaces the size taken with the head by the number of bytes actually read, which are the ones
  // described below.
  out["size"] = bytes.size();
  switch (KindOf(bytes, path)) {
    case FileKind::Module: return DescribeModule(bytes, path, out, error);
    case FileKind::Tune: return DescribeTune(bytes, out, error);
    // Reached when the file turned into a pack between the two reads, since the head alone already
    // sends packs to DescribePack above.
    case FileKind::Pack: return DescribePack(path, bytes, out, error);
    case FileKind::Container: return DescribeContainer(bytes, out, error);
    case FileKind::Unknown: break;
  }
  error = "not a module (.it .xm .s3m .mod), tune, pack or container";
  return false;
}

// File names need not be UTF-8; bytes that are not become U+FFFD.
std::string Dump(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// Text layout of the descriptions.
std::string Str(const json& v) {
  // Strings lose their JSON quotes, and other values are written as compact JSON, so 44100 stays
  // 44100. Bytes that are not UTF-8 are replaced, because the default handler would throw.
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value as a table shows it: "?" for one not known.
std::string Cell(const json& v) { return v.is_null() ? std::string("?") : Str(v); }

// Each column is a JSON key and its heading. A key missing from a row prints "-", while a key that
// is present but null prints "?", so "does not apply" and "not known" stay apart.
void PrintRows(const json& rows, const std::vector<std::pair<const char*, const char*>>& columns) {
  std::vector<size_t> widths;
  for (const auto& [key, title] : columns) {
    size_t w = std::string(title).size();
    // Width is the longest of the heading and the cells, with 1 for the "-" of a missing key. It
    // must be measured with the same Cell text that is printed later.
    for (const auto& row : rows) w = std::max(w, row.contains(key) ? Cell(row[key]).size() : 1);
    widths.push_back(w);
  }
  auto line = [&](auto cell) {
    std::string text = "   ";
    for (size_t c = 0; c < columns.size(); ++c) {
      std::string v = cell(c);
      bool last = c + 1 == columns.size();
      // Pads to the column width plus two spaces: in a column 6 wide, "raw" gets 6 - 3 + 2 = 5.
      // The subtraction is unsigned, so a cell wider than the measured width would wrap to a huge
      // count. The last column gets no padding, which avoids trailing spaces.
      text += last ? v : v + std::string(widths[c] - v.size() + 2, ' ');
    }
    std::printf("%s\n", ForTerminal(text).c_str());
  };
  line([&](size_t c) { return std::string(columns[c].second); });
  for (const auto& row : rows)
    line([&](size_t c) { return row.contains(columns[c].first) ? Cell(row[columns[c].first]) : std::string("-"); });
}

// Needs only "units" and "totals", so RunOrnList can use it without the rest of the layout.
void PrintUnits(const json& d) {
  PrintRows(d["units"], {{"index", "#"}, {"id", "id"}, {"type", "type"}, {"type_name", "holds"}, {"size", "size"},
                         {"contents", "contents"}});
  const json& t = d["totals"];
  std::string line = "   total: " + Str(t["units"]) + " units, " + Str(t["bytes"]) + " bytes";
  // The order here fixes the order printed. The contains test is required because operator[] on a
  // const json must not be given a missing key. The example in DescribeContainer prints as "total:
  // 3 units, 350 bytes; tunes 2 (300 bytes); other 1 (50 bytes)".
  for (const char* kind : {"tunes", "packs", "datas"})
    if (t.contains(kind))
      line += "; " + std::string(kind == std::string("datas") ? "other" : kind) + " " + Str(t[kind]["units"]) +
              " (" + Str(t[kind]["bytes"]) + " bytes)";
  std::printf("%s\n", ForTerminal(line).c_str());
}

// Expects a description that Describe completed: keys are read without checks, and a kind other
// than module, tune or pack is laid out as a container.
void PrintText(const json& d) {
  std::string kind = d["kind"];
  std::string file = ForTerminal(d["file"].get<std::string>());
  if (kind == "module") {
    std::printf("%s: %s, %s, %s bytes\n  title: \"%s\"\n  samples: %zu\n", file.c_str(), Str(d["format"]).c_str(),
                Str(d["version"]).c_str(), Str(d["size"]).c_str(), Str(d["title"]).c_str(), d["samples"].size());
    PrintRows(d["samples"], {{"index", "#"}, {"bytes", "bytes"}, {"bits", "bits"}, {"channels", "ch"},
                             {"rate", "rate"}, {"encoding", "encoding"}, {"name", "name"}});
  } else if (kind == "tune") {
    std::printf("%s: ZAB tune %s, %s bytes, made from %s (%s)\n  title: \"%s\"\n  pack: %s\n"
                "  image: %s bytes, packed into %s\n  samples: %zu\n",
                file.c_str(), Str(d["version"]).c_str(), Str(d["size"]).c_str(), Str(d["source_extension"]).c_str(),
                Str(d["source_format"]).c_str(), Str(d["title"]).c_str(), Str(d["pack"]).c_str(),
                Str(d["image_bytes"]).c_str(), Str(d["packed_bytes"]).c_str(), d["samples"].size());
    PrintRows(d["samples"], {{"index", "#"}, {"pack_entry", "entry"}, {"bytes", "bytes"}, {"position", "position"},
                             {"transform", "transform"}, {"parameter", "parameter"}, {"volume", "volume"}});
  } else if (kind == "pack") {
    std::printf("%s: DUL pack %s, %s entries, %s bytes%s%s\n", file.c_str(), Str(d["version"]).c_str(),
                Str(d["count"]).c_str(), Str(d["size"]).c_str(), d["compressed"] ? ", LZO-compressed" : "",
                d["scrambled"] ? ", scrambled" : "");
    std::vector<std::pair<const char*, const char*>> columns = {
        {"index", "#"},          {"kind", "kind"}, {"pcm_bytes", "pcm bytes"}, {"stored_bytes", "stored"},
        {"bits", "bits"},        {"channels", "ch"}, {"rate", "rate"}};
    // -q: the quality a Vorbis entry was coded at, on oggenc's scale.
    if (std::any_of(d["entries"].begin(), d["entries"].end(), [](const json& e) { return e.contains("quality"); }))
      columns.push_back({"quality", "-q"});
    // Added after the optional -q column so that names, whose length varies most, stay last and
    // are not padded.
    columns.push_back({"name", "name"});
    PrintRows(d["entries"], columns);
    if (d.contains("quality_note")) std::printf("   %s\n", ForTerminal(Str(d["quality_note"])).c_str());
  } else {
    std::printf("%s: ORN container %s, %zu units\n  banner: \"%s\"\n", file.c_str(), Str(d["version"]).c_str(),
                d["units"].size(), Str(d["banner"]).c_str());
    PrintUnits(d);
  }
}

}  // namespace

// One failure sets the exit status for the whole run, even if later files succeed.
int RunInfo(const InfoOptions& o) {
  json all = json::array();
  int status = kExitOk;
  for (const std::string& file : o.files) {
    json d;
    std::string error;
    if (!Describe(file, d, error)) {
      PrintError(file + ": " + error);
      // A failed file keeps its place in the array with "file" and "error", so JSON readers find
      // one element per file given, in the order given.
      all.push_back({{"file", file}, {"error", error}});
      status = kExitSomeFailed;
      continue;
    }
    // Text is printed as each file is done and must come before the move below empties d. JSON
    // waits for the end, so that the output is one array, even for a single file.
    if (!o.json) PrintText(d);
    all.push_back(std::move(d));
  }
  if (o.json) std::printf("%s\n", Dump(all).c_str()), Ui().documentPrinted = true;
  return status;
}

// The three tests run in order and stop at the first that fails. Only the kind test leaves error
// empty, and that is how the message below knows to say "not an ORN container".
int RunOrnList(const OrnListOptions& o) {
  json d;
  std::string error;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(o.container, bytes, error) || KindOf(bytes, o.container) != FileKind::Container ||
      !DescribeContainer(bytes, d, error)) {
    PrintError(o.container + ": " + (error.empty() ? "not an ORN container" : error));
    return kExitSomeFailed;
  }
  d["file"] = o.container;
  // JSON output is the bare array of units, without version, banner or totals, whereas the text
  // form ends with the totals line.
  if (o.json)
    std::printf("%s\n", Dump(d["units"]).c_str()), Ui().documentPrinted = true;
  else
    PrintUnits(d);
  return kExitOk;
}

}  // namespace zabcli
