// The view zab mount serves: folders scanned as they are asked for, tunes
// read for their module's name and length, modules rebuilt through shared
// packs and kept in a cache with a ceiling. Every module is checked before a
// byte of it is served, as zab decode checks it: the pack's entries and the
// tune against the checksum file beside the pack (where there is one), the
// library's own checks, the module against its recorded checksum and the
// length its tune records.
#include "mount_view.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch.h"
#include "checksums.h"
#include "files.h"
#include "integrity.h"
#include "ui.h"

namespace zabcli {

namespace {

// The seconds widen to 64 bits before the multiplication, so the product cannot overflow a
// narrower time type: 5 s and 7 ns give 5000000007.
int64_t Nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// "a/b.zab" gives "b.zab"; a path with no slash is its own file name.
std::string FileNameOf(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A pack is looked for in the folder this returns, so it must be usable as a path prefix:
// "a/b.zab" gives "a", "b.zab" gives ".", and "/b.zab" gives "/" rather than an empty string.
std::string FolderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
}

// stat follows symbolic links, so a link counts as the file or folder it points to, and a dangling
// link counts as absent.
bool StatOf(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// The identity of a file that may not be there (then all zero but the size).
FileIdentity IdentityAt(const std::string& path) {
  struct stat st {};
  return StatOf(path, st) ? IdentityOf(st) : FileIdentity{};
}

// Names a folder's entries: real folders and containers keep their own
// names; a module takes the name it decodes to, or, where that is taken,
// "stem~N.ext" (the first free N from 2), in the order of the tunes' names.
void AssignNames(std::vector<std::pair<std::string, ViewNode>>& wanted,
                 std::vector<std::pair<std::string, ViewNode>>& named) {
  // The names of folders and containers are reserved before any module is named, so a module
  // yields to them even when it comes first in `wanted`.
  std::set<std::string> taken;
  for (auto& [name, node] : wanted)
    if (node.kind != ViewNode::Module) taken.insert(name);
  for (auto& [name, node] : wanted) {
    if (node.kind != ViewNode::Module) {
      named.emplace_back(name, node);
      continue;
    }
    // The order of `wanted` decides who keeps the plain name. With "a.mod", "a.mod", "a~2.mod" the
    // second becomes "a~2.mod", and the third, finding that taken, becomes "a~2~2.mod".
    std::string chosen = name;
    if (taken.count(chosen) != 0) {
      // A leading dot does not start an extension: a second ".mod" becomes ".mod~2", not "~2.mod".
      const size_t dot = name.rfind('.');
      const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
      const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
      for (unsigned n = 2; taken.count(chosen) != 0; ++n) chosen = stem + "~" + std::to_string(n) + extension;
    }
    taken.insert(chosen);
    named.emplace_back(chosen, node);
  }
  // Child searches a folder's entries with a binary search, which needs this order by final name.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// A tune the view can show: its header reads, it records the module's
// format and the module's length.
bool ReadShownTune(std::span<const uint8_t> bytes, TuneReport& report, std::string& error) {
  // The two tests below need a header that was read, so a failed read returns first. Each `return
  // error = ..., false` sets the text and then returns false through the comma operator.
  if (!ReadTune(bytes, report, error)) return false;
  if (report.info.extension[0] == '\0') return error = "the tune records no module format it was made from", false;
  if (report.info.module_size == 0) return error = "the tune records no length for its module", false;
  return true;
}

// Call it before the context decodes anything else or goes back to a pool: the memory figure is
// asked of the context that failed.
std::string DecodeFailure(int result, zab_context* context, const std::string& packLabel) {
  switch (result) {
    case ZAB_E_NO_MEMORY: return "out of memory";
    case ZAB_E_MEMORY_LIMIT:
      return "rebuilding it needs " + HumanSize(zab_memory_asked(context)) + " of memory, more than the limit (" +
             "--memory-limit)";
    case ZAB_E_PASSWORD: return WrongPassword(packLabel);
    default: return NotRebuilt(packLabel);
  }
}

}  // namespace

// Two identities are compared field by field to tell whether a file is still the one that was
// read. The change time is included because it moves on even when a program sets the modification
// time back.
FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

// What the view remembers of a tune file. `shown` stays false for a tune that could not be read or
// shown, and that answer is kept too, so a bad tune is not read again until its identity changes.
struct MountView::TuneFacts {
  FileIdentity identity;
  bool shown = false;
  std::string moduleName;
  uint64_t moduleSize = 0;
  std::string packName;
};

// A finished listing, shared as const: a thread may go on reading one that a newer scan has
// already replaced in `folders_`.
struct MountView::Folder {
  FileIdentity identity;
  std::vector<std::pair<std::string, ViewNode>> entries;  // by name
};

// One opened pack with its checksum file. A rebuild holds it by shared_ptr, so a state replaced in
// `packs_` lives until the last decode using it ends. A failure to open is recorded in `error` and
// kept like a success, until either file changes.
struct MountView::PackState {
  FileIdentity identity;
  FileIdentity sumsIdentity;
  std::string sumsPath;
  std::string error;  // why no tune of it is served
  bool scrambled = false;
  zab_shared_pack* pack = nullptr;
  Checksums sums;
  // The whole pack matched its checksum file when it was opened: each
  // tune's entries need no check of their own. Else (a large pack, or one
  // with entries that differ) each tune's own entries are checked.
  bool wholePackMatches = false;
  std::mutex poolMutex;
  std::vector<zab_context*> idle;  // contexts decoding with the pack, not in use

  // The contexts go first, since they were set up to use the pack freed after them.
  ~PackState() {
    for (zab_context* c : idle) zab_context_free(c);
    zab_shared_pack_free(pack);
  }
};

// An opened container and what its units showed. With `error` set there are no units; with
// `packProblem` set the units are still listed, but opening one fails with that text.
struct MountView::ContainerState {
  struct UnitFacts {
    uint32_t index = 0;
    std::string tuneName;  // as the names unit records it, "" when it does not
    uint64_t moduleSize = 0;
  };
  FileIdentity identity;
  std::string error;        // the container cannot be opened
  std::string packProblem;  // why none of its tunes is served
  Container container;
  Checksums sums;
  // The shown name may carry a "~N" that AssignNames added, so a unit is identified by its
  // `index`, not by this name.
  std::vector<std::pair<std::string, UnitFacts>> units;  // by shown name
  // The decodes share the one context in `library`, so they must take turns.
  std::mutex decoding;  // one decode of the container at a time
  std::unique_ptr<Library> library;
};

// A cached module with the identities of the files it was rebuilt from; it counts as a hit only
// while they all still match. `place` points at the entry's key in `lru_`, and a list iterator
// stays valid when the key is moved to the front.
struct MountView::CacheEntry {
  std::vector<FileIdentity> identity;
  std::shared_ptr<const Module> module;
  std::list<std::string>::iterator place;
};

MountView::MountView(std::string root, const Password& password, uint64_t cacheBytes,
                     std::function<void(const std::string&)> say)
    : root_(std::move(root)), password_(password), cacheBytes_(cacheBytes), say_(std::move(say)) {}

// Defined here, where the nested types above are complete.
MountView::~MountView() = default;

// Says `text` the first time `key` is seen. Callers put the modification time into the key when a
// changed file should be reported again.
void MountView::SayOnce(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(saidMutex_);
    if (!said_.insert(key).second) return;
  }
  // The lock is released by now, so a slow `say_` does not hold up other threads here.
  say_(text);
}

// Returns the facts of a tune, read anew when its identity differs from the kept one. `st` must
// have been taken before the call: if the file changes between that stat and the read, the facts
// are filed under the old identity and the next stat no longer matches them.
std::shared_ptr<const MountView::TuneFacts> MountView::FactsOf(const std::string& real, const struct stat& st) {
  const FileIdentity identity = IdentityOf(st);
  {
    std::lock_guard<std::mutex> lock(factsMutex_);
    auto known = tunes_.find(real);
    if (known != tunes_.end() && known->second->identity == identity) return known->second;
  }
  // The file is read without the lock. Two threads may read the same tune at once; the later one's
  // facts stay in the map.
  auto facts = std::make_shared<TuneFacts>();
  facts->identity = identity;
  std::vector<uint8_t> bytes;
  std::string error;
  TuneReport report;
  if (ReadWholeFile(real, bytes, error) && ReadShownTune(bytes, report, error)) {
    facts->shown = true;
    facts->moduleName = DecodedName(fs::path(real).stem().string(), report.layout.recorded_extension);
    facts->moduleSize = report.info.module_size;
    facts->packName = report.info.pack_name;
  } else {
    SayOnce("tune " + real + " " + std::to_string(identity.modified),
            real + ": " + error + "; it is left out of the mount");
  }
  // Stored whether or not the tune can be shown, so that callers can test `shown` and need no null
  // check.
  std::lock_guard<std::mutex> lock(factsMutex_);
  tunes_[real] = facts;
  return facts;
}

// Lists a real folder as the mount shows it, or returns null when it is not a folder or cannot be
// opened. `fresh` passes over the kept listing, but the new one is stored all the same and serves
// later calls.
std::shared_ptr<const MountView::Folder> MountView::ScanFolder(const std::string& real, bool fresh) {
  struct stat folderStat {};
  if (!StatOf(real, folderStat) || !S_ISDIR(folderStat.st_mode)) return nullptr;
  // Taken before the entries are read, so a name added during the scan can make this listing look
  // outdated instead of being hidden by a later identity.
  const FileIdentity identity = IdentityOf(folderStat);
  if (!fresh) {
    std::lock_guard<std::mutex> lock(factsMutex_);
    auto known = folders_.find(real);
    if (known != folders_.end() && known->second->identity == identity) return known->second;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(real.c_str()); dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  } else {
    return nullptr;
  }
  // readdir promises no order. Sorting makes the "~N" suffixes come out the same from one scan to
  // the next.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, ViewNode>> wanted;
  for (const std::string& name : names) {
    // The root is a special case, as joining with a slash would give "//name".
    const std::string full = real == "/" ? "/" + name : real + "/" + name;
    ViewNode node;
    node.real = full;
    // Skips an entry removed since readdir, or a link to nothing, without failing the whole
    // folder.
    if (!StatOf(full, node.source)) continue;
    if (S_ISDIR(node.source.st_mode)) {
      node.kind = ViewNode::Folder;
      wanted.emplace_back(name, node);
    } else if (S_ISREG(node.source.st_mode) && HasExtension(name, {".zab", ".zal"})) {
      std::shared_ptr<const TuneFacts> facts = FactsOf(full, node.source);
      // FactsOf has already told the user why, so the tune is dropped silently here.
      if (!facts->shown) continue;
      node.kind = ViewNode::Module;
      node.size = facts->moduleSize;
      // Listed under the name it decodes to, while `node.real` keeps the path of the tune.
      wanted.emplace_back(facts->moduleName, node);
    } else if (S_ISREG(node.source.st_mode) && HasExtension(name, {".orn"})) {
      node.kind = ViewNode::Container;
      wanted.emplace_back(name, node);
    }
  }
  auto folder = std::make_shared<Folder>();
  folder->identity = identity;
  AssignNames(wanted, folder->entries);
  std::lock_guard<std::mutex> lock(factsMutex_);
  folders_[real] = folder;
  return folder;
}

// Opens a container, checks its pack unit once and names its tunes; the result is kept under the
// file's identity. It does not return null: problems are left in `error` or `packProblem` for
// ListNode and RebuildUnit to act on.
std::shared_ptr<MountView::ContainerState> MountView::ContainerOf(const std::string& real, const struct stat& st) {
  const FileIdentity identity = IdentityOf(st);
  {
    std::lock_guard<std::mutex> lock(factsMutex_);
    auto known = containers_.find(real);
    if (known != containers_.end() && known->second->identity == identity) return known->second;
  }
  auto state = std::make_shared<ContainerState>();
  state->identity = identity;
  zab_container* opened = nullptr;
  if (zab_container_open_file(real.c_str(), &opened) != ZAB_OK) {
    state->error = kNotAContainer;
    SayOnce("container " + real + " " + std::to_string(identity.modified),
            real + ": " + state->error + "; its folder in the mount is empty");
  } else {
    state->container.reset(opened);
    state->library = std::make_unique<Library>(password_);
    uint32_t packIndex = 0;
    Unit pack;
    if (!FirstPackUnit(opened, packIndex)) {
      state->packProblem = "the container holds no pack";
    } else if (!ReadUnit(opened, packIndex, pack)) {
      state->packProblem = "out of memory";
    } else {
      // A scrambled pack without its password is the first reason recorded. The tests below leave
      // a reason that is already there in place, so the user hears of the password before any
      // checksum trouble.
      state->packProblem = ScrambledWithoutPassword(pack.data, kPackUnitLabel, password_);
      zab_checksums* read = nullptr;
      const int result = zab_checksums_read_container(opened, &read);
      // Having no checksum unit is not a problem: `sums` stays null and RebuildUnit skips the
      // checks that need it. The flag is shared with RebuildTune, so the note is said once for the
      // whole mount.
      if (result == ZAB_E_NO_UNIT) {
        if (!toldSignatureOnly_.exchange(true))
          say_("note: " + real + " carries no checksum unit: " + kSignatureOnly);
      } else if (result != ZAB_OK) {
        if (state->packProblem.empty())
          state->packProblem =
              result == ZAB_E_BAD_CHECKSUMS ? DamagedChecksumsText("its checksum unit") : zab_result_message(result);
      } else {
        state->sums.reset(read);
        zab_checksum_fault fault{};
        // The whole pack unit is checked here, which is why RebuildUnit checks the tune and the
        // module but not the pack's entries.
        const int checked = zab_checksums_verify_pack(read, pack.data.data(), pack.data.size(), &fault);
        if (state->packProblem.empty()) {
          if (checked == ZAB_E_CHECKSUM)
            state->packProblem = ChecksumFaultText(fault, "its pack unit", "its checksum unit");
          else if (checked == ZAB_E_NOT_RECORDED)
            state->packProblem = "its checksum unit records no pack";
          else if (checked != ZAB_OK)
            state->packProblem = zab_result_message(checked);
        }
      }
    }
    std::vector<std::pair<std::string, ViewNode>> wanted;
    // AssignNames renames and sorts the nodes, so the facts are keyed by unit index to be joined
    // to the final names afterwards.
    std::map<uint32_t, ContainerState::UnitFacts> facts;
    const uint32_t count = zab_container_unit_count(opened);
    for (uint32_t i = 0; i < count; ++i) {
      zab_unit_info info{};
      if (zab_container_unit(opened, i, &info) != ZAB_OK || info.type != ZAB_UNIT_TUNE) continue;
      Unit unit;
      TuneReport report;
      std::string error;
      // Unlike a unit that reads but cannot be shown, one that cannot be read is left out without
      // a message.
      if (!ReadUnit(opened, i, unit)) continue;
      if (!ReadShownTune(unit.data, report, error)) {
        SayOnce("unit " + real + " " + std::to_string(i) + " " + std::to_string(identity.modified),
                real + ": unit " + EscapedBytes(info.id) + ": " + error + "; it is left out of the mount");
        continue;
      }
      char tuneName[256] = "", moduleName[256] = "";
      zab_container_unit_names(opened, i, tuneName, sizeof tuneName, moduleName, sizeof moduleName);
      ViewNode node;
      node.kind = ViewNode::Module;
      node.real = real;
      node.inContainer = true;
      node.unit = i;
      node.size = report.info.module_size;
      // The recorded module name is used only if it passes the check also applied to pack names;
      // otherwise the name is made from the unit's id and the extension its tune records.
      const std::string name = moduleName[0] != '\0' && zab_pack_name_stays_beside(moduleName)
                                   ? std::string(moduleName)
                                   : DecodedName(FileNameFromId(info.id), report.layout.recorded_extension);
      wanted.emplace_back(name, node);
      facts[i] = {i, tuneName, report.info.module_size};
    }
    std::vector<std::pair<std::string, ViewNode>> named;
    AssignNames(wanted, named);
    // If units 3 and 5 both want "song.mod", AssignNames gives "song.mod" and "song~2.mod", and
    // `node.unit` leads each back to its own facts.
    for (const auto& [name, node] : named) state->units.emplace_back(name, facts[node.unit]);
  }
  std::lock_guard<std::mutex> lock(factsMutex_);
  containers_[real] = state;
  return state;
}

// Fills `entries` and returns 0, or returns an errno value: EIO for a folder that cannot be
// scanned, ENOTDIR for a module. `fresh` matters only to folders; a container is reopened when its
// identity changes.
int MountView::ListNode(const ViewNode& node, std::vector<std::pair<std::string, ViewNode>>& entries, bool fresh) {
  entries.clear();
  if (node.kind == ViewNode::Folder) {
    std::shared_ptr<const Folder> folder = ScanFolder(node.real, fresh);
    if (!folder) return EIO;
    entries = folder->entries;
    return 0;
  }
  if (node.kind != ViewNode::Container) return ENOTDIR;
  std::shared_ptr<ContainerState> state = ContainerOf(node.real, node.source);
  // A container that could not be opened has no units and so lists as an empty folder, not as an
  // error.
  for (const auto& [name, unit] : state->units) {
    ViewNode child;
    child.kind = ViewNode::Module;
    child.real = node.real;
    child.inContainer = true;
    child.unit = unit.index;
    // The container's own stat stands for each of its tunes, so a change to the file changes the
    // identity of them all.
    child.source = node.source;
    child.size = unit.moduleSize;
    entries.emplace_back(name, child);
  }
  return 0;
}

// Finds one name in a folder or container. `child` must not be the same object as `parent`, which
// is still read after `child` is written, and it means something only when 0 is returned.
int MountView::Child(const ViewNode& parent, const std::string& name, ViewNode& child) {
  if (parent.kind == ViewNode::Module) return ENOTDIR;
  if (parent.kind == ViewNode::Container) {
    std::vector<std::pair<std::string, ViewNode>> entries;
    if (int error = ListNode(parent, entries, false); error != 0) return error;
    for (auto& [n, node] : entries)
      if (n == name) return child = node, 0;
    return ENOENT;
  }
  auto look = [&](const Folder& folder) -> bool {
    // The entries are sorted by name, so the first one not less than `name` is the match or there
    // is none.
    auto at = std::lower_bound(folder.entries.begin(), folder.entries.end(), name,
                               [](const auto& entry, const std::string& n) { return entry.first < n; });
    if (at == folder.entries.end() || at->first != name) return false;
    child = at->second;
    return true;
  };
  // A folder's listing is kept while the folder is unchanged; a file of it
  // rewritten in place, or a name not found, makes it scanned anew.
  std::shared_ptr<const Folder> folder = ScanFolder(parent.real, false);
  if (!folder) return EIO;
  if (look(*folder)) {
    // Rewriting a tune leaves its folder's identity as it was, so the file found is itself stat'ed
    // again. A difference falls through to the fresh scan, which reads the tune's new name and
    // length.
    struct stat now {};
    if (StatOf(child.real, now) && IdentityOf(now) == IdentityOf(child.source)) return child.source = now, 0;
  }
  folder = ScanFolder(parent.real, true);
  if (!folder) return EIO;
  // The name may be gone after the new scan, for instance when the rewritten tune now records
  // another extension.
  return look(*folder) ? 0 : ENOENT;
}

// Walks the path from the root one name at a time. "/music/a.mod" looks up "music" in the root,
// then "a.mod" in that folder.
int MountView::Find(const std::string& path, ViewNode& node) {
  node = ViewNode{};
  node.kind = ViewNode::Folder;
  node.real = root_;
  if (!StatOf(root_, node.source)) return EIO;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // Empty parts are passed over, so "", "/" and a trailing or doubled slash are accepted; "" and
    // "/" both give the root. Folder scans leave out "..", so it does not climb out of a folder.
    if (end > at) {
      ViewNode child;
      if (int error = Child(node, path.substr(at, end - at), child); error != 0) return error;
      node = child;
    }
    at = end + 1;
  }
  return 0;
}

// A listing asks for a fresh scan, so it shows files rewritten in place; the lookups on the way to
// it may use kept listings.
int MountView::List(const std::string& path, std::vector<std::pair<std::string, ViewNode>>& entries) {
  ViewNode node;
  if (int error = Find(path, node); error != 0) return error;
  return ListNode(node, entries, true);
}

// Returns the opened pack for a path, shared by the tunes that name it. Null, with `error` set,
// means the file could not be stat'ed; other failures are in the returned state's own `error`,
// which the caller must test before using `pack`.
std::shared_ptr<MountView::PackState> MountView::PackOf(const std::string& packPath, std::string& error) {
  struct stat packStat {};
  if (!StatOf(packPath, packStat)) {
    error = PackLabel(packPath) + " cannot be read: " + std::strerror(errno);
    return nullptr;
  }
  const FileIdentity identity = IdentityOf(packStat);
  const std::string sumsPath = ChecksumPathOf(packPath);
  const FileIdentity sumsIdentity = IdentityAt(sumsPath);
  {
    std::lock_guard<std::mutex> lock(packsMutex_);
    auto known = packs_.find(packPath);
    // Both files must be unchanged. A checksum file added or removed beside the pack also changes
    // `sumsIdentity`, so the pack is opened and checked again.
    if (known != packs_.end() && known->second->identity == identity && known->second->sumsIdentity == sumsIdentity)
      return known->second;
  }
  // Opened outside the lock, so that a large pack's walk holds up no other
  // pack; two threads that open the same one at once keep the later.
  auto state = std::make_shared<PackState>();
  state->identity = identity;
  state->sumsIdentity = sumsIdentity;
  state->sumsPath = sumsPath;
  constexpr size_t kHeaderBytes = 32;  // past the longest header of any version
  std::vector<uint8_t> start;
  zab_pack_info header{};
  std::string why;
  // The header is read by itself first, so that a missing password is reported without opening the
  // pack.
  if (!ReadFileStart(packPath, kHeaderBytes, start, why) || !ReadPackHeader(start, header, why)) {
    state->error = PackLabel(packPath) + " cannot be read: " + why;
  } else {
    state->scrambled = header.scrambled != 0;
    state->error = ScrambledWithoutPassword(start, PackLabel(packPath), password_);
  }
  if (state->error.empty()) {
    const int result = zab_shared_pack_open_file(packPath.c_str(), &state->pack);
    if (result != ZAB_OK)
      state->error = result == ZAB_E_NO_MEMORY ? "out of memory"
                                               : PackLabel(packPath) + " cannot be read: " + zab_result_message(result);
  }
  // An absent file has a negative size in its identity; an empty one has 0 and is still read. A
  // checksum file that is present but cannot be used blocks the pack instead of being treated as
  // missing.
  if (state->error.empty() && sumsIdentity.size >= 0) {
    zab_checksums* read = nullptr;
    const int result = zab_checksums_read_file(sumsPath.c_str(), &read);
    if (result == ZAB_OK) state->sums.reset(read);
    else if (result == ZAB_E_BAD_CHECKSUMS) state->error = DamagedChecksumsText(sumsPath);
    else state->error = sumsPath + " cannot be read: " + zab_result_message(result);
  }
  // A pack of a game's size is checked whole once, as zab decode checks it
  // (each entry hashed once, however many tunes share it); a larger one a
  // tune's entries at a time, so that its first tune does not wait for all.
  constexpr int64_t kWholeCheckBytes = int64_t{64} << 20;
  // The limit is 67108864 bytes, and a pack of exactly that size is still checked whole.
  if (state->sums && identity.size <= kWholeCheckBytes) {
    zab_checksum_fault fault{};
    const int checked = zab_checksums_verify_pack_file(state->sums.get(), packPath.c_str(), &fault);
    state->wholePackMatches = checked == ZAB_OK;
    // A damaged entry does not condemn the pack: `wholePackMatches` stays false, RebuildTune
    // checks the entries each tune uses, and tunes that do not use the bad one are still served. A
    // fault in another part blocks every tune of the pack.
    if (checked == ZAB_E_CHECKSUM && fault.part != ZAB_SUMS_PACK_ENTRY)
      state->error = ChecksumFaultText(fault, PackLabel(packPath), sumsPath);
    else if (checked == ZAB_E_NOT_RECORDED)
      state->error = sumsPath + " records no pack";
  }
  // Stored even with an error, so that repeated opens do not repeat the work; a change to either
  // file leads to a new state.
  std::lock_guard<std::mutex> lock(packsMutex_);
  packs_[packPath] = state;
  return state;
}

// The identities a cached module depends on. For a unit that is the container alone, which holds
// the tune, pack and checksums; for a tune it is the tune, its pack and the checksum file.
std::vector<FileIdentity> MountView::SourcesOf(const ViewNode& node) {
  std::vector<FileIdentity> sources{IdentityOf(node.source)};
  if (node.inContainer) return sources;
  std::shared_ptr<const TuneFacts> facts = FactsOf(node.real, node.source);
  // With a pack name that fails this check the tune's identity stands alone, and no path is built
  // from the name.
  if (zab_pack_name_stays_beside(facts->packName.c_str())) {
    const std::string packPath = FolderOf(node.real) + "/" + facts->packName;
    sources.push_back(IdentityAt(packPath));
    // An absent checksum file is recorded as absent, so adding one later makes the cached module
    // outdated and it is rebuilt with the checks.
    sources.push_back(IdentityAt(ChecksumPathOf(packPath)));
  }
  return sources;
}

// Rebuilds the module of a tune file, in the order damage is best explained: checksums of the
// pack's entries and the tune, then the decode, then the checksum and length of the result.
// `module` is set only when everything passed; otherwise `error` tells why.
bool MountView::RebuildTune(const ViewNode& node, std::shared_ptr<const Module>& module, std::string& error) {
  std::vector<uint8_t> tune;
  TuneReport report;
  // The tune is read and tested anew, since it may have changed after its facts were kept.
  if (!ReadWholeFile(node.real, tune, error) || !ReadShownTune(tune, report, error)) return false;
  const std::string packName = report.info.pack_name;
  // Must come before the path is built, because the name is taken from the tune's contents.
  if (error = PackNameProblem(packName); !error.empty()) return false;
  const std::string packPath = FolderOf(node.real) + "/" + packName;
  std::shared_ptr<PackState> pack = PackOf(packPath, error);
  if (!pack) return false;
  if (!pack->error.empty()) return error = pack->error, false;

  // The checksum file first: it sees any damage, and names it.
  if (pack->sums) {
    // When the whole pack already matched, the entries of this tune are covered and hashing them
    // again would add nothing.
    zab_checksum_fault fault{};
    int result = pack->wholePackMatches ? ZAB_OK
                                        : zab_checksums_verify_tune_entries_file(pack->sums.get(), packPath.c_str(),
                                                                                 tune.data(), tune.size(), &fault);
    if (result == ZAB_E_CHECKSUM) return error = ChecksumFaultText(fault, PackLabel(packPath), pack->sumsPath), false;
    if (result == ZAB_E_NOT_RECORDED) return error = pack->sumsPath + " records no pack", false;
    if (result != ZAB_OK) return error = PackLabel(packPath) + " cannot be read: " + zab_result_message(result), false;
    const std::string name = FileNameOf(node.real);
    result = zab_checksums_verify_tune(pack->sums.get(), name.c_str(), tune.data(), tune.size(), &fault);
    if (result == ZAB_E_CHECKSUM) return error = ChecksumFaultText(fault, node.real, pack->sumsPath), false;
    // A tune the checksum file does not list is served with a note, whereas a checksum file that
    // records no pack refuses it above.
    if (result == ZAB_E_NOT_RECORDED)
      SayOnce("unrecorded " + node.real, "note: " + node.real + " is not recorded in " + pack->sumsPath +
                                             " (made by another writer, or renamed and changed): its pack is "
                                             "checked, the tune by the signature alone");
    else if (result != ZAB_OK)
      return error = zab_result_message(result), false;
  } else if (!toldSignatureOnly_.exchange(true)) {
    say_("note: no checksum file beside " + packPath + " (" + FileNameOf(pack->sumsPath) + "): " + kSignatureOnly);
  }

  // A context serves one decode at a time. The pool starts empty and grows to the number of
  // decodes that run at once on this pack; the lock is held only to take one out or put one back.
  zab_context* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(pack->poolMutex);
    if (!pack->idle.empty()) {
      context = pack->idle.back();
      pack->idle.pop_back();
    }
  }
  if (context == nullptr) {
    // Password, memory limit and shared pack are set once here; a context taken from the pool
    // already has them.
    context = zab_context_new();
    if (context == nullptr) return error = "out of memory", false;
    zab_set_password(context, password_.given() ? password_.text.c_str() : nullptr);
    zab_set_memory_limit(context, Ui().memoryLimit);
    if (zab_use_shared_pack(context, pack->pack) != ZAB_OK) {
      zab_context_free(context);
      return error = "out of memory", false;
    }
  }
  void* data = nullptr;
  size_t size = 0;
  const int result = zab_decode(context, tune.data(), tune.size(), &data, &size);
  // Asked before the context returns to the pool, where another thread could take it and decode
  // with it.
  if (result != ZAB_OK) error = DecodeFailure(result, context, PackLabel(packPath));
  {
    // Returned after a failed decode as well, so failures do not use up contexts.
    std::lock_guard<std::mutex> lock(pack->poolMutex);
    pack->idle.push_back(context);
  }
  if (result == ZAB_E_DECODE) {
    // Said in detail, from the whole pack, only for a tune that failed.
    Library library(password_);
    // Without a context the general text from DecodeFailure stands.
    if (library.context() != nullptr) error = WhyNotRebuilt(library, tune, packPath, password_);
  }
  if (result != ZAB_OK) return false;
  auto built = std::make_shared<Module>();
  // `held` takes the buffer over at once, so the early returns below release it.
  built->held.reset(data);
  built->data = static_cast<const uint8_t*>(data);
  built->size = size;
  if (pack->sums) {
    zab_checksum_fault fault{};
    const int checked =
        zab_checksums_verify_module(pack->sums.get(), tune.data(), tune.size(), built->data, built->size, &fault);
    if (checked == ZAB_E_CHECKSUM) return error = ChecksumFaultText(fault, "the module", pack->sumsPath), false;
    // A module with no recorded checksum is still served; the length test below applies to it all
    // the same.
    if (checked != ZAB_OK && checked != ZAB_E_NOT_RECORDED) return error = zab_result_message(checked), false;
  }
  if (error = LengthProblem(report.layout, built->size); !error.empty()) return false;
  // The size was shown before the rebuild. If the mount listed 40000 bytes and the tune was then
  // rewritten to give 41000, the open fails rather than serve data that disagrees with the
  // listing.
  if (built->size != node.size)
    return error = "it rebuilds " + std::to_string(built->size) + " bytes, not the " + std::to_string(node.size) +
                   " the mount showed (the tune changed while it was read)",
           false;
  module = std::move(built);
  return true;
}

// Rebuilds the module of one unit of a container, with the same outcome rules as RebuildTune:
// `module` on success, `error` otherwise. The pack was checked when ContainerOf opened the
// container.
bool MountView::RebuildUnit(const ViewNode& node, std::shared_ptr<const Module>& module, std::string& error) {
  std::shared_ptr<ContainerState> state = ContainerOf(node.real, node.source);
  if (!state->error.empty()) return error = state->error, false;
  if (!state->packProblem.empty()) return error = state->packProblem, false;
  // `units` is ordered by shown name, so the unit's index has to be searched for.
  auto facts = std::find_if(state->units.begin(), state->units.end(),
                            [&](const auto& unit) { return unit.second.index == node.unit; });
  if (facts == state->units.end()) return error = "the container changed while it was read", false;
  // Held to the end of the function, because the failure path uses the library's context as well
  // as the decode.
  std::lock_guard<std::mutex> lock(state->decoding);
  const zab_container* container = state->container.get();
  Unit unit;
  TuneReport report;
  if (!ReadUnit(container, node.unit, unit)) return error = "out of memory", false;
  if (!ReadShownTune(unit.data, report, error)) return false;
  const std::string label = "unit " + std::to_string(node.unit);
  zab_checksum_fault fault{};
  if (state->sums) {
    const std::string& tuneName = facts->second.tuneName;
    // An empty name means the names unit recorded none, which is passed on as null, not as a name
    // of no characters.
    const int result = zab_checksums_verify_tune(state->sums.get(), tuneName.empty() ? nullptr : tuneName.c_str(),
                                                 unit.data.data(), unit.data.size(), &fault);
    if (result == ZAB_E_CHECKSUM) return error = ChecksumFaultText(fault, "the unit", "its checksum unit"), false;
    if (result == ZAB_E_NOT_RECORDED)
      SayOnce("unrecorded " + node.real + " " + label,
              "note: " + node.real + ": " + label + " is not recorded in its checksum unit: it is checked by the "
              "signature alone");
    else if (result != ZAB_OK)
      return error = zab_result_message(result), false;
  }
  void* data = nullptr;
  size_t size = 0;
  const int result = zab_container_decode(state->library->context(), container, node.unit, &data, &size);
  if (result != ZAB_OK) {
    error = DecodeFailure(result, state->library->context(), kPackUnitLabel);
    if (result == ZAB_E_DECODE) {
      // The pack unit is read again only to explain a failed decode. If it cannot be read, or
      // CheckTunePack finds nothing to say, the general text is kept.
      Unit pack;
      uint32_t packIndex = 0;
      if (FirstPackUnit(container, packIndex) && ReadUnit(container, packIndex, pack))
        if (std::string why = CheckTunePack(*state->library, unit.data, pack.data, kPackUnitLabel, password_);
            !why.empty())
          error = why;
    }
    return false;
  }
  auto built = std::make_shared<Module>();
  built->held.reset(data);
  built->data = static_cast<const uint8_t*>(data);
  built->size = size;
  if (state->sums) {
    const int checked = zab_checksums_verify_module(state->sums.get(), unit.data.data(), unit.data.size(),
                                                    built->data, built->size, &fault);
    if (checked == ZAB_E_CHECKSUM) return error = ChecksumFaultText(fault, "the module", "its checksum unit"), false;
    if (checked != ZAB_OK && checked != ZAB_E_NOT_RECORDED) return error = zab_result_message(checked), false;
  }
  if (error = LengthProblem(report.layout, built->size); !error.empty()) return false;
  module = std::move(built);
  return true;
}

// Puts a rebuilt module into the cache and evicts others until the total fits `cacheBytes_`. An
// older entry under the same key is replaced, which is how a module of changed files leaves the
// cache.
void MountView::Keep(const std::string& key, const std::vector<FileIdentity>& identity,
                     std::shared_ptr<const Module> module) {
  // Under cacheMutex_.
  if (auto old = cache_.find(key); old != cache_.end()) {
    // The size and the list position are both read from the entry, so it is erased last.
    cached_ -= old->second->module->size;
    lru_.erase(old->second->place);
    cache_.erase(old);
  }
  // A ceiling of 0 turns the cache off; the module then lives only through the references its
  // openers hold.
  if (cacheBytes_ == 0) return;
  lru_.push_front(key);
  auto entry = std::make_unique<CacheEntry>();
  entry->identity = identity;
  entry->module = std::move(module);
  entry->place = lru_.begin();
  cached_ += entry->module->size;
  cache_[key] = std::move(entry);
  // The least recently used go first, those no file has open before those
  // that are (which live on in their open files until they are closed).
  for (int pass = 0; pass < 2 && cached_ > cacheBytes_; ++pass) {
    // Walks from the least recently used end. With a ceiling of 100, an open 60, a closed 50 and a
    // new 30 make 140: the first pass skips the 60 and drops the 50, and 90 fits.
    for (auto it = lru_.end(); it != lru_.begin() && cached_ > cacheBytes_;) {
      --it;
      auto found = cache_.find(*it);
      // A count above 1 means someone besides the cache holds the module. Open holds the new one
      // while it calls Keep, so the first pass spares it; a module larger than the ceiling goes in
      // the second pass, and is still served.
      if (pass == 0 && found->second->module.use_count() > 1) continue;
      cached_ -= found->second->module->size;
      cache_.erase(found);
      // erase returns the element after the removed one, which was already looked at, so the next
      // step back reaches the next more recent key.
      it = lru_.erase(it);
    }
  }
}

// Returns 0 with the module, or an errno value. A module comes from the cache when its sources are
// unchanged and is rebuilt otherwise. `sameAsBefore` tells whether the last successful open of it
// found the same sources.
int MountView::Open(const std::string& path, std::shared_ptr<const Module>& module, bool& sameAsBefore) {
  ViewNode node;
  if (int error = Find(path, node); error != 0) return error;
  if (node.kind != ViewNode::Module) return EISDIR;
  // The real path, with the unit after a line break for a container, so the units of one container
  // get separate keys.
  const std::string key = node.real + (node.inContainer ? "\n" + std::to_string(node.unit) : "");
  // Taken before the lock, since it stats and may read files, and before the rebuild: if a source
  // changes during it, the entry carries the old identity and the next open rebuilds.
  const std::vector<FileIdentity> identity = SourcesOf(node);
  std::unique_lock<std::mutex> lock(cacheMutex_);
  for (;;) {
    // An entry with another identity counts as a miss and stays until Keep replaces it.
    if (auto hit = cache_.find(key); hit != cache_.end() && hit->second->identity == identity) {
      lru_.splice(lru_.begin(), lru_, hit->second->place);
      module = hit->second->module;
      break;
    }
    // One thread rebuilds a module; the others that open it meanwhile wait
    // for it.
    if (building_.count(key) != 0) {
      // Waking proves nothing about this key, as every build signals the same condition. The loop
      // therefore looks at the cache again, and a waiter whose builder failed, or whose result was
      // not kept, rebuilds the module itself.
      built_.wait(lock);
      continue;
    }
    // Marked before the lock is released, so no second thread can start on the same key; the lock
    // is not held during the rebuild, so other modules can be opened meanwhile.
    building_.insert(key);
    lock.unlock();
    std::string error;
    std::shared_ptr<const Module> rebuilt;
    bool ok = false;
    try {
      ok = node.inContainer ? RebuildUnit(node, rebuilt, error) : RebuildTune(node, rebuilt, error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    }
    if (ok) rebuilds_.fetch_add(1);
    lock.lock();
    // The mark is removed on failure too; left behind, it would keep the waiting threads waiting.
    building_.erase(key);
    built_.notify_all();
    if (!ok) {
      // Released first, so that `say_` does not run under the cache lock.
      lock.unlock();
      say_(node.real + (node.inContainer ? ": unit " + std::to_string(node.unit) : std::string()) + ": " + error +
           "; " + path.substr(1) + " is not served (input/output error)");
      return EIO;
    }
    // The caller's reference is taken before Keep, which may evict the module straight away.
    module = rebuilt;
    Keep(key, identity, std::move(rebuilt));
    break;
  }
  // Still under the cache lock. The record is separate from the cache, so the answer stays right
  // after an eviction, and a failed open returns earlier and leaves it alone.
  auto last = lastOpened_.find(key);
  sameAsBefore = last != lastOpened_.end() && last->second == identity;
  lastOpened_[key] = identity;
  return 0;
}

}  // namespace zabcli
