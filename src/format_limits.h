// Named limits of the file formats and of what the library will allocate.
// Every parser checks against these instead of spelling numbers inline.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zab {

// Fixed text widths of the records.
inline constexpr size_t kTitleBytes = 32;        // ModuleImage title buffer
inline constexpr size_t kTitleChars = 28;        // characters a handler copies into it
inline constexpr size_t kConverterTitleBytes = 30;
inline constexpr size_t kNameChars = 26;         // sample and pack entry names
inline constexpr size_t kPackNameChars = 26;     // pack name stored in a tune
inline constexpr size_t kSignatureBytes = 30;    // pack entry signature
inline constexpr size_t kOrnIdChars = 8;         // container unit ID
inline constexpr size_t kOrnBannerBytes = 100;

// Samples of 450 bytes or less are never looked up in the pack.
inline constexpr uint32_t kMinMatchLength = 450;

// An LZO1X stream cannot produce more than this many bytes per input byte:
// the longest match encoding spends one zero byte per 255 bytes of length.
inline constexpr uint64_t kLzoMaxExpansionPerByte = 256;
inline constexpr uint64_t kLzoMaxExpansionSlack = 256;

// What one pack load may bring into memory beyond the bytes it reads: the
// expansion of the wanted entries' LZO1X blocks and the PCM their Vorbis
// streams decode (or are padded) to, each entry counted once, summed from the
// sizes the pack declares before anything of them is read or decoded; a load
// past it fails. Raw data costs what is read and is not counted, so a whole
// collection's pack still loads. Real modules stay far below it (the largest
// known are tens of megabytes; two minutes of 192 kHz stereo 16-bit PCM, which
// Vorbis and LZO1X shrink to a few kilobytes, are 92 MB), while a few hostile
// bytes cannot declare more. A module that reuses entries may still grow to
// kMaxRebuiltModuleBytes, and then the memory goes to what is written. Kept
// under the 256 MiB every call may use whatever its input, since the PCM
// counts whether or not the module uses it (an extra-list entry writes none).
// A load of every entry into a spooled pack (to grow it) holds one batch of
// entries at a time, so there it bounds each entry, and what stays in memory
// when the spool takes no more; kMaxSpooledLoadBytes bounds the whole.
inline constexpr uint64_t kMaxPackLoadBytes = uint64_t{192} << 20;

// What a load of every entry into a spooled pack may write to the spool's
// file in all: the lengths its entries declare once loaded (stored size, a
// Vorbis entry's PCM length), summed before anything of them is read. The
// entries pass through memory a batch at a time and stay on disk, so this is
// disk, given back when the pack is dropped or the process ends. The packs of
// real collections expand to a few GiB at most, while a few hostile bytes of
// LZO1X can declare 256 times their size: a 100 MiB file could otherwise ask
// for 25 GiB of disk.
inline constexpr uint64_t kMaxSpooledLoadBytes = uint64_t{16} << 30;

// The most entries a pack may have. Every entry costs the cache about 128
// bytes of attributes even when it holds no data, so a count of one-byte
// empty entries cannot multiply its file's size into gigabytes. Real packs
// of whole collections have tens of thousands.
inline constexpr uint32_t kMaxPackEntries = uint32_t{1} << 18;

// The walked directories of packs the cache keeps between loads, so that a
// warm load reads only the entries it wants: at most this many packs, and
// this many entries over all of them.
inline constexpr uint32_t kMaxCachedPacks = 8;
inline constexpr uint32_t kMaxCachedPackEntries = kMaxPackEntries;

// How far a pack file written while its tunes are encoded may fall behind
// them. Entries handed to the writer and not written yet wait in a queue,
// each holding its attributes (about 200 bytes) but not its PCM, which the
// writer reads back when the entry's turn comes (except the few MiB the
// spool held when it was handed over); past this many entries, or this many
// bytes of the PCM they stand for, the encoding waits for the writer. The
// bytes are twice those in flight, so that the writer's window fills again
// as it writes, and they keep every compression thread busy for seconds.
inline constexpr uint32_t kMaxQueuedPackEntries = 4096;
inline constexpr uint64_t kMaxQueuedPackBytes = uint64_t{128} << 20;

// The PCM of the entries a pack writer serialises at once (read back, being
// compressed, or compressed and waiting for their turn to be written); an
// entry larger than that goes alone. An entry being compressed at LZO1X-999
// holds about four times its PCM (its PCM, the outputs of both compressors
// and the serialised entry), one waiting about once, so the writer holds
// about four times this at most, or four times the largest entry. It lets
// eight threads compress entries of 8 MiB at once: half of it left threads
// idle for modules with samples of a few MiB (a quarter slower).
inline constexpr uint64_t kMaxPackBytesInFlight = uint64_t{64} << 20;

// Files of 4 GiB and more do not fit the 32-bit sizes of every format.
inline constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

// The most a tune may ask for: its stripped image plus the PCM of every entry
// its records and its extra list name, counted once per mention. Real modules
// stay far below it (the largest trackers produce run to a few hundred MiB
// at most, and the real-module corpus tops out under 10 MiB); a few kilobytes
// of tune naming a big entry thousands of times, or an extra list naming
// every large entry of a pack, are refused from the declared sizes before any
// entry is decoded or any sample rebuilt.
inline constexpr uint64_t kMaxRebuiltModuleBytes = uint64_t{1} << 30;

}  // namespace zab
