// The temporary-file list and the interrupt handlers. The handler may only
// use async-signal-safe calls (unlink, write, _exit), so the list is a fixed
// array of path buffers whose slots are published through a flag.
#include "cleanup.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace zabcli {

namespace {

constexpr size_t kSlots = 32;
constexpr size_t kPathBytes = 4096;

struct TempSlot {
  char path[kPathBytes];
  volatile std::sig_atomic_t used;  // 0 free, 1 a file, 2 a folder
};

constexpr std::sig_atomic_t kFile = 1;
constexpr std::sig_atomic_t kFolder = 2;

TempSlot slots[kSlots];

// SIGPIPE: the reader of decode -c's standard output went away; SIGXFSZ: a
// file grew past the file size limit (ulimit -f). Either would otherwise end
// the run on the spot and leave its temporary files.
const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

void Say(const char* text, size_t length) {
  ssize_t ignored = ::write(STDERR_FILENO, text, length);
  (void)ignored;
}

void RemoveTempsAndExit(int signal) {
  for (TempSlot& slot : slots)
    if (slot.used == kFile) ::unlink(slot.path);
  for (TempSlot& slot : slots)
    if (slot.used == kFolder) ::rmdir(slot.path);
  // A closed pipe is the reader's choice (head, a player that stopped), and
  // says nothing, as gzip -c and xz -c do.
  static const char interrupted[] = "zab: interrupted; temporary files removed\n";
  static const char tooLarge[] = "zab: a file passed the file size limit (SIGXFSZ); temporary files removed\n";
  if (signal == SIGXFSZ) {
    Say(tooLarge, sizeof tooLarge - 1);
  } else if (signal != SIGPIPE) {
    Say(interrupted, sizeof interrupted - 1);
  }
  ::_exit(128 + signal);
}

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveTempsAndExit;
  action.sa_mask = HandledSet();  // one handler at a time
  for (int s : kHandledSignals) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup, a shell's background job)
    // stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

namespace {

bool Register(const std::string& path, std::sig_atomic_t kind) {
  if (path.size() >= kPathBytes) return false;
  SignalShield shield;
  for (TempSlot& slot : slots) {
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.used = kind;
    return true;
  }
  return false;
}

}  // namespace

bool RegisterTemp(const std::string& path) { return Register(path, kFile); }
bool RegisterTempFolder(const std::string& path) { return Register(path, kFolder); }

void ForgetTemp(const std::string& path) {
  SignalShield shield;
  for (TempSlot& slot : slots)
    if (slot.used && path == slot.path) slot.used = 0;
}

bool InterruptPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int s : kHandledSignals) {
    // A signal held back stays pending even when it is ignored (nohup, a
    // background job), and an ignored one must not stop anything.
    struct sigaction current {};
    if (sigismember(&pending, s) == 1 && ::sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      return true;
  }
  return false;
}

SignalShield::SignalShield() {
  sigset_t set = HandledSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalShield::~SignalShield() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace zabcli
