// TuneHandler: reads a ZAB tune into a ModuleImage (Import: expand the image,
// load the named pack entries, rebuild every sample) and writes one from a
// module image (Export: mark the samples, compress, match against the pack
// cache, append what it lacks).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "handler/format_handler.h"
#include "lzo/lzo_block.h"
#include "tune/entry_judge.h"
#include "tune/tune_header.h"

namespace zab {

class ByteStream;
class SamplePack;
class SharedPack;
struct SampleSlot;
struct PackMatch;

// How a tool's tunes may differ from the library's own: the library keeps
// LZO1X-1 and adds a sample that matches nothing as a new entry each time;
// the tools compress at the best level and store each sample's bytes once
// (a sample whose bytes an entry already holds, with its channels and bits,
// refers to that entry, Whole at volume 100, or as the head of a Joined
// record). Either way every record rebuilds its sample exactly.
struct TuneWriterOptions {
  LzoLevel imageLevel = LzoLevel::Fast;
  bool eachSampleOnce = false;
};

// Images larger than this stay packed until the module is built, when the
// import defers its samples: expanding one twice costs less than holding it.
inline constexpr uint64_t kPackedImageAbove = uint64_t{16} << 20;

class TuneHandler : public FormatHandler {
 public:
  // The table names a tune's source format and lists the source's samples.
  explicit TuneHandler(const FormatTable& table) : formats(table) {}

  int32_t Import(std::span<const uint8_t> data, ModuleImage& image) override;
  // Export lists the samples as the module's import did (ModuleImage::listing),
  // or, for an image without that, with a handler of the image's format.
  int32_t Export(OutputBuffer& output, const ModuleImage& image) override;
  // Export with the given handler of the image's format listing the samples.
  int32_t ExportListedBy(FormatHandler& source, OutputBuffer& output, const ModuleImage& image);
  // What the last Export wrote: which entries each sample is rebuilt from,
  // the extra entries and the size delta, as a tune read would give them.
  const TuneRecords& written() const { return writtenRecords; }
  // The module file's own spelling of its format's extension (".mod" for
  // song.mod), which written tunes record so that the module decodes under
  // its own name. Only the letter case may differ from the format's (readers
  // compare it without regard to case): another extension, or none, records
  // the format's own.
  void SetSourceExtension(std::string extension) { sourceSpelling = std::move(extension); }

  void SetPackPath(std::string path) { packPath = std::move(path); }
  void SetPack(SamplePack* cache) { pack = cache; }
  void SetPackStream(ByteStream* stream) { packStream = stream; }
  void SetSharedPack(const SharedPack* shared) { sharedPack = shared; }
  void SetWriterOptions(const TuneWriterOptions& options) { writerOptions = options; }
  // What a tune read may ask for: its image and the entries its records and
  // extra list name, counted once per mention, as they declare them
  // (kMaxRebuiltModuleBytes, or a caller's lower memory limit).
  void SetRebuildCeiling(uint64_t bytes) { rebuildCeiling = bytes; }
  // An image that may expand to more than this, of a tune whose records
  // say where its samples go, is left packed by an import that defers its
  // samples (ModuleImage::imagePacked).
  void SetPackedImageAbove(uint64_t bytes) { packedImageAbove = bytes; }
  // After an Import that failed because the tune asks for more than the
  // ceiling, what it asks for (as far as the pack could be walked to tell);
  // 0 after any other outcome.
  uint64_t asked() const { return askedBytes; }
  // Why the last Import failed when its entries showed it (a wrong key, a
  // damaged entry); Sound otherwise.
  EntryJudgement judgement() const { return judged; }

 private:
  // The entry that holds `bytes` (the slot's `sample`, or the head of it that
  // a Joined record keeps): an identical one when the options ask for it, or
  // a new one carrying the whole sample's signature and the slot's name.
  uint32_t StoreSample(std::span<const uint8_t> bytes, std::span<const uint8_t> sample, const SampleSlot& slot,
                       const PackMatch& match);

  // Export with `list` the image's samples.
  int32_t ExportList(const SampleOffsetList& list, OutputBuffer& output, const ModuleImage& image);

  // The image's bytes and the declared lengths of the `wanted` entries.
  uint64_t AskedBytes(uint64_t imageBytes, std::span<const uint32_t> wanted) const;

  const FormatTable& formats;
  std::string packPath;             // the pack name a written tune records
  SamplePack* pack = nullptr;       // the converter's cache, not owned
  ByteStream* packStream = nullptr; // the open container's pack, not owned
  const SharedPack* sharedPack = nullptr;  // a walked pack tunes load from, not owned
  ModuleType sourceType = kTypeIt;  // what the tune was made from, as Import reads it
  TuneWriterOptions writerOptions;
  uint64_t rebuildCeiling = kMaxRebuiltModuleBytes;
  uint64_t packedImageAbove = kPackedImageAbove;
  uint64_t askedBytes = 0;
  EntryJudgement judged;
  TuneRecords writtenRecords;
  std::string sourceSpelling;
};

}  // namespace zab
