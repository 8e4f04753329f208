// The part of encoding that `zab encode` and `zab verify` share: one converter
// whose pack cache collects the samples of every module of the batch, the
// record of which entries each sample uses, and the pack built from it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "convert/tune_converter.h"
#include "files.h"
#include "pack_file.h"

namespace zabcli {

class Encoder {
 public:
  // `packName` is what every tune records; `passwordSum` gives the key that
  // an appended pack is unscrambled and the new pack scrambled with. Tunes
  // and pack entries are compressed at `level`; every sample's bytes are
  // stored once.
  Encoder(int32_t passwordSum, const std::string& packName, zab::LzoLevel level = zab::LzoLevel::Best);

  // Loads an existing pack whole, so new samples match its entries and its
  // indices stay as they are (--append).
  bool LoadPack(const std::string& path, std::string& error);

  // Module bytes to tune bytes. `name` gives the format by its extension.
  // On failure `error` holds the library's message and what it concerns.
  bool Encode(const std::string& name, std::span<const uint8_t> module, std::vector<uint8_t>& tune,
              std::string& error);

  // Streams the pack into `fd`, a fresh file, from its current offset:
  // version 1.36, LZO1X-compressed when `lzo`, scrambled when the password
  // gives a key; each entry is planned and written in turn, so no more than
  // one is held besides the cache. The caller syncs, closes and renames the
  // file. False on a write error (errno tells why); `written` is the pack's
  // length.
  bool WritePack(int fd, const PackChoice& choice, bool lzo, PackPlan& plan, uint64_t& written) const;
  // The pack's bytes in memory, for checking a batch without writing it.
  std::vector<uint8_t> PackBytes(const PackChoice& choice, bool lzo, PackPlan& plan) const;
  // WritePack into a temporary file beside `target`, synced and renamed over
  // it (without `replace`, only when there is none). On failure nothing is
  // left behind and `error` says why.
  bool WritePackFile(const std::string& target, const PackChoice& choice, bool lzo, bool replace, PackPlan& plan,
                     uint64_t& written, std::string& error) const;

  // Called before each entry is planned and written, for progress.
  void OnEachEntry(std::function<void()> call) { onEntry_ = std::move(call); }

  uint32_t entryCount() const { return converter_.pack().count(); }
  int32_t passwordSum() const { return passwordSum_; }

 private:
  zabtools::PackOptions Options(bool lzo) const;

  zab::TuneConverter converter_;
  EntryUse use_;
  AppendedPack appended_;
  int32_t passwordSum_;
  zab::LzoLevel level_;
  std::function<void()> onEntry_;
};

// Tunes kept on disk until their pack is: one temporary file beside the
// pack that every tune is appended to as it is made, so a run holds one tune
// in memory whatever the number of modules, and an interrupt or a failed
// pack leaves nothing (the spool is a registered temporary file).
class TuneSpool {
 public:
  TuneSpool() = default;
  ~TuneSpool();
  TuneSpool(const TuneSpool&) = delete;
  TuneSpool& operator=(const TuneSpool&) = delete;

  // Creates the spool beside `target`. False, with `error`, when it cannot.
  bool Open(const fs::path& target, std::string& error);
  // Appends a tune; `offset` is where it lies. False on a write error.
  bool Add(std::span<const uint8_t> tune, uint64_t& offset, std::string& error);
  // Reads back `size` bytes from `offset`.
  bool Read(uint64_t offset, uint64_t size, std::vector<uint8_t>& tune, std::string& error) const;

 private:
  fs::path path_;
  int fd_ = -1;
  uint64_t end_ = 0;
};

}  // namespace zabcli
