// What an interrupted run leaves behind: nothing. Every file the tool itself
// makes for a while (decode -c's private folder and the module in it) is
// listed here while it exists, and SIGINT, SIGTERM, SIGHUP, SIGPIPE (decode
// -c's reader went away) and SIGXFSZ (a file passed the file size limit)
// remove them all and end the run with 128 + the signal's number (130, 143,
// 129, 141, 153). Every file that is to stay is written by libzab beside its
// target and renamed, with those signals held back for the call (a write
// past the size limit then fails, and the library removes its file); a long
// call (the pack) stops early when one is waiting and removes its temporary
// file itself, so none of the library's is ever left either. A signal the
// caller ignores (nohup, trap '' XFSZ) stays ignored: the write fails and the
// run reports it as any failed write.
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

// True when one of those signals is held back and waiting: a long call
// made under a SignalShield asks this to stop early.
bool InterruptPending();

// Holds those signals back for its lifetime; one that arrives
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
