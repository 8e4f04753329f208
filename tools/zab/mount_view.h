// What zab mount shows: a folder of tunes as the modules they rebuild into,
// read-only. Folders are mirrored, each tune is its module under the name
// zab decode gives it, a container is a folder of its tune units' modules;
// packs, checksum files and every other file are left out of the view.
// Modules are rebuilt on first open through one shared pack per pack file,
// checked as zab decode checks them, and kept in a cache with a ceiling.
// Every call may come from any of the file system's threads at once.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "password.h"
#include "reading.h"

namespace zabcli {

// What says a file is still the one it was: a file rewritten in place, or
// another renamed over it, differs in one of these.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modified = 0;  // ns
  int64_t changed = 0;   // ns
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& st);

// A name in the view.
struct ViewNode {
  enum Kind { Folder, Container, Module } kind = Folder;
  std::string real;        // the folder, the container file or the tune file it comes from
  bool inContainer = false;
  uint32_t unit = 0;       // the unit's index, for a module of a container
  struct stat source {};   // the real file's status: times, owner and permissions
  uint64_t size = 0;       // a module's exact length
};

// A rebuilt module, shared by every open file that reads it.
struct Module {
  std::unique_ptr<void, LibraryFree> held;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class MountView {
 public:
  // `root`: the folder shown (absolute); `cacheBytes`: the ceiling of the
  // cache of rebuilt modules; `say` prints one message (no "zab: ").
  MountView(std::string root, const Password& password, uint64_t cacheBytes,
            std::function<void(const std::string&)> say);
  ~MountView();
  MountView(const MountView&) = delete;
  MountView& operator=(const MountView&) = delete;

  // The node at a path of the view ("/", "/music/level1.xm"); an errno
  // value (ENOENT, ENOTDIR, EIO) when there is none.
  int Find(const std::string& path, ViewNode& node);
  // The names in a folder or container of the view, in order.
  int List(const std::string& path, std::vector<std::pair<std::string, ViewNode>>& entries);
  // The module at `path`, rebuilt or from the cache; 0, or an errno value
  // (EIO for anything that would give wrong bytes, said through `say`).
  // `sameAsBefore` is true when the module is the one the last open of this
  // path gave, so that what the kernel keeps of it may be kept.
  int Open(const std::string& path, std::shared_ptr<const Module>& module, bool& sameAsBefore);

  // Figures for the tests and benchmarks: modules rebuilt, and bytes held
  // by the cache.
  uint64_t rebuilds() const { return rebuilds_.load(); }

 private:
  struct TuneFacts;
  struct Folder;
  struct PackState;
  struct ContainerState;
  struct CacheEntry;

  // Path resolution, given the real node to descend from.
  int Child(const ViewNode& parent, const std::string& name, ViewNode& child);
  int ListNode(const ViewNode& node, std::vector<std::pair<std::string, ViewNode>>& entries, bool fresh);
  std::shared_ptr<const Folder> ScanFolder(const std::string& real, bool fresh);
  std::shared_ptr<const TuneFacts> FactsOf(const std::string& real, const struct stat& st);
  std::shared_ptr<ContainerState> ContainerOf(const std::string& real, const struct stat& st);
  std::shared_ptr<PackState> PackOf(const std::string& packPath, std::string& error);

  // What the module of `node` is made from, as identities: it is the same
  // module as long as they are the same.
  std::vector<FileIdentity> SourcesOf(const ViewNode& node);
  bool RebuildTune(const ViewNode& node, std::shared_ptr<const Module>& module, std::string& error);
  bool RebuildUnit(const ViewNode& node, std::shared_ptr<const Module>& module, std::string& error);
  void Keep(const std::string& key, const std::vector<FileIdentity>& identity, std::shared_ptr<const Module> module);
  void SayOnce(const std::string& key, const std::string& text);

  const std::string root_;
  const Password& password_;
  const uint64_t cacheBytes_;
  std::function<void(const std::string&)> say_;

  std::mutex factsMutex_;  // tunes_, folders_, containers_
  std::map<std::string, std::shared_ptr<const TuneFacts>> tunes_;
  std::map<std::string, std::shared_ptr<const Folder>> folders_;
  std::map<std::string, std::shared_ptr<ContainerState>> containers_;
  std::mutex saidMutex_;
  std::set<std::string> said_;

  std::mutex packsMutex_;
  std::map<std::string, std::shared_ptr<PackState>> packs_;

  std::mutex cacheMutex_;  // cache_, lru_, cached_, building_, lastOpened_
  std::condition_variable built_;
  std::map<std::string, std::unique_ptr<CacheEntry>> cache_;
  std::list<std::string> lru_;  // most recently used first
  uint64_t cached_ = 0;
  std::set<std::string> building_;
  std::map<std::string, std::vector<FileIdentity>> lastOpened_;

  std::atomic<uint64_t> rebuilds_{0};
  std::atomic<bool> toldSignatureOnly_{false};
};

}  // namespace zabcli
