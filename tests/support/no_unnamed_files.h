// A process on which no file system makes files without a name: every open
// that asks for one (O_TMPFILE) fails with EOPNOTSUPP, as on a file system
// that has none (FAT, many network ones), so the writers' named fallbacks run
// on the tests' own folders. It cannot be undone: for a forked child only.
#pragma once

namespace zabtest {

// False where the system gives no such filter (then the tests skip).
bool RefuseFilesWithoutAName();

}  // namespace zabtest
