// TuneConverter: the one converter. It loads a file into its ModuleImage
// through the handler of the file's type and builds an output from it: a tune
// (through the tune writer) or a module (by putting the samples back). It owns
// the pack cache that tune reads fill and tune writes match against.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "convert/format_table.h"
#include "handler/format_handler.h"
#include "handler/module_image.h"
#include "pack/sample_pack.h"
#include "tune/tune_handler.h"

namespace zab {

class ByteStream;

// Where a module rebuilt piece by piece goes: told its length once, before
// any of its bytes, then given them in file order. False from either stops
// the rebuild.
class ModuleSink {
 public:
  virtual ~ModuleSink() = default;
  virtual bool Begin(uint64_t length) = 0;
  virtual bool Write(std::span<const uint8_t> bytes) = 0;
  // Bytes that stay where they are until the converter's next load or pack
  // change (the held image, an entry's data in the pack cache), of which a
  // sink may keep a view instead of a copy.
  virtual bool WriteLasting(std::span<const uint8_t> bytes) { return Write(bytes); }
};

// A module rebuilt as stretches for one gathered write: views of what lasts,
// copies of the rest. The stretches are valid while the sink lives and the
// converter neither loads nor changes its pack.
class StretchSink final : public ModuleSink {
 public:
  bool Begin(uint64_t) override { return true; }
  bool Write(std::span<const uint8_t> bytes) override;
  bool WriteLasting(std::span<const uint8_t> bytes) override;
  const ByteStretches& stretches() const { return stretches_; }

 private:
  ByteStretches stretches_;
  std::deque<std::vector<uint8_t>> copies_;
};

class TuneConverter {
 public:
  TuneConverter() = default;
  TuneConverter(const TuneConverter&) = delete;
  TuneConverter& operator=(const TuneConverter&) = delete;

  void SetKey(int32_t passwordSum) { pack_.SetKey(passwordSum); }
  // The open container's pack while a unit converts; none otherwise.
  void SetPackStream(ByteStream* stream) { packStream_ = stream; }
  // A walked pack that tune reads load from (before any pack stream); the
  // cache keeps the walk for every later tune of it.
  void SetSharedPack(const SharedPack* shared) { sharedPack_ = shared; }
  // The pack name that written tunes record. The exported calls never set it
  // (their tunes record an empty name); the tools do.
  void SetPackName(std::string name) { packName_ = std::move(name); }
  const std::string& packName() const { return packName_; }
  // How written tunes are compressed and their samples stored; the exported
  // calls keep the defaults, the tools ask for the best.
  void SetWriterOptions(const TuneWriterOptions& options) { writerOptions_ = options; }
  // The module file's own spelling of its extension, which tunes built from
  // now on record (see TuneHandler::SetSourceExtension); empty: the format's.
  void SetSourceExtension(std::string extension) { sourceExtension_ = std::move(extension); }
  // What the last tune BuildOutput wrote names: its records, extra entries
  // and size delta, as reading the tune would give them.
  const TuneRecords& writtenRecords() const { return written_; }
  // Whether a loaded module's slots point at its samples in the image's
  // bytes (ModuleImage::SampleBytes) instead of holding copies: off by
  // default, where callers read the slots' data; libzab's encoder turns it
  // on, since it only writes tunes from the image.
  void SetSamplesInBytes(bool inBytes) { samplesInBytes_ = inBytes; }
  // Whether a module LoadFromMemory loads is read where the caller holds it
  // (ModuleImage::lentBytes) instead of being copied: a caller that turns it
  // on keeps those bytes until ResetImage or the next load.
  void SetReadsModulesInPlace(bool inPlace) { lendsBytes_ = inPlace; }
  // Whether a tune load leaves its samples in the pack cache, each rebuilt
  // only when RebuildInto reaches it, instead of rebuilding them all into
  // the slots: a caller that turns it on builds modules with RebuildInto only.
  void SetDefersSamples(bool defers) { defersSamples_ = defers; }
  // What a tune load may ask for (TuneHandler::SetRebuildCeiling), and after
  // one that failed by asking for more, what it asked for (else 0).
  void SetRebuildCeiling(uint64_t bytes) { rebuildCeiling_ = bytes; }
  // Above what image length a tune load with deferred samples leaves the
  // image packed (TuneHandler::SetPackedImageAbove): RebuildInto then
  // expands it as it builds the module, holding only a window of it.
  void SetPackedImageAbove(uint64_t bytes) { packedImageAbove_ = bytes; }
  uint64_t asked() const { return asked_; }

  // 0 on success; 1 when the file cannot be opened (the held image stays),
  // its type is unknown or the import fails (the held image is released).
  int32_t LoadFromFile(const std::string& path);
  int32_t LoadFromMemory(std::span<const uint8_t> data, ModuleType type);
  int32_t Load(ByteStream& stream, ModuleType type);
  // What the entries of the last tune load showed: WrongKey or Damaged when
  // that is why it failed, Sound otherwise (also after a load that failed
  // for another reason).
  EntryJudgement lastJudgement() const { return judgement_; }

  // Builds a tune (toTune) or the module the held image came from; 1, with
  // `output` empty, when nothing is loaded, when the held type is not a
  // module format of the table, or when the writer or the re-insertion fails.
  // A module built `gathered` is left as stretches of the held image and its
  // samples (OutputBuffer::stretches), to be written without a second copy.
  int32_t BuildOutput(OutputBuffer& output, bool toTune, bool gathered = false);
  // Puts each slot's data back in place of its marker: the result of
  // splicing the samples in one after the other, in record order, at the
  // recorded positions (or, without them, those the handler reads from the
  // headers), with no correction. Ascending lists that do not overlap, as
  // real tunes hold, are built in one pass. 1 when positions are missing, or
  // when the 4 bytes at a position are not all there when its turn comes.
  int32_t ReinsertSamples(OutputBuffer& output, FormatHandler& handler, const ModuleImage& image);
  // Builds the module the held image came from, as BuildOutput does, into
  // `sink`, each deferred sample rebuilt from the pack cache only when its
  // turn comes and dropped after it: besides the image and the entries, it
  // holds one sample at a time (every sample only for positions that do not
  // ascend, which are spliced one after the other). 1 when BuildOutput would
  // fail, or the sink stopped it.
  int32_t RebuildInto(ModuleSink& sink);

  void ResetImage();
  void ClearPackCache();

  const ModuleImage& image() const { return image_; }
  bool loaded() const { return loaded_; }
  ModuleType type() const { return type_; }
  std::string_view title() const { return std::string_view(title_.data()); }
  SamplePack& pack() { return pack_; }
  const SamplePack& pack() const { return pack_; }

 private:
  std::array<char, kConverterTitleBytes + 1> title_{};
  std::string packName_;
  TuneWriterOptions writerOptions_;
  std::string sourceExtension_;
  TuneRecords written_;
  ModuleImage image_;
  // A module file's bytes as Load read them, which the image is lent.
  std::unique_ptr<uint8_t[]> readModule_;
  bool loaded_ = false;
  ModuleType type_ = kTypeUnknown;
  SamplePack pack_;
  ByteStream* packStream_ = nullptr;
  EntryJudgement judgement_;
  const SharedPack* sharedPack_ = nullptr;
  bool gathered_ = false;  // ReinsertSamples leaves its stretches for BuildOutput's caller
  bool samplesInBytes_ = false;
  bool lendsBytes_ = false;
  bool defersSamples_ = false;
  uint64_t rebuildCeiling_ = kMaxRebuiltModuleBytes;
  uint64_t packedImageAbove_ = kPackedImageAbove;
  uint64_t asked_ = 0;

  // The positions the samples go back to: the recorded ones, or those the
  // handler reads from the headers. False when there are too few.
  bool SamplePositions(FormatHandler& handler, const ModuleImage& image, std::vector<uint32_t>& positions) const;
  // Slot i's sample: its bytes, or for a deferred one, rebuilt from the pack
  // (into `scratch`, or a view of the entry when it is taken as it is).
  std::span<const uint8_t> SampleOf(uint32_t i, std::vector<uint8_t>& scratch, EntryBytes& view) const;
  // RebuildInto for an image left packed whose samples go back in one pass
  // at `places`: the image expanded a window at a time, each marker's
  // sample written in its place as the expansion passes it.
  int32_t RebuildWhileExpanding(ModuleSink& sink, std::span<const uint32_t> places);
  // Expands an image left packed into the image's bytes.
  bool ExpandPackedImage();
};

}  // namespace zab
