// The tool's exit statuses, each with what it means: --help's footer and
// the man page both list them from here.
#pragma once

namespace zabcli {

struct ExitStatus {
  int status;
  const char* brief;    // for --help's one line
  const char* meaning;  // for the man page
};

inline constexpr ExitStatus kExitStatuses[] = {
    {0, "every file succeeded", "every file succeeded"},
    {1, "some failed", "some file failed (each is named, with the reason), or a file would have been replaced"},
    {2, "usage error", "usage error: nothing was done"},
    {129, "after SIGHUP", "ended by SIGHUP (the terminal went away); no temporary file is left"},
    {130, "after Ctrl-C (SIGINT)", "ended by Ctrl-C (SIGINT); no temporary file is left"},
    {143, "after SIGTERM", "ended by SIGTERM; no temporary file is left"},
};

}  // namespace zabcli
