// What each libzab fuzz target does with one input: the parsers a host of
// include/zab.h reaches (tune layout, module extent, pack queries, entry
// checks, containers), called through the library's own calls and checked
// against the promises zab.h makes for any input. Shared by the fuzzers and
// by the regression test that replays every kept finding; a broken promise
// aborts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "harness.h"
#include "zab.h"

namespace zabfuzz {

inline bool Terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

inline bool ResultIn(int result, std::initializer_list<int> allowed) {
  return std::find(allowed.begin(), allowed.end(), result) != allowed.end();
}

// --- Tune layout -----------------------------------------------------------

// zab_tune_problem says why the queries refuse a tune, and they refuse
// exactly then; what the header query and the full query both give agrees;
// a record or extra list as long as the tune says is filled the same way
// twice; recording the extension in its own spelling keeps the tune readable
// with the same answers.
inline void RunTuneLayout(std::span<const uint8_t> data) {
  const void* tune = data.data();
  int whole = -1, header = -1;
  uint8_t major = 0, minor = 0;
  Check(zab_tune_problem(tune, data.size(), 0, &whole, &major, &minor) == ZAB_OK);
  Check(zab_tune_problem(tune, data.size(), 1, &header, nullptr, nullptr) == ZAB_OK);
  Check(whole >= ZAB_TUNE_READABLE && whole <= ZAB_TUNE_RECORDS_CUT);
  Check(header >= ZAB_TUNE_READABLE && header <= ZAB_TUNE_RECORDS_CUT);

  zab_tune_info head{};
  const int headResult = zab_tune_header_query(tune, data.size(), &head);
  Check(ResultIn(headResult, {ZAB_OK, ZAB_E_NOT_TUNE}));
  Check((headResult == ZAB_OK) == (header == ZAB_TUNE_READABLE));
  zab_tune_info info{};
  const int result = zab_tune_query(tune, data.size(), &info, nullptr, 0);
  Check(ResultIn(result, {ZAB_OK, ZAB_E_NOT_TUNE}));
  Check((result == ZAB_OK) == (whole == ZAB_TUNE_READABLE));
  if (result != ZAB_OK) return;
  Stats::Count("tunes_queried");
  Check(headResult == ZAB_OK);
  Check(info.version_major == major && info.version_minor == minor);
  Check(head.version_major == major && head.version_minor == minor);
  Check(head.source_format == info.source_format);
  Check(Terminated(info.extension, sizeof info.extension) && Terminated(info.title, sizeof info.title) &&
        Terminated(info.pack_name, sizeof info.pack_name));
  Check(std::strcmp(head.extension, info.extension) == 0 && std::strcmp(head.title, info.title) == 0 &&
        std::strcmp(head.pack_name, info.pack_name) == 0);
  // The records are in the tune, so their count is bounded by its bytes.
  Check(info.sample_count <= data.size());
  std::vector<zab_sample_record> records(info.sample_count + 1);
  zab_tune_info again{};
  Check(zab_tune_query(tune, data.size(), &again, records.data(), records.size()) == ZAB_OK);
  Check(again.sample_count == info.sample_count && again.module_size == info.module_size);

  zab_tune_layout layout{};
  const int layoutResult = zab_tune_layout_query(tune, data.size(), &layout, nullptr, 0);
  Check(ResultIn(layoutResult, {ZAB_OK, ZAB_E_NOT_TUNE}));
  if (layoutResult != ZAB_OK) return;
  Stats::Count("layouts_read");
  Check(Terminated(layout.recorded_extension, sizeof layout.recorded_extension));
  Check(layout.packed_length <= data.size() && layout.extra_count <= data.size());
  std::vector<uint32_t> extras(layout.extra_count + 1, 0xFFFFFFFFu);
  zab_tune_layout second{};
  Check(zab_tune_layout_query(tune, data.size(), &second, extras.data(), extras.size()) == ZAB_OK);
  Check(second.extra_count == layout.extra_count && second.image_length == layout.image_length &&
        second.packed_length == layout.packed_length && second.size_delta == layout.size_delta);
  Check(extras[layout.extra_count] == 0xFFFFFFFFu);  // nothing written past the count

  // The recorded extension in other letter case is accepted and changes
  // nothing else the queries see.
  if (layout.recorded_extension[0] == '\0') return;
  std::string flipped = layout.recorded_extension;
  for (char& c : flipped)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<uint8_t> copy(data.begin(), data.end());
  if (zab_tune_record_extension(copy.data(), copy.size(), flipped.c_str()) != ZAB_OK) return;
  Stats::Count("extensions_recorded");
  zab_tune_info changed{};
  zab_tune_layout changedLayout{};
  Check(zab_tune_query(copy.data(), copy.size(), &changed, nullptr, 0) == ZAB_OK);
  Check(zab_tune_layout_query(copy.data(), copy.size(), &changedLayout, nullptr, 0) == ZAB_OK);
  Check(changed.sample_count == info.sample_count && changed.source_format == info.source_format &&
        std::strcmp(changed.pack_name, info.pack_name) == 0);
  Check(flipped == changedLayout.recorded_extension);
  Check(changedLayout.extra_count == layout.extra_count && changedLayout.image_length == layout.image_length);
}

// --- Module extent ---------------------------------------------------------

// Input: one byte (the module format as RoundTripFormat reads it), then the
// module. zab_module_extent_query answers as the format's handler does;
// every prefix cut before the extent is seen as cut short, one holding it
// answers as the whole; zab_module_query lists only samples inside the
// module.
inline void RunExtent(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const zab::FormatRow& row = RoundTripFormat(data[0]);
  const int format = static_cast<int>(row.type);
  const std::span<const uint8_t> module = data.subspan(1);
  zab_module_extent whole{};
  Check(zab_module_extent_query(format, module.data(), module.size(), &whole) == ZAB_OK);
  const zab::ModuleExtent own = zab::CreateHandler(row.type)->Extent(module);
  Check((whole.known != 0) == own.known && (whole.exact != 0) == own.exact && whole.end == own.end);
  if (whole.known) {
    Stats::Count("extents_known");
    if (!whole.exact) Check(whole.end > module.size());
    const size_t reach = static_cast<size_t>(std::min<uint64_t>(whole.end, module.size()));
    for (size_t length : {reach > 0 ? reach - 1 : size_t{0}, reach, module.size() / 3}) {
      zab_module_extent part{};
      Check(zab_module_extent_query(format, module.data(), length, &part) == ZAB_OK);
      if (whole.exact && whole.end <= length)
        Check(part.known && part.exact && part.end == whole.end);
      else
        Check(!part.known || part.end > length);
    }
  }

  zab_module_info info{};
  const int listed = zab_module_query(format, module.data(), module.size(), &info, nullptr, 0);
  Check(ResultIn(listed, {ZAB_OK, ZAB_E_NOT_MODULE}));
  if (listed != ZAB_OK) return;
  Stats::Count("modules_listed");
  Check(info.format == format && Terminated(info.title, sizeof info.title) &&
        Terminated(info.version, sizeof info.version));
  Check(info.sample_count <= module.size());
  std::vector<zab_module_sample> samples(info.sample_count);
  Check(zab_module_query(format, module.data(), module.size(), &info, samples.data(), samples.size()) == ZAB_OK);
  for (const zab_module_sample& s : samples) {
    Check(s.length != 0 && s.position <= module.size() && s.length <= module.size() - s.position);
    Check(Terminated(s.name, sizeof s.name));
  }
}

// --- Pack queries ----------------------------------------------------------

// Input: PackInput's layout (the trailer is not used). The header query and
// the walking queries agree; the walk is refused exactly when the decoded
// variant is, and both describe the same entries but for a Vorbis entry's
// PCM length; the stored bytes lie inside the pack.
inline void RunPackQuery(std::span<const uint8_t> data) {
  PackInput in;
  if (!SplitPackInput(data, in)) return;
  const void* pack = in.pack.data();
  const size_t size = in.pack.size();
  zab_pack_info header{};
  int problem = -1;
  const int headerResult = zab_pack_header_query(pack, size, &header, &problem);
  Check(ResultIn(headerResult, {ZAB_OK, ZAB_E_BAD_PACK}));
  Check(problem >= ZAB_PACK_READABLE && problem <= ZAB_PACK_HEADER_CUT);
  Check((headerResult == ZAB_OK) == (problem == ZAB_PACK_READABLE));

  zab_pack_info info{};
  const int result = zab_pack_query(pack, size, &info, nullptr, 0);
  Check(ResultIn(result, {ZAB_OK, ZAB_E_BAD_PACK}));
  zab_pack_info decodedInfo{};
  const int decodedResult = zab_pack_query_decoded(pack, size, &decodedInfo, nullptr, 0);
  Check(decodedResult == result);
  if (result != ZAB_OK) return;
  Stats::Count("packs_queried");
  Check(headerResult == ZAB_OK);
  Check(info.version_major == header.version_major && info.version_minor == header.version_minor &&
        info.scrambled == header.scrambled && info.compressed == header.compressed &&
        info.entry_count == header.entry_count);
  Check(decodedInfo.entry_count == info.entry_count);
  Check(info.entry_count <= size);  // every entry takes bytes
  std::vector<zab_pack_entry_info> entries(info.entry_count), decoded(info.entry_count);
  Check(zab_pack_query(pack, size, &info, entries.data(), entries.size()) == ZAB_OK);
  Check(zab_pack_query_decoded(pack, size, &decodedInfo, decoded.data(), decoded.size()) == ZAB_OK);
  uint64_t stored = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zab_pack_entry_info& e = entries[i];
    const zab_pack_entry_info& d = decoded[i];
    Check(e.kind >= ZAB_ENTRY_RAW && e.kind <= ZAB_ENTRY_EMPTY && Terminated(e.name, sizeof e.name));
    Check(d.kind == e.kind && d.kind_byte == e.kind_byte && d.stored_size == e.stored_size && d.bits == e.bits &&
          d.channels == e.channels && d.rate == e.rate && std::strcmp(d.name, e.name) == 0);
    if (e.kind != ZAB_ENTRY_VORBIS) Check(d.pcm_length == e.pcm_length);
    if (e.kind == ZAB_ENTRY_EMPTY) Check(e.pcm_length == 0);
    stored += e.stored_size;
  }
  Check(stored <= size);
}

// --- Entry checks ----------------------------------------------------------

// Input: a control byte (bit 0: the context has a password; bit 1: check
// every entry of the pack rather than the tune's), a 16-bit little-endian
// tune length, the tune, then the pack. The checks' results are among those
// zab.h names, the detailed call agrees with the plain one, and what it
// reports fits the result and the pack.
inline void RunEntryCheck(std::span<const uint8_t> data) {
  if (data.size() < 3) return;
  const uint8_t control = data[0];
  const size_t tuneLength = std::min<size_t>(static_cast<size_t>(data[1] | (data[2] << 8)), data.size() - 3);
  const std::span<const uint8_t> tune = data.subspan(3, tuneLength);
  const std::span<const uint8_t> pack = data.subspan(3 + tuneLength);

  static zab_context* plain = zab_context_new();
  static zab_context* withPassword = [] {
    zab_context* c = zab_context_new();
    Check(c != nullptr && zab_set_password(c, "Fuzz") == ZAB_OK);
    return c;
  }();
  Check(plain != nullptr);
  const zab_context* context = (control & 1) ? withPassword : plain;

  zab_entry_check check{};
  uint32_t entry = 0;
  int result, detailed;
  if (control & 2) {
    const void* tunes[] = {tune.data()};
    const size_t sizes[] = {tune.size()};
    result = zab_check_pack(context, pack.data(), pack.size(), tunes, sizes, 1, &entry);
    detailed = zab_check_pack_entries(context, pack.data(), pack.size(), tunes, sizes, 1, &check);
    Check(ResultIn(result, {ZAB_OK, ZAB_E_BAD_PACK, ZAB_E_ENTRY, ZAB_E_PASSWORD}));
  } else {
    result = zab_check_tune(context, tune.data(), tune.size(), pack.data(), pack.size(), &entry);
    detailed = zab_check_tune_entries(context, tune.data(), tune.size(), pack.data(), pack.size(), &check);
    Check(ResultIn(result, {ZAB_OK, ZAB_E_NOT_TUNE, ZAB_E_BAD_PACK, ZAB_E_DECODE, ZAB_E_ENTRY, ZAB_E_PASSWORD}));
  }
  Check(detailed == result);
  Check(check.problem >= ZAB_CHECK_PASSED && check.problem <= ZAB_CHECK_PACK_CUT);
  if (result == ZAB_OK) {
    Stats::Count("checks_passed");
    Check(check.problem == ZAB_CHECK_PASSED);
  }
  if (check.problem == ZAB_CHECK_MISSING_ENTRY) Check(check.entry >= check.pack_entries);
  if (check.problem == ZAB_CHECK_SIGNATURE || check.problem == ZAB_CHECK_NOT_VORBIS ||
      check.problem == ZAB_CHECK_NO_EXPAND)
    Check(check.entry < check.pack_entries);
  if (result == ZAB_E_ENTRY || result == ZAB_E_DECODE) Check(entry == check.entry);
  // The entry count it reports is the pack's.
  zab_pack_info info{};
  if (check.pack_entries != 0 && zab_pack_query(pack.data(), pack.size(), &info, nullptr, 0) == ZAB_OK)
    Check(info.entry_count == check.pack_entries);
}

// --- Containers ------------------------------------------------------------

// A container libzab opens lists units whose data is what the index says,
// finds every ID at or before the unit carrying it, decodes tune units with
// a result zab.h names, and is written back unit for unit by
// zab_container_write_memory.
inline void RunZabContainer(std::span<const uint8_t> data) {
  zab_container* container = nullptr;
  const int opened = zab_container_open_memory(data.data(), data.size(), &container);
  Check(ResultIn(opened, {ZAB_OK, ZAB_E_BAD_CONTAINER}));
  if (opened != ZAB_OK) {
    Check(container == nullptr);
    return;
  }
  Stats::Count("containers_opened");
  char banner[101];
  Check(zab_container_banner(container, banner) == ZAB_OK && Terminated(banner, sizeof banner));
  const uint32_t count = zab_container_unit_count(container);
  Check(count <= data.size());
  zab_unit_info beyond{};
  Check(zab_container_unit(container, count, &beyond) == ZAB_E_NO_UNIT);

  static zab_context* context = zab_context_new();
  Check(context != nullptr);
  std::vector<std::vector<uint8_t>> bytes(count);
  std::vector<zab_unit_info> infos(count);
  uint64_t total = 0;
  bool decoded = false;
  for (uint32_t i = 0; i < count; ++i) {
    zab_unit_info& info = infos[i];
    Check(zab_container_unit(container, i, &info) == ZAB_OK && Terminated(info.id, sizeof info.id));
    void* unit = nullptr;
    size_t size = 0;
    Check(zab_container_unit_data(container, i, &unit, &size) == ZAB_OK && size == info.size);
    bytes[i].assign(static_cast<uint8_t*>(unit), static_cast<uint8_t*>(unit) + size);
    zab_free(unit);
    total += size;
    // An ID holding a NUL is looked up by the part before it, which may name no unit.
    uint32_t found = 0xFFFFFFFFu;
    const int lookedUp = zab_container_find(container, info.id, &found);
    Check(ResultIn(lookedUp, {ZAB_OK, ZAB_E_NO_UNIT}));
    if (lookedUp == ZAB_OK) Check(found <= i);
    if (info.type == ZAB_UNIT_TUNE && !decoded) {
      decoded = true;
      void* module = nullptr;
      size_t moduleSize = 0;
      const int r = zab_container_decode(context, container, i, &module, &moduleSize);
      Check(ResultIn(r, {ZAB_OK, ZAB_E_NO_CONTAINER_PACK, ZAB_E_NOT_TUNE, ZAB_E_DECODE, ZAB_E_PASSWORD}));
      if (r == ZAB_OK) Stats::Count("units_decoded");
      else Check(module == nullptr);
      zab_free(module);
    }
  }
  Check(total <= data.size());

  std::vector<zab_unit_input> inputs(count);
  for (uint32_t i = 0; i < count; ++i) inputs[i] = {infos[i].id, infos[i].type, bytes[i].data(), bytes[i].size()};
  void* written = nullptr;
  size_t writtenSize = 0;
  Check(zab_container_write_memory(banner, inputs.data(), inputs.size(), &written, &writtenSize) == ZAB_OK);
  zab_container* reopened = nullptr;
  Check(zab_container_open_memory(written, writtenSize, &reopened) == ZAB_OK);
  zab_free(written);
  char banner2[101];
  Check(zab_container_banner(reopened, banner2) == ZAB_OK && std::strcmp(banner, banner2) == 0);
  Check(zab_container_unit_count(reopened) == count);
  for (uint32_t i = 0; i < count; ++i) {
    zab_unit_info info{};
    Check(zab_container_unit(reopened, i, &info) == ZAB_OK);
    Check(std::strcmp(info.id, infos[i].id) == 0 && info.type == infos[i].type && info.size == infos[i].size);
    void* unit = nullptr;
    size_t size = 0;
    Check(zab_container_unit_data(reopened, i, &unit, &size) == ZAB_OK && size == bytes[i].size());
    Check(size == 0 || std::memcmp(unit, bytes[i].data(), size) == 0);
    zab_free(unit);
  }
  zab_container_close(reopened);
  zab_container_close(container);
}

}  // namespace zabfuzz
