// FormatHandler: one class per file format. A module handler lists where each
// sample's PCM lies (SampleOffsets) and loads a module into a ModuleImage
// (Import); the tune handler reads and writes tunes. Handlers live for one
// operation. FormatRow and FormatTable describe the formats a handler may
// meet; the one table of them, with every handler's constructor, is
// convert/format_table.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handler/module_image.h"

namespace zab {

// What a sample's bytes mean, as its module's header says. Only plain signed
// PCM may be stored Vorbis-coded: a Vorbis copy of unsigned values or deltas
// plays as noise.
enum class SampleEncoding : uint8_t { Signed, Unsigned, Delta, Unknown };

// The samples of a module that have data, in the format's own order.
struct SampleOffsetList {
  struct Entry {
    uint32_t position = 0;    // offset of the data in the module image
    uint32_t byteLength = 0;  // never 0
    uint8_t channels = 1;
    uint8_t bits = 8;
    uint32_t frameCount = 0;
    uint32_t rate = 0;
    NameText name{};
    SampleEncoding encoding = SampleEncoding::Unknown;
  };
  std::vector<Entry> entries;

  uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
  // Adds an entry unless byteLength is 0; the name is cut to 26 characters.
  void AddEntry(uint32_t byteLength, uint32_t position, uint32_t frameCount, uint8_t channels, uint8_t bits,
                std::string_view name, uint32_t rate, SampleEncoding encoding = SampleEncoding::Unknown);
  void Release() { entries.clear(); }
};

// How long a module's own headers say it is, for telling a cut-short module
// from one that is not of its format at all: every header, table, pattern
// and sample they point to must lie inside the file.
struct ModuleExtent {
  uint64_t end = 0;    // the bytes the headers say the module takes
  bool exact = true;   // false: the file ends inside the headers, so the module takes at least `end`
  bool known = false;  // the format's signature is there and the counts could be read
};

class FormatHandler {
 public:
  virtual ~FormatHandler() = default;

  // Fills `image` from a whole file; 0 on success. `data` stays the caller's.
  virtual int32_t Import(std::span<const uint8_t> data, ModuleImage& image) = 0;
  // Modules: nothing to do after the samples are back. Tunes: writes the tune.
  virtual int32_t Export(OutputBuffer& output, const ModuleImage& image) = 0;
  // Lists the samples of a module image; 1 for formats without samples.
  virtual int32_t SampleOffsets(std::span<const uint8_t> data, SampleOffsetList& list);
  // The title the header records, up to its first NUL; empty for formats
  // without one and when the field is not inside `data`.
  virtual std::string HeaderTitle(std::span<const uint8_t> data) const;
  // What the header records of the program that wrote the file (or of its
  // layout), as the listings show it; empty for formats that record nothing.
  virtual std::string HeaderVersion(std::span<const uint8_t> data) const;
  // How long the headers of `data` say the module is; not known for formats
  // without an extent and for data without the format's signature. The walk
  // reads only bytes that are there and always moves on, so it ends within
  // a step per byte of `data` whatever the counts say.
  virtual ModuleExtent Extent(std::span<const uint8_t> data) const;

  void SetSourcePath(std::string path) { sourcePath = std::move(path); }

 protected:
  std::string sourcePath;  // where the input came from, empty for memory
};

// A module handler's Import: list the samples, copy each into a slot, keep the
// whole file as the image's bytes, and take the title. Every list entry must
// lie inside `data` (the handlers cut samples at the end of the file).
int32_t ImportModule(FormatHandler& handler, std::span<const uint8_t> data, std::string_view title,
                     ModuleImage& image);

// For the listings: `text` with bytes outside 0x20..0x7E shown as '?' and
// trailing blanks cut; a tracker version 0xMmm as "M.mm" (hexadecimal); the
// name of a sample encoding.
std::string PrintableText(std::string_view text);
std::string TrackerVersionText(uint16_t version);
const char* EncodingName(SampleEncoding encoding);

// Cuts a sample that runs past the end of the image at the end; returns the
// byte length that the image holds (0 when the sample starts at or past it).
uint32_t LengthInImage(uint64_t imageSize, uint64_t position, uint64_t byteLength);

// A module format is one a tune is made from and rebuilt into; a tune format
// holds a tune.
enum class FormatKind : uint8_t { Module, Tune };

// One format: its type, its kind, the extension that names its files, the
// name it is shown under and the constructor of its handler. The extensions
// are part of the tune format: a tune records its source module's extension.
struct FormatRow {
  ModuleType type;
  FormatKind kind;
  const char* extension;  // with its dot, in capitals
  const char* name;
  std::unique_ptr<FormatHandler> (*create)();
};

// Look-ups over a table of formats, one row per type. The tune handler is
// given the table, since a tune names the format it was made from and is
// written with that format's handler listing the samples.
class FormatTable {
 public:
  constexpr explicit FormatTable(std::span<const FormatRow> rows) : rows_(rows) {}

  // The row of `type`; nullptr for a type without one.
  const FormatRow* Find(ModuleType type) const;
  // A new handler for `type`; nullptr for a type without a row.
  std::unique_ptr<FormatHandler> Create(ModuleType type) const;
  // True when `type` has a row of a module format.
  bool IsModule(ModuleType type) const;
  // The module formats' rows, in table order.
  std::vector<const FormatRow*> ModuleRows() const;
  std::span<const FormatRow> rows() const { return rows_; }
  // "" and "unknown" for a type without a row.
  const char* ExtensionOf(ModuleType type) const;
  const char* NameOf(ModuleType type) const;
  // The type named by the path's last ".extension", ignoring ASCII case;
  // kTypeUnknown when none matches. ".ZAL" gives kTypeZab.
  ModuleType TypeFromPath(std::string_view path) const;

 private:
  std::span<const FormatRow> rows_;
};

}  // namespace zab
