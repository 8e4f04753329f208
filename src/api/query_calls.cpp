// libzab's queries of packs and modules, and the check of pack entries
// before a tune is rebuilt from them: each reads only the bytes it is given.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api_objects.h"
#include "pack/pack_header.h"
#include "tune/entry_check.h"
#include "api/module_analysis.h"
#include "convert/format_table.h"
#include "pack/sample_pack.h"
#include "pack/vorbis_floor.h"
#include "encode/pack_plan.h"
#include "convert/tune_layout.h"

using namespace zab;

namespace {

// A null pointer with size 0 gives an empty span. The exported calls refuse a null pointer with
// any other size before they come here.
std::span<const uint8_t> BytesOf(const void* data, size_t size) {
  return {static_cast<const uint8_t*>(data), size};
}

// The kind byte is tested before the size, so a Vorbis entry that stores nothing is still reported
// as Vorbis; ZAB_ENTRY_EMPTY is for raw entries alone. Every kind other than kKindRaw counts as
// Vorbis here.
int EntryKind(const zab::PackSample& sample) {
  if (sample.kind != zab::kKindRaw) return ZAB_ENTRY_VORBIS;
  return sample.storedSize == 0 ? ZAB_ENTRY_EMPTY : ZAB_ENTRY_RAW;
}

// Only a raw entry's length is known from its fields; with `declared`, a
// Vorbis entry's too: the PCM length its entry declares, to which a load
// cuts or pads what its stream decodes to.
zab_pack_entry_info EntryInfo(const zab::PackSample& sample, uint32_t declared, bool decoded) {
  zab_pack_entry_info info{};
  info.kind = EntryKind(sample);
  // The byte as the pack has it, since EntryKind folds all kinds that are not raw into one.
  info.kind_byte = sample.kind;
  // For a raw entry storedSize is the PCM length, while fileSize is what goes out as stored_size.
  // One with storedSize 5000 and fileSize 3000 reports 5000 PCM bytes and 3000 stored ones. A
  // Vorbis entry keeps 0 here, meaning not known, unless the next line fills it in.
  info.pcm_length = info.kind == ZAB_ENTRY_RAW ? sample.storedSize : 0;
  if (decoded && info.kind == ZAB_ENTRY_VORBIS) info.pcm_length = declared;
  info.stored_size = sample.fileSize;
  info.bits = sample.bits;
  info.channels = sample.channels;
  info.rate = sample.rate;
  CopyText(info.name, sizeof info.name, sample.Name());
  return info;
}

// zab_pack_query's answer for the pack the stream reads (with `decoded`,
// zab_pack_query_decoded's), from a walk of every entry's fields, bounded by
// the bytes: no entry's data is read.
int QueryPackStream(zab::ByteStream& stream, zab_pack_info& info, zab_pack_entry_info* entries, size_t capacity,
                    bool decoded = false) {
  zab::PackHeader header;
  if (!zab::ReadPackHeaderOf(stream, header)) return ZAB_E_BAD_PACK;
  std::vector<zab::PackSample> attributes;
  std::vector<uint32_t> declared;
  // The two lists run in parallel, one item per entry, which the loop below relies on when it uses
  // the same index for both.
  if (!zab::SamplePack::WalkEntries(stream, attributes, declared)) return ZAB_E_BAD_PACK;
  const auto count = static_cast<uint32_t>(attributes.size());
  // Written only once the header and the walk have both succeeded, so a refused pack leaves the
  // caller's info as it was. The count is that of the entries walked, not the header's field.
  info = zab_pack_info{header.major, header.minor, header.scrambled, header.compressed, count};
  // Capacity limits what is filled in, not what is reported: 100 entries with a capacity of 10
  // fill 10 places and still give a count of 100. A host can therefore ask with null and 0 first,
  // then allocate and ask again.
  for (uint32_t i = 0; i < count && i < capacity; ++i) entries[i] = EntryInfo(attributes[i], declared[i], decoded);
  return ZAB_OK;
}

int QueryPack(std::span<const uint8_t> bytes, zab_pack_info& info, zab_pack_entry_info* entries, size_t capacity,
              bool decoded = false) {
  // The length is narrowed to 32 bits here, so callers must have put the size through FitsFormats
  // first.
  auto stream = zab::ByteStream::OpenMemoryReader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (stream == nullptr) return ZAB_E_NO_MEMORY;
  return QueryPackStream(*stream, info, entries, capacity, decoded);
}

// Passes true for `decoded`, so a file's Vorbis entries come with their declared PCM length, which
// zab_pack_query leaves at 0. A file that does not open is ZAB_E_READ, to keep it apart from one
// that opens but is no pack.
int QueryPackFile(const char* path, zab_pack_info& info, zab_pack_entry_info* entries, size_t capacity) {
  auto stream = zab::ByteStream::OpenFileReader(path);
  if (!stream) return ZAB_E_READ;
  return QueryPackStream(*stream, info, entries, capacity, true);
}

int QueryModule(int format, std::span<const uint8_t> bytes, zab_module_info& info, zab_module_sample* samples,
                size_t capacity) {
  // The cast is unchecked; zab_module_query has already refused numbers that name no module
  // format.
  auto type = static_cast<zab::ModuleType>(format);
  std::vector<zab_module_sample> list;
  if (!zab::ModuleSamples(bytes, type, list)) return ZAB_E_NOT_MODULE;
  // Filled in locally and copied to `info` at the end, so a module that is refused leaves the
  // caller's struct untouched.
  zab_module_info result{};
  result.format = format;
  CopyText(result.format_name, sizeof result.format_name, zab::FormatNameOf(type));
  std::string extension = zab::ExtensionOf(type);
  // Lowers A to Z by hand rather than with tolower, so the result does not depend on the host's
  // locale and no negative char reaches a function that cannot take it.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  CopyText(result.extension, sizeof result.extension, extension);
  CopyText(result.title, sizeof result.title, zab::ModuleTitle(bytes, type));
  CopyText(result.version, sizeof result.version, zab::ModuleVersion(bytes, type));
  result.sample_count = static_cast<uint32_t>(list.size());
  info = result;
  // With 30 samples and a capacity of 8, the first 8 are copied and sample_count still says 30. A
  // null `samples` comes only with capacity 0, when nothing is copied.
  std::copy_n(list.begin(), std::min(list.size(), capacity), samples);
  return ZAB_OK;
}

// Folds what a check found into the library's result codes. Several problems share ZAB_E_ENTRY, so
// a host that needs to tell them apart has to use the calls that fill a zab_entry_check. The
// switch has no default, which lets compilers warn when an enumerator is added without a case.
int CheckResult(const zab::EntryCheck& check) {
  switch (check.problem) {
    case zab::EntryProblem::None: return ZAB_OK;
    case zab::EntryProblem::PackUnreadable: return ZAB_E_BAD_PACK;
    case zab::EntryProblem::Missing: return ZAB_E_DECODE;
    case zab::EntryProblem::WrongKey: return ZAB_E_PASSWORD;
    case zab::EntryProblem::Signature:
    case zab::EntryProblem::NotVorbis:
    case zab::EntryProblem::NoExpand:
    case zab::EntryProblem::PackCutShort: break;
  }
  return ZAB_E_ENTRY;
}

int CheckTuneEntries(const zab_context& context, std::span<const uint8_t> tune, std::span<const uint8_t> pack,
                     zab::EntryCheck& check) {
  zab::TuneLayout layout;
  std::string error;
  // On this return `check` has not been touched, so it says nothing about the pack; the result
  // code has to be looked at first.
  if (!zab::ReadTuneLayout(tune, layout, error)) return ZAB_E_NOT_TUNE;
  // Only the entries this tune needs are checked, so damage elsewhere in the pack does not stop
  // the tune from being rebuilt.
  std::vector<uint32_t> needed = zab::EntriesNeeded(layout);
  check = zab::CheckEntries(pack, context.passwordSum, needed, layout.records);
  return CheckResult(check);
}

// The tunes' records, of those that read as tunes.
std::vector<zab::SampleReference> RecordsOf(const void* const* tunes, const size_t* tuneSizes, size_t tuneCount) {
  std::vector<zab::SampleReference> records;
  for (size_t i = 0; i < tuneCount; ++i) {
    zab::TuneLayout layout;
    std::string error;
    // The order matters: the null and size tests must pass before BytesOf and the reader see the
    // tune. A tune that fails any of the three is skipped without an error, because the tunes only
    // add records to a check of the pack and are not themselves being checked.
    if (tunes[i] == nullptr || !FitsFormats(tuneSizes[i]) ||
        !zab::ReadTuneLayout(BytesOf(tunes[i], tuneSizes[i]), layout, error))
      continue;
    records.insert(records.end(), layout.records.begin(), layout.records.end());
  }
  return records;
}

// The Joined ones among records a host gathered with zab_tune_query: the
// only ones a whole-pack check looks at.
std::vector<zab::SampleReference> JoinedRecordsOf(const zab_sample_record* given, size_t count) {
  std::vector<zab::SampleReference> records;
  for (size_t i = 0; i < count; ++i) {
    // The host's transform is a plain int, so it is compared as a number; it is never cast to the
    // enum, and values the enum does not have are simply skipped.
    if (given[i].transform != static_cast<int>(zab::SampleTransform::Joined)) continue;
    // Appended in place and filled through the reference, which stays valid because nothing else
    // is added before the next round. Fields not set here keep their defaults.
    zab::SampleReference& r = records.emplace_back();
    r.packIndex = given[i].pack_index;
    r.sourceLength = given[i].source_length;
    r.position = given[i].position;
    r.transform = zab::SampleTransform::Joined;
    r.parameter = given[i].parameter;
    r.volume = given[i].volume;
  }
  return records;
}

// Checks the whole pack by listing every index. `entryCount` must come from a walk of the same
// pack, since it sets how much is allocated here and which entries are asked for.
int CheckEveryEntry(const zab_context& context, zab::ByteStream& pack, uint32_t entryCount,
                    std::span<const zab::SampleReference> records, zab::EntryCheck& check) {
  // The count was checked against the bytes by the walk before.
  std::vector<uint32_t> every(entryCount);
  // Ascending order, 0, 1, 2 for a count of 3, so that the entry reported is the lowest one that
  // fails.
  for (uint32_t i = 0; i < entryCount; ++i) every[i] = i;
  // The pack is checked for the load zab_pack_append makes on this context,
  // which with a spool holds a batch of entries at a time, and without one
  // holds them all.
  const bool spooled = context.encoder->pack().spool() != nullptr;
  const auto load = spooled ? zab::SamplePack::LoadKind::kSpooled : zab::SamplePack::LoadKind::kBatched;
  check = zab::CheckEntries(pack, context.passwordSum, every, records, load);
  return CheckResult(check);
}

int CheckPackEntries(const zab_context& context, std::span<const uint8_t> pack, const void* const* tunes,
                     const size_t* tuneSizes, size_t tuneCount, zab::EntryCheck& check) {
  zab_pack_info info{};
  // Asks for no entry details, only the count. The walk also refuses a malformed pack before the
  // tunes are parsed or any entry is loaded.
  if (int result = QueryPack(pack, info, nullptr, 0)) {
    // QueryPack knows nothing of `check`, so the problem is set here; otherwise
    // zab_check_pack_entries would hand back a failing result beside a check that names no
    // problem.
    check.problem = zab::EntryProblem::PackUnreadable;
    return result;
  }
  // A second reader over the same bytes, as the one QueryPack opened is gone when it returns.
  auto stream = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  if (!stream) return ZAB_E_NO_MEMORY;
  return CheckEveryEntry(context, *stream, info.entry_count, RecordsOf(tunes, tuneSizes, tuneCount), check);
}

// The index a failed check names, for the calls that give only that.
void NoteEntry(int result, const zab::EntryCheck& check, uint32_t* entry) {
  // Only these three results concern one particular entry. For the others, success included, the
  // caller's value is left alone, so a host should read it only after one of them.
  if (entry != nullptr && (result == ZAB_E_ENTRY || result == ZAB_E_DECODE || result == ZAB_E_PASSWORD))
    *entry = check.entry;
}

// zab_check_pack_file's work, whichever way the records came.
int CheckPackFile(const zab_context& context, const char* path, std::span<const zab::SampleReference> records,
                  zab_pack_info* info, uint32_t* entry) {
  auto stream = zab::ByteStream::OpenFileReader(path);
  if (!stream) return ZAB_E_READ;
  zab_pack_info found{};
  // The same walk as for a pack in memory, and the same stream is then used for the check, so the
  // file is opened once.
  if (int result = QueryPackStream(*stream, found, nullptr, 0)) return result;
  // Handed over before the entries are checked, so a host gets the version and entry count of a
  // pack whose header and walk were good even when an entry then fails.
  if (info != nullptr) *info = found;
  zab::EntryCheck check;
  int result = CheckEveryEntry(context, *stream, found.entry_count, records, check);
  NoteEntry(result, check, entry);
  return result;
}

}  // namespace

extern "C" {

ZAB_API int zab_pack_query(const void* pack, size_t pack_size, zab_pack_info* info, zab_pack_entry_info* entries,
                           size_t capacity) {
  // `entries` may be null only with capacity 0, the way to ask for the count alone. A null pack
  // with size 0 is taken as empty bytes rather than as a wrong argument.
  if ((pack == nullptr && pack_size != 0) || info == nullptr || (entries == nullptr && capacity != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int { return QueryPack(BytesOf(pack, pack_size), *info, entries, capacity); });
}

// Reads the header and does not walk the entries, so it is cheap, but the count it gives is merely
// the header's own word. Use zab_pack_query where the count must agree with the bytes.
ZAB_API int zab_pack_header_query(const void* pack, size_t pack_size, zab_pack_info* info, int* problem) {
  if ((pack == nullptr && pack_size != 0) || info == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  zab::PackHeader header;
  zab::PackHeaderFault fault = zab::ReadPackHeaderFault(BytesOf(pack, pack_size), header);
  // PackHeaderFault::None is what remains after the three faults, so a fault added to the enum
  // would come out as readable until it gets its own arm here.
  int found = fault == zab::PackHeaderFault::NotPack   ? ZAB_PACK_NOT_PACK
              : fault == zab::PackHeaderFault::Newer    ? ZAB_PACK_NEWER
              : fault == zab::PackHeaderFault::CutShort ? ZAB_PACK_HEADER_CUT
                                                           : ZAB_PACK_READABLE;
  // Set for readable packs too, so a host need not clear it beforehand. The info that follows
  // carries the version even on failure, which lets a host say which version a newer pack has; the
  // flags and count stay 0 until the header is known to be readable.
  if (problem) *problem = found;
  *info = zab_pack_info{header.major, header.minor, 0, 0, 0};
  if (found != ZAB_PACK_READABLE) return ZAB_E_BAD_PACK;
  *info = zab_pack_info{header.major, header.minor, header.scrambled, header.compressed, header.count};
  return ZAB_OK;
}

// Takes the same arguments and gives the same results as zab_pack_query, except that Vorbis
// entries get their declared PCM length. Nothing is decoded to find it.
ZAB_API int zab_pack_query_decoded(const void* pack, size_t pack_size, zab_pack_info* info,
                                   zab_pack_entry_info* entries, size_t capacity) {
  if ((pack == nullptr && pack_size != 0) || info == nullptr || (entries == nullptr && capacity != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int { return QueryPack(BytesOf(pack, pack_size), *info, entries, capacity, true); });
}

ZAB_API int zab_pack_query_file(const char* path, zab_pack_info* info, zab_pack_entry_info* entries,
                                size_t capacity) {
  // The null test has to come before the path's first character is read. An empty path is an
  // argument error here and never reaches the file system.
  if (path == nullptr || *path == '\0' || info == nullptr || (entries == nullptr && capacity != 0))
    return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int { return QueryPackFile(path, *info, entries, capacity); });
}

ZAB_API int zab_pack_qualities_file(const zab_context* context, const char* path, float* qualities,
                                    size_t capacity) {
  if (path == nullptr || *path == '\0' || (qualities == nullptr && capacity != 0)) return ZAB_E_ARGUMENT;
  // Everything starts as unknown and only streams that yield a quality overwrite it. Raw entries,
  // places past the pack's last entry and streams that do not read thus need no handling of their
  // own, and the array is defined even when the call fails.
  std::fill_n(qualities, capacity, ZAB_QUALITY_UNKNOWN);
  return Guarded([&]() -> int {
    auto stream = zab::ByteStream::OpenFileReader(path);
    if (!stream) return ZAB_E_READ;
    zab::PackHeader header;
    if (!zab::ReadPackHeaderOf(*stream, header)) return ZAB_E_BAD_PACK;
    zab::StoredStreams found;
    if (!zab::SamplePack::FindStoredStreams(*stream, found)) return ZAB_E_BAD_PACK;
    // The context is optional and only supplies the password; without one the key is 0, which
    // still serves a pack that is not scrambled.
    const int32_t key = context != nullptr ? zab::SamplePack::KeyFromSum(context->passwordSum) : 0;
    // Still a success: the pack is sound as far as it was read, and all qualities stay unknown.
    if (found.scrambled && key == 0) return ZAB_OK;  // every stream shifted by a key not given
    std::vector<uint8_t> bytes;
    for (const zab::StoredStreamPlace& place : found.places) {
      // Stopping, rather than skipping, is right only while `places` is in ascending index order.
      // With capacity 4 and Vorbis entries 1, 3 and 7, places 1 and 3 can be filled, 0 and 2 stay
      // unknown, and 7 ends the loop before it could write past the array.
      if (place.index >= capacity) break;
      // One stream that does not read does not fail the call; its place stays unknown and the next
      // is tried.
      if (zab::SamplePack::ReadStoredStream(*stream, found, place, key, bytes) != zab::StoredStreamRead::Ok) continue;
      if (const std::optional<float> quality = zab::QualityOfStream(bytes)) qualities[place.index] = *quality;
    }
    return ZAB_OK;
  });
}

ZAB_API int zab_module_query(int format, const void* module, size_t module_size, zab_module_info* info,
                             zab_module_sample* samples, size_t capacity) {
  if ((module == nullptr && module_size != 0) || info == nullptr || (samples == nullptr && capacity != 0))
    return ZAB_E_ARGUMENT;
  // Must come before QueryModule, which casts the number to the enum without looking at it.
  if (!zab::IsModuleFormatNumber(format)) return ZAB_E_ARGUMENT;
  if (!FitsFormats(module_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int { return QueryModule(format, BytesOf(module, module_size), *info, samples, capacity); });
}

// Maps case by case instead of casting, so the public numbers and the internal enum need not have
// the same values. Any other number gets the name of the unknown encoding.
ZAB_API const char* zab_encoding_name(int encoding) {
  switch (encoding) {
    case ZAB_ENCODING_SIGNED: return zab::EncodingName(zab::SampleEncoding::Signed);
    case ZAB_ENCODING_UNSIGNED: return zab::EncodingName(zab::SampleEncoding::Unsigned);
    case ZAB_ENCODING_DELTA: return zab::EncodingName(zab::SampleEncoding::Delta);
    default: return zab::EncodingName(zab::SampleEncoding::Unknown);
  }
}

ZAB_API int zab_tune_layout_query(const void* tune, size_t tune_size, zab_tune_layout* layout,
                                  uint32_t* extra_entries, size_t capacity) {
  if ((tune == nullptr && tune_size != 0) || layout == nullptr || (extra_entries == nullptr && capacity != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::TuneLayout read;
    std::string error;
    if (!zab::ReadTuneLayout(BytesOf(tune, tune_size), read, error)) return ZAB_E_NOT_TUNE;
    // Built apart and stored only when complete, so a tune that does not read leaves the caller's
    // layout as it was.
    zab_tune_layout result{};
    CopyText(result.recorded_extension, sizeof result.recorded_extension, zab::RecordedExtension(read));
    result.image_length = read.imageLength;
    result.packed_length = read.packedLength;
    result.size_delta = read.sizeDelta;
    result.extra_count = static_cast<uint32_t>(read.extraEntries.size());
    *layout = result;
    // `extra_count` above is the full number even when fewer fit, so a host can compare it with
    // its capacity to see whether to ask again.
    for (size_t i = 0; i < capacity && i < read.extraEntries.size(); ++i) extra_entries[i] = read.extraEntries[i];
    return ZAB_OK;
  });
}

// Changes the tune in the caller's buffer, so a null tune is refused whatever its size, unlike in
// the calls that only read.
ZAB_API int zab_tune_record_extension(void* tune, size_t tune_size, const char* extension) {
  if (tune == nullptr || extension == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    auto* bytes = static_cast<uint8_t*>(tune);
    // The work is done on a copy, so when a later step refuses, the caller's bytes have not
    // changed.
    std::vector<uint8_t> copy(bytes, bytes + tune_size);
    zab::TuneLayout layout;
    std::string error;
    // The tune must already record an extension: one that parses but has none is refused with the
    // same code as bytes that are no tune.
    if (!zab::ReadTuneLayout(copy, layout, error, true) || layout.sourceExtension.empty()) return ZAB_E_NOT_TUNE;
    if (!zab::RecordSourceExtension(copy, extension)) return ZAB_E_ARGUMENT;
    // Writes back as many bytes as the copy now has, into a buffer of `tune_size`. This relies on
    // RecordSourceExtension replacing bytes without making the tune longer.
    std::copy(copy.begin(), copy.end(), bytes);
    return ZAB_OK;
  });
}

ZAB_API int zab_check_tune(const zab_context* context, const void* tune, size_t tune_size, const void* pack,
                           size_t pack_size, uint32_t* entry) {
  if (context == nullptr || (tune == nullptr && tune_size != 0) || (pack == nullptr && pack_size != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size) || !FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::EntryCheck check;
    int result = CheckTuneEntries(*context, BytesOf(tune, tune_size), BytesOf(pack, pack_size), check);
    NoteEntry(result, check, entry);
    return result;
  });
}

// The tunes are optional and only supply records. Their sizes are not tested here because
// RecordsOf skips one that is too large instead of failing the call.
ZAB_API int zab_check_pack(const zab_context* context, const void* pack, size_t pack_size, const void* const* tunes,
                           const size_t* tune_sizes, size_t tune_count, uint32_t* entry) {
  if (context == nullptr || (pack == nullptr && pack_size != 0) ||
      (tune_count != 0 && (tunes == nullptr || tune_sizes == nullptr)))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::EntryCheck check;
    int result = CheckPackEntries(*context, BytesOf(pack, pack_size), tunes, tune_sizes, tune_count, check);
    NoteEntry(result, check, entry);
    return result;
  });
}

ZAB_API int zab_check_pack_file(const zab_context* context, const char* path, const void* const* tunes,
                                const size_t* tune_sizes, size_t tune_count, zab_pack_info* info, uint32_t* entry) {
  if (context == nullptr || path == nullptr || *path == '\0' ||
      (tune_count != 0 && (tunes == nullptr || tune_sizes == nullptr)))
    return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    return CheckPackFile(*context, path, RecordsOf(tunes, tune_sizes, tune_count), info, entry);
  });
}

// For a host that kept the records from earlier queries, so the tunes need not be held in memory
// or parsed again. Records that are not Joined may be passed along; they are filtered out.
ZAB_API int zab_check_pack_file_records(const zab_context* context, const char* path,
                                        const zab_sample_record* records, size_t record_count, zab_pack_info* info,
                                        uint32_t* entry) {
  if (context == nullptr || path == nullptr || *path == '\0' || (records == nullptr && record_count != 0))
    return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    return CheckPackFile(*context, path, JoinedRecordsOf(records, record_count), info, entry);
  });
}

namespace {

// Keeps apart the problems that CheckResult folds together. A problem added to the enum needs a
// case here, or it would be reported as ZAB_CHECK_PASSED.
int Problem(zab::EntryProblem problem) {
  switch (problem) {
    case zab::EntryProblem::None: break;
    case zab::EntryProblem::PackUnreadable: return ZAB_CHECK_PACK_UNREADABLE;
    case zab::EntryProblem::Missing: return ZAB_CHECK_MISSING_ENTRY;
    case zab::EntryProblem::Signature: return ZAB_CHECK_SIGNATURE;
    case zab::EntryProblem::WrongKey: return ZAB_CHECK_WRONG_KEY;
    case zab::EntryProblem::NotVorbis: return ZAB_CHECK_NOT_VORBIS;
    case zab::EntryProblem::NoExpand: return ZAB_CHECK_NO_EXPAND;
    case zab::EntryProblem::PackCutShort: return ZAB_CHECK_PACK_CUT;
  }
  return ZAB_CHECK_PASSED;
}

void Report(const zab::EntryCheck& from, zab_entry_check& to) {
  to = zab_entry_check{Problem(from.problem), from.entry, from.packEntries};
}

}  // namespace

ZAB_API int zab_check_tune_entries(const zab_context* context, const void* tune, size_t tune_size, const void* pack,
                                   size_t pack_size, zab_entry_check* check) {
  // Cleared before the arguments are tested, so the host finds no leftovers from an earlier call
  // even when this one is refused. That is also why the null test is needed twice.
  if (check != nullptr) *check = zab_entry_check{};
  if (context == nullptr || check == nullptr || (tune == nullptr && tune_size != 0) ||
      (pack == nullptr && pack_size != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size) || !FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::EntryCheck found;
    int result = CheckTuneEntries(*context, BytesOf(tune, tune_size), BytesOf(pack, pack_size), found);
    // Reported whatever the result. For a tune that does not read, `found` still has its initial
    // values, so the host must go by the return code before it believes the check.
    Report(found, *check);
    return result;
  });
}

ZAB_API int zab_check_pack_entries(const zab_context* context, const void* pack, size_t pack_size,
                                   const void* const* tunes, const size_t* tune_sizes, size_t tune_count,
                                   zab_entry_check* check) {
  if (check != nullptr) *check = zab_entry_check{};
  if (context == nullptr || check == nullptr || (pack == nullptr && pack_size != 0) ||
      (tune_count != 0 && (tunes == nullptr || tune_sizes == nullptr)))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::EntryCheck found;
    int result = CheckPackEntries(*context, BytesOf(pack, pack_size), tunes, tune_sizes, tune_count, found);
    // A pack that fails the walk arrives here as unreadable, since CheckPackEntries sets that
    // problem itself.
    Report(found, *check);
    return result;
  });
}

}  // extern "C"
