/* zabdll: stores tracker modules (IT, XM, S3M, MOD) as ZAB tunes that share
 * a DUL sample pack, turns tunes back into the exact module files, and reads
 * ORN containers that bundle a pack with tunes.
 *
 * Every call takes and returns 32-bit values. The library keeps one state for
 * the whole process, and its calls take turns: one that comes while another
 * runs on another thread waits for it, so calls from several threads give
 * the results the same calls give one after the other (in whichever order
 * they got their turn). For work on several threads at once, use libzab
 * (zab.h). Text arguments are NUL-terminated 8-bit strings. */
#ifndef ZABDLL_H
#define ZABDLL_H

#include <stdint.h>

/* The version of this library and header (the package version; the call
 * interface version a caller declares to InitZABDll is a separate number).
 * ZABDLL_VERSION is major * 10000 + minor * 100 + patch, for #if tests. */
#define ZABDLL_VERSION_MAJOR 1
#define ZABDLL_VERSION_MINOR 0
#define ZABDLL_VERSION_PATCH 0
#define ZABDLL_VERSION \
  (ZABDLL_VERSION_MAJOR * 10000 + ZABDLL_VERSION_MINOR * 100 + ZABDLL_VERSION_PATCH)

#if defined(ZABDLL_BUILD)
#define ZABDLL_API __attribute__((visibility("default")))
#else
#define ZABDLL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; ZABErrorStr gives the message of each. The library's own
 * code uses these very constants, so the two cannot disagree. */
enum {
  ZAB_NO_ERROR = 0,              /* "No Error" */
  ZAB_BAD_INTERNAL_MOD = 1,      /* "Bad Internal Mod" (never returned) */
  ZAB_FILE_NOT_FOUND = 2,        /* "File Not Found" (never returned) */
  ZAB_CANT_OPEN_FILE = 3,        /* "Couldn't open file" */
  ZAB_CANT_CREATE_OUTPUT = 4,    /* "Couldn't create output mod" */
  ZAB_NOT_A_ZAB = 5,             /* "Not a ZAB" */
  ZAB_CANT_CONVERT = 6,          /* "Couldn't convert ZAB to mod" */
  ZAB_ZAB_TO_ZAB = 7,            /* "Can't convert ZAB to a ZAB" */
  ZAB_CANT_OPEN_ORN = 8,         /* "Unable to open ORN pack" */
  ZAB_ORN_NO_DUL = 9,            /* "ORN Pack contains no DUL pack" */
  ZAB_ORN_ALREADY_OPEN = 10,     /* "ORN already ppened, close with ZABCloseORN" */
  ZAB_ORN_NOT_OPEN = 11,         /* "ORN Pack not yet opened" */
  ZAB_ORN_UNIT_NOT_FOUND = 12,   /* "No unit was found in ORN with the ID specified" */
  ZAB_ORN_CANT_OPEN_UNIT = 13,   /* "Couldn't open ORN internal file" */
  ZAB_WRONG_VERSION = 14,        /* "Wrong Version" */
  ZAB_NOT_INITED = 15            /* "Not Inited" */
};

/* Arguments and ownership, for every call: any pointer argument may be NULL
 * (each call says what it answers then); the library reads a path or text
 * during the call and keeps no pointer to it afterwards. The files a call writes belong
 * to the caller; the library never deletes them. What the library allocates
 * (the converter, the pack cache, an open container) it releases itself, in
 * FreeZABDll or a second InitZABDll. */

/* Lifecycle and information. */

/* Declares the interface version the caller was written for; 0, or 14 when it
 * is newer than 1.10, or 15 when the memory for the converter or the
 * container cannot be had (the library is then uninitialised, and what an
 * earlier call created is released). Callers of 1.4 or lower, 0.x
 * included, get the container calls; later callers get 14 from them. A second
 * call releases what the first created (closing an open container) first. */
ZABDLL_API int32_t InitZABDll(int32_t major, int32_t minor);
/* Releases the converter, the pack cache and the container; 0, or 15 when the
 * library was not initialised. */
ZABDLL_API int32_t FreeZABDll(void);
/* Message of a result code 0..15, or NULL for any other number. The text is
 * the library's, static and valid for the life of the process: never free or
 * change it. Works before InitZABDll. */
ZABDLL_API const char* ZABErrorStr(int32_t code);
/* which: 0 call interface, 1 tune format, 2 sample pack format, 3 container
 * format; part non-zero gives the major number, 0 the minor; 0 for other
 * which. Works before InitZABDll. */
ZABDLL_API int32_t ZABGetVersion(int32_t part, uint32_t which);
/* Sets the password that unscrambles packs, from the next conversion on; it
 * survives InitZABDll and FreeZABDll. The text is lower-cased in place, so
 * the buffer must be writable; the library keeps only a number made from it,
 * not the buffer. Always 0; a NULL text changes nothing. */
ZABDLL_API int32_t ZABSetPassword(char* text);

/* Conversion. Output files are written beside the target and renamed over
 * it, so a failed call leaves an existing file as it was. */

/* Tune (.zab/.zal) at in_path to a module file at out_path, the samples taken
 * from the pack the tune names, in the tune's folder: 0, 3, 4, 5, 6 or 15. The
 * pack stays cached for the next tune unless release_pack is non-zero. A NULL
 * in_path is no tune (5), a NULL out_path an output that cannot be made (4).
 * 3 also when the pack is scrambled and the password (ZABSetPassword) is
 * wrong or missing, and when an entry the tune needs is damaged in a way the
 * pack shows by itself (an LZO1X block that does not expand, a Vorbis entry
 * that does not decode): the call fails instead of writing a module of
 * noise. A wrong password shows as every stored byte shifted by one
 * constant: in a Vorbis entry's first bytes, or in the tune's shortest raw
 * entries, whose signatures match only once shifted back. A right password
 * is never refused; a tune whose samples all have signatures no shift
 * changes (constant values, or changes too small for the signature) cannot
 * show a wrong one, and is then written with wrong values. */
ZABDLL_API int32_t ZABConvertZAB(const char* in_path, const char* out_path, int32_t release_pack);
/* What is verified before a tune is rebuilt here: what the tune's and the
 * pack's own layouts refuse (counts and sizes that run past their files, a
 * wrong magic or version), not every byte. A pack entry's 30-byte signature
 * is a matching aid, not a checksum, and these twelve calls read no checksum
 * file: a damaged sample, a damaged tune or another collection's pack of the
 * same name can rebuild into a wrong module with result 0. A host that must
 * know checks its files first, with `zab check` or libzab's zab_checksums_
 * calls (zab.h) against the checksum file `zab encode` writes beside the
 * pack (music.dul.sums), which finds any changed bit. */
/* Module file (.it/.xm/.s3m/.mod) to tune: 0, 3, 4, 6, 7 or 15. The module's
 * samples stay in the in-memory pack cache. A NULL in_path is a file that
 * cannot be read (3), a NULL out_path an output that cannot be made (4). */
ZABDLL_API int32_t ZABConvertMOD(const char* in_path, const char* out_path);

/* Containers (callers of interface version 1.4 or lower; others get 14). */

/* Opens a container, read into memory whole (the file is not kept open):
 * 0, 8, 9, 10, 14 or 15. A NULL path opens nothing (8). */
ZABDLL_API int32_t ZABLoadORN(const char* path);
/* Closes the open container and empties the pack cache: 0, 11, 14 or 15. */
ZABDLL_API int32_t ZABCloseORN(void);
/* Index of the first unit whose ID matches (case-insensitive, 8 characters at
 * most), or 11, 12, 14 or 15. The index and the codes share one integer: a unit
 * at index 11, 12, 14 or 15 reads the same as that code. Callers rely on this.
 * A NULL id matches no unit (12). */
ZABDLL_API int32_t ZABGetORNUnitID(const char* id);
/* Type byte of a unit (0..255), or -1 (no such unit, no open container). */
ZABDLL_API int32_t ZABGetORNUnitType(int32_t index);
/* Converts a tune unit into a module file at out_path, its samples taken from
 * the container's pack: 0, 4, 6, 11, 12, 13, 14 or 15. A NULL out_path is an
 * output that cannot be made (4). 13 also for a wrong or missing password and
 * for a damaged entry, as ZABConvertZAB gives 3 for them. */
ZABDLL_API int32_t ZABLoadORNUnit(int32_t index, const char* out_path);

#ifdef __cplusplus
}
#endif

#endif /* ZABDLL_H */
