// libzab's information, context, password, pack and decoding calls, and the
// tune query. Each call works only on the objects it is given.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/api_objects.h"
#include "convert/format_table.h"
#include "format_limits.h"
#include "pack/sample_pack.h"
#include "pack/pack_writer.h"
#include "convert/tune_layout.h"
#include "container/orn_pack.h"
#include "pack/pack_format.h"
#include "pack/password_sum.h"
#include "stream/byte_source.h"
#include "tune/tune_header.h"

namespace zab {

// Opens sample packs, rebuilds modules from tunes with them, and reports what a tune, a format or
// a version is. A decode checks the tune's layout, then goes through RebuildTune, which drives a
// TuneConverter that writes the module into a ModuleSink: either a malloc'd buffer handed to the
// caller or the caller's own callback. The context carries what lasts between calls: the pack,
// password sum, key proofs, memory limit, and a converter made on first use and dropped when the
// pack changes. A pack therefore has to be set before zab_decode or zab_decode_to can succeed.
bool FitsFormats(size_t size) { return uint64_t{size} <= zab::kMaxFileSize; }

// Copies the bytes into a malloc'd block that the caller releases with zab_free. An empty span
// still yields a real block, with a size of 0. Both output pointers are written through, so they
// must not be NULL.
int HandOut(std::span<const uint8_t> bytes, void** out, size_t* outSize) {
  ClearOutput(out, outSize);
  // malloc(0) may give NULL, which would read as a failure.
  void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (buffer == nullptr) return ZAB_E_NO_MEMORY;
  // The data pointer of an empty span may be null, which memcpy does not accept even for a length
  // of 0.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *outSize = bytes.size();
  return ZAB_OK;
}

// Cuts the text so that a terminating NUL always fits and zeroes the rest of the field: with a
// width of 8, a text of 10 characters leaves 7 and a NUL. The width must be at least 1, since
// width - 1 is unsigned.
void CopyText(char* field, size_t width, std::string_view text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

namespace {

// The module in one buffer of its length, made when the rebuild knows it and
// handed to the caller as it is.
class BufferSink final : public zab::ModuleSink {
 public:
  // Frees the buffer of a decode that failed; after HandOver the pointer is null and this does
  // nothing.
  ~BufferSink() override { std::free(buffer_); }
  // Allocates the whole module at once, so it is meant to run once per sink, before the first
  // Write. Failure is kept in noMemory_, because the bool alone cannot tell lack of memory from a
  // bad tune.
  bool Begin(uint64_t length) override {
    // The length is 64-bit and size_t may be narrower, so this test comes before the casts below.
    // The comma expression sets the flag and returns false.
    if (length > SIZE_MAX - 1) return noMemory_ = true, false;
    buffer_ = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : static_cast<size_t>(length)));
    if (buffer_ == nullptr) return noMemory_ = true, false;
    length_ = static_cast<size_t>(length);
    return true;
  }
  bool Write(std::span<const uint8_t> bytes) override {
    // Compares with the room left instead of adding, so nothing can overflow: with a length of 100
    // and 90 written, 10 bytes fit and 11 are refused. written_ stays at or below length_, so the
    // subtraction cannot wrap.
    if (bytes.size() > length_ - written_) return false;
    if (!bytes.empty()) std::memcpy(buffer_ + written_, bytes.data(), bytes.size());
    written_ += bytes.size();
    return true;
  }
  bool noMemory() const { return noMemory_; }
  int HandOver(void** out, size_t* outSize) {
    // A module that came out shorter than announced counts as a failed decode; the buffer stays
    // with the sink, whose destructor frees it.
    if (written_ != length_) return ZAB_E_DECODE;
    *out = buffer_;
    *outSize = length_;
    // The caller owns the block from here on; without this the destructor would free it as well.
    buffer_ = nullptr;
    return ZAB_OK;
  }

 private:
  uint8_t* buffer_ = nullptr;
  size_t length_ = 0;
  size_t written_ = 0;
  bool noMemory_ = false;
};

// The module handed to the caller's writer piece by piece.
class CallbackSink final : public zab::ModuleSink {
 public:
  CallbackSink(zab_module_writer write, void* user) : write_(write), user_(user) {}
  bool Begin(uint64_t length) override {
    // Nothing is allocated; the total is kept to be passed along with each piece and to be
    // reported at the end by DecodeToWriter.
    length_ = length;
    return true;
  }
  bool Write(std::span<const uint8_t> bytes) override {
    // The caller's writer is not called for an empty piece, so it needs no case for a length of 0.
    if (bytes.empty()) return true;
    // A non-zero return from the writer means stop. stopped_ records it so that DecodeToWriter can
    // report a cancellation and not a decode error.
    if (write_(user_, bytes.data(), bytes.size(), length_) != 0) return stopped_ = true, false;
    return true;
  }
  bool stopped() const { return stopped_; }
  uint64_t length() const { return length_; }

 private:
  zab_module_writer write_;
  void* user_;
  uint64_t length_ = 0;
  bool stopped_ = false;
};

}  // namespace

// The common core of the decoding paths. The caller must have given the converter its key and pack
// already; this sets the ceiling, loads the tune, writes the module to the sink and turns failures
// into result codes.
int RebuildTune(zab_context& context, zab::TuneConverter& converter, std::span<const uint8_t> tune,
                zab::ModuleSink& sink) {
  // Cleared first so that zab_memory_asked does not report the figure of an earlier tune after
  // this one.
  context.memoryAsked = 0;
  // The samples stay in the pack until each is written, so the module is
  // held once, in the sink.
  converter.SetDefersSamples(true);
  // A limit of 0 means none was set, and one at or above the library's own ceiling changes
  // nothing, so neither counts as limiting.
  const bool limited = context.memoryLimit != 0 && context.memoryLimit < zab::kMaxRebuiltModuleBytes;
  converter.SetRebuildCeiling(limited ? context.memoryLimit : zab::kMaxRebuiltModuleBytes);
  int result = ZAB_OK;
  if (converter.LoadFromMemory(tune, zab::kTypeZal) != 0) {
    // Past the caller's limit but within the library's own: the limit's doing.
    const uint64_t asked = converter.asked();
    // With a limit of 10, a library ceiling of 100 and 30 asked, the result is ZAB_E_MEMORY_LIMIT
    // and 30 is kept for the caller. With 200 asked, raising the limit would not help, so it falls
    // to the ordinary errors below.
    if (limited && asked > context.memoryLimit && asked <= zab::kMaxRebuiltModuleBytes) {
      context.memoryAsked = asked;
      result = ZAB_E_MEMORY_LIMIT;
    } else {
      result = converter.lastJudgement().verdict == zab::EntryVerdict::WrongKey ? ZAB_E_PASSWORD : ZAB_E_DECODE;
    }
  } else if (converter.RebuildInto(sink) != 0) {
    // The sink may be what refused the data, so callers look at noMemory() or stopped() before
    // they trust this code.
    result = ZAB_E_DECODE;
  }
  // Runs after success and failure alike, since the converter may be the one the context keeps and
  // should not carry this tune's image into the next call.
  converter.ResetImage();
  return result;
}

// Decodes with a pack given as a stream, without touching the context's own pack or its kept
// converter. Only the password sum, key proofs and memory limit come from the context.
int DecodeWithPack(zab_context& context, zab::ByteStream& pack, std::span<const uint8_t> tune,
                   zab::ModuleSink& sink) {
  if (!FitsFormats(tune.size())) return ZAB_E_TOO_LARGE;
  zab::TuneLayout layout;
  std::string error;
  // The layout is read here only to tell input that is no tune from one that fails to rebuild; the
  // converter reads the tune again itself.
  if (!ReadTuneLayout(tune, layout, error)) return ZAB_E_NOT_TUNE;
  // A converter per call: its image and pack cache hold only this tune's
  // samples, and are gone when the call returns.
  zab::TuneConverter converter;
  converter.SetKey(context.passwordSum);
  converter.SetPackStream(&pack);
  // The proofs belong to the context, not to this short-lived converter, so they remain for later
  // calls.
  converter.pack().UseKeyProofs(&context.keyProofs);
  return RebuildTune(context, converter, tune, sink);
}

int DecodeToBuffer(zab_context& context, zab::ByteStream& pack, std::span<const uint8_t> tune, void** module,
                   size_t* moduleSize) {
  BufferSink sink;
  const int result = DecodeWithPack(context, pack, tune, sink);
  // Asked before the result, because a failed allocation would otherwise show up as a plain decode
  // error.
  if (sink.noMemory()) return ZAB_E_NO_MEMORY;
  if (result != ZAB_OK) return result;
  return sink.HandOver(module, moduleSize);
}

namespace {

// What a context on a pack the host shares keeps of its entries for its
// next tunes: a thirty-second of what one on its own pack keeps (2 MiB), so
// that eight contexts on one pack hold little more than one.
constexpr uint64_t kSharedKeptCeiling = zab::SamplePack::kKeptDataCeiling / 32;

// The converter the context keeps for every decode.
zab::TuneConverter& ContextDecoder(zab_context& context) {
  // Made at the first decode and reused until UsePack drops it, so the settings below are applied
  // once per converter. It holds a pointer to the context's keyProofs, which the context must
  // outlive.
  if (!context.decoder) {
    context.decoder = std::make_unique<zab::TuneConverter>();
    context.decoder->pack().SetKeptDataCeiling(context.keptCeiling);
    context.decoder->pack().UseKeyProofs(&context.keyProofs);
  }
  return *context.decoder;
}

}  // namespace

int DecodeToBuffer(zab_context& context, const zab::SharedPack& pack, std::span<const uint8_t> tune, void** module,
                   size_t* moduleSize) {
  BufferSink sink;
  const int result = DecodeWithSharedPack(context, pack, tune, sink);
  if (sink.noMemory()) return ZAB_E_NO_MEMORY;
  if (result != ZAB_OK) return result;
  return sink.HandOver(module, moduleSize);
}

// Runs any decode against the caller's writer. The decode is passed in as a function so that the
// sink, and the reading of its state afterwards, stay in one place.
int DecodeToWriter(zab_module_writer write, void* user, uint64_t* moduleSize,
                   const std::function<int(zab::ModuleSink&)>& decode) {
  CallbackSink sink(write, user);
  const int result = decode(sink);
  // Checked ahead of the result, since stopping may also make the decode itself fail. The size is
  // written only on full success.
  if (sink.stopped()) return ZAB_E_CANCELLED;
  if (result == ZAB_OK && moduleSize) *moduleSize = sink.length();
  return result;
}

// Uses the pack passed in, not context.pack, and lends it to the context's kept converter for this
// one call. Pack and kept-data ceiling are put back afterwards, so later decodes with the
// context's own pack run as before.
int DecodeWithSharedPack(zab_context& context, const zab::SharedPack& pack, std::span<const uint8_t> tune,
                         zab::ModuleSink& sink) {
  if (!FitsFormats(tune.size())) return ZAB_E_TOO_LARGE;
  zab::TuneLayout layout;
  std::string error;
  if (!ReadTuneLayout(tune, layout, error)) return ZAB_E_NOT_TUNE;
  zab::TuneConverter& decoder = ContextDecoder(context);
  decoder.SetKey(context.passwordSum);
  decoder.SetSharedPack(&pack);
  // Many contexts share the container: each keeps little of its entries.
  decoder.pack().SetKeptDataCeiling(std::min(context.keptCeiling, kSharedKeptCeiling));
  const int result = RebuildTune(context, decoder, tune, sink);
  // The converter outlives this call but does not own the pack, so the borrowed pointer must not
  // stay in it.
  decoder.SetSharedPack(nullptr);
  decoder.pack().SetKeptDataCeiling(context.keptCeiling);
  return result;
}

namespace {

// zab_result_message uses the result code as the index here, so the order must follow the values
// of the result codes, and a new code needs its text at the matching place.
const char* const kMessages[] = {
    "no error",
    "a required pointer is NULL, or a value is out of range",
    "out of memory",
    "the file could not be opened or read",
    "the file could not be written",
    "the input is 4 GiB or larger",
    "not a ZAB tune of a version this library reads",
    "no sample pack to rebuild the samples from",
    "not a DUL sample pack this library reads, or a damaged one",
    "the tune does not rebuild with this pack (damaged, made with another pack, or another password)",
    "not a module of the format given, or its samples cannot be cut out",
    "not an ORN container this library reads, or a damaged one",
    "no container unit with that ID or index",
    "the container holds no DUL sample pack",
    "wrong password, or none for a scrambled pack (or one whose key is 0, which neither scrambles nor unscrambles)",
    "a pack name must be a file name of 1 to 26 characters",
    "the file is there already, and replacing it was not asked for",
    "wrong password or damaged pack: an entry does not match its signature or does not decode",
    "stopped when asked to; nothing was written",
    "no pack is being built on this context: zab_pack_begin has not run",
    "the tune needs more memory than the context's limit allows",
    "the bytes differ from what the checksum file records: damaged, or another file of the same name",
    "not a checksum file this library reads, or a damaged one",
    "the checksum file records nothing to check this against",
    "every reader would refuse it: it passes a ceiling of the formats (entries, module size or load size)",
};

// The pack is walked when it is given, without decoding anything, so a pack
// that cannot be read is refused then, not at the first tune; the walk is
// what every tune decoded with it uses.
int OpenSharedFile(const char* path, std::shared_ptr<const zab::SharedPack>& pack) {
  std::shared_ptr<const zab::ByteSource> source = zab::ByteSource::OpenFile(path);
  // No source means the file could not be read; a source that cannot be walked is reported as a
  // bad pack instead.
  if (!source) return ZAB_E_READ;
  pack = zab::SharedPack::Walk(std::move(source));
  return pack ? ZAB_OK : ZAB_E_BAD_PACK;
}

// With `copy` the pack owns its bytes; without it the pack reads the caller's memory, which must
// then stay valid and unchanged for as long as anything uses the pack.
int OpenSharedMemory(const void* data, size_t size, bool copy, std::shared_ptr<const zab::SharedPack>& pack) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Narrowing is sound only because the callers have put the size through FitsFormats first.
  const auto length = static_cast<uint32_t>(size);
  pack = zab::SharedPack::Walk(copy ? zab::ByteSource::Own(std::vector<uint8_t>(bytes, bytes + size))
                                    : zab::ByteSource::Borrow(bytes, length));
  return pack ? ZAB_OK : ZAB_E_BAD_PACK;
}


// The context decodes with `pack` from now on; what its cache kept of the
// pack it had goes with that pack.
void UsePack(zab_context& context, std::shared_ptr<const zab::SharedPack> pack, bool shared = false) {
  context.pack = std::move(pack);
  // The next decode makes a new converter through ContextDecoder, which then picks up the ceiling
  // set below.
  context.decoder.reset();
  // This value is also the only record of whether the pack is shared; DecodeWithContextPack reads
  // it back when it has to reopen the file.
  context.keptCeiling = shared ? kSharedKeptCeiling : zab::SamplePack::kKeptDataCeiling;
}

// Rebuilds the tune with the context's pack, through the converter the
// context keeps between calls.
int DecodeWithContextPack(zab_context& context, std::span<const uint8_t> bytes, zab::ModuleSink& sink) {
  zab::TuneLayout layout;
  std::string error;
  // The full layout is checked here; RefusedBeforeDecoding looked at the header alone.
  if (!ReadTuneLayout(bytes, layout, error)) return ZAB_E_NOT_TUNE;
  // A pack file changed since its walk is opened and walked again, for
  // this context alone; one the walk now refuses does not rebuild the tune.
  if (!context.pack->Unchanged()) {
    std::shared_ptr<const zab::ByteSource> reopened = zab::ByteSource::OpenFile(context.pack->source()->name());
    std::shared_ptr<const zab::SharedPack> again = reopened ? zab::SharedPack::Walk(reopened) : nullptr;
    // The context still has its earlier pack at this point, so the next decode makes the same
    // check again.
    if (!again) return ZAB_E_DECODE;
    const bool shared = context.keptCeiling != zab::SamplePack::kKeptDataCeiling;
    // Only this context moves to the new walk; others sharing the old pack keep their reference to
    // it. UsePack also drops the converter, so ContextDecoder has to be called after this.
    UsePack(context, std::move(again), shared);
  }
  zab::TuneConverter& decoder = ContextDecoder(context);
  decoder.SetKey(context.passwordSum);
  decoder.SetSharedPack(context.pack.get());
  const int result = RebuildTune(context, decoder, bytes, sink);
  decoder.SetSharedPack(nullptr);
  return result;
}

// Works in 64 bits so that the difference may go negative: an image of 5000 with a delta of 2000
// gives 3000, while 1000 with 2000 gives -1000 and is returned as 0. A size above kMaxFileSize
// also gives 0.
uint32_t ModuleSize(const zab::TuneLayout& layout) {
  int64_t size = int64_t{layout.imageLength} - layout.sizeDelta;
  return size < 0 || size > int64_t{zab::kMaxFileSize} ? 0 : static_cast<uint32_t>(size);
}

// What the tune's header says; with `records`, what they add.
zab_tune_info TuneInfo(std::span<const uint8_t> bytes, const zab::TuneLayout& layout, bool records) {
  zab_tune_info result{};
  result.version_major = layout.major;
  result.version_minor = layout.minor;
  // A source type outside the known module formats is reported as ZAB_FORMAT_UNKNOWN, so the
  // caller does not see a raw number it cannot use.
  result.source_format = zab::IsModuleFormat(layout.sourceType) ? int{layout.sourceType} : int{ZAB_FORMAT_UNKNOWN};
  CopyText(result.extension, sizeof result.extension, zab::SourceExtensionLower(layout));
  CopyText(result.title, sizeof result.title, zab::TuneTitle(bytes, layout));
  CopyText(result.pack_name, sizeof result.pack_name, layout.packName);
  // Without records both fields keep the 0 they were initialised with, which here means not
  // determined and not an empty tune.
  if (records) {
    result.sample_count = static_cast<uint32_t>(layout.records.size());
    result.module_size = ModuleSize(layout);
  }
  return result;
}

int TuneProblem(zab::TuneFault fault) {
  switch (fault) {
    // Leaves the switch for the return at the end, so no fault means readable.
    case zab::TuneFault::None: break;
    case zab::TuneFault::NotTune: return ZAB_TUNE_NOT_TUNE;
    case zab::TuneFault::Newer: return ZAB_TUNE_NEWER;
    case zab::TuneFault::HeaderCutShort: return ZAB_TUNE_HEADER_CUT;
    case zab::TuneFault::ImageCutShort: return ZAB_TUNE_IMAGE_CUT;
    case zab::TuneFault::ExtrasCutShort: return ZAB_TUNE_EXTRAS_CUT;
    case zab::TuneFault::RecordsCutShort: return ZAB_TUNE_RECORDS_CUT;
  }
  return ZAB_TUNE_READABLE;
}

void FillRecord(const zab::SampleReference& from, zab_sample_record& to) {
  to.pack_index = from.packIndex;
  to.source_length = from.sourceLength;
  to.position = from.position;
  to.transform = static_cast<int>(from.transform);
  to.parameter = from.parameter;
  to.volume = from.volume;
}

// What both decoding calls refuse before anything is rebuilt: a tune too
// large, no tune, or a context without a pack (the tune reader would then
// look for the pack the tune names in the current folder; a tune from memory
// has no folder). ZAB_OK when the decode may go on.
int RefusedBeforeDecoding(const zab_context& context, std::span<const uint8_t> bytes) {
  if (!FitsFormats(bytes.size())) return ZAB_E_TOO_LARGE;
  zab::TuneLayout layout;
  std::string error;
  // Reads only the header, as zab_tune_header_query does, which keeps this check cheap. Input that
  // is no tune is reported even when the context has no pack.
  if (!ReadTuneLayout(bytes, layout, error, true)) return ZAB_E_NOT_TUNE;
  if (!context.pack) return ZAB_E_NO_PACK;
  return ZAB_OK;
}

}  // namespace
}  // namespace zab

using namespace zab;

extern "C" {

ZAB_API const char* zab_result_message(int result) {
  // Counted from the array, so a message added there is covered without a change here. Codes
  // outside it, negative ones included, get a fixed text. The strings are static and must not be
  // freed.
  constexpr int kCount = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
  return result >= 0 && result < kCount ? kMessages[result] : "unknown result";
}

// Applied directly to ZAB_VERSION_MAJOR, # would give that name as text. Going through the macro
// below expands the argument first, so 1, 2 and 3 become "1.2.3" once the adjacent literals are
// joined.
#define ZAB_TEXT(x) #x
#define ZAB_VERSION_TEXT(major, minor, patch) ZAB_TEXT(major) "." ZAB_TEXT(minor) "." ZAB_TEXT(patch)

ZAB_API const char* zab_version(void) {
  return ZAB_VERSION_TEXT(ZAB_VERSION_MAJOR, ZAB_VERSION_MINOR, ZAB_VERSION_PATCH);
}

ZAB_API int zab_format_from_name(const char* name) {
  if (name == nullptr) return ZAB_FORMAT_UNKNOWN;
  zab::ModuleType type = zab::TypeFromPath(name);
  return zab::IsModuleFormat(type) ? int{type} : int{ZAB_FORMAT_UNKNOWN};
}

ZAB_API const char* zab_format_name(int format) {
  // Checked before the cast, since any int may arrive from the caller.
  if (!zab::IsModuleFormatNumber(format)) return "unknown";
  return zab::FormatNameOf(static_cast<zab::ModuleType>(format));
}

// Tells whether the password has any effect: a text can reduce to the key 0, which scrambles
// nothing, and then the answer is 0, as it is for NULL.
ZAB_API int zab_password_scrambles(const char* password) {
  if (password == nullptr) return 0;
  return zab::SamplePack::KeyFromSum(zab::PasswordSum(password)) != 0 ? 1 : 0;
}

// The counterpart of the malloc in HandOut and BufferSink; a host built with another C runtime
// must release buffers through this call and not its own free.
ZAB_API void zab_free(void* buffer) { std::free(buffer); }

ZAB_API zab_context* zab_context_new(void) {
  try {
    return new zab_context();
  } catch (...) {
    // An exception must not cross into C callers, so failure is told by NULL.
    return nullptr;
  }
}

ZAB_API void zab_context_free(zab_context* context) { delete context; }

ZAB_API int zab_set_password(zab_context* context, const char* password) {
  if (context == nullptr) return ZAB_E_ARGUMENT;
  // NULL removes the password. Each decode reads the sum afresh, so a change takes effect at the
  // next tune without setting the pack again.
  context->passwordSum = password != nullptr ? zab::PasswordSum(password) : 0;
  return ZAB_OK;
}

ZAB_API int zab_use_pack_file(zab_context* context, const char* path) {
  if (context == nullptr || path == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::shared_ptr<const zab::SharedPack> pack;
    // The context is changed only once the new pack is open, so after a failure it still has the
    // pack it had.
    if (int result = OpenSharedFile(path, pack)) return result;
    UsePack(*context, std::move(pack));
    return ZAB_OK;
  });
}

ZAB_API int zab_use_pack_memory(zab_context* context, const void* data, size_t size) {
  if (context == nullptr || (data == nullptr && size != 0)) return ZAB_E_ARGUMENT;
  if (!FitsFormats(size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    std::shared_ptr<const zab::SharedPack> pack;
    // Always copies, so the caller may release its memory as soon as the call returns.
    if (int result = OpenSharedMemory(data, size, true, pack)) return result;
    UsePack(*context, std::move(pack));
    return ZAB_OK;
  });
}

ZAB_API int zab_shared_pack_open_file(const char* path, zab_shared_pack** pack) {
  if (pack != nullptr) *pack = nullptr;
  if (path == nullptr || pack == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    // Held by a unique_ptr until the walk succeeds, so an error frees the handle and *pack stays
    // NULL.
    auto handle = std::make_unique<zab_shared_pack>();
    if (int result = OpenSharedFile(path, handle->pack)) return result;
    *pack = handle.release();
    return ZAB_OK;
  });
}

ZAB_API int zab_shared_pack_open_memory(const void* data, size_t size, int copy, zab_shared_pack** pack) {
  if (pack != nullptr) *pack = nullptr;
  if ((data == nullptr && size != 0) || pack == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    auto handle = std::make_unique<zab_shared_pack>();
    // With `copy` 0 the caller's memory has to outlast not only the handle but every context that
    // uses the pack.
    if (int result = OpenSharedMemory(data, size, copy != 0, handle->pack)) return result;
    *pack = handle.release();
    return ZAB_OK;
  });
}

ZAB_API int zab_shared_pack_open_reader(zab_read_function read, void* user, uint64_t size, zab_shared_pack** pack) {
  if (pack != nullptr) *pack = nullptr;
  if (read == nullptr || pack == nullptr) return ZAB_E_ARGUMENT;
  if (size > zab::kMaxFileSize) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    // The reader and its user pointer are kept in the source and called whenever pack data is
    // needed, so both must stay usable for as long as the pack does.
    auto source = zab::ByteSource::FromReader(
        [read, user](uint64_t offset, uint8_t* destination, uint32_t count) -> uint32_t {
          const size_t got = read(user, offset, destination, count);
          // A reader that claims more than was asked is held to the request: 5000 returned for
          // 4096 counts as 4096.
          return static_cast<uint32_t>(std::min<size_t>(got, count));
        },
        static_cast<uint32_t>(size));
    auto handle = std::make_unique<zab_shared_pack>();
    handle->pack = zab::SharedPack::Walk(std::move(source));
    if (!handle->pack) return ZAB_E_BAD_PACK;
    *pack = handle.release();
    return ZAB_OK;
  });
}

// Drops only the handle's reference; contexts given this pack hold their own and go on decoding
// with it.
ZAB_API void zab_shared_pack_free(zab_shared_pack* pack) { delete pack; }

ZAB_API uint32_t zab_shared_pack_entry_count(const zab_shared_pack* pack) {
  return pack != nullptr ? pack->pack->count() : 0;
}

ZAB_API int zab_use_shared_pack(zab_context* context, const zab_shared_pack* pack) {
  if (context == nullptr || pack == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    // The context takes a share of the walked pack, not a copy, and the flag gives it the smaller
    // kept-data ceiling.
    UsePack(*context, pack->pack, true);
    return ZAB_OK;
  });
}

ZAB_API int zab_decode(zab_context* context, const void* tune, size_t tune_size, void** module,
                       size_t* module_size) {
  ClearOutput(module, module_size);
  if (context == nullptr || (tune == nullptr && tune_size != 0) || module == nullptr || module_size == nullptr)
    return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(tune), tune_size);
    if (const int refused = RefusedBeforeDecoding(*context, bytes); refused != ZAB_OK) return refused;
    BufferSink sink;
    const int result = DecodeWithContextPack(*context, bytes, sink);
    // Lack of memory in the sink is reported ahead of the decode's own result, as in
    // DecodeToBuffer.
    if (sink.noMemory()) return ZAB_E_NO_MEMORY;
    if (result != ZAB_OK) return result;
    return sink.HandOver(module, module_size);
  });
}

ZAB_API int zab_decode_to(zab_context* context, const void* tune, size_t tune_size, zab_module_writer write,
                          void* user, uint64_t* module_size) {
  if (module_size) *module_size = 0;
  if (context == nullptr || (tune == nullptr && tune_size != 0) || write == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(tune), tune_size);
    if (const int refused = RefusedBeforeDecoding(*context, bytes); refused != ZAB_OK) return refused;
    // Pieces reach the writer as they are made, so a decode may fail after some were delivered;
    // the caller should discard them unless the result is ZAB_OK.
    return DecodeToWriter(write, user, module_size,
                          [&](zab::ModuleSink& sink) { return DecodeWithContextPack(*context, bytes, sink); });
  });
}

ZAB_API int zab_set_memory_limit(zab_context* context, uint64_t bytes) {
  if (context == nullptr) return ZAB_E_ARGUMENT;
  // 0 takes the limit away. It is read at the start of each rebuild, so it applies from the next
  // decode on.
  context->memoryLimit = bytes;
  return ZAB_OK;
}

ZAB_API uint64_t zab_memory_asked(const zab_context* context) { return context ? context->memoryAsked : 0; }

ZAB_API int zab_tune_query(const void* tune, size_t tune_size, zab_tune_info* info, zab_sample_record* records,
                           size_t capacity) {
  if ((tune == nullptr && tune_size != 0) || info == nullptr || (records == nullptr && capacity != 0))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(tune), tune_size);
    zab::TuneLayout layout;
    std::string error;
    if (!ReadTuneLayout(bytes, layout, error)) return ZAB_E_NOT_TUNE;
    *info = TuneInfo(bytes, layout, true);
    // Fills no more than the caller has room for, while sample_count always gives the full number:
    // 40 records with a capacity of 10 fill 10 and report 40. Calling with NULL and 0 first tells
    // the capacity needed.
    for (size_t i = 0; i < capacity && i < layout.records.size(); ++i) FillRecord(layout.records[i], records[i]);
    return ZAB_OK;
  });
}

ZAB_API int zab_tune_header_query(const void* tune, size_t tune_size, zab_tune_info* info) {
  if ((tune == nullptr && tune_size != 0) || info == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(tune), tune_size);
    zab::TuneLayout layout;
    std::string error;
    // Header only, so a tune cut short further on can still be described; the sample count and
    // module size stay 0.
    if (!ReadTuneLayout(bytes, layout, error, true)) return ZAB_E_NOT_TUNE;
    *info = TuneInfo(bytes, layout, false);
    return ZAB_OK;
  });
}

// An unreadable tune is an answer here, not an error: the call returns ZAB_OK and the reason is in
// *problem. Both version pointers may be NULL.
ZAB_API int zab_tune_problem(const void* tune, size_t tune_size, int header_only, int* problem,
                             uint8_t* version_major, uint8_t* version_minor) {
  if ((tune == nullptr && tune_size != 0) || problem == nullptr) return ZAB_E_ARGUMENT;
  if (!FitsFormats(tune_size)) return ZAB_E_TOO_LARGE;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(tune), tune_size);
  return Guarded([&]() -> int {
    zab::TuneLayout layout;
    *problem = TuneProblem(zab::ReadTuneLayoutFault(bytes, layout, header_only != 0));
    if (version_major) *version_major = layout.major;
    if (version_minor) *version_minor = layout.minor;
    return ZAB_OK;
  });
}

ZAB_API int zab_get_format_versions(zab_format_versions* versions) {
  if (versions == nullptr) return ZAB_E_ARGUMENT;
  *versions = zab_format_versions{zab::kTuneMajor, zab::kTuneMinor, zab::kPackMajor,
                                  zab::kPackMinor,  zab::kOrnMajor,  zab::kOrnMinor};
  return ZAB_OK;
}

ZAB_API int zab_pack_name_stays_beside(const char* name) {
  // An empty name is turned down here along with NULL, before the shared name rule is asked.
  if (name == nullptr || *name == '\0') return 0;
  return zab::PackNameStaysBeside(name) ? 1 : 0;
}

}  // extern "C"
