// What a ZAB tune says without its pack (what libzab and the tool describe): the
// header (version, pack name, source extension), the records that say which
// pack entries each sample is rebuilt from, and the title in its image. The
// header and records are read by the library's own tune header reader; every
// read is bounded by the tune's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "handler/module_image.h"
#include "tune/tune_format.h"
#include "tune/tune_header.h"

namespace zab {

// The header and, unless only the header was read, the records.
struct TuneLayout : zab::TuneHeader, zab::TuneRecords {};

// Reads the header and the records. With `headerOnly` the records are not
// read (the naming of outputs needs only the source extension). False, with
// `error` saying what is wrong, for a file that is not a tune this library reads.
bool ReadTuneLayout(std::span<const uint8_t> tune, TuneLayout& layout, std::string& error, bool headerOnly = false);
// The same without the words: the version is set whenever the first bytes are there.
zab::TuneFault ReadTuneLayoutFault(std::span<const uint8_t> tune, TuneLayout& layout, bool headerOnly = false);

// The source module's extension in lower case (".xm"), or empty when the tune
// names no module format.
std::string SourceExtensionLower(const TuneLayout& layout);

// Records the module file's own spelling of its extension (".mod" for
// song.mod, ".MOD" for FINALLY.MOD) in place of the library's upper-case one,
// so the module decodes under its own name. Only the letter case can change:
// readers compare the extension without regard to it. False, with the tune
// unchanged, when the tune records no extension or another one.
bool RecordSourceExtension(std::vector<uint8_t>& tune, const std::string& extension);

// The module's extension as the tune records it (".MOD", ".mod"), or the
// source format's in lower case for tunes older than the field; empty when
// the tune names no module format.
std::string RecordedExtension(const TuneLayout& layout);

// Expands the tune's image and reads the title from it; empty when it cannot.
std::string TuneTitle(std::span<const uint8_t> tune, const TuneLayout& layout);

// Pack entries a tune needs: every record's entry and every extra entry.
std::vector<uint32_t> EntriesNeeded(const TuneLayout& layout);

}  // namespace zab
