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
 * it needs beyond the call are copied. Every buffer it hands out through a
 * void** argument belongs to the caller, who releases it with zab_free.
 * Texts it returns (messages, the version) are constants.
 *
 * Bounds: inputs are at most 4 GiB - 1 bytes, as in every file format of the
 * library, and nothing is allocated for a size field beyond what the bytes
 * given can justify, whatever the input holds.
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

/* Results. */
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
  ZAB_E_PACK_NAME = 15     /* a pack name that is empty, names a folder, or is longer than 26 characters */
};

/* Source formats of modules, as the tune records them. */
enum {
  ZAB_FORMAT_IT = 0,
  ZAB_FORMAT_XM = 1,
  ZAB_FORMAT_S3M = 2,
  ZAB_FORMAT_MOD = 3,
  ZAB_FORMAT_UNKNOWN = 7   /* a tune naming a format this library does not know */
};

/* How a sample is rebuilt from pack entries. */
enum {
  ZAB_TRANSFORM_WHOLE = 0,
  ZAB_TRANSFORM_REVERSED = 1,
  ZAB_TRANSFORM_PREFIX = 2,          /* parameter: length in bytes */
  ZAB_TRANSFORM_JOINED = 3,          /* parameter: index of the second entry */
  ZAB_TRANSFORM_REVERSED_SUFFIX = 4  /* parameter: length in bytes */
};

/* Container unit types. */
enum { ZAB_UNIT_TUNE = 1, ZAB_UNIT_PACK = 2 };

typedef struct zab_context zab_context;
typedef struct zab_container zab_container;

/* Information. */

/* The text of a result; "unknown result" for values not listed above. */
ZAB_API const char* zab_result_message(int result);
/* The library's version, "0.1.0"; the same numbers as the ZAB_VERSION_ macros
 * of the header the host was built with, or newer. */
ZAB_API const char* zab_version(void);
/* The format a file name's extension names (".it", ".XM", "song.s3m"; any
 * case), or ZAB_FORMAT_UNKNOWN. */
ZAB_API int zab_format_from_name(const char* name);
/* Releases a buffer the library handed out; NULL is allowed. */
ZAB_API void zab_free(void* buffer);

/* Contexts. */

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

/* The sample pack tunes are rebuilt from, replacing the one the context had.
 * The pack is checked whole (without decoding its entries) before it is
 * taken: ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_READ, ZAB_E_TOO_LARGE, ZAB_E_BAD_PACK or
 * ZAB_E_NO_MEMORY; on failure the context keeps the pack it had.
 * The file stays open (and its entries are read as tunes need them) until
 * another pack replaces it or the context is freed; memory is copied. */
ZAB_API int zab_use_pack_file(zab_context* context, const char* path);
ZAB_API int zab_use_pack_memory(zab_context* context, const void* data, size_t size);

/* Decoding. */

/* Rebuilds the module a tune was made from, its samples taken from the
 * context's pack, into a new buffer (*module, *module_size) that the caller
 * releases with zab_free. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE,
 * ZAB_E_NOT_TUNE, ZAB_E_NO_PACK, ZAB_E_DECODE or ZAB_E_NO_MEMORY. */
ZAB_API int zab_decode(zab_context* context, const void* tune, size_t tune_size, void** module,
                       size_t* module_size);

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

/* Containers. A container is read whole and checked when it is opened; it
 * holds its own copy of the units. */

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
 * context's own pack is neither used nor changed. ZAB_OK, ZAB_E_ARGUMENT,
 * ZAB_E_NO_UNIT, ZAB_E_NO_CONTAINER_PACK, ZAB_E_NOT_TUNE, ZAB_E_DECODE or
 * ZAB_E_NO_MEMORY. */
ZAB_API int zab_container_decode(zab_context* context, const zab_container* container, uint32_t index,
                                 void** module, size_t* module_size);

/* Encoding: modules become tunes that share the pack the context builds.
 * Every sample is stored in the pack once; a sample another one derives from
 * (reversed, cut, joined, at another volume) is not stored again. */

typedef struct zab_encode_options {
  int vorbis;                 /* non-zero: code entries with Ogg Vorbis where that is safe and worth it */
  float vorbis_quality;       /* libvorbisenc's quality, -0.1 to 1.0 (0.4 is a good choice) */
  int lzo;                    /* non-zero: LZO1X-compress every entry of the pack */
} zab_encode_options;

/* Starts a new pack in the context, dropping the one being built: `pack_name`
 * is the file name every tune records (tunes look for their pack beside
 * them under that name; at most 26 characters, no folder), `options` NULL
 * for raw entries without LZO1X. The context's password at the time the pack
 * is written scrambles it. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_PACK_NAME or
 * ZAB_E_NO_MEMORY. */
ZAB_API int zab_pack_begin(zab_context* context, const char* pack_name, const zab_encode_options* options);
/* Grows an existing pack instead of starting an empty one: right after
 * zab_pack_begin, every entry of `pack` (unscrambled with the context's
 * password) comes into the pack being built at the index it had, so the
 * tunes made with it keep working with the pack written from now on; its
 * Vorbis entries are written again as they are. The bytes are copied.
 * ZAB_OK, ZAB_E_ARGUMENT (the pack being built is not empty), ZAB_E_TOO_LARGE,
 * ZAB_E_BAD_PACK, ZAB_E_PASSWORD (a scrambled pack and no password) or
 * ZAB_E_NO_MEMORY; on failure the pack being built stays empty. */
ZAB_API int zab_pack_append(zab_context* context, const void* pack, size_t pack_size);
/* Turns a module of the given format (ZAB_FORMAT_IT to ZAB_FORMAT_MOD) into a
 * tune (*tune, *tune_size, released with zab_free), adding the samples the
 * pack lacks to it. ZAB_OK, ZAB_E_ARGUMENT, ZAB_E_TOO_LARGE, ZAB_E_NOT_MODULE
 * or ZAB_E_NO_MEMORY. A module that is refused adds nothing to the pack; one
 * that runs out of memory half-way may have added some of its samples, which
 * only make the pack larger. */
ZAB_API int zab_encode(zab_context* context, int format, const void* module, size_t module_size, void** tune,
                       size_t* tune_size);
/* Entries in the pack being built. */
ZAB_API uint32_t zab_pack_entry_count(const zab_context* context);
/* Writes the pack that every tune encoded since zab_pack_begin needs, to a
 * file (replacing it as a whole: written beside it, then renamed over it)
 * or to memory (released with zab_free). The pack stays in the context, so
 * more tunes can follow and the pack be written again. ZAB_OK,
 * ZAB_E_ARGUMENT, ZAB_E_WRITE, ZAB_E_PASSWORD or ZAB_E_NO_MEMORY. */
ZAB_API int zab_pack_write_file(zab_context* context, const char* path);
ZAB_API int zab_pack_write_memory(zab_context* context, void** pack, size_t* pack_size);

#ifdef __cplusplus
}
#endif

#endif /* ZAB_H */
