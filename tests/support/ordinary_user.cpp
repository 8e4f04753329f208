/*
 * Runs a piece of a test in a forked child and brings its failure text back through a pipe, an
 * empty string meaning success. Becoming nobody/nogroup is the set-up step of such a child, so the
 * parent keeps its own rights and can still hand over or copy files afterwards. The availability
 * and readability checks are tiny pieces run the same way, and the choice of tool path rests on
 * them.
 */
#include "support/ordinary_user.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace zabtest {

std::string InChild(const std::function<void(std::string& failures)>& piece,
                    const std::function<std::string()>& setUp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe to the child";
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return "cannot fork";
  }
  if (pid == 0) {
    ::close(report[0]);
    std::string failures = setUp ? setUp() : std::string();
    if (failures.empty()) {
      // An exception must not unwind past here: the child would carry on in its copy of the
      // parent's test runner.
      try {
        piece(failures);
      } catch (const std::exception& e) {
        failures += std::string("threw: ") + e.what() + "\n";
      }
    }
    size_t done = 0;
    while (done < failures.size()) {
      ssize_t n = ::write(report[1], failures.data() + done, failures.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);  // no exit handlers of the parent's (gtest's) run twice
  }
  ::close(report[1]);
  std::string failures;
  char buffer[4096];
  ssize_t n;
  // Reading to the end comes before waitpid: a child with more text than the pipe holds would
  // block in write while the parent waited for its exit. The end is seen only because the parent
  // closed its own write end.
  while ((n = ::read(report[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) break;
    failures.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  // Lines already received are kept. The number is the raw wait status, so on Linux an exit code
  // of 2 shows as 512.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    failures += "the child did not finish (status " + std::to_string(status) + ")\n";
  return failures;
}

std::string AsOrdinaryUser(const std::function<void(std::string& failures)>& piece,
                           const std::function<bool()>& asRootFirst) {
  return InChild(piece, [&]() -> std::string {
    // This must precede the drop, after which root's rights cannot be regained.
    if (asRootFirst && !asRootFirst()) return "the set-up before giving up root failed\n";
    if (!BecomeOrdinaryUser()) return "cannot become nobody/nogroup\n";
    return {};
  });
}

OrdinaryUserDir::OrdinaryUserDir() { Give(path()); }

// Where root cannot hand files over, it cannot become nobody either, and the
// tests skip (OrdinaryUserAvailable).
bool OrdinaryUserDir::Give(const std::string& path) const {
  return !RunningAsRoot() || ::lchown(path.c_str(), kNobodyUser, kNobodyGroup) == 0;
}

bool OrdinaryUserAvailable() {
  return AsOrdinaryUser([](std::string&) {}).empty();
}

bool OrdinaryUserCanRead(const std::string& path, bool run) {
  return AsOrdinaryUser([&](std::string& failures) {
           if (::access(path.c_str(), run ? R_OK | X_OK : R_OK) != 0) failures = "no";
         }).empty();
}

std::string ToolForOrdinaryUser(const std::string& tool, const OrdinaryUserDir& dir) {
  namespace fs = std::filesystem;
  if (OrdinaryUserCanRead(tool, true)) return tool;
  const fs::path bin = fs::path(dir.path()) / "bin";
  fs::create_directory(bin);
  // The folder belongs to whoever runs the tests, so nobody enters it through the others bits;
  // setting them outright overrides a strict umask.
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(tool, bin / "zab");
  for (const auto& file : fs::directory_iterator(fs::path(tool).parent_path()))
    if (file.path().filename().string().rfind("libzab.so", 0) == 0) fs::copy(file.path(), bin / file.path().filename());
  return (bin / "zab").string();
}

}  // namespace zabtest
