// Pieces of a test run as an ordinary user. The tests run as root in CI, and
// root writes into read-only folders, names open files through the
// descriptor alone and reads every file: the paths an ordinary user takes
// would never be run. When the tests run as root, the piece runs in a forked
// child that has become nobody/nogroup; otherwise the process already is an
// ordinary user and the child stays who it is.
#pragma once

#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/files.h"

namespace zabtest {

constexpr uid_t kNobodyUser = 65534;
constexpr gid_t kNobodyGroup = 65534;

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Makes this process nobody/nogroup when it is root, with no other group;
// false when that fails. Only for a forked child: it cannot be undone.
inline bool BecomeOrdinaryUser() {
  if (!RunningAsRoot()) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGroup) != 0 || ::setuid(kNobodyUser) != 0) return false;
  if (::geteuid() == 0 || ::setuid(0) == 0) return false;  // truly dropped, for good
  // Changing user makes the process undumpable; a sanitizer's leak check
  // needs to look at it.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return true;
}

// Runs `piece` in a forked child, after `setUp` (when given), which returns
// what failed, if anything: then the piece does not run and that is the
// result. The piece reports each failed check by appending a line to
// `failures`; the result is those lines, or a line that says the child did
// not finish. Empty means every check held. gtest's own assertions do not
// reach the parent from the child, hence the text.
std::string InChild(const std::function<void(std::string& failures)>& piece,
                    const std::function<std::string()>& setUp = {});

// Runs `piece` as InChild does, as an ordinary user; the result says so too
// when the child could not become one. `asRootFirst`, when given, runs
// in the child before it gives up root (a mount namespace of its own, say);
// when it returns false the piece does not run and that is the failure.
std::string AsOrdinaryUser(const std::function<void(std::string& failures)>& piece,
                           const std::function<bool()>& asRootFirst = {});

// A temporary folder the ordinary user owns (when the tests run as root,
// handed to nobody/nogroup), so a piece may make and take away its files.
class OrdinaryUserDir : public TempDir {
 public:
  OrdinaryUserDir();
  // Hands a file or folder made in it by root to the ordinary user; false
  // when that fails.
  bool Give(const std::string& path) const;
};

// Whether this process can run pieces as an ordinary user at all: root
// without the right to change user (a user namespace that maps only root,
// say) cannot; the tests that need one skip there, saying why.
bool OrdinaryUserAvailable();
inline constexpr const char* kNoOrdinaryUser =
    "the tests run as root but cannot become nobody/nogroup (65534) here";

// Whether the ordinary user may read (and, with `run`, execute) `path`: every
// folder on the way must be searchable by it.
bool OrdinaryUserCanRead(const std::string& path, bool run = false);

// The built tool `tool` as the ordinary user may run it: itself where that
// user reaches it, else a copy with its library in `dir` (it finds the
// library beside itself), as a build tree in root's home is not reachable.
std::string ToolForOrdinaryUser(const std::string& tool, const OrdinaryUserDir& dir);

}  // namespace zabtest
