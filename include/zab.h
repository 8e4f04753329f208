/* libzab: tracker modules (IT, XM, S3M, MOD) stored as ZAB tunes that share a
 * DUL sample pack, from memory to memory, on any number of threads.
 *
 * Threads: the library keeps no process-wide state. Every call that takes a
 * zab_context or a zab_container uses only that object: any number of them
 * may exist, each used by one thread at a time, different ones on different
 * threads at once. Calls without an object (zab_tune_query, zab_free,
 * zab_result_message, zab_version, zab_format_from_name) may be made from
 * any thread at any time.
 *
 * Results: every call that can fail returns an int, ZAB_OK (0) on success or
 * one of the ZAB_E_ values below; zab_result_message gives its text. No call
 * aborts, and none lets an exception out; running out of memory is
 * ZAB_E_NO_MEMORY. On failure an output argument is left as it was, except
 * that buffers handed out (void** arguments) are set to NULL.
 *
 * Ownership: the library never keeps a pointer the caller passed in; bytes
 * it needs beyond the call are copied (save the bytes and the reader a
 * shared pack is opened over without a copy, see
 * zab_shared_pack_open_memory). Every buffer it hands out through a void**
 * argument belongs to the caller, who releases it with zab_free. Texts it
 * returns (messages, the version) are constants.
 *
 * Bounds: inputs are at most 4 GiB - 1 bytes, as in every file format of the
 * library, and nothing is allocated for a size field beyond what the bytes
 * given can justify, whatever the input holds.
 *
 * Files: every file the library writes is made beside its target under a
 * temporary name (the target's name cut to 64 bytes, ".zabtmp-" and a
 * random tail), or without a name where the file system allows, and renamed
 * to the target's name, so no reader sees half a file; whatever goes wrong,
 * the temporary file is removed before the call returns. A pack is synced
 * before the rename and its folder after, since tunes depend on it; tunes,
 * modules and containers are not, as xz, zstd and gzip leave their outputs.
 * When a call that writes a file returns ZAB_E_WRITE, errno (of the thread
 * that made the call) is the system's reason for the step that failed, as
 * open, write, fsync or rename gave it (ENOSPC, EACCES, EROFS, EISDIR, ...),
 * so that strerror(errno) can tell the user; the clean-up after it does not
 * change it. After any other result errno means nothing.
 *
 * ABI: from 1.0 on, a later version of the same major number adds calls,
 * result codes and enum values; it changes no call's arguments and no
 * struct's layout. This header follows the rule already:
 *   - a struct the host fills with settings for the library carries its
 *     size in its first field (zab_encode_options.size: sizeof as the host
 *     was built, which ZAB_ENCODE_OPTIONS_INIT sets). A later version adds
 *     settings only at the end; the library reads the fields the size
 *     covers and gives the rest their defaults, and refuses with
 *     ZAB_E_ARGUMENT a size below the first version's or a larger one whose
 *     bytes past the fields it knows are not all zero (settings of a newer
 *     library that this one cannot honour);
 *   - a struct the library fills for the host (the _info, _layout, _record,
 *     _figures, _check, _fault and _extent structs, alone or in arrays), and
 *     the unit and name lists the host passes, never change: what a later
 *     version has more to tell comes through a new call beside the old one,
 *     as zab_tune_layout_query came beside zab_tune_query;
 *   - callbacks keep their signatures, and objects (zab_context,
 *     zab_container, zab_shared_pack, zab_checksums) are opaque;
 *   - a host treats a result, problem or kind value it does not know as
 *     the general case of its group (an unknown result as a failure).
 *
 * The header is laid out by object: results; the library; contexts; packs
 * a context decodes with; decoding; tunes; packs read without decoding;
 * checks of pack entries; modules; encoding; writing the pack; containers;
 * checksum files. zab_files.h adds the whole-file writers a tool needs.
 *
 * libzabdll (zabdll.h) keeps the older twelve calls, from path to path with
 * one process-wide state, for the hosts written against them. */
#ifndef ZAB_H
#define ZAB_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZAB_BUILD)
#define ZAB_API __attribute__((visibility("default")))
#else
#define ZAB_API
#endif

#define ZAB_VERSION_MAJOR 0
#define ZAB_VERSION_MINOR 1
#define ZAB_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch, for #if tests. */
#define ZAB_VERSION (ZAB_VERSION_MAJOR * 10000 + ZAB_VERSION_MINOR * 100 + ZAB_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Results =============================================================== */

/* Every result any call gives, in one place. */
enum {
  ZAB_OK = 0,
  ZAB_E_ARGUMENT = 1,      /* a required pointer is NULL, or a value is out of range */
  ZAB_E_NO_MEMORY = 2,     /* memory ran out */
  ZAB_E_READ = 3,          /* a file could not be opened or read */
  ZAB_E_WRITE = 4,         /* a file could not be written (nothing was replaced) */
  ZAB_E_TOO_LARGE = 5,     /* an input of 4 GiB or more */
  ZAB_E_NOT_TUNE = 6,      /* not a ZAB tune of a version this library reads */
  ZAB_E_NO_PACK = 7,       /* the context has no sample pack to rebuild samples from */
  ZAB_E_BAD_PACK = 8,      /* not a DUL sample pack this library reads, or it is damaged */
  ZAB_E_DECODE = 9,        /* the tune does not rebuild with this pack (damaged, another pack, wrong password) */
  ZAB_E_NOT_MODULE = 10,   /* not a module of the format given, or one whose samples cannot be cut out */
  ZAB_E_BAD_CONTAINER = 11,/* not an ORN container this library reads, or it is damaged */
  ZAB_E_NO_UNIT = 12,      /* no container unit with that ID or index */
  ZAB_E_NO_CONTAINER_PACK = 13, /* the container holds no DUL pack unit */
  ZAB_E_PASSWORD = 14,     /* the password gives the key 0 (which would not scramble the pack), or a scrambled pack needs one */
  ZAB_E_PACK_NAME = 15,    /* a pack name that is empty, names a folder, or is longer than 26 characters */
  ZAB_E_EXISTS = 16,       /* the file is there already and replacing it was not asked for */
  ZAB_E_ENTRY = 17,        /* a pack entry fails its check: wrong password or damaged pack */
  ZAB_E_CANCELLED = 18,    /* a callback (progress, module writer) asked to stop; nothing was written */
  ZAB_E_NOT_BEGUN = 19,    /* no pack is being built on the context: zab_pack_begin has not run */
  ZAB_E_MEMORY_LIMIT = 20, /* the tune asks for more memory than the context's limit (zab_memory_asked) */
  ZAB_E_CHECKSUM = 21,     /* the bytes differ from what the checksum file records: damaged, or another file */
  ZAB_E_BAD_CHECKSUMS = 22,/* not a checksum file this library reads, or it is damaged */
  ZAB_E_NOT_RECORDED = 23, /* the checksum file records no such tune (or no module, or no pack) */
  ZAB_E_CEILING = 24       /* the tune or pack would pass a ceiling every reader applies (zab_encode_ceiling) */
};

/* The text of a result; "unknown result" for values not listed above. */
ZAB_API const char* zab_result_message(int result);

/* ==== The library =========================================================== */

/* The library's version, "0.1.0"; the same numbers as the ZAB_VERSION_ macros
 * of the header the host was built with, or newer. */
ZAB_API const char* zab_version(void);

/* The versions of the file formats this library writes, which are also the
 * newest it reads. */
typedef struct zab_format_versions {
  uint8_t tune_major;
  uint8_t tune_minor;
  uint8_t pack_major;
  uint8_t pack_minor;
  uint8_t container_major;
  uint8_t container_minor;
} zab_format_versions;

/* Fills *versions. ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_get_format_versions(zab_format_versions* versions);

/* Source formats of modules, as the tune records them. */
enum {
  ZAB_FORMAT_IT = 0,
  ZAB_FORMAT_XM = 1,
  ZAB_FORMAT_S3M = 2,
  ZAB_FORMAT_MOD = 3,
  ZAB_FORMAT_UNKNOWN = 7   /* a tune naming a format this library does not know */
};

/* The format a file name's extension names (".it", ".XM", "song.s3m"; any
 * case), or ZAB_FORMAT_UNKNOWN. */
ZAB_API int zab_format_from_name(const char* name);
/* A format's name for people ("Impulse Tracker Module", "MOD Module"), or
 * "unknown" for values that are not a ZAB_FORMAT_ value. A constant. */
ZAB_API const char* zab_format_name(int format);
/* Releases a buffer the library handed out; NULL is allowed. */
ZAB_API void zab_free(void* buffer);

/* ==== Contexts ============================================================== */

/* A context holds a password, the pack tunes are rebuilt from, the pack
 * being built for encoding and what the last calls found out. */
typedef struct zab_context zab_context;

/* A new context: no pack, no password, an empty pack for encoding (named "",
 * raw entries, no LZO1X). NULL only when memory runs out. */
ZAB_API zab_context* zab_context_new(void);
/* Releases the context and everything it holds; NULL is allowed. */
ZAB_API void zab_context_free(zab_context* context);

/* The password that unscrambles the packs the context decodes with (its own
 * and containers' packs) from the next call on, and scrambles the pack the
 * context writes. ASCII letters count without
 * regard to case, as in ZABSetPassword, but the caller's text is only read,
 * never written, and the library keeps no copy of it (only the key derived
 * from it). NULL or "" means no password. ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_set_password(zab_context* context, const char* password);
/* Non-zero when the password gives a key that scrambles a pack; 0 for NULL,
 * "" and the passwords whose key is 0 (which zab_pack_write_ refuses with
 * ZAB_E_PASSWORD), so a host can refuse one before encoding anything. Only
 * reads the text. */
ZAB_API int zab_password_scrambles(const char* password);

/* A limit on what one decode on the context may ask for, as xz's --memlimit:
 * the module a tune rebuilds as it and its pack declare it (the stripped
 * image plus the length of every entry its records and extra list name,
 * counted once per mention), checked before anything is expanded or
 * decoded. 0, the default, leaves the library's own ceiling of 1 GiB, which
 * also holds above it. A tune that asks for more than the limit but not
 * more than the library's ceiling gives ZAB_E_MEMORY_LIMIT from zab_decode,
 * zab_decode_to and zab_container_decode; one past the ceiling stays
 * ZAB_E_DECODE. ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_set_memory_limit(zab_context* context, uint64_t bytes);
/* What the last decode on the context that gave ZAB_E_MEMORY_LIMIT asked
 * for, in bytes (0 after any other result, or for NULL), for a message that
 * names it beside the limit. */
ZAB_API uint64_t zab_memory_asked(const zab_context* context);

/* ==== Packs a context decodes with ========================================== */

/* The sample pack tunes are rebuilt from, replacing the one the context had.
 * The pack is walked whole (every entry's fixed fields, no entry decoded)
 * before it is taken, and that walk is what every zab_decode of the context
 * uses: a tune reads only its own entries. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_READ, ZAB_E_TOO_LARGE, ZAB_E_BAD_PACK or ZAB_E_NO_MEMORY; on failure
 * the context keeps the pack it had.
 * The file stays open (and its entries are read as tunes need them) until
 * another pack replaces it or the context is freed; once the file changes
 * (written again in place), the next decode opens the path again and walks
 * it anew, for that context alone. Memory is copied. */
ZAB_API int zab_use_pack_file(zab_context* context, const char* path);
ZAB_API int zab_use_pack_memory(zab_context* context, const void* data, size_t size);

/* Shared packs: one pack, walked once, that any number of contexts decode
 * with at once, each on its own thread. What is shared: the pack's bytes
 * (an open file, memory, or the host's reader) and its walk, which nothing
 * changes after the open. What stays each context's own: the password, the
 * entries a tune loads (expanded, unscrambled, decoded) and the few the
 * context keeps for its next tunes, and the module being rebuilt.
 * The open calls give ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_READ, ZAB_E_TOO_LARGE,
 * ZAB_E_BAD_PACK or ZAB_E_NO_MEMORY (then *pack is NULL). A shared pack may
 * be freed while contexts still use it: it lives until the last of them
 * takes another pack or is freed. The open, use and free calls may be made
 * from any thread; each context is still used by one thread at a time. */
typedef struct zab_shared_pack zab_shared_pack;
/* A pack file, kept open and read with positioned reads. Once the file
 * changes, each context using it opens the path again at its next decode,
 * as with zab_use_pack_file. */
ZAB_API int zab_shared_pack_open_file(const char* path, zab_shared_pack** pack);
/* A pack in memory: with `copy` non-zero the pack keeps its own copy;
 * with 0 it reads the caller's bytes, which must stay unchanged until the
 * pack and every context using it are freed. */
ZAB_API int zab_shared_pack_open_memory(const void* data, size_t size, int copy, zab_shared_pack** pack);
/* A pack the host reads for the library, such as one inside the host's own
 * archive: `read` copies up to `count` bytes from `offset` of the pack into
 * `buffer` and returns how many it copied (fewer only at the pack's end or
 * on failure, which then fails the decode). The library never asks past
 * `size`, and calls `read` from one thread at a time (whichever context
 * needs it), for as long as the pack or a context using it lives; `user` is
 * passed through. */
typedef size_t (*zab_read_function)(void* user, uint64_t offset, void* buffer, size_t count);
ZAB_API int zab_shared_pack_open_reader(zab_read_function read, void* user, uint64_t size, zab_shared_pack** pack);
/* Releases the caller's reference; NULL is allowed. */
ZAB_API void zab_shared_pack_free(zab_shared_pack* pack);
/* The number of entries the pack holds (0 for NULL). */
ZAB_API uint32_t zab_shared_pack_entry_count(const zab_shared_pack* pack);
/* The context decodes with the shared pack from now on, as with
 * zab_use_pack_file. ZAB_OK, ZAB_E_ARGUMENT or ZAB_E_NO_MEMORY. */
ZAB_API int zab_use_shared_pack(zab_context* context, const zab_shared_pack* pack);

/* ==== Decoding ============================================================== */

/* Rebuilds the module a tune was made from, its samples taken from the
 * context's pack, into a new buffer (*module, *module_size) that the caller
 * releases with zab_free. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE,
 * ZAB_E_NOT_TUNE, ZAB_E_NO_PACK, ZAB_E_DECODE, ZAB_E_PASSWORD or
 * ZAB_E_NO_MEMORY.
 * ZAB_E_PASSWORD: the pack is scrambled and the context's password is wrong,
 * or there is none. A wrong key shifts every stored byte by one constant; the
 * library sees it when a Vorbis entry's stream starts as Ogg only shifted, or
 * when none of the tune's few smallest raw entries matches its signature but
 * one does once shifted back. A right password is never refused. Samples
 * whose signature no shift changes (constant values, or changes too small
 * for the signature to see) cannot show a wrong password: a tune made only of
 * such samples then decodes to wrong values with ZAB_OK.
 * ZAB_E_DECODE also when an entry the tune needs is damaged in a way the pack
 * shows by itself: an LZO1X block that does not expand, a Vorbis entry that
 * is no Ogg Vorbis stream that decodes. Damage to raw PCM is not seen here
 * (a signature mismatch alone proves nothing: the head of a Joined sample
 * carries the whole sample's signature). */
ZAB_API int zab_decode(zab_context* context, const void* tune, size_t tune_size, void** module,
                       size_t* module_size);

/* As zab_decode, but the module is handed to `write` piece by piece, in file
 * order, instead of in one buffer: each call gives the next `size` bytes
 * (never 0) and `module_size`, the length the whole module will have (the
 * same in every call). The library holds one sample at a time besides the
 * stripped module and the pack entries the tune names, so a host that
 * writes the pieces to a file, or only checks them, never holds the module.
 * The bytes are valid during the call only. Returning non-zero stops the
 * decode: ZAB_E_CANCELLED. On ZAB_OK *module_size (may be NULL) is the
 * module's length. The results of zab_decode, and ZAB_E_CANCELLED. */
typedef int (*zab_module_writer)(void* user, const void* bytes, size_t size, uint64_t module_size);
ZAB_API int zab_decode_to(zab_context* context, const void* tune, size_t tune_size, zab_module_writer write,
                          void* user, uint64_t* module_size);

/* ==== Tunes, read without their pack ======================================== */

/* How a sample is rebuilt from pack entries. */
enum {
  ZAB_TRANSFORM_WHOLE = 0,
  ZAB_TRANSFORM_REVERSED = 1,
  ZAB_TRANSFORM_PREFIX = 2,          /* parameter: length in bytes */
  ZAB_TRANSFORM_JOINED = 3,          /* parameter: index of the second entry */
  ZAB_TRANSFORM_REVERSED_SUFFIX = 4  /* parameter: length in bytes */
};

/* What a tune is, read without its pack. */
typedef struct zab_tune_info {
  uint8_t version_major;      /* the tune format's version */
  uint8_t version_minor;
  int source_format;          /* ZAB_FORMAT_ value */
  char extension[8];          /* the format's usual extension, lower case (".xm"); "" when unknown */
  char title[32];             /* the module's title, as its header holds it, NUL-terminated */
  char pack_name[32];         /* the pack file the tune names (at most 26 characters), NUL-terminated */
  uint32_t sample_count;      /* records the tune holds */
  uint32_t module_size;       /* bytes of the module it rebuilds (0 when the tune does not say) */
} zab_tune_info;

typedef struct zab_sample_record {
  uint32_t pack_index;        /* the pack entry the sample is rebuilt from */
  uint32_t source_length;     /* the sample's length in the module, bytes */
  uint32_t position;          /* where it lies in the module (0 in tunes before 1.12) */
  int transform;              /* ZAB_TRANSFORM_ value (others fail when rebuilt) */
  uint32_t parameter;
  uint8_t volume;             /* percent */
} zab_sample_record;

/* Fills *info and up to `capacity` records (records may be NULL when the
 * capacity is 0; info->sample_count says how many there are). ZAB_OK,
 * ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_NOT_TUNE or ZAB_E_NO_MEMORY. */
ZAB_API int zab_tune_query(const void* tune, size_t tune_size, zab_tune_info* info, zab_sample_record* records,
                           size_t capacity);

/* Fills *info from the tune's header and packed image alone, as zab_tune_query
 * does, but without reading the records after the image: sample_count and
 * module_size are 0. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_NOT_TUNE
 * or ZAB_E_NO_MEMORY. */
ZAB_API int zab_tune_header_query(const void* tune, size_t tune_size, zab_tune_info* info);

/* Why a tune cannot be read. */
enum {
  ZAB_TUNE_READABLE = 0,
  ZAB_TUNE_NOT_TUNE = 1,      /* no "ZAB1" magic, or shorter than it and its version */
  ZAB_TUNE_NEWER = 2,         /* a version newer than this library reads */
  ZAB_TUNE_HEADER_CUT = 3,    /* the file ends inside the header */
  ZAB_TUNE_IMAGE_CUT = 4,     /* it ends inside the packed image */
  ZAB_TUNE_EXTRAS_CUT = 5,    /* it ends inside the list of extra entries */
  ZAB_TUNE_RECORDS_CUT = 6    /* it ends inside the sample records */
};

/* Sets *problem to what keeps zab_tune_query (or, with `header_only` non-zero,
 * zab_tune_header_query) from reading the tune, ZAB_TUNE_READABLE when
 * nothing does, and *version_major and *version_minor (either may be NULL)
 * to the version the tune says it is, 0 when it is too short to say.
 * ZAB_OK (the tune was looked at: *problem tells), ZAB_E_ARGUMENT or
 * ZAB_E_TOO_LARGE. */
ZAB_API int zab_tune_problem(const void* tune, size_t tune_size, int header_only, int* problem,
                             uint8_t* version_major, uint8_t* version_minor);

/* The rest of what a tune's header says, for describing it. */
typedef struct zab_tune_layout {
  char recorded_extension[8]; /* the module's extension as the tune records it (".MOD", ".mod"), or the
                                 format's in lower case for tunes before the field; "" when unknown */
  uint32_t image_length;      /* bytes of the module image without its samples */
  uint32_t packed_length;     /* bytes the LZO1X-packed image takes in the tune */
  int32_t size_delta;         /* what cutting the samples out changed the module's size by */
  uint32_t extra_count;       /* pack entries the tune needs beyond its records' */
} zab_tune_layout;

/* Fills *layout and up to `capacity` extra entries' indices (extra_entries
 * may be NULL when the capacity is 0). ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_TOO_LARGE, ZAB_E_NOT_TUNE or ZAB_E_NO_MEMORY. */
ZAB_API int zab_tune_layout_query(const void* tune, size_t tune_size, zab_tune_layout* layout,
                                  uint32_t* extra_entries, size_t capacity);

/* Records the module file's own spelling of its extension (".mod" for
 * song.mod, ".MOD" for FINALLY.MOD) in the tune, in place, so that it
 * decodes under its own name: only the letter case may differ from the one
 * recorded, since readers compare it without regard to case. ZAB_OK;
 * ZAB_E_ARGUMENT (NULL, or another extension) or ZAB_E_NOT_TUNE (or a tune
 * that records none), leaving the tune unchanged; ZAB_E_TOO_LARGE or
 * ZAB_E_NO_MEMORY. */
ZAB_API int zab_tune_record_extension(void* tune, size_t tune_size, const char* extension);

/* ==== Packs, read without decoding an entry ================================= */

/* What a pack entry stores. */
enum { ZAB_ENTRY_RAW = 0, ZAB_ENTRY_VORBIS = 1, ZAB_ENTRY_EMPTY = 2 };

typedef struct zab_pack_info {
  uint8_t version_major;
  uint8_t version_minor;
  int scrambled;              /* non-zero: the entries' streams are shifted by a password's key */
  int compressed;             /* non-zero: every stored stream is LZO1X-compressed */
  uint32_t entry_count;
} zab_pack_info;

typedef struct zab_pack_entry_info {
  int kind;                   /* ZAB_ENTRY_ value */
  uint8_t kind_byte;          /* the kind as the pack records it (0 raw, another value Vorbis) */
  uint32_t pcm_length;        /* PCM bytes of a raw entry, and of a Vorbis entry as it declares them
                                 (0 from zab_pack_query); 0 for empty ones */
  uint32_t stored_size;       /* bytes the entry's data takes in the pack */
  uint16_t bits;              /* 8 or 16 */
  uint16_t channels;
  uint32_t rate;              /* Hz; 0 in packs before the field */
  char name[32];              /* up to 26 characters as the pack holds them (any byte but NUL), NUL-terminated;
                                 never scrambled */
} zab_pack_entry_info;

/* Fills *info and up to `capacity` entries (entries may be NULL when the
 * capacity is 0; info->entry_count says how many there are), index order.
 * The whole pack is walked, so a pack whose entries run past its end is
 * refused. No password is needed. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE,
 * ZAB_E_BAD_PACK or ZAB_E_NO_MEMORY. */
ZAB_API int zab_pack_query(const void* pack, size_t pack_size, zab_pack_info* info, zab_pack_entry_info* entries,
                           size_t capacity);

/* As zab_pack_query, but with pcm_length known for Vorbis entries too: the
 * PCM length each declares, which is what loading the entry gives, as a
 * load cuts or pads what its stream decodes to that length. Nothing is
 * loaded or decoded (no password is needed), so the call takes no more
 * memory than zab_pack_query, however much the entries expand to. An LZO1X
 * block too short to expand to the size its entry declares, which every
 * load refuses (zab_check_pack gives ZAB_E_BAD_PACK), is not looked at: the entry is
 * described by what it declares. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE,
 * ZAB_E_BAD_PACK (zab_pack_query refuses the pack) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_pack_query_decoded(const void* pack, size_t pack_size, zab_pack_info* info,
                                   zab_pack_entry_info* entries, size_t capacity);
/* zab_pack_query_decoded of the pack file at `path`, read through a small
 * window, an entry's fields at a time, its entries' data skipped: describing
 * a large pack does not hold it in memory. The same results as that call;
 * ZAB_E_READ when the file cannot be opened (or is no regular file, or is
 * 4 GiB or more). A file that ends early, or shrinks while it is read, is a
 * pack cut short: ZAB_E_BAD_PACK. */
ZAB_API int zab_pack_query_file(const char* path, zab_pack_info* info, zab_pack_entry_info* entries,
                                size_t capacity);

/* The quality each Vorbis entry of the pack file at `path` was coded at,
 * on libvorbisenc's scale to a hundredth (0.3 for oggenc's -q 3): the pack
 * records no quality, but an entry's stream does in its identification
 * header, as the nominal bitrate libvorbisenc derives from the quality, the
 * channels and the rate. qualities[i] for entry i, up to `capacity`; the
 * others and the entries that do not tell (raw and empty ones, a stream
 * coded some other way or at a rate above 50 kHz, where no bitrate is
 * recorded; every entry of a scrambled pack when the context, which may be
 * NULL, has not its password) get ZAB_QUALITY_UNKNOWN. Each Vorbis entry's
 * stored stream is read (and expanded) in turn. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_READ, ZAB_E_BAD_PACK or ZAB_E_NO_MEMORY. */
#define ZAB_QUALITY_UNKNOWN (-1.0f)
ZAB_API int zab_pack_qualities_file(const zab_context* context, const char* path, float* qualities,
                                    size_t capacity);
/* (zab_pack_query and zab_pack_query_decoded stay two calls: callers tell
 * "not known" from the 0 zab_pack_query gives a Vorbis entry.) */

/* Why a pack's header cannot be read. */
enum {
  ZAB_PACK_READABLE = 0,
  ZAB_PACK_NOT_PACK = 1,      /* no "DUL1" magic, or shorter than it and its version */
  ZAB_PACK_NEWER = 2,         /* a version newer than this library reads */
  ZAB_PACK_HEADER_CUT = 3     /* the file ends inside the header */
};

/* Fills *info from the pack's header alone: entry_count is the count the
 * header claims, which zab_pack_query checks against the entries. *problem
 * (may be NULL) is ZAB_PACK_READABLE or what is wrong; on ZAB_E_BAD_PACK the
 * version fields of *info are still those the pack names (0 when it is too
 * short to name one) and the rest is 0. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_TOO_LARGE or ZAB_E_BAD_PACK. */
ZAB_API int zab_pack_header_query(const void* pack, size_t pack_size, zab_pack_info* info, int* problem);

/* Non-zero when the library would open a pack of this name beside a tune
 * that records it: a name that is not empty, not "." or "..", and holds no
 * '/' or '\\'. 0 for NULL. Only reads the text. */
ZAB_API int zab_pack_name_stays_beside(const char* name);

/* ==== Checks of pack entries ================================================ */

/* What a check of pack entries found. */
enum {
  ZAB_CHECK_PASSED = 0,
  ZAB_CHECK_PACK_UNREADABLE = 1, /* the pack cannot be read at all */
  ZAB_CHECK_MISSING_ENTRY = 2,   /* the tune needs `entry`, but the pack has only `pack_entries` */
  ZAB_CHECK_SIGNATURE = 3,       /* no longer reported: a raw entry's signature alone proves nothing (see ZAB_CHECK_WRONG_KEY) */
  ZAB_CHECK_NOT_VORBIS = 4,      /* Vorbis entry `entry` is no Ogg Vorbis stream that decodes */
  ZAB_CHECK_NO_EXPAND = 5,       /* the stored stream of entry `entry` does not LZO1X-expand */
  ZAB_CHECK_PACK_CUT = 6,        /* the pack ends inside its entries */
  ZAB_CHECK_WRONG_KEY = 7        /* entry `entry` shows that the scrambled pack is read with a wrong password,
                                    or none: its bytes match what it carries only shifted by another key */
};

typedef struct zab_entry_check {
  int problem;                /* ZAB_CHECK_ value */
  uint32_t entry;             /* the entry that failed (the lowest such index); 0 when none did */
  uint32_t pack_entries;      /* entries the pack has (0 when it cannot be read) */
} zab_entry_check;

/* Checks, before anything is rebuilt, that the pack entries a tune needs are
 * there and show nothing wrong: each stored stream LZO1X-expands, each Vorbis
 * entry is an Ogg Vorbis stream that decodes, and a scrambled pack's entries
 * do not show a wrong password (the same detection as zab_decode's). A raw
 * entry whose PCM does not give the signature it carries is not refused: the
 * head of a Joined sample carries the whole sample's signature, which a tune
 * using the head as a tail, whole or as a prefix cannot show, so the check
 * never refuses a tune that rebuilds exactly, and sees no damage to raw PCM
 * (a checksum file does). On ZAB_E_ENTRY, ZAB_E_DECODE or ZAB_E_PASSWORD
 * *entry (when not NULL) is the index that showed it. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_TOO_LARGE, ZAB_E_NOT_TUNE, ZAB_E_BAD_PACK (the pack cannot be read),
 * ZAB_E_DECODE (the tune needs an entry the pack does not have), ZAB_E_ENTRY,
 * ZAB_E_PASSWORD (a wrong password, or none for a scrambled pack) or
 * ZAB_E_NO_MEMORY. */
ZAB_API int zab_check_tune(const zab_context* context, const void* tune, size_t tune_size, const void* pack,
                           size_t pack_size, uint32_t* entry);
/* The same for every entry of the pack (as before growing it with
 * zab_pack_append); the records of the `tune_count` tunes given (tunes that
 * cannot be read are passed over) explain Joined heads. ZAB_OK,
 * ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_BAD_PACK, ZAB_E_ENTRY or
 * ZAB_E_NO_MEMORY. ZAB_E_BAD_PACK also for a pack that zab_pack_append on
 * this context (with its spool, if zab_pack_spool ran) refuses by the
 * lengths its entries declare, and ZAB_E_PASSWORD as zab_check_tune. The
 * entries are checked a few MiB at a time. */
ZAB_API int zab_check_pack(const zab_context* context, const void* pack, size_t pack_size,
                           const void* const* tunes, const size_t* tune_sizes, size_t tune_count, uint32_t* entry);

/* The checks of zab_check_tune and zab_check_pack, with what failed in *check
 * (all zero first, then filled, also on failure). The same results as those
 * two calls. */
ZAB_API int zab_check_tune_entries(const zab_context* context, const void* tune, size_t tune_size, const void* pack,
                                   size_t pack_size, zab_entry_check* check);
ZAB_API int zab_check_pack_entries(const zab_context* context, const void* pack, size_t pack_size,
                                   const void* const* tunes, const size_t* tune_sizes, size_t tune_count,
                                   zab_entry_check* check);

/* zab_check_pack of the pack file at `path`, read a few MiB of entries at a
 * time rather than whole. When the pack reads as one, *info (if not NULL)
 * gets what zab_pack_query gives, whatever the entries' check finds.
 * ZAB_E_READ when the file cannot be opened or read; otherwise
 * zab_check_pack's results. */
ZAB_API int zab_check_pack_file(const zab_context* context, const char* path, const void* const* tunes,
                                const size_t* tune_sizes, size_t tune_count, zab_pack_info* info, uint32_t* entry);

/* zab_check_pack_file with the Joined heads explained by the tunes' records
 * (as zab_tune_query gives them) instead of the tunes themselves, so that a
 * host checking a pack that thousands of tunes name need not hold them all:
 * it reads one tune at a time and keeps its records. Only the records of
 * ZAB_TRANSFORM_JOINED are looked at; a host may keep just those. `records`
 * may be NULL when `record_count` is 0. The results of zab_check_pack_file. */
ZAB_API int zab_check_pack_file_records(const zab_context* context, const char* path,
                                        const zab_sample_record* records, size_t record_count, zab_pack_info* info,
                                        uint32_t* entry);

/* ==== Modules, read as the encoder reads them =============================== */

/* What a module's sample bytes mean. Only plain signed PCM may be stored
 * Vorbis-coded: a Vorbis copy of unsigned or delta values plays as noise. */
enum { ZAB_ENCODING_SIGNED = 0, ZAB_ENCODING_UNSIGNED = 1, ZAB_ENCODING_DELTA = 2, ZAB_ENCODING_UNKNOWN = 3 };

typedef struct zab_module_info {
  int format;                 /* the ZAB_FORMAT_ value given */
  char format_name[32];       /* "Impulse Tracker Module", ... */
  char extension[8];          /* ".it", ".xm", ".s3m", ".mod" */
  char title[40];             /* printable ASCII, trailing blanks cut, NUL-terminated */
  char version[64];           /* what the header says of the tracker or signature, NUL-terminated */
  uint32_t sample_count;      /* samples holding bytes, in the order of a tune's records */
} zab_module_info;

typedef struct zab_module_sample {
  uint32_t position;          /* where its bytes lie in the module */
  uint32_t length;            /* bytes (never 0) */
  uint32_t frames;
  uint32_t rate;              /* Hz */
  uint8_t bits;               /* 8 or 16 */
  uint8_t channels;           /* 1 or 2 */
  int encoding;               /* ZAB_ENCODING_ value */
  char name[32];              /* up to 26 characters as the module holds them (any byte but NUL), NUL-terminated */
} zab_module_sample;

/* Fills *info and up to `capacity` samples (samples may be NULL when the
 * capacity is 0) of a module of the given format (ZAB_FORMAT_IT to
 * ZAB_FORMAT_MOD). ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_NOT_MODULE
 * (its samples cannot be listed) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_module_query(int format, const void* module, size_t module_size, zab_module_info* info,
                             zab_module_sample* samples, size_t capacity);
/* The name of a ZAB_ENCODING_ value: "signed", "unsigned", "delta", or
 * "unknown" for ZAB_ENCODING_UNKNOWN and values not listed. */
ZAB_API const char* zab_encoding_name(int encoding);

/* How long a module's own headers say it is, for telling a cut-short module
 * from one that is not of its format at all: every header, table, pattern
 * and sample they point to must lie inside the file. */
typedef struct zab_module_extent {
  int known;                  /* non-zero: the format's signature is there and the counts could be read */
  int exact;                  /* non-zero: `end` is exact; zero: the file ends inside the headers, so the
                                 module takes at least `end` bytes */
  uint64_t end;               /* bytes the headers say the module takes */
} zab_module_extent;

/* Fills *extent for a module of the given format (ZAB_FORMAT_IT to
 * ZAB_FORMAT_MOD); a module whose extent is known and greater than its size
 * is cut short. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE or ZAB_E_NO_MEMORY. */
ZAB_API int zab_module_extent_query(int format, const void* module, size_t module_size, zab_module_extent* extent);

/* ==== Encoding ============================================================== */

/* Encoding: modules become tunes that share the pack the context builds.
 * Every sample is stored in the pack once: one whose bytes (with its
 * channels and bits) an entry holds already is not stored again, however
 * short, and one longer than 450 bytes that derives from an entry
 * (reversed, cut, joined, at another volume) is not stored either; samples
 * of 450 bytes or less are only ever compared whole. The same at either
 * lzo_level. */

/* How hard LZO1X compresses: tunes' images always, and the pack's entries
 * when `lzo` is set. Both levels write the same stream format and expand
 * equally fast; the level never changes which samples the pack holds, nor
 * the records of a tune. */
enum {
  ZAB_LZO_FAST = 0,  /* LZO1X-1 */
  ZAB_LZO_BEST = 1   /* LZO1X-999 (or LZO1X-1 where that is smaller): several times slower to make, smaller */
};

/* Settings of a pack being built. Set `size` (ZAB_ENCODE_OPTIONS_INIT does,
 * with the defaults); see the ABI rule at the top of this header. */
typedef struct zab_encode_options {
  uint32_t size;              /* sizeof(zab_encode_options) as the host was built */
  int vorbis;                 /* non-zero: code entries with Ogg Vorbis where that is safe and worth it */
  float vorbis_quality;       /* libvorbisenc's quality, -0.1 to 1.0 (0.4 is a good choice) */
  int lzo;                    /* non-zero: LZO1X-compress every entry of the pack */
  int lzo_level;              /* ZAB_LZO_FAST (0, also when the field is left zero) or ZAB_LZO_BEST */
  /* With vorbis: a floor in dB (0: none, the default). Each new entry is
   * then coded at the lowest quality from vorbis_quality upward, in steps
   * of 0.1 and 1.0 last, whose decoded PCM keeps at least this
   * signal-to-noise ratio against the entry's own PCM (the energy of its
   * values over that of the difference, over the whole entry, as zab
   * verify measures it); an entry that reaches it at no quality, or only
   * with a stream that saves less than a quarter, stays raw. The pack is
   * the same whatever the number of threads that code it. */
  float min_snr;
} zab_encode_options;
#define ZAB_ENCODE_OPTIONS_INIT { (uint32_t)sizeof(zab_encode_options), 0, 0.4f, 0, ZAB_LZO_FAST, 0.0f }

/* A good floor for min_snr, in dB: the noise at most a hundredth of the
 * signal's energy. Coded at 0.3 (oggenc's -q 3, its default), the median
 * entry of real game modules keeps about 22 dB, while one in five falls
 * below 20 and some to 8; held to 20 dB, those are coded higher or stay
 * raw, for a pack about 2% larger. */
#define ZAB_DEFAULT_MIN_SNR 20.0f

/* Starts a new pack in the context, dropping the one being built: `pack_name`
 * is the file name every tune records (tunes look for their pack beside
 * them under that name; at most 26 characters, no folder), `options` NULL
 * for raw entries without LZO1X. The context's password at the time the pack
 * is written scrambles it. ZAB_OK, ZAB_E_ARGUMENT (also for options whose size the
 * ABI rule refuses, and a min_snr below 0, not a number, or set without
 * vorbis), ZAB_E_PACK_NAME or ZAB_E_NO_MEMORY. */
ZAB_API int zab_pack_begin(zab_context* context, const char* pack_name, const zab_encode_options* options);
/* Grows an existing pack instead of starting an empty one: right after
 * zab_pack_begin, every entry of `pack` (unscrambled with the context's
 * password) comes into the pack being built at the index it had, so the
 * tunes made with it keep working with the pack written from now on; its
 * Vorbis entries are written again as they are. The bytes are copied.
 * ZAB_OK, ZAB_E_ARGUMENT (the pack being built is not empty), ZAB_E_TOO_LARGE,
 * ZAB_E_BAD_PACK, ZAB_E_PASSWORD (a scrambled pack and no password) or
 * ZAB_E_NO_MEMORY; on failure the pack being built stays empty.
 * ZAB_E_BAD_PACK also for a pack the context would hold too much of, by the
 * lengths its entries declare (checked before any entry is read), beyond
 * their bytes in the pack (an LZO1X block's expansion, the PCM a Vorbis
 * stream decodes to): without zab_pack_spool, more than 192 MiB over all the
 * entries, which all stay in memory; after it, which takes them a few MiB at
 * a time, more than 192 MiB for one entry, or more than 16 GiB of entries
 * once loaded in all (the spool's file). A spool that takes no more (see
 * zab_pack_spool) while the entries it could not take hold more than
 * 192 MiB in memory fails the append the same way. */
ZAB_API int zab_pack_append(zab_context* context, const void* pack, size_t pack_size);

/* As zab_pack_append with the bytes of the pack file at `path`, and the same
 * results, the tunes and packs made after it the same bytes; ZAB_E_READ when
 * the file cannot be opened or read. The file is read an entry at a time, a
 * few MiB of entries' PCM at a time, and after zab_pack_spool each such batch
 * goes to the spool's file before the next is read, so that appending to a
 * large pack does not hold it in memory. Nor are the stored streams of its
 * Vorbis-coded entries held: the file stays open (until the next
 * zab_pack_begin or zab_context_free) and each is read from it again as its
 * entry is written, so a pack write gives ZAB_E_READ and writes nothing when
 * the file has been changed or cut short since (a new pack renamed over its
 * name changes nothing of the file still open). */
ZAB_API int zab_pack_append_file(zab_context* context, const char* path);

/* Building a pack larger than memory: the PCM of the pack's entries kept in
 * a file while the pack is built, so that what a run holds does not grow
 * with the collection. */

/* From now on, until the next zab_pack_begin, the PCM of every entry of the
 * pack being built is kept in a file without a name in `folder` (the
 * temporary folder, TMPDIR or else /tmp, when `folder` is NULL or "", or
 * when the file system there cannot make a file without a name) instead of
 * in memory: the entries held so far move there, and every entry added
 * later goes there as it is added. Only what matching needs to find an entry (its length, peak,
 * and the index of values over the entries) and a few recently read entries
 * stay in memory; entries are read back from the file when a sample is
 * compared with them and when the pack is written. The file takes the
 * pack's raw size; nothing of it is left once the context is freed or the
 * process ends, however it ends. Call it after zab_pack_begin (and after
 * zab_pack_append), before zab_pack_stream_begin (ZAB_E_ARGUMENT while a
 * pack file is being written). Tunes and packs are the same bytes as without it. When
 * the file takes no more (a full file system, a file size limit), the
 * entries from then on stay in memory, as without this call. Once a read
 * from the file fails (a disk that fails, a file that comes back short),
 * zab_encode and every pack write give ZAB_E_WRITE, with errno the
 * system's reason (EIO for a short file), until the next zab_pack_begin.
 * ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_WRITE (no such file can be made, errno
 * tells why; the pack stays in memory) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_pack_spool(zab_context* context, const char* folder);

/* Turns a module of the given format (ZAB_FORMAT_IT to ZAB_FORMAT_MOD) into a
 * tune (*tune, *tune_size, released with zab_free), adding the samples the
 * pack lacks to it. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_NOT_MODULE
 * or ZAB_E_NO_MEMORY. A module that is refused adds nothing to the pack; one
 * that runs out of memory half-way may have added some of its samples, which
 * only make the pack larger. */
ZAB_API int zab_encode(zab_context* context, int format, const void* module, size_t module_size, void** tune,
                       size_t* tune_size);
/* As zab_encode, for a module whose file spells its format's extension its
 * own way (".mod" for song.mod, ".MOD" for FINALLY.MOD): the tune records
 * that spelling, so that the module decodes under its own name, as
 * zab_tune_record_extension would record it afterwards. Only the letter case
 * may differ from the format's extension: another one gives ZAB_E_ARGUMENT;
 * NULL or "" records the format's own, as zab_encode does. */
ZAB_API int zab_encode_named(zab_context* context, int format, const char* extension, const void* module,
                             size_t module_size, void** tune, size_t* tune_size);
/* Entries in the pack being built. */
ZAB_API uint32_t zab_pack_entry_count(const zab_context* context);

/* Writers refuse what readers refuse. zab_encode gives ZAB_E_CEILING, and
 * writes no tune, for a module whose tune no reader would rebuild:
 * - ZAB_CEILING_ENTRIES: the pack would pass the 262,144 entries a pack may
 *   have (checked before anything is added, counting every sample of the
 *   module as new): the collection needs more than one pack;
 * - ZAB_CEILING_MODULE: the module (checked before anything is added), or
 *   its tune's image with every entry its records name, once per mention,
 *   passes the 1 GiB a tune may rebuild;
 * - ZAB_CEILING_GROWTH: the pack's entries are to be LZO1X- or Vorbis-coded
 *   and the entries the tune names hold more than the 192 MiB one load may
 *   expand or decode (their PCM counted in full, since the coded sizes are
 *   not known until the pack is written).
 * A module refused after its samples were matched may have added entries,
 * which only make the pack larger. zab_pack_write_file, _memory and _stream
 * give ZAB_E_CEILING for a pack past the entries ceiling. */
enum { ZAB_CEILING_NONE = 0, ZAB_CEILING_ENTRIES = 1, ZAB_CEILING_MODULE = 2, ZAB_CEILING_GROWTH = 3 };
typedef struct zab_ceiling {
  int ceiling;                /* ZAB_CEILING_ value the last zab_encode refused the module for */
  uint64_t asked;             /* entries, or bytes, the module would need */
  uint64_t limit;             /* what the ceiling allows */
} zab_ceiling;
/* Fills *ceiling from the context's last zab_encode (all zero when it passed
 * every ceiling). ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_encode_ceiling(const zab_context* context, zab_ceiling* ceiling);

/* ==== Writing the pack ====================================================== */

/* A pack that was never begun. A new context builds no pack until
 * zab_pack_begin starts one. A context where it never ran but zab_encode
 * or zab_pack_append did builds a nameless pack, the one such tunes (which
 * record no pack name, as those made through ZABConvertMOD) need, found only
 * in a container. On a context where none of the three ever succeeded,
 * zab_pack_write_file, zab_pack_write_memory and zab_pack_write_stream give
 * ZAB_E_NOT_BEGUN and write nothing: writing there is a mistake (most
 * likely the wrong context), and an empty pack put over an existing one
 * would leave every tune made for it without its samples. */

/* Writes the pack that every tune encoded since zab_pack_begin needs, to a
 * file (replacing it as a whole: written beside it, then renamed over it,
 * as zab_write_file with `replace` does, so a link or a FIFO at `path` is
 * replaced, not written through, and the file gets mode 0666 less the
 * umask; on ZAB_E_WRITE errno tells why, as for zab_write_file)
 * or to memory (released with zab_free). The pack stays in the context, so
 * more tunes can follow and the pack be written again. ZAB_OK,
 * ZAB_E_ARGUMENT, ZAB_E_NOT_BEGUN, ZAB_E_WRITE, ZAB_E_PASSWORD, ZAB_E_READ
 * (the file zab_pack_append_file appended no longer gives the stored streams
 * of its Vorbis-coded entries as they were: nothing is written) or
 * ZAB_E_NO_MEMORY. A pack begun with no tune encoded, or only tunes without
 * samples, is written as a pack of no entries (12 bytes), which every reader
 * takes: it is the pack such tunes need. */
ZAB_API int zab_pack_write_file(zab_context* context, const char* path);
ZAB_API int zab_pack_write_memory(zab_context* context, void** pack, size_t* pack_size);

/* Told how far a write has come: `done` of `total` entries written. It is
 * called on the thread that made the call, once for each entry (done 0 to
 * total - 1, in turn) and once when every entry is written, before the file
 * takes its name. Returning non-zero
 * stops the write: the call then removes its temporary file and returns
 * ZAB_E_CANCELLED. A host that catches signals can hold them back during
 * the call and stop when one is pending, so that an interrupt never leaves
 * a temporary file. */
typedef int (*zab_progress_callback)(void* user, uint32_t done, uint32_t total);

/* Writes the pack that every tune encoded since zab_pack_begin needs, as
 * zab_pack_write_file does, but streamed: entries are written as they are
 * made (those of 16 KiB or more LZO1X-compressed on up to 8 threads, written
 * in order) and the header's count is patched in at the end, so besides the
 * pack being built only a few entries are held. An existing file is replaced
 * only when `replace` is non-zero; otherwise the pack takes the name only
 * if it is still free when the pack is complete. `progress` may be NULL;
 * `user` is passed to it as it is. The same bytes as zab_pack_write_memory.
 * ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_NOT_BEGUN, ZAB_E_PASSWORD, ZAB_E_EXISTS,
 * ZAB_E_WRITE, ZAB_E_READ (as for zab_pack_write_file), ZAB_E_CANCELLED or
 * ZAB_E_NO_MEMORY; on failure `path` is as it was and zab_pack_last_figures
 * still tells the pack written before. */
ZAB_API int zab_pack_write_stream(zab_context* context, const char* path, int replace,
                                  zab_progress_callback progress, void* user);

/* Starts the pack's file in the folder of `path` now, before the tunes are
 * encoded, so that zab_encode can write each entry it adds while encoding goes on
 * (on threads of the library's, which hold every signal back). That is done
 * for every entry unless the pack is to have Vorbis-coded entries, or the
 * appended pack has some: which ones may be coded is known only when every
 * tune is, so zab_pack_write_stream writes them all. Call it after
 * zab_pack_append, if at all. zab_pack_write_stream with the same `path`
 * (and the same password) then writes what is left and puts the file in
 * place, with the same bytes; any other pack call leaves it be, and
 * zab_pack_begin, zab_context_free or zab_pack_write_stream with another
 * path removes it. Where the file system allows, the file has no name until
 * it is put in place, so nothing of it is left however the process ends;
 * `temp_path` is then set to "" and a host has nothing to remove. Elsewhere
 * it is made under a temporary name beside `path`, whose path is copied into
 * `temp_path`, for a host that must remove it should it be stopped before
 * either (NUL-terminated; NULL with temp_path_size 0 when not wanted). ZAB_OK,
 * ZAB_E_ARGUMENT (also when the path does not fit), ZAB_E_NOT_BEGUN,
 * ZAB_E_PASSWORD, ZAB_E_WRITE (errno tells why) or ZAB_E_NO_MEMORY; on
 * failure no file is left. A write that fails while encoding goes on is
 * told by zab_pack_write_stream. */
ZAB_API int zab_pack_stream_begin(zab_context* context, const char* path, char* temp_path, size_t temp_path_size);

/* Removes the file zab_pack_stream_begin started, if there is one; the pack
 * being built stays as it is, and zab_pack_write_stream writes it whole.
 * ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_pack_stream_cancel(zab_context* context);

/* What the last pack the context wrote (to a file or to memory) since
 * zab_pack_begin holds. New entries are entries - appended_entries; raw ones
 * are entries - vorbis_entries - empty_entries. */
typedef struct zab_pack_figures {
  uint32_t entries;             /* entries in the pack written */
  uint32_t appended_entries;    /* of them, those zab_pack_append brought in */
  uint32_t vorbis_entries;      /* entries stored Ogg Vorbis-coded, new and kept */
  uint32_t kept_vorbis_entries; /* the appended pack's Vorbis entries, written again as they were */
  uint32_t unpacked_entries;    /* the appended pack's Vorbis entries now stored raw (as the PCM they
                                   decode to), since a sample that is not plain signed PCM uses them */
  uint32_t empty_entries;       /* entries of no bytes */
  uint64_t bytes;               /* the pack's length */
} zab_pack_figures;

/* Fills *figures. ZAB_OK, or ZAB_E_ARGUMENT when an argument is NULL or no
 * pack was written since zab_pack_begin (then *figures is all zero). */
ZAB_API int zab_pack_last_figures(const zab_context* context, zab_pack_figures* figures);

/* How the new entries of the last pack written were Vorbis-coded: those
 * tried (vorbis set, the entry only plain signed PCM uses, mono, 2 KiB or
 * more) are coded or left raw. */
typedef struct zab_vorbis_figures {
  uint32_t coded_entries;       /* new entries stored Vorbis-coded */
  uint32_t below_floor_entries; /* left raw: no quality reaches min_snr */
  uint32_t too_large_entries;   /* left raw: the stream that would saves less than a quarter */
  float lowest_quality;         /* of the entries coded, on libvorbisenc's scale; 0 when none */
  float highest_quality;
  double worst_snr_db;          /* the lowest signal-to-noise ratio of an entry coded against its own PCM */
  double median_snr_db;         /* the middle one (of an even count, the higher of the two); 0 when none */
} zab_vorbis_figures;

/* Fills *figures for the pack zab_pack_last_figures describes. ZAB_OK, or
 * ZAB_E_ARGUMENT as zab_pack_last_figures. */
ZAB_API int zab_pack_last_vorbis_figures(const zab_context* context, zab_vorbis_figures* figures);

/* ==== Containers ============================================================ */

/* Containers. A container is read whole and checked when it is opened; it
 * holds its own copy of the units. */

typedef struct zab_container zab_container;

/* Unit types. Checksum files and the names unit are data units. */
enum { ZAB_UNIT_TUNE = 1, ZAB_UNIT_PACK = 2, ZAB_UNIT_DATA = 3, ZAB_UNIT_NAMES = ZAB_UNIT_DATA,
       ZAB_UNIT_CHECKSUMS = ZAB_UNIT_DATA };

typedef struct zab_unit_info {
  char id[9];                 /* up to 8 characters, NUL-terminated (an ID may hold any byte) */
  uint8_t type;               /* ZAB_UNIT_TUNE, ZAB_UNIT_PACK or another value */
  uint32_t size;              /* bytes */
} zab_unit_info;

/* Opens a container into *container, released with zab_container_close.
 * ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_READ, ZAB_E_TOO_LARGE, ZAB_E_BAD_CONTAINER or
 * ZAB_E_NO_MEMORY; *container is NULL on failure. */
ZAB_API int zab_container_open_file(const char* path, zab_container** container);
ZAB_API int zab_container_open_memory(const void* data, size_t size, zab_container** container);
/* NULL is allowed. */
ZAB_API void zab_container_close(zab_container* container);
/* Copies the container's banner, up to 100 bytes as the file holds them
 * (to its first NUL), into `banner`, which must hold 101 bytes; it is NUL-
 * terminated. ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_container_banner(const zab_container* container, char* banner);
/* The version an open container's file names. ZAB_OK or ZAB_E_ARGUMENT (either
 * output may be NULL). */
ZAB_API int zab_container_version(const zab_container* container, uint8_t* major, uint8_t* minor);
/* Units in the container; 0 for NULL. */
ZAB_API uint32_t zab_container_unit_count(const zab_container* container);
/* The unit at `index` (from 0). ZAB_OK, ZAB_E_ARGUMENT or ZAB_E_NO_UNIT. */
ZAB_API int zab_container_unit(const zab_container* container, uint32_t index, zab_unit_info* info);
/* The index of the first unit whose ID equals `id` without regard to ASCII
 * case (8 characters at most). ZAB_OK, ZAB_E_ARGUMENT or ZAB_E_NO_UNIT. */
ZAB_API int zab_container_find(const zab_container* container, const char* id, uint32_t* index);
/* A copy of the unit's bytes, released with zab_free. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_NO_UNIT or ZAB_E_NO_MEMORY. */
ZAB_API int zab_container_unit_data(const zab_container* container, uint32_t index, void** data, size_t* size);
/* Rebuilds the module of a tune unit with the samples of the container's
 * first pack unit and the context's password, as zab_decode does; the
 * context's own pack is neither used nor changed. The container is only
 * read: any number of contexts on any number of threads decode from one at
 * once. Its pack unit is walked once, at the first decode, and shared by
 * them all; each context keeps its copy of that walk, and little of the
 * entries it loaded, for its next tunes of the container. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_NO_UNIT, ZAB_E_NO_CONTAINER_PACK, ZAB_E_NOT_TUNE, ZAB_E_DECODE,
 * ZAB_E_PASSWORD (as zab_decode) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_container_decode(zab_context* context, const zab_container* container, uint32_t index,
                                 void** module, size_t* module_size);
/* As zab_container_decode, but the module is handed to `write` piece by
 * piece, as zab_decode_to hands it: the results of zab_container_decode, and
 * ZAB_E_CANCELLED when `write` stopped it. */
ZAB_API int zab_container_decode_to(zab_context* context, const zab_container* container, uint32_t index,
                                    zab_module_writer write, void* user, uint64_t* module_size);

/* The file names of a container's units. `zab orn create` records, in a
 * data unit of its own, the tune file each unit came from and the module
 * file it decodes to, so that `zab orn extract` and `zab decode --orn` give
 * the files their names back (unit IDs, at most 8 characters, stay as they
 * were: hosts find units as before). The unit is text:
 *   zab unit names 1
 *   unit ID TUNE-FILE MODULE-FILE      (each escaped as in checksum files)
 *   end CHECKSUM                       (XXH3-128 of the lines before)
 */
typedef struct zab_unit_name {
  const char* id;            /* the unit's ID */
  const char* tune_name;     /* the tune's file name ("biniax_level1.zab"), or NULL */
  const char* module_name;   /* the module's file name ("biniax_level1.xm"), or NULL */
} zab_unit_name;

/* The names unit's bytes, for zab_free; give them to zab_container_write_*
 * as a unit of type ZAB_UNIT_NAMES. ZAB_OK, ZAB_E_ARGUMENT (a NULL ID, or a
 * name with a folder in it) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_unit_names_write_memory(const zab_unit_name* names, size_t count, void** data, size_t* size);
/* The names recorded for unit `index` of an open container, NUL-terminated
 * and cut to the sizes given (either buffer may be NULL with size 0; a name
 * not recorded is ""). ZAB_OK; ZAB_E_NO_UNIT when the container records no
 * names for the unit (or no names unit, or a damaged one); ZAB_E_ARGUMENT. */
ZAB_API int zab_container_unit_names(const zab_container* container, uint32_t index, char* tune_name,
                                     size_t tune_name_size, char* module_name, size_t module_name_size);

/* Writing containers (version 1.0). */

typedef struct zab_unit_input {
  const char* id;             /* up to 8 bytes, to its NUL; IDs need not differ (look-ups find the first) */
  uint8_t type;               /* ZAB_UNIT_TUNE, ZAB_UNIT_PACK or another value for other data */
  const void* data;           /* may be NULL when size is 0 */
  size_t size;
} zab_unit_input;

/* A container of `count` units in the order given (units may be NULL when
 * count is 0) with up to 100 bytes of `banner` (NULL: "ORN container - zab"),
 * in memory (released with zab_free) or in a file, written beside `path`
 * and renamed (not synced, as zab_write_file); an existing file is replaced only when `replace` is
 * non-zero. The unit bytes are only read. ZAB_OK, ZAB_E_ARGUMENT (a NULL
 * argument or ID, an ID longer than 8 bytes), ZAB_E_TOO_LARGE (the container
 * would reach 4 GiB), ZAB_E_EXISTS, ZAB_E_WRITE (errno tells why, as for
 * zab_write_file) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_container_write_memory(const char* banner, const zab_unit_input* units, size_t count,
                                       void** container, size_t* container_size);
ZAB_API int zab_container_write_file(const char* path, int replace, const char* banner, const zab_unit_input* units,
                                     size_t count);

/* ==== Checksum files ======================================================== */

/* Checksum files: what sees any damage.
 *
 * The signature each pack entry carries is a matching aid, not a checksum:
 * it sums up the value changes of the last half of a sample (first channel
 * only), so the checks above (zab_check_tune, zab_check_pack) miss a change
 * in the first half of a sample, in a second stereo channel, in a Vorbis
 * stream that still decodes, and anything in a tune's own bytes; a pack
 * swapped for another collection's of the same name passes them when its
 * entries are long enough for the tunes.
 *
 * A checksum file closes that gap. `zab encode` writes one beside the pack,
 * named after it with ".sums" added (music.dul.sums), and `zab orn create`
 * carries it into the container as a data unit. It is text (see `zab check
 * --help`), and records XXH3-128 checksums of:
 *   - the whole pack and its length, its header, and each entry's bytes as
 *     the file holds them (every field, the stored stream included), which
 *     together cover every byte of the pack exactly once;
 *   - each tune made for the pack, by its file name, and its length;
 *   - the module each tune rebuilds into, for tunes whose entries are all
 *     stored raw (lossless); a tune that needs a Vorbis-coded entry rebuilds
 *     into other sample bytes than its source, so its module is not recorded
 *     (its tune and entries are);
 *   - the file itself, in its last line, so that damage to it is found too.
 * With it, one changed bit anywhere in the pack, a tune or the checksum file
 * is found, and a pack swapped for another is found by its length or its
 * checksum: of 1,000 random single-bit flips over raw, LZO1X, Vorbis and
 * scrambled packs, their tunes and checksum files, `zab check` and `zab
 * decode` found all 1,000; with the signature alone, 182 of 677 (the flips
 * that land in the checksum file aside). Checking a 6.3 MiB pack, 74 tunes
 * and their modules takes about half a warm zab_decode of them all, and a
 * twentieth of the first. What it cannot tell: a tune renamed and changed, or made for
 * the pack by a writer that does not write checksums, is not recorded
 * (ZAB_E_NOT_RECORDED); a file and its checksum file changed together, on
 * purpose, pass (XXH3 finds damage; it is no defence against a forger).
 *
 * Every call below reads its inputs only, never blocks on a FIFO and runs on
 * any thread; one zab_checksums may be read by several threads at once while
 * none changes it. */

typedef struct zab_checksums zab_checksums;

/* What differs, as a check sets it in *fault (which may be NULL). */
enum {
  ZAB_SUMS_NONE = 0,
  ZAB_SUMS_PACK_LENGTH = 1,  /* the pack is not as long as recorded: another pack, or one cut short or grown */
  ZAB_SUMS_PACK_HEADER = 2,  /* the pack's header differs (entries may differ as well) */
  ZAB_SUMS_PACK_ENTRY = 3,   /* entries differ: `entry` is the first, `differing` how many */
  ZAB_SUMS_TUNE = 4,         /* the tune's bytes differ from those recorded under its name */
  ZAB_SUMS_MODULE = 5        /* the rebuilt module differs from the one recorded for the tune */
};

typedef struct zab_checksum_fault {
  int part;                  /* a ZAB_SUMS_ value */
  uint32_t entry;            /* ZAB_SUMS_PACK_ENTRY: the first entry that differs */
  uint32_t differing;        /* ZAB_SUMS_PACK_ENTRY, ZAB_SUMS_PACK_HEADER: how many entries differ */
  uint64_t recorded_length;  /* the length recorded (pack, tune or module) */
  uint64_t length;           /* the length checked */
} zab_checksum_fault;

typedef struct zab_checksums_info {
  int has_pack;              /* non-zero when a pack is recorded */
  char pack_name[256];       /* its file name, NUL-terminated (cut to 255 bytes) */
  uint64_t pack_length;
  uint32_t entry_count;
  uint32_t tune_count;
} zab_checksums_info;

/* Reading a checksum file: from memory (the bytes are copied) or from a
 * file (at most 256 MiB). ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_READ (files),
 * ZAB_E_BAD_CHECKSUMS (not one, a newer version, damaged anywhere, or a
 * line no writer writes) or ZAB_E_NO_MEMORY; *sums is NULL unless ZAB_OK.
 * Release it with zab_checksums_free. */
ZAB_API int zab_checksums_read_memory(const void* data, size_t size, zab_checksums** sums);
ZAB_API int zab_checksums_read_file(const char* path, zab_checksums** sums);
/* The checksum file an open container carries (its first data unit that is
 * one): ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_NO_UNIT (it carries none),
 * ZAB_E_BAD_CHECKSUMS (the unit is damaged) or ZAB_E_NO_MEMORY. */
ZAB_API int zab_checksums_read_container(const zab_container* container, zab_checksums** sums);
/* NULL is accepted. */
ZAB_API void zab_checksums_free(zab_checksums* sums);
/* What the file records. ZAB_OK or ZAB_E_ARGUMENT. */
ZAB_API int zab_checksums_query(const zab_checksums* sums, zab_checksums_info* info);

/* Checks against the checksums. Each gives ZAB_OK when the bytes are the
 * ones recorded; ZAB_E_CHECKSUM, with *fault saying what differs, when they
 * are not; ZAB_E_NOT_RECORDED when the file records nothing to check them
 * against; ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_READ (files) or
 * ZAB_E_NO_MEMORY.
 *
 * The pack, read whole or, from a file, a MiB at a time; every byte is
 * looked at, so damage anywhere shows, and the entries that differ are
 * named. */
ZAB_API int zab_checksums_verify_pack(const zab_checksums* sums, const void* pack, size_t pack_size,
                                      zab_checksum_fault* fault);
ZAB_API int zab_checksums_verify_pack_file(const zab_checksums* sums, const char* path, zab_checksum_fault* fault);
/* The pack's length and header and the entries a tune needs alone (every
 * record's entry and every extra entry), so that damage to one entry fails
 * only the tunes that use it; only those bytes are read. ZAB_E_NOT_TUNE for
 * bytes that are not a tune; otherwise the results above. */
ZAB_API int zab_checksums_verify_tune_entries(const zab_checksums* sums, const void* pack, size_t pack_size,
                                              const void* tune, size_t tune_size, zab_checksum_fault* fault);
/* The same from the pack file at `path`, of which only those bytes are read
 * (and its length asked): a tune of a pack of many entries is checked at the
 * cost of its own entries. */
ZAB_API int zab_checksums_verify_tune_entries_file(const zab_checksums* sums, const char* path, const void* tune,
                                                   size_t tune_size, zab_checksum_fault* fault);
/* A tune by the file name it has beside the pack (`name`: "menu.zab", no
 * folder; the file's own name for _file). A tune recorded under another
 * name with these very bytes passes (it was renamed); a name recorded with
 * other bytes gives ZAB_E_CHECKSUM (ZAB_SUMS_TUNE); a name not recorded, and
 * bytes not recorded under any, ZAB_E_NOT_RECORDED. `name` may be NULL: then
 * the tune is looked up by its bytes alone. */
ZAB_API int zab_checksums_verify_tune(const zab_checksums* sums, const char* name, const void* tune,
                                      size_t tune_size, zab_checksum_fault* fault);
ZAB_API int zab_checksums_verify_tune_file(const zab_checksums* sums, const char* path, zab_checksum_fault* fault);
/* The module a tune rebuilt into (zab_decode's output), against the one
 * recorded for the tune, which is found by the tune's bytes: check the tune
 * first. ZAB_E_NOT_RECORDED when the tune is not recorded, or records no
 * module (it needs Vorbis-coded entries). */
ZAB_API int zab_checksums_verify_module(const zab_checksums* sums, const void* tune, size_t tune_size,
                                        const void* module, size_t module_size, zab_checksum_fault* fault);
/* The same check of a module given a piece at a time, as zab_decode_to hands
 * it over, so that it is never held: zab_checksums_module_begin finds the
 * tune's record (ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_NOT_RECORDED or
 * ZAB_E_NO_MEMORY; *check is NULL unless ZAB_OK), zab_checksums_module_add
 * takes the next bytes (ZAB_OK or ZAB_E_ARGUMENT), and
 * zab_checksums_module_end gives zab_checksums_verify_module's result for
 * all of them and frees the check (NULL is allowed: ZAB_E_ARGUMENT). A check
 * begun is always ended, also when the decode fails; `sums` must outlive
 * it. */
typedef struct zab_module_check zab_module_check;
ZAB_API int zab_checksums_module_begin(const zab_checksums* sums, const void* tune, size_t tune_size,
                                       zab_module_check** check);
ZAB_API int zab_checksums_module_add(zab_module_check* check, const void* bytes, size_t size);
ZAB_API int zab_checksums_module_end(zab_module_check* check, zab_checksum_fault* fault);

/* Writing a checksum file, as `zab encode` does: start one (empty, or a copy
 * of one read, to grow after zab_pack_append), record the tunes as they are
 * made, then record the pack once it is written, then write the file.
 *
 * zab_checksums_new: ZAB_OK, ZAB_E_ARGUMENT or ZAB_E_NO_MEMORY. `from` may be
 * NULL; otherwise its pack and tunes are copied. */
ZAB_API int zab_checksums_new(const zab_checksums* from, zab_checksums** sums);
/* Records a tune under its file name beside the pack (replacing a tune of
 * that name), with the module it was made from, which it rebuilds into
 * unless it needs Vorbis-coded entries; `module` may be NULL (size 0) when
 * no module is to be recorded. The tune is read for the entries it needs.
 * ZAB_OK, ZAB_E_ARGUMENT (a name with a folder in it), ZAB_E_TOO_LARGE,
 * ZAB_E_NOT_TUNE or ZAB_E_NO_MEMORY. */
ZAB_API int zab_checksums_record_tune(zab_checksums* sums, const char* name, const void* tune, size_t tune_size,
                                      const void* module, size_t module_size);
/* Forgets the tune recorded under `name`: ZAB_OK or ZAB_E_NOT_RECORDED. */
ZAB_API int zab_checksums_forget_tune(zab_checksums* sums, const char* name);
/* Records the pack as written (its name: the file name tunes record for it;
 * for _file, the file's own name), replacing any recorded before, and drops
 * the module of each tune recorded since zab_checksums_new that needs one
 * of its Vorbis-coded entries. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE,
 * ZAB_E_READ (files), ZAB_E_BAD_PACK or ZAB_E_NO_MEMORY. */
ZAB_API int zab_checksums_record_pack(zab_checksums* sums, const char* name, const void* pack, size_t pack_size);
ZAB_API int zab_checksums_record_pack_file(zab_checksums* sums, const char* path);
/* The file's bytes, for zab_free; or the file put at `path` as the pack it
 * describes is: synced, then given its name (without `replace` only where
 * there is none), its folder synced; where the file system allows, it has
 * no name until it is whole, so nothing of it is left however the process
 * ends. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_EXISTS, ZAB_E_WRITE (errno tells why)
 * or ZAB_E_NO_MEMORY. */
ZAB_API int zab_checksums_write_memory(const zab_checksums* sums, void** data, size_t* size);
ZAB_API int zab_checksums_write_file(const zab_checksums* sums, const char* path, int replace);

#ifdef __cplusplus
}
#endif

#endif /* ZAB_H */
