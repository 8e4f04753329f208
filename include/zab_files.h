/* libzab's whole-file writers, for a tool that puts many files in place:
 * a file written whole or not at all, at once or in two steps. They belong
 * to the same library as zab.h, whose rules (results, threads, ownership,
 * how files are written, errno after ZAB_E_WRITE, the ABI) hold here too.
 * A host that only decodes and encodes in memory needs none of them. */
#ifndef ZAB_FILES_H
#define ZAB_FILES_H

#include "zab.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How zab_write_file puts its file in place; any other bit is refused
 * (ZAB_E_ARGUMENT), so that a later version may add flags. */
enum {
  ZAB_WRITE_REPLACE = 1,  /* replace whatever holds the name, as `xz -f` does */
  ZAB_WRITE_SYNC = 2      /* sync the file before the rename and its folder after: for a file others depend
                             on once it is there (the library's pack writers always sync the pack so) */
};

/* Puts `size` bytes (data may be NULL when size is 0) at `path` as a whole
 * file. Without ZAB_WRITE_REPLACE an existing name (a link that leads
 * nowhere too) is left as it is and the call gives ZAB_E_EXISTS. With it
 * the new file takes the name whatever held it, as `xz -f` does: a link or
 * a FIFO there is replaced, not written through, and the file gets mode
 * 0666 less the umask. The bytes go to a file beside `path` that is renamed
 * to it, so no reader sees half a file. Without ZAB_WRITE_SYNC it is not
 * synced, as xz, zstd and gzip leave their outputs: a crash soon after may
 * lose the new file (ext4 and XFS write a file renamed over another before
 * the rename, so the old one or the new one is there whole). `flags` 1 is
 * ZAB_WRITE_REPLACE, so a host that passes "replace" as 0 or 1 gets what it
 * asked for. The bytes are only read. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_EXISTS, ZAB_E_WRITE or ZAB_E_NO_MEMORY. */
ZAB_API int zab_write_file(const char* path, const void* data, size_t size, int flags);

/* A whole file in two steps, for a host that makes many files but may put
 * them in place only later (tunes wait for their pack): zab_file_prepare
 * writes the bytes into a file without a name in the folder of `path`, of
 * which nothing is left should the process end before it is named, however
 * it ends. zab_file_commit gives it the name `path` as zab_write_file does
 * (without `replace` only while the name is free: ZAB_E_EXISTS; with it
 * whatever held the name), without syncing it, as zab_write_file.
 * zab_file_commit and zab_file_discard release the file, whatever the
 * result. Each prepared file holds a file descriptor until then. The bytes
 * are only read. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_EXISTS, ZAB_E_WRITE (errno
 * tells why; from zab_file_prepare, EOPNOTSUPP, EISDIR or EINVAL where the
 * file system makes no files without a name: zab_write_file then) or
 * ZAB_E_NO_MEMORY; *file is NULL unless prepared. */
typedef struct zab_prepared_file zab_prepared_file;
ZAB_API int zab_file_prepare(const char* path, const void* data, size_t size, zab_prepared_file** file);
ZAB_API int zab_file_commit(zab_prepared_file* file, int replace);
ZAB_API void zab_file_discard(zab_prepared_file* file);

#ifdef __cplusplus
}
#endif

#endif /* ZAB_FILES_H */
