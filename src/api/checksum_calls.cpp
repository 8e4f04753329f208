// libzab's checksum-file calls and the container's names unit: thin glue
// over the checksum file's reader and writer (api/checksum_file.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "api/api_objects.h"
#include "checksum/checksum_file.h"
#include "convert/tune_layout.h"
#include "stream/byte_stream.h"
#include "stream/output_file.h"
#include "zab.h"

// Compares packs, tunes and rebuilt modules with recorded lengths and digests, and builds, edits
// and writes such records. A handle wraps one parsed checksum file: the read calls and
// zab_checksums_new make it, the verify calls only read it, and the record and forget calls change
// it in place until a write call serialises it. Verify calls zero the caller's fault first, then
// pass their bytes or stream to VerifyPack or VerifyTune, or compare a module's digest themselves.
// A module can also be checked in pieces through begin, add and end, in that order. The names unit
// of a container is indexed here too, for zab_container_unit_names to look up by unit ID.
struct zab_checksums {
  zab::ChecksumFile file;
};

namespace zab {
namespace {

// A null pointer with size 0 gives an empty span, which is why the calls refuse null only when the
// size is not 0.
std::span<const uint8_t> Bytes(const void* data, size_t size) {
  return std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
}

// The fault is optional for the caller, so the verify calls report through here instead of testing
// the pointer each time.
void SetFault(zab_checksum_fault* fault, const zab_checksum_fault& value) {
  if (fault != nullptr) *fault = value;
}

// The handle is released to the caller only after the parse succeeds. On a refused file or an
// exception the unique_ptr frees it, and *sums keeps the null the calling function put there.
int ReadSums(std::span<const uint8_t> bytes, zab_checksums** sums) {
  auto made = std::make_unique<zab_checksums>();
  if (zab::ReadChecksumFile(bytes, made->file) != zab::ChecksumFileFault::None) return ZAB_E_BAD_CHECKSUMS;
  *sums = made.release();
  return ZAB_OK;
}

// The whole of a small file, through the library's one file reader.
int ReadSmallFile(const char* path, uint64_t most, std::vector<uint8_t>& bytes) {
  auto stream = zab::ByteStream::OpenFileReader(path);
  if (!stream) return ZAB_E_READ;
  // The size is tested before the buffer is allocated, so an oversized file costs no memory. A
  // file of exactly `most` bytes is still read.
  if (stream->size() > most) return ZAB_E_BAD_CHECKSUMS;
  bytes.resize(stream->size());
  if (!stream->ReadExact(bytes.data(), stream->size())) return ZAB_E_READ;
  return ZAB_OK;
}

// With `entries` null the whole pack is checked, otherwise the check is limited to the listed
// entries. The fault is written for a match or a mismatch; ZAB_E_READ and ZAB_E_NOT_RECORDED leave
// it as the caller zeroed it, so the result code has to be looked at before the fault.
int VerifyPack(const zab::ChecksumFile& sums, zab::ByteStream& stream, zab_checksum_fault* fault,
               const std::vector<uint32_t>* entries = nullptr) {
  const zab::PackSumCheck check =
      entries != nullptr ? zab::CheckPackEntries(sums, stream, *entries) : zab::CheckPack(sums, stream);
  zab_checksum_fault found{};
  found.recorded_length = sums.packLength;
  found.length = check.length;
  found.entry = check.entry;
  found.differing = check.differing;
  switch (check.fault) {
    // A match still reports the lengths, with `part` left at zero.
    case zab::PackSumFault::None: SetFault(fault, found); return ZAB_OK;
    case zab::PackSumFault::Unreadable: return ZAB_E_READ;
    case zab::PackSumFault::NotRecorded: return ZAB_E_NOT_RECORDED;
    case zab::PackSumFault::Length: found.part = ZAB_SUMS_PACK_LENGTH; break;
    case zab::PackSumFault::Header: found.part = ZAB_SUMS_PACK_HEADER; break;
    case zab::PackSumFault::Entries: found.part = ZAB_SUMS_PACK_ENTRY; break;
  }
  SetFault(fault, found);
  return ZAB_E_CHECKSUM;
}

// The digest is tried before the name, so a tune that was renamed still matches. The name serves
// only to tell a changed tune (ZAB_E_CHECKSUM, with the recorded length) from one the sums do not
// know (ZAB_E_NOT_RECORDED). Without a name, an unmatched tune is always the latter.
int VerifyTune(const zab::ChecksumFile& sums, const char* name, std::span<const uint8_t> tune,
               zab_checksum_fault* fault) {
  const zab::Digest digest = zab::DigestOf(tune);
  zab_checksum_fault found{};
  found.length = tune.size();
  if (sums.FindTuneByDigest(digest, tune.size()) != nullptr) return SetFault(fault, found), ZAB_OK;
  const zab::TuneSum* named = name != nullptr ? sums.FindTune(name) : nullptr;
  if (named == nullptr) return ZAB_E_NOT_RECORDED;
  found.part = ZAB_SUMS_TUNE;
  found.recorded_length = named->length;
  SetFault(fault, found);
  return ZAB_E_CHECKSUM;
}

// Returns a pointer into `path`, not a copy, so it lives as long as `path` does: "music/a.bin"
// gives "a.bin", and a path without a slash comes back whole.
const char* FileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The first data unit of the container whose bytes `looks` takes.
template <class Looks>
const zab::OrnUnit* FindDataUnit(const zab_container& container, Looks looks) {
  for (uint32_t i = 0; i < container.units.count(); ++i) {
    const zab::OrnUnit* unit = container.units.UnitAt(i);
    // The type is tested before the bytes, so a tune or pack unit is not taken even if its content
    // happens to satisfy `looks`.
    if (unit != nullptr && unit->type != ZAB_UNIT_TUNE && unit->type != ZAB_UNIT_PACK && looks(unit->data))
      return unit;
  }
  return nullptr;
}

}  // namespace

// Runs while the container is being opened, once its units are read. A container without a names
// unit, or with one that does not parse, still opens; its map just stays empty.
void IndexUnitNames(zab_container& container) {
  const zab::OrnUnit* unit =
      FindDataUnit(container, [](std::span<const uint8_t> bytes) { return zab::LooksLikeUnitNames(bytes); });
  std::vector<zab::UnitName> names;
  if (unit == nullptr || !zab::ReadUnitNames(unit->data, names)) return;
  // Assigning through the map's index means that of two records with the same ID the later one
  // stays.
  for (zab::UnitName& n : names) container.names[n.id] = {std::move(n.tune), std::move(n.module)};
}

}  // namespace zab

using namespace zab;

extern "C" {

// The output is nulled before the arguments are judged, so the caller holds null after any
// failure, a refused argument included.
ZAB_API int zab_checksums_read_memory(const void* data, size_t size, zab_checksums** sums) {
  if (sums != nullptr) *sums = nullptr;
  if (sums == nullptr || (data == nullptr && size != 0)) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int { return ReadSums(Bytes(data, size), sums); });
}

ZAB_API int zab_checksums_read_file(const char* path, zab_checksums** sums) {
  if (sums != nullptr) *sums = nullptr;
  if (sums == nullptr || path == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::vector<uint8_t> bytes;
    // A non-zero result is an error and is returned as it is; ZAB_OK is zero and falls through to
    // the parse.
    if (int result = ReadSmallFile(path, zab::kMaxChecksumFileBytes, bytes)) return result;
    return ReadSums(bytes, sums);
  });
}

ZAB_API int zab_checksums_read_container(const zab_container* container, zab_checksums** sums) {
  if (sums != nullptr) *sums = nullptr;
  if (container == nullptr || sums == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    // The first data unit that looks like a checksum file decides the outcome: if it then fails to
    // parse, the result is ZAB_E_BAD_CHECKSUMS and no later unit is tried.
    const zab::OrnUnit* unit = FindDataUnit(
        *container, [](std::span<const uint8_t> bytes) { return zab::LooksLikeChecksumFile(bytes); });
    if (unit == nullptr) return ZAB_E_NO_UNIT;
    return ReadSums(unit->data, sums);
  });
}

// A null handle is allowed, as delete ignores it. Module checks begun from these sums point into
// them, so end those first.
ZAB_API void zab_checksums_free(zab_checksums* sums) { delete sums; }

ZAB_API int zab_checksums_query(const zab_checksums* sums, zab_checksums_info* info) {
  if (sums == nullptr || info == nullptr) return ZAB_E_ARGUMENT;
  // Filled in a local and copied out at the end, so `info` is untouched when an argument is
  // refused, and unset fields read as zero.
  zab_checksums_info result{};
  result.has_pack = sums->file.HasPack() ? 1 : 0;
  CopyText(result.pack_name, sizeof result.pack_name, sums->file.packName);
  result.pack_length = sums->file.packLength;
  result.entry_count = static_cast<uint32_t>(sums->file.entries.size());
  result.tune_count = static_cast<uint32_t>(sums->file.tunes.size());
  *info = result;
  return ZAB_OK;
}

ZAB_API int zab_checksums_verify_pack(const zab_checksums* sums, const void* pack, size_t pack_size,
                                      zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || (pack == nullptr && pack_size != 0)) return ZAB_E_ARGUMENT;
  // Has to come before the cast to uint32_t below: a size of 4294967301 would otherwise be cut to
  // 5, and only the first five bytes would be checked.
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    auto stream = zab::ByteStream::OpenMemoryReader(static_cast<const uint8_t*>(pack), static_cast<uint32_t>(pack_size));
    return VerifyPack(sums->file, *stream, fault);
  });
}

ZAB_API int zab_checksums_verify_pack_file(const zab_checksums* sums, const char* path, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || path == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    auto stream = zab::ByteStream::OpenFileReader(path);
    if (!stream) return ZAB_E_READ;
    return VerifyPack(sums->file, *stream, fault);
  });
}

// Checks the pack only for the entries this tune needs, which come from the tune's layout. The
// tune's own bytes are not compared with the sums here; zab_checksums_verify_tune does that.
ZAB_API int zab_checksums_verify_tune_entries(const zab_checksums* sums, const void* pack, size_t pack_size,
                                              const void* tune, size_t tune_size, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || (pack == nullptr && pack_size != 0) || (tune == nullptr && tune_size != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size) || !FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::TuneLayout layout;
    std::string error;
    // The parser's error text is dropped, since the caller gets only a result code.
    if (!zab::ReadTuneLayout(Bytes(tune, tune_size), layout, error)) return ZAB_E_NOT_TUNE;
    const std::vector<uint32_t> entries = zab::EntriesNeeded(layout);
    auto stream = zab::ByteStream::OpenMemoryReader(static_cast<const uint8_t*>(pack), static_cast<uint32_t>(pack_size));
    return VerifyPack(sums->file, *stream, fault, &entries);
  });
}

ZAB_API int zab_checksums_verify_tune_entries_file(const zab_checksums* sums, const char* path, const void* tune,
                                                   size_t tune_size, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || path == nullptr || (tune == nullptr && tune_size != 0)) return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::TuneLayout layout;
    std::string error;
    // The tune is parsed before the pack file is opened, so bytes that are no tune give
    // ZAB_E_NOT_TUNE even if the path cannot be read.
    if (!zab::ReadTuneLayout(Bytes(tune, tune_size), layout, error)) return ZAB_E_NOT_TUNE;
    const std::vector<uint32_t> entries = zab::EntriesNeeded(layout);
    auto stream = zab::ByteStream::OpenFileReader(path);
    if (!stream) return ZAB_E_READ;
    return VerifyPack(sums->file, *stream, fault, &entries);
  });
}

// `name` may be null, and then only the digest can find the tune.
ZAB_API int zab_checksums_verify_tune(const zab_checksums* sums, const char* name, const void* tune,
                                      size_t tune_size, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || (tune == nullptr && tune_size != 0)) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int { return VerifyTune(sums->file, name, Bytes(tune, tune_size), fault); });
}

ZAB_API int zab_checksums_verify_tune_file(const zab_checksums* sums, const char* path, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || path == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::vector<uint8_t> bytes;
    auto stream = zab::ByteStream::OpenFileReader(path);
    if (!stream) return ZAB_E_READ;
    bytes.resize(stream->size());
    if (!stream->ReadExact(bytes.data(), stream->size())) return ZAB_E_READ;
    // Only the last part of the path is compared with recorded names, so the folder the tune lies
    // in does not matter.
    return VerifyTune(sums->file, FileNameOf(path), bytes, fault);
  });
}

ZAB_API int zab_checksums_verify_module(const zab_checksums* sums, const void* tune, size_t tune_size,
                                        const void* module, size_t module_size, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (sums == nullptr || (tune == nullptr && tune_size != 0) || (module == nullptr && module_size != 0))
    return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    // The module's record is reached through the tune's digest and length, not through a name. A
    // tune recorded without its module therefore gives ZAB_E_NOT_RECORDED, just like an unknown
    // tune.
    const zab::TuneSum* recorded = sums->file.FindTuneByDigest(zab::DigestOf(Bytes(tune, tune_size)), tune_size);
    if (recorded == nullptr || !recorded->hasModule) return ZAB_E_NOT_RECORDED;
    zab_checksum_fault found{};
    found.recorded_length = recorded->moduleLength;
    found.length = module_size;
    // The lengths are compared first, so a module of the wrong length is refused without being
    // digested.
    if (recorded->moduleLength == module_size && recorded->module == zab::DigestOf(Bytes(module, module_size)))
      return SetFault(fault, found), ZAB_OK;
    found.part = ZAB_SUMS_MODULE;
    SetFault(fault, found);
    return ZAB_E_CHECKSUM;
  });
}

// A module check in progress. `recorded` is the sums' own record and not a copy, so the sums must
// stay alive and unchanged until zab_checksums_module_end.
struct zab_module_check {
  const zab::TuneSum* recorded = nullptr;
  zab::PiecewiseDigest digest;
};

// Finds the record up front, so a caller learns that there is nothing to compare with before
// producing any of the module. On ZAB_OK the caller owns the check and gives it back through
// zab_checksums_module_end.
ZAB_API int zab_checksums_module_begin(const zab_checksums* sums, const void* tune, size_t tune_size,
                                       zab_module_check** check) {
  if (check != nullptr) *check = nullptr;
  if (sums == nullptr || check == nullptr || (tune == nullptr && tune_size != 0)) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    const zab::TuneSum* recorded = sums->file.FindTuneByDigest(zab::DigestOf(Bytes(tune, tune_size)), tune_size);
    if (recorded == nullptr || !recorded->hasModule) return ZAB_E_NOT_RECORDED;
    auto made = std::make_unique<zab_module_check>();
    made->recorded = recorded;
    *check = made.release();
    return ZAB_OK;
  });
}

// The pieces must arrive in the module's order, since they are digested as they come. An empty
// piece may have a null pointer.
ZAB_API int zab_checksums_module_add(zab_module_check* check, const void* bytes, size_t size) {
  if (check == nullptr || (bytes == nullptr && size != 0)) return ZAB_E_ARGUMENT;
  check->digest.Add(Bytes(bytes, size));
  return ZAB_OK;
}

ZAB_API int zab_checksums_module_end(zab_module_check* check, zab_checksum_fault* fault) {
  SetFault(fault, {});
  if (check == nullptr) return ZAB_E_ARGUMENT;
  // Takes ownership at once, so the check is freed on a match and on a mismatch alike. The handle
  // must not be used again after this call, whatever it returned.
  const std::unique_ptr<zab_module_check> ended(check);
  zab_checksum_fault found{};
  found.recorded_length = check->recorded->moduleLength;
  found.length = check->digest.length();
  // The length is compared before Take finishes the digest, so a module that was cut short fails
  // here without its digest being taken.
  if (check->recorded->moduleLength == check->digest.length() && check->recorded->module == check->digest.Take())
    return SetFault(fault, found), ZAB_OK;
  found.part = ZAB_SUMS_MODULE;
  SetFault(fault, found);
  return ZAB_E_CHECKSUM;
}

// Starts empty, or from a copy of `from`, so that records can be changed while the original handle
// stays as it was.
ZAB_API int zab_checksums_new(const zab_checksums* from, zab_checksums** sums) {
  if (sums != nullptr) *sums = nullptr;
  if (sums == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    auto made = std::make_unique<zab_checksums>();
    if (from != nullptr) made->file = from->file;
    *sums = made.release();
    return ZAB_OK;
  });
}

ZAB_API int zab_checksums_record_tune(zab_checksums* sums, const char* name, const void* tune, size_t tune_size,
                                      const void* module, size_t module_size) {
  if (sums == nullptr || name == nullptr || !zab::PlainFileName(name) || (tune == nullptr && tune_size != 0) ||
      (module == nullptr && module_size != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size) || !FitsFormats(module_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    zab::TuneLayout layout;
    std::string error;
    if (!zab::ReadTuneLayout(Bytes(tune, tune_size), layout, error)) return ZAB_E_NOT_TUNE;
    zab::TuneSum recorded;
    recorded.name = name;
    recorded.length = tune_size;
    recorded.digest = zab::DigestOf(Bytes(tune, tune_size));
    // The pointer decides, not the size: a null module records the tune alone, while a non-null
    // one of size 0 is recorded as a module of length 0. The entries the tune needs are noted only
    // along with a module.
    recorded.hasModule = module != nullptr;
    if (recorded.hasModule) {
      recorded.moduleLength = module_size;
      recorded.module = zab::DigestOf(Bytes(module, module_size));
      recorded.entries = zab::EntriesNeeded(layout);
    }
    // Stored last, once the record is complete, so a tune that does not parse leaves the sums
    // unchanged.
    sums->file.PutTune(std::move(recorded));
    return ZAB_OK;
  });
}

ZAB_API int zab_checksums_forget_tune(zab_checksums* sums, const char* name) {
  if (sums == nullptr || name == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int { return sums->file.ForgetTune(name) ? int{ZAB_OK} : int{ZAB_E_NOT_RECORDED}; });
}

ZAB_API int zab_checksums_record_pack(zab_checksums* sums, const char* name, const void* pack, size_t pack_size) {
  if (sums == nullptr || name == nullptr || !zab::PlainFileName(name) || (pack == nullptr && pack_size != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    auto stream = zab::ByteStream::OpenMemoryReader(static_cast<const uint8_t*>(pack), static_cast<uint32_t>(pack_size));
    // The given name goes into the record because a pack in memory has none of its own; the file
    // variant takes it from the path.
    return zab::RecordPack(*stream, name, sums->file) ? ZAB_OK : ZAB_E_BAD_PACK;
  });
}

ZAB_API int zab_checksums_record_pack_file(zab_checksums* sums, const char* path) {
  // The name is checked before the file is opened, so an unsuitable one is ZAB_E_ARGUMENT whether
  // or not the file exists.
  if (sums == nullptr || path == nullptr || !zab::PlainFileName(FileNameOf(path))) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    auto stream = zab::ByteStream::OpenFileReader(path);
    if (!stream) return ZAB_E_READ;
    return zab::RecordPack(*stream, FileNameOf(path), sums->file) ? ZAB_OK : ZAB_E_BAD_PACK;
  });
}

ZAB_API int zab_checksums_write_memory(const zab_checksums* sums, void** data, size_t* size) {
  ClearOutput(data, size);
  if (sums == nullptr || data == nullptr || size == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int { return HandOut(zab::WriteChecksumFile(sums->file), data, size); });
}

ZAB_API int zab_checksums_write_file(const zab_checksums* sums, const char* path, int replace) {
  if (sums == nullptr || path == nullptr || *path == '\0') return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    const std::vector<uint8_t> bytes = zab::WriteChecksumFile(sums->file);
    // Synced as the pack is, which it describes; without a name until it
    // is whole where the file system allows, so not even a SIGKILL leaves
    // a part of it.
    zab::UnnamedFile file;
    // errno is read directly after the failed Write, before another call can change it. Only a
    // file system that lacks unnamed files leads to the ordinary output file; any other failure is
    // ZAB_E_WRITE.
    if (!file.Write(path, bytes))
      return zab::UnnamedFile::Unsupported(errno)
                 ? ResultOf(zab::WriteOutputFile(path, bytes, replace != 0, zab::Durability::kSynced))
                 : int{ZAB_E_WRITE};
    // Commit gives the file its name, and `replace` says whether it may take the place of an
    // existing one.
    if (int result = ResultOf(file.Commit(replace != 0, zab::Durability::kSynced))) return result;
    // Comes after the commit, because it is the folder that holds the new name. Its outcome does
    // not alter the result.
    zab::SyncFolderOf(path);
    return ZAB_OK;
  });
}

ZAB_API int zab_unit_names_write_memory(const zab_unit_name* names, size_t count, void** data, size_t* size) {
  ClearOutput(data, size);
  if ((names == nullptr && count != 0) || data == nullptr || size == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::vector<zab::UnitName> list;
    for (size_t i = 0; i < count; ++i) {
      const zab_unit_name& n = names[i];
      // An ID has 1 to 8 bytes: "ABCDEFGH" passes and "ABCDEFGHI" is refused. One bad record
      // refuses the whole list, and the outputs stay cleared.
      if (n.id == nullptr || *n.id == '\0' || std::strlen(n.id) > 8) return ZAB_E_ARGUMENT;
      zab::UnitName name{n.id, n.tune_name != nullptr ? n.tune_name : "",
                            n.module_name != nullptr ? n.module_name : ""};
      // Either name may be left out, and is then stored as empty; only a name that is given has to
      // be a plain file name.
      if ((!name.tune.empty() && !zab::PlainFileName(name.tune)) ||
          (!name.module.empty() && !zab::PlainFileName(name.module)))
        return ZAB_E_ARGUMENT;
      list.push_back(std::move(name));
    }
    return HandOut(zab::WriteUnitNames(list), data, size);
  });
}

ZAB_API int zab_container_unit_names(const zab_container* container, uint32_t index, char* tune_name,
                                     size_t tune_name_size, char* module_name, size_t module_name_size) {
  // A caller that wants just one of the names passes null and size 0 for the other.
  if (container == nullptr || (tune_name == nullptr && tune_name_size != 0) ||
      (module_name == nullptr && module_name_size != 0))
    return ZAB_E_ARGUMENT;
  // Both fields become empty strings before the look-up, so they can be read as text even when the
  // result is ZAB_E_NO_UNIT.
  if (tune_name_size > 0) *tune_name = '\0';
  if (module_name_size > 0) *module_name = '\0';
  return Guarded([&]() -> int {
    const zab::OrnUnit* unit = container->units.UnitAt(index);
    if (unit == nullptr) return ZAB_E_NO_UNIT;
    auto found = container->names.find(std::string(unit->Id()));
    // The same result covers an index without a unit and a unit the names do not mention.
    if (found == container->names.end()) return ZAB_E_NO_UNIT;
    // A name too long for its field is cut without an error: a field of 5 bytes receives "song"
    // from "song.bin", plus the closing NUL.
    if (tune_name_size > 0) CopyText(tune_name, tune_name_size, found->second.first);
    if (module_name_size > 0) CopyText(module_name, module_name_size, found->second.second);
    return ZAB_OK;
  });
}

}  // extern "C"
