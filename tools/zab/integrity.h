// What decode and check make sure of before the library rebuilds a tune: its
// pack is a regular file the tune may name, the password is there if the pack
// is scrambled, and every entry the tune needs passes its check
// (zab_check_tune_entries). Packs are read once per run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "password.h"
#include "reading.h"

namespace zabcli {

class ReadBuffer;

// Why a tune's pack name gives no file beside it; "" when it does.
std::string PackNameProblem(const std::string& packName);

// Where the tool looks for a tune's pack: the tune's folder (up to its last
// backslash, else its last slash) joined with the recorded name; or, once
// given (-p, as a tune read from standard input has no folder), that pack
// for every tune, whatever name it records.
std::string PackPathOf(const std::string& tunePath, const std::string& packName);
void UsePackForEveryTune(const std::string& packPath);

class PackFiles {
 public:
  // The bytes of the pack a tune names, or null with `error` saying why. A
  // FIFO, a device or a name the library would refuse is never opened.
  const std::vector<uint8_t>* Get(const std::string& tunePath, const std::string& packName, std::string& error);
  // What Get refuses, from the pack's header alone: false with `error` as
  // Get gives it; the pack is not read whole.
  bool Check(const std::string& tunePath, const std::string& packName, std::string& error);

 private:
  std::map<std::string, std::vector<uint8_t>> bytes_;
  std::set<std::string> checked_;  // the packs Check passed
  std::map<std::string, std::string> errors_;
};

// The packs tunes are decoded from as a host decodes them: one libzab
// context per pack, given the pack file once (zab_use_pack_file, which walks
// it once and keeps the walk), each tune rebuilt by the library, which sees a
// wrong password and damage its entries show. Only a pack's first bytes are
// read by the tool (its header: a FIFO or a device is refused first); the
// whole pack is read only to say in detail why a tune did not rebuild.
class PackContexts {
 public:
  explicit PackContexts(const Password& password) : password_(password) {}
  // The context whose pack is the one the tune names, or null with `error`
  // saying why there is none.
  Library* Get(const std::string& tunePath, const std::string& packName, std::string& error);

 private:
  const Password& password_;
  std::map<std::string, std::unique_ptr<Library>> libraries_;
  std::map<std::string, std::string> errors_;
};

// Why a tune whose pack is at `packPath` does not rebuild, in the words of
// the entry check (read from the whole pack), or NotRebuilt when the check
// finds nothing more. For the failure path only.
std::string WhyNotRebuilt(const Library& library, std::span<const uint8_t> tune, const std::string& packPath,
                          const Password& password);

// How a message names the pack a tune is checked against: "its pack
// out/music.dul" for a file, so that every message says which file is wrong
// even when it is printed after the tune's name, and "its pack unit" for a
// container's, whose file is the one printed before.
std::string PackLabel(const std::string& packPath);
inline constexpr const char* kPackUnitLabel = "its pack unit";

// "" when the entries the tune needs are all in the pack and pass; else why
// not, naming the pack as `packLabel`.
std::string CheckTunePack(const Library& library, std::span<const uint8_t> tune, std::span<const uint8_t> packBytes,
                          const std::string& packLabel, const Password& password);

// "" unless the pack is scrambled and no password was given (or its header
// cannot be read): then why, naming the pack as `packLabel`.
std::string ScrambledWithoutPassword(std::span<const uint8_t> packBytes, const std::string& packLabel,
                                     const Password& password);

// Why a tune whose entries all passed still does not rebuild.
std::string NotRebuilt(const std::string& packLabel);

// Rebuilds the module in memory from the tune and the pack file at
// `packPath`, writing nothing; false with `error` when it cannot be rebuilt
// (a wrong password said as such). `result`, when given, is libzab's.
bool Rebuild(Library& library, std::span<const uint8_t> tune, const std::string& packPath,
             std::vector<uint8_t>& module, std::string& error, int* result = nullptr);

// The same into `module`, whose room is taken again for each module, so that
// a run of tunes allocates (and the kernel clears) the largest module once.
bool Rebuild(Library& library, std::span<const uint8_t> tune, const std::string& packPath, ReadBuffer& module,
             std::string& error, int* result = nullptr);

// The message of a libzab ZAB_E_PASSWORD for the pack named `packLabel`.
std::string WrongPassword(const std::string& packLabel);
// Rebuilds it as Rebuild does, but holds no module: each piece is counted
// and dropped, and `moduleBytes` is the length the module has.
// With `check`, each piece is also given to it (zab_checksums_module_add).
bool RebuildLength(Library& library, std::span<const uint8_t> tune, const std::string& packPath,
                   uint64_t& moduleBytes, std::string& error, int* result = nullptr,
                   zab_module_check* check = nullptr);

}  // namespace zabcli
