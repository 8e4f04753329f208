// libzab's encoding calls: modules become tunes on the context's converter,
// whose pack cache collects every sample once; the pack is planned and
// written as the zab tool writes it (Vorbis only for entries that only plain
// signed samples use, and only where it saves a quarter).
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "api/api_objects.h"
#include "pack/pack_header.h"
#include "tune/tune_ceilings.h"
#include "api/module_analysis.h"
#include "encode/pack_output.h"
#include "convert/format_table.h"
#include "format_limits.h"
#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "convert/tune_layout.h"
#include "tune/tune_header.h"

using namespace zab;

namespace {

// The tune loader's rule, and a name the tune's field can hold.
bool PlainFileName(std::string_view name) {
  return !name.empty() && name.size() <= zab::kPackNameChars && zab::PackNameStaysBeside(name);
}

// Notes which entries the tune's samples use, so the plan knows which ones
// may be Vorbis-coded: from the records the tune writer wrote and the
// samples the module's import listed, neither read again.
void NoteUse(zab_context& context, const zab::TuneRecords& written, const zab::SampleOffsetList* listing) {
  zab::TuneLayout layout;
  static_cast<zab::TuneRecords&>(layout) = written;
  std::vector<zab_module_sample> samples;
  if (listing != nullptr) zab::ListedSamples(*listing, samples);
  context.entryUse.NoteTune(layout, samples);
}

// The same text but for the case of its letters.
bool SameLetters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A spool that failed gives ZAB_E_WRITE, with the system's reason in errno.
int SpoolFailure(const zab::SamplePack& pack) {
  errno = pack.spoolError();
  return ZAB_E_WRITE;
}

zab::PackChoice PackChoiceOf(const zab_encode_options& options) {
  zab::PackChoice packChoice;
  packChoice.vorbis = options.vorbis != 0;
  packChoice.quality = options.vorbis_quality;
  packChoice.floor = options.vorbis != 0 && options.min_snr > 0;
  packChoice.minSnr = options.min_snr;
  return packChoice;
}

// Hands the entries the last module added to the pack file being written
// while encoding goes on, if one is.
void FeedPackFile(zab_context& context) {
  if (!context.packFile) return;
  const zab::PackChoice choice = PackChoiceOf(context.options);
  context.packFile->Feed(PackWriteSource{context.encoder->pack(), context.entryUse, choice, context.appended});
}

// Releases the converter's image however the call ends: it reads the
// caller's module, which is gone once the call returns.
class ImageRelease {
 public:
  explicit ImageRelease(zab::TuneConverter& converter) : converter_(converter) {}
  ~ImageRelease() { converter_.ResetImage(); }
  ImageRelease(const ImageRelease&) = delete;
  ImageRelease& operator=(const ImageRelease&) = delete;

 private:
  zab::TuneConverter& converter_;
};

int EncodeModule(zab_context& context, zab::ModuleType type, const char* extension, std::span<const uint8_t> module,
                 void** tune, size_t* tuneSize) {
  zab::TuneConverter& converter = *context.encoder;
  ImageRelease release(converter);
  converter.SetSourceExtension(extension != nullptr ? extension : "");
  // Samples matched against entries that read back wrong would give wrong tunes.
  if (converter.pack().spoolFailed()) return SpoolFailure(converter.pack());
  context.lastCeiling = {};
  if (converter.LoadFromMemory(module, type) != 0) return ZAB_E_NOT_MODULE;
  // What every reader would refuse is refused here, before the module adds
  // anything to the pack: a pack that would pass its entry count with every
  // sample new, a module past what a tune may rebuild.
  context.lastCeiling = zab::ModuleCeilingExcess(converter.pack().count(), converter.image().sampleCount(),
                                                 module.size());
  if (context.lastCeiling.passed()) return ZAB_E_CEILING;
  zab::OutputBuffer output;
  int32_t built = converter.BuildOutput(output, true);
  // The import's listing outlives the image, for NoteUse.
  const std::shared_ptr<const zab::SampleOffsetList> listing = converter.image().listing;
  converter.ResetImage();
  if (built != 0) return ZAB_E_NOT_MODULE;
  if (converter.pack().spoolFailed()) return SpoolFailure(converter.pack());
  // And the tune as the readers will count it: its named entries per
  // mention, and what they may expand to once the pack codes them.
  const bool entriesGrow = context.options.lzo != 0 || context.options.vorbis != 0 ||
                           !context.appended.vorbisStreams.empty();
  context.lastCeiling = zab::TuneCeilingExcess(zab::Formats(), converter.pack(), output.data, entriesGrow);
  if (context.lastCeiling.passed()) return ZAB_E_CEILING;
  NoteUse(context, converter.writtenRecords(), listing.get());
  FeedPackFile(context);
  return HandOut(output.data, tune, tuneSize);
}

zab::LzoLevel LevelOf(const zab_encode_options& options) {
  return options.lzo_level == ZAB_LZO_BEST ? zab::LzoLevel::Best : zab::LzoLevel::Fast;
}

// How the pack is written, or a result when it cannot be.
int PlanChoice(const zab_context& context, PackWriteChoice& choice) {
  if (!context.building) return ZAB_E_NOT_BEGUN;
  if (context.encoder->pack().spoolFailed()) return SpoolFailure(context.encoder->pack());
  if (context.passwordSum != 0 && zab::SamplePack::KeyFromSum(context.passwordSum) == 0) return ZAB_E_PASSWORD;
  // A pack no reader loads is not written (zab_encode refuses the modules
  // that would make one).
  if (context.encoder->pack().count() > zab::kMaxPackEntries) return ZAB_E_CEILING;
  choice.lzo = context.options.lzo != 0;
  choice.level = LevelOf(context.options);
  choice.passwordSum = context.passwordSum;
  return ZAB_OK;
}

// Makes the pack every tune so far needs with `make` (BuildPackInMemory or
// BuildPackFile's way), or gives the result that says why it cannot be.
template <class Make>
int MakePack(const zab_context& context, Make make) {
  PackWriteChoice choice;
  if (int result = PlanChoice(context, choice)) return result;
  const zab::PackChoice packChoice = PackChoiceOf(context.options);
  const PackWriteSource source{context.encoder->pack(), context.entryUse, packChoice, context.appended};
  const int result = make(source, choice);
  // Entries read back wrong from the spool would be in the pack.
  if (context.encoder->pack().spoolFailed()) return SpoolFailure(context.encoder->pack());
  return result;
}

// Loads every entry of an existing pack, data included, into the empty pack
// being built, a batch at a time so that a spooled pack holds little of it,
// and keeps the stored streams of its Vorbis entries (a file's where they
// lie) so they are written again as they are: the tunes made with it get
// the same samples.
int AppendPack(zab_context& context, std::unique_ptr<zab::ByteStream> pack) {
  zab::ByteStream& stream = *pack;
  zab::SamplePack& cache = context.encoder->pack();
  zab::PackHeader header;
  if (!zab::ReadPackHeaderOf(stream, header)) return ZAB_E_BAD_PACK;
  cache.SetKey(context.passwordSum);
  if (header.scrambled && cache.key() == 0) return ZAB_E_PASSWORD;
  if (cache.LoadEveryEntry(stream) != 0) return ZAB_E_BAD_PACK;
  zab::AppendedPack appended;
  appended.count = cache.count();
  if (!appended.vorbisStreams.Take(std::move(pack), cache.key())) return ZAB_E_BAD_PACK;
  context.appended = std::move(appended);
  return ZAB_OK;
}

// Appends the pack the stream gives, or leaves nothing of it.
int AppendPackOrNothing(zab_context& context, std::unique_ptr<zab::ByteStream> stream) {
  int result = Guarded([&]() -> int { return AppendPack(context, std::move(stream)); });
  if (result != ZAB_OK) {
    // Out of memory half-way leaves some entries; none of them may stay.
    context.encoder->pack().Clear();
    context.appended = zab::AppendedPack{};
  } else {
    context.building = true;
  }
  return result;
}

bool SameChoice(const PackWriteChoice& a, const PackWriteChoice& b) {
  return a.lzo == b.lzo && a.level == b.level && a.passwordSum == b.passwordSum;
}

zab_pack_figures FiguresOf(const zab_context& context, const zab::PackPlan& plan, uint64_t bytes) {
  zab_pack_figures figures{};
  figures.entries = static_cast<uint32_t>(plan.entries.size());
  figures.appended_entries = context.appended.count;
  figures.vorbis_entries = plan.vorbisEntries;
  figures.kept_vorbis_entries = plan.keptVorbisEntries;
  figures.unpacked_entries = plan.unpackedEntries;
  for (const zab::PackEntry& entry : plan.entries) figures.empty_entries += entry.empty ? 1 : 0;
  figures.bytes = bytes;
  return figures;
}

zab_vorbis_figures VorbisFiguresOf(const zab::PackPlan& plan) {
  zab_vorbis_figures figures{};
  figures.coded_entries = static_cast<uint32_t>(plan.codedSnr.size());
  figures.below_floor_entries = plan.belowFloorEntries;
  figures.too_large_entries = plan.tooLargeEntries;
  if (!plan.codedSnr.empty()) {
    std::vector<double> snr = plan.codedSnr;
    std::sort(snr.begin(), snr.end());
    figures.lowest_quality = plan.lowestQuality;
    figures.highest_quality = plan.highestQuality;
    figures.worst_snr_db = snr.front();
    figures.median_snr_db = snr[snr.size() / 2];
  }
  return figures;
}

// What the pack just written holds, kept for zab_pack_last_figures.
void KeepFigures(zab_context& context, const zab::PackPlan& plan, uint64_t bytes) {
  context.lastFigures = FiguresOf(context, plan, bytes);
  context.lastVorbisFigures = VorbisFiguresOf(plan);
}

// The host's options as far as their size says, the defaults for the rest
// (see the ABI rule in zab.h): false for a size below the first version's,
// or a larger one that sets anything this library does not know.
bool TakeOptions(const zab_encode_options& given, zab_encode_options& chosen) {
  constexpr size_t kFirstSize = offsetof(zab_encode_options, lzo_level) + sizeof(int);
  const size_t size = given.size;
  if (size < kFirstSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&given);
  for (size_t i = sizeof(zab_encode_options); i < size; ++i)
    if (bytes[i] != 0) return false;
  std::memcpy(reinterpret_cast<uint8_t*>(&chosen) + sizeof chosen.size, bytes + sizeof chosen.size,
              std::min(size, sizeof(zab_encode_options)) - sizeof chosen.size);
  return true;
}

}  // namespace

extern "C" {

ZAB_API int zab_pack_begin(zab_context* context, const char* pack_name, const zab_encode_options* options) {
  if (context == nullptr || pack_name == nullptr) return ZAB_E_ARGUMENT;
  zab_encode_options chosen = ZAB_ENCODE_OPTIONS_INIT;
  if (options != nullptr && !TakeOptions(*options, chosen)) return ZAB_E_ARGUMENT;
  if (!std::isfinite(chosen.vorbis_quality) || chosen.vorbis_quality < -0.1f || chosen.vorbis_quality > 1.0f)
    return ZAB_E_ARGUMENT;
  if (chosen.lzo_level != ZAB_LZO_FAST && chosen.lzo_level != ZAB_LZO_BEST) return ZAB_E_ARGUMENT;
  // A floor says how Vorbis coding is done; without it there is nothing to hold.
  if (!std::isfinite(chosen.min_snr) || chosen.min_snr < 0 || (chosen.min_snr > 0 && chosen.vorbis == 0))
    return ZAB_E_ARGUMENT;
  if (!PlainFileName(pack_name)) return ZAB_E_PACK_NAME;
  return Guarded([&]() -> int {
    context->packFile.reset();  // its writer reads the cache about to go
    auto encoder = std::make_unique<zab::TuneConverter>();
    encoder->SetPackName(pack_name);
    // As the zab tool encodes: the images at the level chosen, and a sample
    // that is already in the pack byte for byte is not added again.
    encoder->SetWriterOptions(zab::TuneWriterOptions{LevelOf(chosen), true});
    // Its images only become tunes, each within the call that is given the
    // module: neither the module nor its samples need be copied.
    encoder->SetSamplesInBytes(true);
    encoder->SetReadsModulesInPlace(true);
    context->encoder = std::move(encoder);
    context->entryUse = zab::EntryUse{};
    context->appended = zab::AppendedPack{};
    context->options = chosen;
    context->lastFigures = zab_pack_figures{};
    context->lastVorbisFigures = zab_vorbis_figures{};
    context->building = true;
    return ZAB_OK;
  });
}

ZAB_API int zab_pack_append(zab_context* context, const void* pack, size_t pack_size) {
  if (context == nullptr || (pack == nullptr && pack_size != 0)) return ZAB_E_ARGUMENT;
  if (!FitsFormats(pack_size)) return ZAB_E_TOO_LARGE;
  if (context->encoder->pack().count() != 0 || context->packFile) return ZAB_E_ARGUMENT;
  static const uint8_t kNothing = 0;
  auto stream = zab::ByteStream::OpenMemoryReader(pack_size != 0 ? static_cast<const uint8_t*>(pack) : &kNothing,
                                                  static_cast<uint32_t>(pack_size));
  if (!stream) return ZAB_E_NO_MEMORY;
  return AppendPackOrNothing(*context, std::move(stream));
}

ZAB_API int zab_pack_append_file(zab_context* context, const char* path) {
  if (context == nullptr || path == nullptr || *path == '\0') return ZAB_E_ARGUMENT;
  if (context->encoder->pack().count() != 0 || context->packFile) return ZAB_E_ARGUMENT;
  std::unique_ptr<zab::ByteStream> stream;
  if (int result = Guarded([&]() -> int {
        stream = zab::ByteStream::OpenFileReader(path);
        return ZAB_OK;
      }))
    return result;
  if (!stream) return ZAB_E_READ;
  return AppendPackOrNothing(*context, std::move(stream));
}

ZAB_API int zab_encode_named(zab_context* context, int format, const char* extension, const void* module,
                             size_t module_size, void** tune, size_t* tune_size) {
  ClearOutput(tune, tune_size);
  if (context == nullptr || (module == nullptr && module_size != 0) || tune == nullptr || tune_size == nullptr)
    return ZAB_E_ARGUMENT;
  if (!zab::IsModuleFormatNumber(format)) return ZAB_E_ARGUMENT;
  // Only the letter case of the format's own extension may differ.
  if (extension != nullptr && *extension != '\0' &&
      !SameLetters(extension, zab::ExtensionOf(static_cast<zab::ModuleType>(format))))
    return ZAB_E_ARGUMENT;
  if (!FitsFormats(module_size)) return ZAB_E_TOO_LARGE;
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(module), module_size);
  int result = Guarded([&]() -> int {
    return EncodeModule(*context, static_cast<zab::ModuleType>(format), extension, bytes, tune, tune_size);
  });
  if (result == ZAB_OK) context->building = true;
  return result;
}

ZAB_API int zab_encode(zab_context* context, int format, const void* module, size_t module_size, void** tune,
                       size_t* tune_size) {
  return zab_encode_named(context, format, nullptr, module, module_size, tune, tune_size);
}

ZAB_API uint32_t zab_pack_entry_count(const zab_context* context) {
  return context ? context->encoder->pack().count() : 0;
}

ZAB_API int zab_pack_write_file(zab_context* context, const char* path) {
  if (context == nullptr || path == nullptr || *path == '\0') return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    zab::PackPlan plan;
    uint64_t written = 0;
    if (int result = MakePack(*context, [&](const PackWriteSource& source, const PackWriteChoice& choice) {
          return BuildPackFile(source, choice, path, plan, written);
        }))
      return result;
    KeepFigures(*context, plan, written);
    return ZAB_OK;
  });
}

ZAB_API int zab_pack_write_memory(zab_context* context, void** pack, size_t* pack_size) {
  ClearOutput(pack, pack_size);
  if (context == nullptr || pack == nullptr || pack_size == nullptr) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    // Built where it is handed out: the pack's bytes are held once.
    zab::PackPlan plan;
    PackBuffer bytes;
    if (int result = MakePack(*context, [&](const PackWriteSource& source, const PackWriteChoice& choice) {
          return BuildPackInMemory(source, choice, plan, bytes);
        }))
      return result;
    const size_t size = bytes.size();
    void* block = bytes.Release();
    if (block == nullptr) return ZAB_E_NO_MEMORY;
    *pack = block;
    *pack_size = size;
    KeepFigures(*context, plan, size);
    return ZAB_OK;
  });
}

ZAB_API int zab_pack_write_stream(zab_context* context, const char* path, int replace,
                                  zab_progress_callback progress, void* user) {
  if (context == nullptr || path == nullptr || *path == '\0') return ZAB_E_ARGUMENT;
  // A file zab_pack_stream_begin started is finished here, or given up
  // whatever happens.
  std::unique_ptr<PackStreamer> started = std::move(context->packFile);
  return Guarded([&]() -> int {
    zab::PackPlan plan;
    PackWriteChoice choice;
    if (int result = PlanChoice(*context, choice)) return result;
    zab::PackChoice packChoice = PackChoiceOf(context->options);
    const PackWriteSource source{context->encoder->pack(), context->entryUse, packChoice, context->appended};
    PackProgress told;
    if (progress) told = [progress, user](uint32_t done, uint32_t total) { return progress(user, done, total) == 0; };
    uint64_t written = 0;
    if (started && (started->target() != path || !SameChoice(started->choice(), choice))) started.reset();
    int result = started ? started->Finish(source, replace != 0, told, plan, written)
                         : StreamPackToFile(source, choice, path, replace != 0, told, plan, written);
    started.reset();
    if (result != ZAB_OK) return result;
    KeepFigures(*context, plan, written);
    return ZAB_OK;
  });
}

ZAB_API int zab_pack_spool(zab_context* context, const char* folder) {
  // A pack file being written reads the entries' PCM where it lay when they were fed.
  if (context == nullptr || context->packFile) return ZAB_E_ARGUMENT;
  return Guarded([&]() -> int {
    return context->encoder->pack().SpoolTo(folder != nullptr ? folder : "") ? int{ZAB_OK} : int{ZAB_E_WRITE};
  });
}

ZAB_API int zab_pack_stream_begin(zab_context* context, const char* path, char* temp_path, size_t temp_path_size) {
  if (temp_path && temp_path_size > 0) *temp_path = '\0';
  if (context == nullptr || path == nullptr || *path == '\0' || (temp_path == nullptr && temp_path_size != 0))
    return ZAB_E_ARGUMENT;
  context->packFile.reset();
  return Guarded([&]() -> int {
    PackWriteChoice choice;
    if (int result = PlanChoice(*context, choice)) return result;
    auto streamer = std::make_unique<PackStreamer>();
    if (int result = streamer->Start(path, choice)) return result;
    const std::string& temporary = streamer->temporaryPath();
    if (temp_path_size > 0 && temporary.size() >= temp_path_size) return ZAB_E_ARGUMENT;
    if (temp_path_size > 0) CopyText(temp_path, temp_path_size, temporary);
    context->packFile = std::move(streamer);
    FeedPackFile(*context);  // the appended pack's entries
    return ZAB_OK;
  });
}

ZAB_API int zab_pack_stream_cancel(zab_context* context) {
  if (context == nullptr) return ZAB_E_ARGUMENT;
  context->packFile.reset();
  return ZAB_OK;
}

ZAB_API int zab_pack_last_figures(const zab_context* context, zab_pack_figures* figures) {
  if (figures) *figures = zab_pack_figures{};
  if (context == nullptr || figures == nullptr || context->lastFigures.bytes == 0) return ZAB_E_ARGUMENT;
  *figures = context->lastFigures;
  return ZAB_OK;
}

ZAB_API int zab_pack_last_vorbis_figures(const zab_context* context, zab_vorbis_figures* figures) {
  if (figures) *figures = zab_vorbis_figures{};
  if (context == nullptr || figures == nullptr || context->lastFigures.bytes == 0) return ZAB_E_ARGUMENT;
  *figures = context->lastVorbisFigures;
  return ZAB_OK;
}

ZAB_API int zab_encode_ceiling(const zab_context* context, zab_ceiling* ceiling) {
  if (context == nullptr || ceiling == nullptr) return ZAB_E_ARGUMENT;
  const zab::CeilingExcess& last = context->lastCeiling;
  *ceiling = zab_ceiling{};
  switch (last.ceiling) {
    case zab::Ceiling::None: break;
    case zab::Ceiling::Entries: ceiling->ceiling = ZAB_CEILING_ENTRIES; break;
    case zab::Ceiling::RebuiltModule: ceiling->ceiling = ZAB_CEILING_MODULE; break;
    case zab::Ceiling::LoadGrowth: ceiling->ceiling = ZAB_CEILING_GROWTH; break;
  }
  ceiling->asked = last.asked;
  ceiling->limit = last.limit;
  return ZAB_OK;
}

}  // extern "C"
