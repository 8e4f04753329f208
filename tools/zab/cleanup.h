// What an interrupted run leaves behind: nothing. Every temporary file the
// tool creates is listed here while it exists, and SIGINT, SIGTERM and SIGHUP
// remove them all and end the run with 128 + the signal's number (130, 143,
// 129). Library calls that write files run with those signals held back, so
// a temporary file of the library's own is never left either.
#pragma once

#include <csignal>
#include <string>

namespace zabcli {

// Installs the handlers; called once, before any file is written.
void InstallInterruptHandlers();

// Lists `path` for removal on an interrupt; false when the list is full.
bool RegisterTemp(const std::string& path);
void ForgetTemp(const std::string& path);
// A private folder: removed on an interrupt after the listed files (it must
// hold no others by then).
bool RegisterTempFolder(const std::string& path);

// True when SIGINT, SIGTERM or SIGHUP is held back and waiting: a long call
// made under a SignalShield asks this to stop early.
bool InterruptPending();

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; one that arrives
// meanwhile is handled as soon as it ends.
class SignalShield {
 public:
  SignalShield();
  ~SignalShield();
  SignalShield(const SignalShield&) = delete;
  SignalShield& operator=(const SignalShield&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace zabcli
