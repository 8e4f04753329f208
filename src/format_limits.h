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

// A Vorbis entry's decoded PCM is cut or padded to the length the pack
// records. Padding is part of the format (a stream may decode a little short,
// or break off), but a hostile length must not make the loader allocate
// gigabytes for a few bytes of pack: the PCM length is capped at this many
// bytes per byte the entry's stream occupies in the pack, plus the slack.
// Digital silence is libvorbisenc's most compact case: a minute of it at
// 192 kHz stereo keeps adding about 3900 PCM bytes per stream byte, and about
// twice that per pack byte once LZO1X has compressed the stream.
inline constexpr uint64_t kVorbisMaxPcmPerPackByte = 16384;
inline constexpr uint64_t kVorbisPcmSlack = 65536;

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
