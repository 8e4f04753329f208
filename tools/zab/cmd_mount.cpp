// zab mount: a folder of tunes served read-only through FUSE (libfuse3) as
// the modules they rebuild into, so that any player or tracker opens them by
// path. Everything that can be refused is refused before the mount is made
// (exit 1 with the reason); then the mount is made, and by default the
// process goes into the background, where it says nothing on the terminal.
// It ends, unmounting, on SIGINT, SIGTERM or SIGHUP, and when the mount is
// taken away (fusermount3 -u).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "batch.h"
#include "commands.h"
#include "files.h"
#include "password.h"
#include "reading.h"
#include "ui.h"

#if ZAB_HAVE_FUSE
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include "mount_view.h"
#endif

namespace zabcli {

#if !ZAB_HAVE_FUSE

int RunMount(const MountOptions&) {
  PrintError("mount: this zab was built without FUSE: install libfuse3-dev (and fuse3) and build it again");
  return kExitSomeFailed;
}

#else

namespace {

// Where the messages of a mount go once it runs: standard error while it
// is in the foreground, or when that is a file (zab mount ... 2>>mount.log);
// else the system log, so that a mount in the background never writes to
// the terminal it was started from.
bool g_toStderr = true;

void Say(const std::string& text) {
  if (g_toStderr)
    std::fprintf(stderr, "zab: %s\n", ForTerminal(text).c_str());
  else
    ::syslog(LOG_ERR, "%s", ForTerminal(text).c_str());
}

MountView* View() { return static_cast<MountView*>(fuse_get_context()->private_data); }

// No exception leaves a call of the kernel's: running out of memory is
// ENOMEM, anything else EIO.
template <class Call>
int Guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

// What the view's node looks like to the kernel: read-only (no write bit),
// with the times, owner and permissions of the file it comes from; a
// container's folder may be entered by whoever may read the container.
void FillStat(const ViewNode& node, struct stat& st) {
  std::memset(&st, 0, sizeof st);
  const mode_t read = node.source.st_mode & 0444;
  st.st_uid = node.source.st_uid;
  st.st_gid = node.source.st_gid;
  st.st_atim = node.source.st_atim;
  st.st_mtim = node.source.st_mtim;
  st.st_ctim = node.source.st_ctim;
  if (node.kind == ViewNode::Module) {
    st.st_mode = S_IFREG | read;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(node.size);
    st.st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
  } else {
    const mode_t enter = node.kind == ViewNode::Folder ? (node.source.st_mode & 0111) : (read >> 2);
    st.st_mode = S_IFDIR | read | enter;
    st.st_nlink = 2;
  }
  st.st_blksize = 65536;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  if (path == nullptr) return -EIO;
  return Guarded([&] {
    ViewNode node;
    if (int error = View()->Find(path, node); error != 0) return -error;
    FillStat(node, *st);
    return 0;
  });
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (path == nullptr) return -EIO;
  return Guarded([&] {
    std::vector<std::pair<std::string, ViewNode>> entries;
    if (int error = View()->List(path, entries); error != 0) return -error;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, node] : entries) {
      struct stat st {};
      FillStat(node, st);
      if (fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    return 0;
  });
}

int Open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  if (path == nullptr) return -EIO;
  return Guarded([&] {
    auto open = std::make_unique<std::shared_ptr<const Module>>();
    bool same = false;
    if (int error = View()->Open(path, *open, same); error != 0) return -error;
    // The kernel keeps what it read of the module only while it is the same
    // module: a tune or pack changed since the last open drops it.
    fi->keep_cache = same ? 1 : 0;
    fi->fh = reinterpret_cast<uint64_t>(open.release());
    return 0;
  });
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const Module& module = **reinterpret_cast<const std::shared_ptr<const Module>*>(fi->fh);
  if (offset < 0) return -EINVAL;
  const auto at = static_cast<uint64_t>(offset);
  if (at >= module.size) return 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(size, module.size - at));
  std::memcpy(buffer, module.data + at, count);
  return static_cast<int>(count);
}

int Release(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<std::shared_ptr<const Module>*>(fi->fh);
  fi->fh = 0;
  return 0;
}

void* Init(fuse_conn_info* connection, fuse_config* config) {
  // Nothing is kept of names and attributes: a tune added, removed or
  // changed is seen at the next look. What the kernel keeps of a module's
  // bytes is dropped by the open of another version (keep_cache, above), so
  // the kernel need not ask for the attributes again at every read.
  connection->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

// A folder that holds at least one tune or container, searched to any depth.
bool HoldsTunes(const std::string& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && HasExtension(it->path(), {".zab", ".zal", ".orn"})) return true;
  return false;
}

bool IsEmptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  ::closedir(dir);
  return empty;
}

// Why the mount cannot be made; "" when it can.
std::string Refusal(const std::string& folder, const std::string& mountPoint) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return folder + ": no such folder";
  if (!fs::is_directory(folder, ec)) return folder + ": not a folder";
  if (!fs::exists(mountPoint, ec)) return mountPoint + ": no such folder to mount on (make it first: mkdir)";
  if (!fs::is_directory(mountPoint, ec)) return mountPoint + ": not a folder";
  if (::access(mountPoint.c_str(), R_OK | X_OK) != 0)
    return mountPoint + ": cannot be read: " + std::strerror(errno);
  if (!IsEmptyFolder(mountPoint)) return mountPoint + ": not empty (a mount would hide what it holds)";
  const fs::path realFolder = fs::canonical(folder, ec);
  const fs::path realMount = fs::canonical(mountPoint, ec);
  if (!ec) {
    auto inside = [](const fs::path& a, const fs::path& b) {
      auto [end, rest] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
      return end == b.end();
    };
    if (inside(realMount, realFolder)) return mountPoint + ": lies inside " + folder + ", which it would show";
  }
  if (!HoldsTunes(folder)) return folder + ": holds no tunes (.zab .zal) or containers (.orn)";
  struct stat device {};
  if (::stat("/dev/fuse", &device) != 0 || !S_ISCHR(device.st_mode))
    return "/dev/fuse is missing: this system cannot mount FUSE file systems (load the fuse module; in a "
           "container, give it the device /dev/fuse)";
  return {};
}

// The background process: a session of its own, its working folder the
// root, nothing on the terminal. The parent learns through `ready` that the
// child runs, and ends.
bool Daemonise(int& failure) {
  int ready[2];
  if (::pipe(ready) != 0) return failure = errno, false;
  const pid_t child = ::fork();
  if (child < 0) return failure = errno, false;
  if (child > 0) {
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    std::fflush(nullptr);
    ::_exit(started ? kExitOk : kExitSomeFailed);
  }
  ::close(ready[0]);
  ::setsid();
  if (::chdir("/") != 0) return failure = errno, false;
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    struct stat err {};
    g_toStderr = ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode);
    if (!g_toStderr) ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  if (!g_toStderr) ::openlog("zab", LOG_PID, LOG_USER);
  const char byte = 1;
  const bool told = ::write(ready[1], &byte, 1) == 1;
  ::close(ready[1]);
  return told;
}

}  // namespace

int RunMount(const MountOptions& o) {
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  uint64_t cacheBytes = 0;
  if (!ParseMemoryLimit(o.cache, cacheBytes) || o.cache == "max")
    return PrintError("mount: --cache takes a size such as 256M or 1G, not \"" + o.cache + "\""), kExitUsage;
  if (std::string refusal = Refusal(o.folder, o.mountPoint); !refusal.empty()) return PrintError(refusal), 1;
  std::error_code ec;
  // Both absolute: the mount in the background works from the root folder.
  const std::string root = fs::canonical(o.folder, ec).string();
  if (ec) return PrintError(o.folder + ": " + ec.message()), kExitSomeFailed;
  const std::string mountPoint = fs::canonical(o.mountPoint, ec).string();
  if (ec) return PrintError(o.mountPoint + ": " + ec.message()), kExitSomeFailed;

  MountView view(root, password, cacheBytes, Say);
  fuse_operations operations{};
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.read = Read;
  operations.release = Release;
  operations.init = Init;
  // Read-only; the kernel checks the permissions each node shows.
  std::string options = "ro,default_permissions,fsname=zab,subtype=zab";
  if (o.allowOther) options += ",allow_other";
  const char* arguments[] = {"zab", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
  fuse* session = fuse_new(&args, &operations, sizeof operations, &view);
  if (session == nullptr) return PrintError("mount: the FUSE session cannot be set up"), kExitSomeFailed;
  if (fuse_mount(session, mountPoint.c_str()) != 0) {
    fuse_destroy(session);
    return PrintError(o.mountPoint + ": cannot be mounted (see the line above)"), kExitSomeFailed;
  }
  // SIGINT, SIGTERM and SIGHUP end the loop, which then unmounts.
  if (fuse_set_signal_handlers(fuse_get_session(session)) != 0) {
    fuse_unmount(session);
    fuse_destroy(session);
    return PrintError("mount: cannot catch the signals that end it"), kExitSomeFailed;
  }
  int failure = 0;
  if (!o.foreground && !Daemonise(failure)) {
    Say("mount: cannot go into the background: " + std::string(std::strerror(failure)));
    fuse_remove_signal_handlers(fuse_get_session(session));
    fuse_unmount(session);
    fuse_destroy(session);
    return kExitSomeFailed;
  }
  fuse_loop_config loop{};
  loop.clone_fd = 0;
  loop.max_idle_threads = 16;
  const int result = fuse_loop_mt(session, &loop);
  fuse_remove_signal_handlers(fuse_get_session(session));
  fuse_unmount(session);
  fuse_destroy(session);
  // The loop gives the number of the signal that ended it, or -errno.
  return result >= 0 ? kExitOk : kExitSomeFailed;
}

#endif

}  // namespace zabcli
