// What the bytes of a module's samples mean. A Vorbis pack entry decodes to
// signed PCM that the library puts into the module as it is, which is right
// only for samples the module stores as plain signed PCM: every MOD sample,
// IT samples flagged signed and not delta-coded, and the samples of an S3M
// whose header says they are signed. Fast Tracker 2 stores deltas and most
// S3M files store unsigned values; a Vorbis copy of those plays as noise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/format_table.h"
#include "handler/module_image.h"

namespace zabcli {

enum class SampleEncoding : uint8_t { Signed, Unsigned, Delta, Unknown };

const char* EncodingName(SampleEncoding encoding);

struct ModuleSample {
  zab::SampleOffsetList::Entry entry;  // as the format's handler lists it
  SampleEncoding encoding = SampleEncoding::Unknown;
};

// The samples in the order of the handler's SampleOffsetList (the order of a
// tune's records). False when the handler cannot list them.
bool AnalyseModule(std::span<const uint8_t> module, zab::ModuleType type, std::vector<ModuleSample>& samples);

// The title from the module's header (printable ASCII, trailing blanks cut).
std::string ModuleTitle(std::span<const uint8_t> module, zab::ModuleType type);
// The version or signature the header records, for `zab info`.
std::string ModuleVersion(std::span<const uint8_t> module, zab::ModuleType type);

// Bytes outside 0x20..0x7E become '?', so names print and serialise safely.
std::string Printable(std::string_view text);

}  // namespace zabcli
