// What decode and check make sure of before the library rebuilds a tune: its
// pack is a regular file the tune may name, the password is there if the pack
// is scrambled, and every entry the tune needs passes its check
// (zab_check_tune_entries). Packs are read once per run.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "password.h"
#include "reading.h"

namespace zabcli {

// Where the tool looks for a tune's pack: the tune's folder (up to its last
// backslash, else its last slash) joined with the recorded name.
std::string PackPathOf(const std::string& tunePath, const std::string& packName);

class PackFiles {
 public:
  // The bytes of the pack a tune names, or null with `error` saying why. A
  // FIFO, a device or a name the library would refuse is never opened.
  const std::vector<uint8_t>* Get(const std::string& tunePath, const std::string& packName, std::string& error);

 private:
  std::map<std::string, std::vector<uint8_t>> bytes_;
  std::map<std::string, std::string> errors_;
};

// "" when the entries the tune needs are all in the pack and pass; else why not.
std::string CheckTunePack(const Library& library, std::span<const uint8_t> tune, std::span<const uint8_t> packBytes,
                          const Password& password);

// The same for a pack unit, whose header is described as the unit's.
std::string ScrambledWithoutPassword(std::span<const uint8_t> packBytes, const Password& password);

inline constexpr const char* kNotRebuilt = "cannot be turned back into a module (the tune or its pack is damaged)";

// Rebuilds the module in memory from the tune and the pack file at
// `packPath`, writing nothing; false with `error` when it cannot be rebuilt.
bool Rebuild(Library& library, std::span<const uint8_t> tune, const std::string& packPath,
             std::vector<uint8_t>& module, std::string& error);

}  // namespace zabcli
