// The part of encoding that `zab encode` and `zab verify` share: one converter
// whose pack cache collects the samples of every module of the batch, the
// record of which entries each sample uses, and the pack built from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/tune_converter.h"
#include "pack_file.h"

namespace zabcli {

class Encoder {
 public:
  // `packName` is what every tune records; `passwordSum` gives the key that
  // an appended pack is unscrambled and the new pack scrambled with.
  Encoder(int32_t passwordSum, const std::string& packName);

  // Loads an existing pack whole, so new samples match its entries and its
  // indices stay as they are (--append).
  bool LoadPack(const std::string& path, std::string& error);

  // Module bytes to tune bytes. `name` gives the format by its extension.
  // On failure `error` holds the library's message and what it concerns.
  bool Encode(const std::string& name, std::span<const uint8_t> module, std::vector<uint8_t>& tune,
              std::string& error);

  PackPlan Plan(const PackChoice& choice) const { return PlanPack(converter_.pack(), use_, choice, appended_); }
  uint32_t entryCount() const { return converter_.pack().count(); }
  int32_t passwordSum() const { return passwordSum_; }

 private:
  zab::TuneConverter converter_;
  EntryUse use_;
  AppendedPack appended_;
  int32_t passwordSum_;
};

// The whole pack file: version 1.36, LZO1X-compressed when `lzo`, scrambled
// when the password gives a key.
std::vector<uint8_t> WritePackFile(const PackPlan& plan, bool lzo, int32_t passwordSum);

}  // namespace zabcli
