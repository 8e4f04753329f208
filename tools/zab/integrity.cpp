// The checks of a tune against its pack, shared by zab decode and zab check.
#include "integrity.h"

#include <cstring>
#include <new>

#include "batch.h"
#include "files.h"

namespace zabcli {

namespace {

// Finds the pack a tune needs, says why it cannot be used, and rebuilds the tune's module from it.
// The path from PackPathOf is the key throughout: PackFiles and PackContexts remember under it
// both what they loaded and the message of a failure, so a bad pack is tried once per object and
// gives the same text again. The Rebuild functions share RebuildTo and differ in the writer that
// receives the pieces. The one process-wide state is the path returned here, which replaces a
// tune's own pack when it is not empty and is read without a lock.
std::string& PackForEveryTune() {
  static std::string path;
  return path;
}

}  // namespace

// Call it before the first lookup, since the caches below are keyed by the path in force at that
// moment. An empty path leaves each tune with the pack it names.
void UsePackForEveryTune(const std::string& packPath) { PackForEveryTune() = packPath; }

// The separator is kept by cut + 1: "out/song.zab" with "music.dul" gives "out/music.dul". A slash
// counts only where there is no backslash at all, so "a\b/c.zab" gives "a\music.dul".
std::string PackPathOf(const std::string& tunePath, const std::string& packName) {
  if (!PackForEveryTune().empty()) return PackForEveryTune();
  size_t cut = tunePath.rfind('\\');
  if (cut == std::string::npos) cut = tunePath.rfind('/');
  if (cut == std::string::npos) return packName;
  return tunePath.substr(0, cut + 1) + packName;
}

const std::vector<uint8_t>* PackFiles::Get(const std::string& tunePath, const std::string& packName,
                                           std::string& error) {
  // The recorded name matters only when it is used to build the path, so a pack set for every tune
  // skips this test.
  if (PackForEveryTune().empty()) {
    if (error = PackNameProblem(packName); !error.empty()) return nullptr;
  }
  std::string path = PackPathOf(tunePath, packName);
  // The pointer handed out stays valid while this object lives, because a std::map does not move
  // its elements when others are added and nothing here erases them.
  if (auto known = bytes_.find(path); known != bytes_.end()) return &known->second;
  if (auto failed = errors_.find(path); failed != errors_.end()) return error = failed->second, nullptr;
  std::vector<uint8_t> bytes;
  zab_pack_info header{};
  // The header is parsed before the bytes are kept, so whatever bytes_ holds has a header that
  // ReadPackHeader accepted.
  if (!ReadWholeFile(path, bytes, error) || !ReadPackHeader(bytes, header, error)) {
    error = PackLabel(path) + " cannot be read: " + error;
    errors_[path] = error;
    return nullptr;
  }
  return &(bytes_[path] = std::move(bytes));
}

bool PackFiles::Check(const std::string& tunePath, const std::string& packName, std::string& error) {
  std::string path = PackPathOf(tunePath, packName);
  // A pack that Get has already read whole passed the same header test, so it needs no second
  // read. The reverse does not hold: Get ignores checked_, as it must return the bytes.
  if (checked_.contains(path) || bytes_.contains(path)) return true;
  if (auto failed = errors_.find(path); failed != errors_.end()) return error = failed->second, false;
  // Past the longest header of any version.
  constexpr size_t kHeaderBytes = 32;
  std::vector<uint8_t> start;
  zab_pack_info header{};
  // The two refusals about the name are not stored in errors_: they concern what this tune
  // records, not the pack file at the path.
  if (packName.empty() && PackForEveryTune().empty()) {
    error = "the tune names no pack (tunes made through ZABConvertMOD do not), so only a container can supply "
            "its samples";
    return false;
  }
  if (PackForEveryTune().empty() && !zab_pack_name_stays_beside(packName.c_str())) {
    error = "the tune names its pack \"" + EscapedBytes(packName) + "\", which is no file name beside it";
    return false;
  }
  if (!ReadFileStart(path, kHeaderBytes, start, error) || !ReadPackHeader(start, header, error)) {
    error = PackLabel(path) + " cannot be read: " + error;
    errors_[path] = error;
    return false;
  }
  // Being in checked_ means that the header was accepted; it says nothing about the entries.
  checked_.insert(path);
  return true;
}

std::string PackNameProblem(const std::string& packName) {
  if (packName.empty())
    return "the tune names no pack (tunes made through ZABConvertMOD do not), so only a container can supply "
           "its samples";
  if (!zab_pack_name_stays_beside(packName.c_str()))
    return "the tune names its pack \"" + EscapedBytes(packName) + "\", which is no file name beside it";
  return {};
}

Library* PackContexts::Get(const std::string& tunePath, const std::string& packName, std::string& error) {
  if (error = PackNameProblem(packName); !error.empty()) return nullptr;
  const std::string path = PackPathOf(tunePath, packName);
  if (auto known = libraries_.find(path); known != libraries_.end()) return known->second.get();
  if (auto failed = errors_.find(path); failed != errors_.end()) return error = failed->second, nullptr;
  // Stores the message for later tunes with the same pack, then hands it to this caller. The copy
  // into errors_ has to come before the move, which may leave `why` empty.
  auto fail = [&](std::string why) -> Library* {
    errors_[path] = why;
    error = std::move(why);
    return nullptr;
  };
  // Past the longest header of any version.
  constexpr size_t kHeaderBytes = 32;
  std::vector<uint8_t> start;
  zab_pack_info header{};
  if (!ReadFileStart(path, kHeaderBytes, start, error) || !ReadPackHeader(start, header, error))
    return fail(PackLabel(path) + " cannot be read: " + error);
  // Asked before a context is made, so that a missing password is reported with the options that
  // supply it and not as a failed decode.
  if (std::string problem = ScrambledWithoutPassword(start, PackLabel(path), password_); !problem.empty())
    return fail(problem);
  auto library = std::make_unique<Library>(password_);
  if (library->context() == nullptr) return fail("out of memory");
  // The library enters the map only after this succeeds, so a context found there has its pack
  // set.
  if (int result = library->UsePackFile(path); result != ZAB_OK) {
    if (result == ZAB_E_NO_MEMORY) return fail("out of memory");
    // The walk refused it: the check says why, in its words.
    std::vector<uint8_t> bytes;
    std::string readError;
    // Tells a file that cannot be read from one whose content was refused. The bytes themselves
    // are not examined: the result below is filled in by hand to get the wording of
    // EntryCheckText.
    if (!ReadWholeFile(path, bytes, readError)) return fail(PackLabel(path) + " cannot be read: " + readError);
    zab_entry_check check{};
    check.problem = ZAB_CHECK_PACK_UNREADABLE;
    return fail(EntryCheckText(check, PackLabel(path)));
  }
  return (libraries_[path] = std::move(library)).get();
}

std::string WhyNotRebuilt(const Library& library, std::span<const uint8_t> tune, const std::string& packPath,
                          const Password& password) {
  std::vector<uint8_t> bytes;
  std::string error;
  // Reads the pack afresh, so a file that has gone since the failed rebuild is reported as
  // unreadable and not as damaged.
  if (!ReadWholeFile(packPath, bytes, error)) return PackLabel(packPath) + " cannot be read: " + error;
  std::string why = CheckTunePack(library, tune, bytes, PackLabel(packPath), password);
  return why.empty() ? NotRebuilt(PackLabel(packPath)) : why;
}

std::string WrongPassword(const std::string& packLabel) {
  return "wrong password, or none given for " + packLabel + ", which is scrambled";
}

std::string PackLabel(const std::string& packPath) { return "its pack " + packPath; }

std::string ScrambledWithoutPassword(std::span<const uint8_t> packBytes, const std::string& packLabel,
                                     const Password& password) {
  // Only the header is looked at, so callers may pass the first bytes of a pack or all of it.
  zab_pack_info header{};
  std::string error;
  if (!ReadPackHeader(packBytes, header, error)) return packLabel + ": " + error;
  if (header.scrambled && !password.given())
    return packLabel + " is scrambled; give its password (--password-file or ZAB_PASSWORD)";
  return {};
}

std::string NotRebuilt(const std::string& packLabel) {
  return "cannot be turned back into a module (the tune or " + packLabel + " is damaged)";
}

std::string CheckTunePack(const Library& library, std::span<const uint8_t> tune, std::span<const uint8_t> packBytes,
                          const std::string& packLabel, const Password& password) {
  if (std::string problem = ScrambledWithoutPassword(packBytes, packLabel, password); !problem.empty())
    return problem;
  zab_entry_check check{};
  int result = zab_check_tune_entries(library.context(), tune.data(), tune.size(), packBytes.data(), packBytes.size(),
                                      &check);
  if (result == ZAB_OK) return {};
  // These two results are about the call and not about an entry, so they take the library's
  // general message instead of a text made from `check`.
  if (result == ZAB_E_NO_MEMORY || result == ZAB_E_ARGUMENT) return zab_result_message(result);
  return EntryCheckText(check, packLabel);
}

namespace {

// Rebuilds through `write`, which libzab gives the module piece by piece.
bool RebuildTo(Library& library, std::span<const uint8_t> tune, const std::string& packPath, zab_module_writer write,
               void* user, std::string& error, int* given = nullptr) {
  // Lets the code below use one reference whether or not the caller asked for the result. A
  // failure to open the pack is reported through it too, before any decoding.
  int ignored = 0;
  int& result = given != nullptr ? *given : ignored;
  result = library.UsePackFile(packPath);
  if (result != ZAB_OK) return error = PackLabel(packPath) + " cannot be read: " + zab_result_message(result), false;
  result = zab_decode_to(library.context(), tune.data(), tune.size(), write, user, nullptr);
  if (result == ZAB_OK) return true;
  // Cancelling shares this message because the writers in this file return 1 when they cannot get
  // room for the module.
  if (result == ZAB_E_NO_MEMORY || result == ZAB_E_CANCELLED) error = "out of memory";
  else if (result == ZAB_E_MEMORY_LIMIT) error = MemoryLimitText(library);
  else if (result == ZAB_E_PASSWORD) error = WrongPassword(PackLabel(packPath));
  else error = NotRebuilt(PackLabel(packPath));
  return false;
}

}  // namespace

bool Rebuild(Library& library, std::span<const uint8_t> tune, const std::string& packPath,
             std::vector<uint8_t>& module, std::string& error, int* result) {
  // The module is made once, in `module`, from the pieces as they come.
  struct Filling {
    std::vector<uint8_t>* module;
    size_t at = 0;
  } filling{&module};
  module.clear();
  // The lambda captures nothing, so that it converts to the plain function pointer the library
  // takes; its state travels through `user`. The exception is caught inside, which keeps it from
  // passing through the library's frames.
  auto write = [](void* user, const void* bytes, size_t size, uint64_t moduleSize) -> int {
    auto& f = *static_cast<Filling*>(user);
    try {
      // Sized at the first piece from the announced length. For a module of 10 bytes arriving as 4
      // and 6, `at` goes from 0 to 4 to 10.
      if (f.module->empty()) f.module->resize(static_cast<size_t>(moduleSize));
    } catch (const std::bad_alloc&) {
      return 1;
    }
    // Written as a subtraction because `at` never passes the size, so it cannot wrap, whereas at +
    // size could.
    if (size > f.module->size() - f.at) return 1;
    std::memcpy(f.module->data() + f.at, bytes, size);
    f.at += size;
    return 0;
  };
  if (!RebuildTo(library, tune, packPath, write, &filling, error, result)) return module.clear(), false;
  // Cuts the vector to what arrived, should that be less than the announced length.
  module.resize(filling.at);
  return true;
}

bool Rebuild(Library& library, std::span<const uint8_t> tune, const std::string& packPath, ReadBuffer& module,
             std::string& error, int* result) {
  struct Filling {
    ReadBuffer* module;
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
  } filling{&module};
  auto write = [](void* user, const void* bytes, size_t size, uint64_t moduleSize) -> int {
    auto& f = *static_cast<Filling*>(user);
    // A null `data` marks the first piece; the buffer's own size cannot be used for this, since
    // its room outlives a module.
    if (f.data == nullptr) {
      // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the
      // length short.
      if (moduleSize > SIZE_MAX) return 1;
      try {
        // Room the last module left is taken again: its pages are there already.
        f.data = f.module->Resize(static_cast<size_t>(moduleSize));
      } catch (const std::bad_alloc&) {
        return 1;
      }
      f.size = static_cast<size_t>(moduleSize);
    }
    if (size > f.size - f.at) return 1;
    std::memcpy(f.data + f.at, bytes, size);
    f.at += size;
    return 0;
  };
  module.Resize(0);
  if (!RebuildTo(library, tune, packPath, write, &filling, error, result)) return false;
  module.Shrink(filling.at);
  return true;
}

// After a failure `moduleBytes` holds the pieces counted so far, so it is a length only when this
// returns true.
bool RebuildLength(Library& library, std::span<const uint8_t> tune, const std::string& packPath,
                   uint64_t& moduleBytes, std::string& error, int* result, zab_module_check* check) {
  moduleBytes = 0;
  struct Counting {
    uint64_t* bytes;
    zab_module_check* check;
  } counting{&moduleBytes, check};
  auto count = [](void* user, const void* bytes, size_t size, uint64_t) -> int {
    auto& c = *static_cast<Counting*>(user);
    *c.bytes += size;
    // A non-zero answer from the checksum call goes back to the library as the writer's own
    // result; without `check` the count alone goes on.
    return c.check != nullptr ? zab_checksums_module_add(c.check, bytes, size) : 0;
  };
  return RebuildTo(library, tune, packPath, count, &counting, error, result);
}

}  // namespace zabcli
