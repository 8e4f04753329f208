// The objects behind libzab's handles, and the helpers every call shares: the
// guard that turns any failure into a result, and handing bytes out in
// buffers the caller releases with zab_free.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/orn_pack.h"
#include "convert/tune_converter.h"
#include "tune/tune_ceilings.h"
#include "encode/pack_plan.h"
#include "encode/pack_output.h"
#include "container/unit_index.h"
#include "stream/byte_stream.h"
#include "stream/output_file.h"
#include "zab.h"

// A walked pack that any number of contexts decode with at once; the
// handle is one reference to it, each context using it holds another.
struct zab_shared_pack {
  std::shared_ptr<const zab::SharedPack> pack;
};

// A context: the password's sum, the pack tunes are rebuilt from, and the
// pack being built by encoding. Only the pack it decodes with may be shared
// with other contexts, and that is only read.
struct zab_context {
  int32_t passwordSum = 0;
  // What a decode may ask for (0: the library's own ceiling alone), and what
  // the last one refused by it asked for.
  uint64_t memoryLimit = 0;
  uint64_t memoryAsked = 0;
  // The readers' ceiling the last zab_encode refused a module for.
  zab::CeilingExcess lastCeiling;

  // Decoding: the pack, walked once when it was given (a file stays open,
  // memory is the pack's own copy or the host's bytes), and the converter
  // every decode reuses: its cache keeps its copy of the walk, and the data
  // of the entries tunes brought in, for the next tunes.
  std::shared_ptr<const zab::SharedPack> pack;
  std::unique_ptr<zab::TuneConverter> decoder;
  // What the decoder's cache keeps of the entries it loaded, for the next
  // tunes: less on a pack shared with other contexts, so that many of them
  // on one pack hold little more than one.
  uint64_t keptCeiling = zab::SamplePack::kKeptDataCeiling;
  // The packs (this context's, containers') whose key decoding has shown
  // right, so that each is shown once.
  zab::KeyProofs keyProofs;

  // Encoding: the converter's cache is the pack being built.
  std::unique_ptr<zab::TuneConverter> encoder = std::make_unique<zab::TuneConverter>();
  zab::EntryUse entryUse;
  zab::AppendedPack appended;  // the pack zab_pack_append brought in, if any
  zab_encode_options options = ZAB_ENCODE_OPTIONS_INIT;
  // A pack is being built once zab_pack_begin ran, or once a module was
  // encoded or a pack appended without it (into the nameless pack a new
  // context holds); until then there is nothing a write could mean.
  bool building = false;
  // What the last pack written since zab_pack_begin holds (entries 0: none yet).
  zab_pack_figures lastFigures{};
  zab_vorbis_figures lastVorbisFigures{};
  // The pack file zab_pack_stream_begin started, written while encoding
  // goes on. Declared after the encoder, so that it goes first: its writer
  // reads the PCM of the encoder's cache.
  std::unique_ptr<zab::PackStreamer> packFile;
};

struct zab_container {
  zab::OrnPack units;
  // The first pack unit, walked once at the first decode (by whichever
  // thread comes first) and read-only from then on: every context decoding
  // from the container loads from this one walk. Null when the walk refused
  // the unit, or there is none: each decode then reads the unit itself.
  mutable std::once_flag packWalked;
  mutable std::shared_ptr<const zab::SharedPack> pack;
  zab::UnitIndex byId;  // built when the container is opened
  // The file names its names unit records, by unit ID (tune, module); read
  // when the container is opened (checksum_calls.cpp).
  std::map<std::string, std::pair<std::string, std::string>> names;
  uint8_t major = 0;       // the version its file names
  uint8_t minor = 0;
};

namespace zab {

// Reads the container's names unit, if it has a sound one, into `names`.
void IndexUnitNames(zab_container& container);

// Runs `body`; running out of memory (or any other exception, which the core
// does not throw on purpose) becomes ZAB_E_NO_MEMORY.
template <class Body>
int Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return ZAB_E_NO_MEMORY;
  }
}

// True for sizes the library's 32-bit formats can hold.
bool FitsFormats(size_t size);

// Copies `bytes` into a new malloc'd buffer for the caller; ZAB_OK or
// ZAB_E_NO_MEMORY (then *out is NULL).
int HandOut(std::span<const uint8_t> bytes, void** out, size_t* outSize);

// Sets a buffer output to "nothing" before a call does its work.
inline void ClearOutput(void** out, size_t* outSize) {
  if (out) *out = nullptr;
  if (outSize) *outSize = 0;
}

// Puts `text` into a fixed field, cut to width - 1 bytes, NUL-padded.
void CopyText(char* field, size_t width, std::string_view text);

// Rebuilds a tune's module with the samples of `pack` (read from its first
// byte), unscrambled with the context's password (its key proofs those of
// the context) and within its memory limit, into `sink`: ZAB_E_PASSWORD when
// the entries show the key wrong, ZAB_E_DECODE when they show damage,
// ZAB_E_MEMORY_LIMIT (with context.memoryAsked set) for a tune that asks for
// more than the limit.
int DecodeWithPack(zab_context& context, zab::ByteStream& pack, std::span<const uint8_t> tune,
                   zab::ModuleSink& sink);
// The same into one buffer of the module's length handed to the caller.
int DecodeToBuffer(zab_context& context, zab::ByteStream& pack, std::span<const uint8_t> tune, void** module,
                   size_t* moduleSize);
// The same from a pack walked once and shared read-only (a container's pack
// unit), through the converter the context keeps, whose cache keeps its copy
// of the walk for the next tunes of that pack (and, as on a shared pack,
// little of the entries' data).
int DecodeToBuffer(zab_context& context, const zab::SharedPack& pack, std::span<const uint8_t> tune, void** module,
                   size_t* moduleSize);
// The same into `sink`.
int DecodeWithSharedPack(zab_context& context, const zab::SharedPack& pack, std::span<const uint8_t> tune,
                         zab::ModuleSink& sink);
// Runs `decode` with a sink that hands the module to `write` piece by piece
// (zab_decode_to's writer): its result, or ZAB_E_CANCELLED when the writer
// stopped it; on ZAB_OK *moduleSize (may be null) is the module's length.
int DecodeToWriter(zab_module_writer write, void* user, uint64_t* moduleSize,
                   const std::function<int(zab::ModuleSink&)>& decode);

}  // namespace zab
