// The part of encoding that `zab encode` and `zab verify` share: one libzab
// context whose pack collects the samples of every module of the batch, and
// the pack written from it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "files.h"
#include "zab.h"

namespace zabcli {

// How the pack and the tunes are made.
struct EncodeChoice {
  bool vorbis = false;
  float quality = 0.4f;  // libvorbisenc's quality, with vorbis (with a floor, the lowest)
  float minSnr = 0;      // dB every Vorbis entry keeps against its own PCM (0: no floor)
  bool lzo = false;      // LZO1X-compress the pack's entries
  bool fast = false;     // LZO1X-1 instead of LZO1X-999, for tunes and entries
};

class Encoder {
 public:
  // `packName` is what every tune records; `password` (may be empty)
  // unscrambles an appended pack and scrambles the new one. Every sample's
  // bytes are stored once.
  Encoder(const std::string& password, const std::string& packName, const EncodeChoice& choice);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // False, with `error`, when the library could not start a pack.
  bool Ready(std::string& error) const;

  // Takes an existing pack whole, so new samples match its entries and its
  // indices stay as they are (--append).
  bool LoadPack(const std::string& path, std::string& error);

  // Keeps the PCM of the pack's entries in a file without a name in
  // `folder` (where the pack goes, which has room for it) instead of in
  // memory, so that a run's memory does not grow with the collection.
  bool SpoolPack(const fs::path& folder, std::string& error);

  // Module bytes to tune bytes. `name` gives the format by its extension.
  // On failure `error` says what is wrong with the module.
  // Which of the readers' ceilings zab_encode refused the last module for,
  // by how much, and what to do about it.
  std::string CeilingText() const;
  // With `spelling` (the file's own extension, ".MOD"), the tune records it,
  // so that the module decodes under its own name; empty: the format's own.
  bool Encode(const std::string& name, std::span<const uint8_t> module, std::vector<uint8_t>& tune,
              std::string& error, const std::string& spelling = {});

  // Starts the pack's file for `target` before the modules are encoded,
  // so that its entries are written while encoding goes on. Until the pack
  // is written or given up, a file that has a name (where the file system
  // makes none without one) is listed for removal on an interrupt.
  // Nothing is lost when it cannot be started: WritePackFile writes it all.
  void StartPackFile(const std::string& target);

  // Streams the pack into a new file for `target`, synced and named `target`
  // (without `replace`, only when there is none). The signals cleanup.h
  // handles are held back meanwhile; one that comes stops the write, which then
  // leaves nothing behind, and is handled when this returns. On failure
  // `error` says why. `onEntry` is called before each entry, for progress.
  bool WritePackFile(const std::string& target, bool replace, const std::function<void()>& onEntry,
                     std::string& error);
  // The pack's bytes in memory, for checking a batch without writing it.
  bool PackBytes(std::vector<uint8_t>& pack, std::string& error);
  // What the pack last written holds.
  zab_pack_figures figures() const;
  // How its new entries were Vorbis-coded.
  zab_vorbis_figures vorbisFigures() const;

  uint32_t entryCount() const { return zab_pack_entry_count(context_); }
  // The context, for the checks that use its password.
  const zab_context* context() const { return context_; }

 private:
  void ForgetPackFile();

  zab_context* context_;
  int begun_;
  std::string spoolFolder_;  // where the pack's samples are kept, once they are
  std::string startedFile_;  // the named temporary file StartPackFile made, while it may exist
};

// Tunes kept on disk until their pack is: one file without a name in the
// pack's folder that every tune is appended to as it is made, so a run holds
// one tune in memory whatever the number of modules, and an interrupt or a
// failed pack leaves nothing (the file goes when it is closed).
class TuneSpool {
 public:
  TuneSpool() = default;
  ~TuneSpool();
  TuneSpool(const TuneSpool&) = delete;
  TuneSpool& operator=(const TuneSpool&) = delete;

  // Makes the spool in `folder`. False, with `error`, when it cannot.
  bool Open(const fs::path& folder, std::string& error);
  // Appends a tune; `offset` is where it lies. False on a write error.
  bool Add(std::span<const uint8_t> tune, uint64_t& offset, std::string& error);
  // Reads back `size` bytes from `offset`.
  bool Read(uint64_t offset, uint64_t size, std::vector<uint8_t>& tune, std::string& error) const;

 private:
  int fd_ = -1;
  uint64_t end_ = 0;
};

// The Vorbis choice the options give: -q/--vorbis alone codes at that
// quality; --min-snr holds a floor from that quality (else -q 3) upward.
void ChooseVorbis(const std::optional<float>& quality, const std::optional<float>& minSnr, EncodeChoice& choice);

// What the pack's lossy run did, for the summary: "Vorbis:    12 entries coded
// at -q 3 to 10, ..."; empty when no entry was tried.
std::string VorbisLine(const EncodeChoice& choice, const zab_vorbis_figures& figures);
// The same for --json.
nlohmann::json VorbisJson(const EncodeChoice& choice, const zab_vorbis_figures& figures);

// The format a module's extension names: ZAB_FORMAT_IT to ZAB_FORMAT_MOD, or
// ZAB_FORMAT_UNKNOWN, with `error` saying why it is not one to encode.
int ModuleFormatOf(const std::string& name, std::string& error);

}  // namespace zabcli
