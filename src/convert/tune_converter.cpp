// The converter's load and build.
#include "convert/tune_converter.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "convert/byte_rope.h"
#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "tune/sample_match.h"
#include "tune/tune_handler.h"

namespace zab {
namespace {

// Where each slot's marker lies in the stripped image, given the positions
// the slots had in the source module. Putting the samples back one after the
// other at the source positions moves every later marker by the growth of the
// samples before it; undoing that growth gives the marker's place in the
// stripped image. False when a marker would overlap an earlier one or not lie
// inside the image: the positions are not those of one module's samples in
// ascending order, and only splicing one after the other says what they give.
bool MarkerPlaces(const ModuleImage& image, std::span<const uint32_t> positions, std::vector<uint32_t>& places) {
  const uint32_t imageLength = image.imageLength();
  places.assign(image.sampleCount(), 0);
  int64_t growth = 0;   // bytes the samples put back so far added
  uint64_t freeFrom = 0;  // first stripped-image byte after the last marker used
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    uint32_t length = image.slots[i].length();
    if (length == 0) continue;  // nothing to put back: its marker stays
    int64_t place = int64_t{positions[i]} - growth;
    if (place < 0 || static_cast<uint64_t>(place) < freeFrom) return false;
    if (!FitsIn(imageLength, static_cast<uint64_t>(place), sizeof(uint32_t))) return false;
    places[i] = static_cast<uint32_t>(place);
    freeFrom = static_cast<uint64_t>(place) + 4;
    growth += int64_t{length} - 4;
  }
  return true;
}

// The lists real tunes hold: the stripped bytes up to each marker, then the
// sample in its place, in one pass.
ByteStretches OnePassStretches(const ModuleImage& image, std::span<const uint32_t> places) {
  ByteStretches stretches;
  std::span<const uint8_t> bytes = image.Content();
  uint32_t copiedTo = 0;
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleSlot& slot = image.slots[i];
    if (slot.length() == 0) continue;
    stretches.push_back(bytes.subspan(copiedTo, places[i] - copiedTo));
    stretches.push_back(image.SampleBytes(i));
    copiedTo = places[i] + 4;
  }
  stretches.push_back(bytes.subspan(copiedTo));
  std::erase_if(stretches, [](std::span<const uint8_t> s) { return s.empty(); });
  return stretches;
}

// Any other list: each sample spliced in place of the 4 bytes at its
// position in the bytes as they are after the samples before it, in record
// order and with no correction, as a list of stretches so that nothing is
// copied. A marker may land inside a sample already put back. The stretches
// are held in a rope, so each splice costs the logarithm of their number and
// a list of a million records takes about a second. False when the 4 bytes
// at a position are not all there.
bool SplicedInOrder(const ModuleImage& image, std::span<const uint32_t> positions, ByteStretches& stretches) {
  ByteRope rope(image.Content(), image.sampleCount());
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    if (image.slots[i].length() == 0) continue;
    if (!FitsIn(rope.size(), positions[i], 4)) return false;
    rope.Replace(positions[i], 4, image.SampleBytes(i));
  }
  stretches = rope.Stretches();
  return true;
}

// The image followed by zeros up to `length` bytes, in pages that take no
// memory until they are touched: the handlers read the headers at the start,
// not the (zero) bytes where the samples will go, so showing them a module
// of the rebuilt length costs about the image, not the module.
class ZeroExtendedView {
 public:
  ZeroExtendedView(std::span<const uint8_t> image, uint64_t length) {
    size_ = static_cast<size_t>(std::max<uint64_t>(length, image.size()));
    if (size_ == 0) return;
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(map);
    std::memcpy(base_, image.data(), image.size());
  }
  ~ZeroExtendedView() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  ZeroExtendedView(const ZeroExtendedView&) = delete;
  ZeroExtendedView& operator=(const ZeroExtendedView&) = delete;

  bool valid() const { return base_ != nullptr || size_ == 0; }
  std::span<const uint8_t> bytes() const { return {base_, base_ == nullptr ? 0 : size_}; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

// Copies the stretches into one buffer.
void Flatten(OutputBuffer& output) {
  uint64_t total = 0;
  for (std::span<const uint8_t> s : output.stretches) total += s.size();
  output.data.clear();
  output.data.reserve(static_cast<size_t>(total));
  for (std::span<const uint8_t> s : output.stretches) output.data.insert(output.data.end(), s.begin(), s.end());
  output.stretches = {};
}

// The length of the module that putting every sample back yields.
uint64_t RebuiltLength(const ModuleImage& image) {
  int64_t length = image.imageLength();
  for (const SampleSlot& slot : image.slots)
    if (slot.length() != 0) length += int64_t{slot.length()} - 4;
  return length < 0 ? 0 : static_cast<uint64_t>(length);
}

}  // namespace

int32_t TuneConverter::LoadFromFile(const std::string& path) {
  std::unique_ptr<ByteStream> stream = ByteStream::OpenFileReader(path);
  if (!stream) return 1;
  return Load(*stream, TypeFromPath(path));
}

int32_t TuneConverter::LoadFromMemory(std::span<const uint8_t> data, ModuleType type) {
  if (data.size() > kMaxFileSize) {
    ResetImage();
    return 1;
  }
  std::unique_ptr<ByteStream> stream =
      ByteStream::OpenMemoryReader(data.data(), static_cast<uint32_t>(data.size()));
  return Load(*stream, type);
}

int32_t TuneConverter::Load(ByteStream& stream, ModuleType type) {
  ResetImage();
  // An import cut short by running out of memory may have left parts behind.
  image_.Reset();
  image_.type = type == kTypeZal ? kTypeZab : type;
  image_.samplesInBytes = samplesInBytes_;
  image_.lendsBytes = lendsBytes_;
  image_.defersSamples = defersSamples_;
  asked_ = 0;
  judgement_ = {};
  std::unique_ptr<FormatHandler> handler;
  TuneHandler* tuneReader = nullptr;
  if (image_.type == kTypeZab) {
    // A tune reads its samples from the converter's pack.
    auto tune = std::make_unique<TuneHandler>(Formats());
    tuneReader = tune.get();
    tune->SetPackPath(packName_);
    tune->SetPack(&pack_);
    tune->SetPackStream(packStream_);
    tune->SetRebuildCeiling(rebuildCeiling_);
    tune->SetPackedImageAbove(packedImageAbove_);
    tune->SetSharedPack(sharedPack_);
    handler = std::move(tune);
  } else {
    handler = CreateHandler(image_.type);
  }
  if (!handler) {
    image_.Reset();
    return 1;
  }
  type_ = image_.type;

  // A memory stream's bytes are read where they lie. A module file is read
  // straight into the image's bytes, which the import then keeps as they are
  // instead of copying them; a tune file into a buffer that is not cleared
  // first, since the read fills all of it.
  std::unique_ptr<uint8_t[]> buffer;
  std::span<const uint8_t> bytes(stream.data(), stream.data() != nullptr ? stream.size() : 0);
  bool read = stream.data() != nullptr;
  if (!read && IsModuleFormat(image_.type)) {
    // Into bytes of the converter's own that are not cleared first (the
    // read fills them all), which the image is then lent until it is reset.
    readModule_.reset(new uint8_t[std::max<uint32_t>(stream.size(), 1)]);
    stream.SeekAbsolute(0);
    read = stream.ReadExact(readModule_.get(), stream.size());
    bytes = std::span<const uint8_t>(readModule_.get(), stream.size());
    image_.lendsBytes = true;
  } else if (!read) {
    buffer.reset(new uint8_t[std::max<uint32_t>(stream.size(), 1)]);
    stream.SeekAbsolute(0);
    read = stream.ReadExact(buffer.get(), stream.size());
    bytes = std::span<const uint8_t>(buffer.get(), stream.size());
  }
  int32_t result = 1;
  if (read) {
    handler->SetSourcePath(stream.name());
    result = handler->Import(bytes, image_);
    if (tuneReader != nullptr) {
      judgement_ = tuneReader->judgement();
      asked_ = tuneReader->asked();
    }
  }
  handler.reset();
  buffer.reset();

  // A tune import names the module format it was made from.
  title_.fill(0);
  std::string_view title = image_.Title();
  std::memcpy(title_.data(), title.data(), std::min(title.size(), kConverterTitleBytes));
  type_ = image_.type;
  if (result == 0) {
    loaded_ = true;
  } else {
    image_.Reset();
    readModule_.reset();
  }
  return result;
}

int32_t TuneConverter::BuildOutput(OutputBuffer& output, bool toTune, bool gathered) {
  output.Clear();
  written_ = {};
  // An image that failed to load, or was never loaded, has nothing to build;
  // one left packed is built by RebuildInto alone.
  if (!loaded_ || image_.imagePacked) return 1;
  if (toTune) {
    TuneHandler writer(Formats());
    writer.SetPackPath(packName_);
    writer.SetPack(&pack_);
    writer.SetWriterOptions(writerOptions_);
    writer.SetSourceExtension(sourceExtension_);
    const int32_t result = writer.Export(output, image_);
    written_ = writer.written();
    return result;
  }
  // Only module formats can be rebuilt; a tune naming a tune as its source
  // (or no known format) has no module to become.
  if (!IsModuleFormat(type_)) return 1;
  std::unique_ptr<FormatHandler> handler = CreateHandler(type_);
  if (!handler) return 1;
  gathered_ = gathered;
  int32_t reinserted = ReinsertSamples(output, *handler, image_);
  gathered_ = false;
  if (reinserted != 0) {
    output.Clear();
    return 1;
  }
  // The module handlers finish nothing (their Export leaves the output as it is).
  int32_t result = handler->Export(output, image_);
  if (result != 0) output.Clear();
  return result;
}

bool TuneConverter::SamplePositions(FormatHandler& handler, const ModuleImage& image,
                                    std::vector<uint32_t>& positions) const {
  const uint32_t count = image.sampleCount();
  positions.clear();
  if (!image.storedOffsets.empty() && image.storedOffsets[0] != 0) {
    if (image.storedOffsets.size() < count) return false;
    positions.assign(image.storedOffsets.begin(), image.storedOffsets.begin() + count);
  } else if (count != 0) {
    // The handler reads the positions from the sample headers, which the
    // stripped image still holds. It is shown the image at the length of the
    // module being rebuilt, so that handlers which cut samples at the end of
    // the file cut them exactly as they did in the source module.
    ZeroExtendedView view(image.Content(), RebuiltLength(image));
    if (!view.valid()) return false;
    SampleOffsetList list;
    if (handler.SampleOffsets(view.bytes(), list) != 0 || list.count() < count) return false;
    for (uint32_t i = 0; i < count; ++i) positions.push_back(list.entries[i].position);
  }
  return true;
}

int32_t TuneConverter::ReinsertSamples(OutputBuffer& output, FormatHandler& handler, const ModuleImage& image) {
  output.Clear();
  // Deferred samples and packed images are built by RebuildInto alone.
  if (!image.deferred.empty() || image.imagePacked) return 1;
  std::vector<uint32_t> positions;
  if (!SamplePositions(handler, image, positions)) return 1;
  std::vector<uint32_t> places;
  if (MarkerPlaces(image, positions, places)) {
    output.stretches = OnePassStretches(image, places);
  } else if (!SplicedInOrder(image, positions, output.stretches)) {
    output.Clear();
    return 1;
  }
  if (!gathered_) Flatten(output);
  return 0;
}

std::span<const uint8_t> TuneConverter::SampleOf(uint32_t i, std::vector<uint8_t>& scratch, EntryBytes& view) const {
  const SampleSlot& slot = image_.slots[i];
  if (!slot.deferred()) return image_.SampleBytes(i);
  const DeferredSample& d = image_.deferred[i];
  const auto transform = static_cast<SampleTransform>(d.transform);
  if (transform == SampleTransform::Whole && d.volume == 100) {
    view = pack_.Data(d.packIndex);
    return view.bytes();
  }
  SampleBuffer sample;
  // The import checked what could fail here.
  if (ConvertPackSample(pack_, d.packIndex, transform, d.parameter, d.volume, sample) != 0) sample.data.clear();
  scratch = std::move(sample.data);
  scratch.resize(slot.length(), 0);
  return scratch;
}

int32_t TuneConverter::RebuildInto(ModuleSink& sink) {
  if (!loaded_ || !IsModuleFormat(type_)) return 1;
  std::unique_ptr<FormatHandler> handler = CreateHandler(type_);
  if (!handler) return 1;
  std::vector<uint32_t> positions;
  // A packed image is expanded whole only for samples whose positions come
  // from its headers or do not ascend.
  if (image_.imagePacked && image_.sampleCount() != 0 && (image_.storedOffsets.empty() || image_.storedOffsets[0] == 0))
    if (!ExpandPackedImage()) return 1;
  if (!SamplePositions(*handler, image_, positions)) return 1;
  std::vector<uint32_t> places;
  const bool onePass = MarkerPlaces(image_, positions, places);
  if (onePass && image_.imagePacked) return RebuildWhileExpanding(sink, places);
  if (image_.imagePacked && !ExpandPackedImage()) return 1;
  if (onePass) {
    // Real tunes: the stripped bytes up to each marker, then its sample,
    // made when its turn comes.
    if (!sink.Begin(RebuiltLength(image_))) return 1;
    const std::span<const uint8_t> bytes = image_.Content();
    uint32_t copiedTo = 0;
    for (uint32_t i = 0; i < image_.sampleCount(); ++i) {
      if (image_.slots[i].length() == 0) continue;
      std::vector<uint8_t> scratch;
      EntryBytes view;
      if (!sink.WriteLasting(bytes.subspan(copiedTo, places[i] - copiedTo))) return 1;
      const std::span<const uint8_t> sample = SampleOf(i, scratch, view);
      // The slot's own bytes, or an entry's in the cache, stay; a sample
      // made for this write, or read back from the spool, does not.
      const bool lasting = scratch.empty() && view.borrowed();
      if (!(lasting ? sink.WriteLasting(sample) : sink.Write(sample))) return 1;
      copiedTo = places[i] + 4;
    }
    return sink.WriteLasting(bytes.subspan(copiedTo)) ? 0 : 1;
  }
  // A marker may land inside a sample already put back: every sample is
  // made first, then spliced one after the other.
  for (uint32_t i = 0; i < image_.sampleCount(); ++i) {
    SampleSlot& slot = image_.slots[i];
    if (!slot.deferred()) continue;
    std::vector<uint8_t> scratch;
    EntryBytes view;
    std::span<const uint8_t> sample = SampleOf(i, scratch, view);
    if (scratch.empty()) scratch.assign(sample.begin(), sample.end());
    slot.data = std::move(scratch);
    slot.deferredLength = 0;
  }
  image_.deferred.clear();
  ByteStretches stretches;
  if (!SplicedInOrder(image_, positions, stretches)) return 1;
  uint64_t total = 0;
  for (std::span<const uint8_t> s : stretches) total += s.size();
  if (!sink.Begin(total)) return 1;
  // Stretches of the image and of its slots, which now hold every sample.
  for (std::span<const uint8_t> s : stretches)
    if (!sink.WriteLasting(s)) return 1;
  return 0;
}

bool StretchSink::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  copies_.emplace_back(bytes.begin(), bytes.end());
  stretches_.push_back(copies_.back());
  return true;
}

bool StretchSink::WriteLasting(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) stretches_.push_back(bytes);
  return true;
}

bool TuneConverter::ExpandPackedImage() {
  std::vector<uint8_t> bytes;
  uint32_t produced = 0;
  if (LzoExpand(image_.packedImage.data(), static_cast<uint32_t>(image_.packedImage.size()),
                image_.packedImageLength, &bytes, &produced) != kLzoOk ||
      produced != image_.packedImageLength)
    return false;
  image_.bytes = std::move(bytes);
  image_.packedImage = {};
  image_.imagePacked = false;
  return true;
}

int32_t TuneConverter::RebuildWhileExpanding(ModuleSink& sink, std::span<const uint32_t> places) {
  if (!sink.Begin(RebuiltLength(image_))) return 1;
  // The samples with a marker to replace, in image order (MarkerPlaces
  // made their places ascend).
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < image_.sampleCount(); ++i)
    if (image_.slots[i].length() != 0) order.push_back(i);
  size_t next = 0;        // the next sample of `order` to put in place
  uint64_t at = 0;        // image bytes the expansion has passed
  uint64_t skipping = 0;  // marker bytes still to leave out
  bool written = true;
  const auto take = [&](std::span<const uint8_t> piece) {
    while (!piece.empty()) {
      if (skipping != 0) {
        const size_t cut = static_cast<size_t>(std::min<uint64_t>(skipping, piece.size()));
        piece = piece.subspan(cut);
        skipping -= cut;
        at += cut;
        continue;
      }
      const uint64_t upTo = next < order.size() ? places[order[next]] - at : UINT64_MAX;
      if (upTo >= piece.size()) {
        at += piece.size();
        return written = sink.Write(piece);
      }
      std::vector<uint8_t> scratch;
      EntryBytes view;
      if (!sink.Write(piece.first(static_cast<size_t>(upTo))) || !sink.Write(SampleOf(order[next], scratch, view)))
        return written = false;
      piece = piece.subspan(static_cast<size_t>(upTo));
      at += upTo;
      skipping = sizeof(uint32_t);
      ++next;
    }
    return true;
  };
  uint64_t produced = 0;
  if (LzoExpandStreamed(image_.packedImage.data(), static_cast<uint32_t>(image_.packedImage.size()),
                        image_.packedImageLength, take, &produced) != kLzoOk)
    return 1;
  // The import measured the image, and the places lie inside it.
  return written && produced == image_.packedImageLength && next == order.size() && skipping == 0 ? 0 : 1;
}

void TuneConverter::ResetImage() {
  if (!loaded_) return;
  image_.Reset();
  readModule_.reset();
  loaded_ = false;
  type_ = kTypeUnknown;
}

void TuneConverter::ClearPackCache() {
  packName_.clear();
  pack_.Clear();
  // The pack a memory stream read may be replaced by another at its place.
  pack_.keyProofs().ForgetMemory();
}

}  // namespace zab
