// ModuleImage: a module's bytes (whole, or stripped with a 4-byte marker per
// sample) and one slot per sample; OutputBuffer: the bytes of a built file;
// Splice: the byte operation that cuts samples out and puts them back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "format_limits.h"

namespace zab {

// Format numbers, as libzab's callers see them (ZAB_FORMAT_IT to
// ZAB_FORMAT_MOD, ZAB_FORMAT_UNKNOWN); 6 names no format.
enum ModuleType : uint8_t {
  kTypeIt = 0,
  kTypeXm = 1,
  kTypeS3m = 2,
  kTypeMod = 3,
  kTypeZab = 4,
  kTypeZal = 5,  // a tune held in a container unit, loaded as kTypeZab
  kTypeUnknown = 7,
};

using NameText = std::array<char, kNameChars + 1>;  // 26 characters and a NUL

// Copies at most kNameChars characters of `text` (ending at a NUL) into `name`.
void SetNameText(NameText& name, std::string_view text);

struct SampleSlot {
  std::vector<uint8_t> data;  // the sample exactly as the module stores it
  // Or, for an image that keeps its samples in its bytes, where they lie
  // there (with `data` empty): an offset, so that a copy of the image reads
  // its own bytes.
  uint32_t inBytesAt = 0;
  uint32_t inBytesLength = 0;
  // Or, for a tune import that leaves the samples in the pack until the
  // module is rebuilt (ModuleImage::defersSamples), the length the slot's
  // sample will have, with `data` empty; ModuleImage::deferred says how it
  // is rebuilt.
  uint32_t deferredLength = 0;
  uint16_t channels = 0;
  uint32_t frameCount = 0;
  uint16_t bits = 0;
  NameText name{};
  uint32_t rate = 0;

  uint32_t length() const { return static_cast<uint32_t>(data.size()) + inBytesLength + deferredLength; }
  bool deferred() const { return deferredLength != 0; }
};

// How a deferred slot's sample is rebuilt from the pack cache's entries: a
// tune's record as the tune reader checked it.
struct DeferredSample {
  uint32_t packIndex = 0;
  uint8_t transform = 0;
  uint32_t parameter = 0;
  uint8_t volume = 100;
};

struct SampleOffsetList;

struct ModuleImage {
  std::vector<uint8_t> bytes;
  // Or the module where the caller of the import holds it, with `bytes`
  // empty (callers that ask for it keep those bytes while the image is held).
  std::span<const uint8_t> lentBytes;
  std::vector<SampleSlot> slots;            // in the order of the handler's SampleOffsetList
  std::vector<uint32_t> sourceLengths;      // each sample's length in the source module
  std::array<char, kTitleBytes> title{};    // NUL-terminated
  int32_t sizeDelta = 0;
  ModuleType type = kTypeIt;
  std::vector<uint32_t> storedOffsets;      // tune imports only: positions in the source module
  // Set before a module import: the slots point at the samples in the
  // image's bytes instead of copying them, which halves what a module of
  // large samples holds while it becomes a tune.
  bool samplesInBytes = false;
  // Set before a module import: the module is read where the caller holds
  // it (lentBytes) instead of being copied into `bytes`.
  bool lendsBytes = false;
  // Set before a tune import: the slots are left deferred (their lengths
  // only), each rebuilt from the pack when the module is built, so that a
  // module rebuilt into one buffer, or only checked, never holds every
  // sample beside it.
  bool defersSamples = false;
  std::vector<DeferredSample> deferred;     // one per slot when the import deferred them
  // Or, for a tune import with deferred samples whose image is large, the
  // image still packed (its LZO1X stream, checked to expand to
  // `packedImageLength` bytes), with `bytes` empty: the module is then built
  // while the image expands again, so that it is never held whole.
  std::vector<uint8_t> packedImage;
  uint32_t packedImageLength = 0;
  bool imagePacked = false;
  // The samples a module import listed from the bytes (the slots' source),
  // so that a tune written from the image does not read the headers again.
  std::shared_ptr<const SampleOffsetList> listing;

  uint32_t sampleCount() const { return static_cast<uint32_t>(slots.size()); }
  // The module's bytes, whether the image holds them or was lent them.
  std::span<const uint8_t> Content() const { return lentBytes.empty() ? std::span<const uint8_t>(bytes) : lentBytes; }
  uint32_t size() const { return static_cast<uint32_t>(Content().size()); }
  // The stripped image's length, whether it is held or still packed.
  uint32_t imageLength() const { return imagePacked ? packedImageLength : size(); }
  // The bytes of slot i, wherever the image keeps them.
  std::span<const uint8_t> SampleBytes(uint32_t i) const {
    const SampleSlot& slot = slots[i];
    if (slot.inBytesLength == 0) return slot.data;
    return Content().subspan(slot.inBytesAt, slot.inBytesLength);
  }
  std::string_view Title() const { return std::string_view(title.data()); }
  // Copies at most `limit` characters of `text` (ending at a NUL) into the title.
  void SetTitle(std::string_view text, size_t limit = kTitleChars);
  void Reset() { *this = ModuleImage{}; }
};

// Stretches of bytes that, one after the other, make a file.
using ByteStretches = std::vector<std::span<const uint8_t>>;

struct OutputBuffer {
  std::vector<uint8_t> data;
  // A module built for a gathered write: stretches of the held image and of
  // its samples, in file order, with `data` empty. They point into the
  // converter's image and are valid until its next load.
  ByteStretches stretches;

  uint32_t size() const { return static_cast<uint32_t>(data.size()); }
  // What to write: the stretches, or else `data` as one stretch.
  ByteStretches Content() const { return stretches.empty() ? ByteStretches{std::span<const uint8_t>(data)} : stretches; }
  void Clear() {
    data = {};
    stretches = {};
  }
};

// Returns source[0, at) + insert + source[at + cutLength, end). False, with
// `out` untouched, when the cut does not lie inside the source.
bool Splice(std::span<const uint8_t> source, uint32_t at, uint32_t cutLength,
            std::span<const uint8_t> insert, std::vector<uint8_t>& out);

}  // namespace zab
