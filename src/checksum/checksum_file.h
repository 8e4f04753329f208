// The checksum file that sits beside a pack (music.dul.sums beside
// music.dul): XXH3-128 checksums of the pack, of each of its entries as the
// file holds it, of every tune made for it and of the module each such tune
// rebuilds into. The signature a pack entry carries only sums up the value
// changes of half a sample; these see any change of any byte. Reader and
// writer of the file side by side, and the checks of bytes against it.
//
// The file is text a person can read, one record a line:
//
//   zab checksums 1
//   hash xxh3-128
//   pack music.dul 918238 0f3c...                 name, length, checksum of the whole file
//   header 13 8a1b...                              the pack's header: its length, checksum
//   entry 0 13 4410 91ce...                        index, offset, length, checksum of its bytes
//   tune menu.zab 5120 77d2... 211034 c001...      name, length, checksum; its module's, or - -
//   end 5e0a...                                    checksum of every byte before this line
//
// Checksums are 32 lower-case hex digits (XXH3-128, canonical byte order).
// Names are written with every byte outside '!'..'~', and '%', as %XX.
// An entry's bytes run from its first field to its last, its stored stream
// included, so the entries and the header cover the pack without gap or
// overlap: a change of any byte shows in exactly one of them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "stream/byte_stream.h"

namespace zab {

using Digest = std::array<uint8_t, 16>;

// XXH3-128 of `bytes`, in canonical (big-endian) byte order.
Digest DigestOf(std::span<const uint8_t> bytes);

// DigestOf bytes given a piece at a time.
class PiecewiseDigest {
 public:
  PiecewiseDigest();  // throws std::bad_alloc
  ~PiecewiseDigest();
  PiecewiseDigest(const PiecewiseDigest&) = delete;
  PiecewiseDigest& operator=(const PiecewiseDigest&) = delete;
  void Add(std::span<const uint8_t> bytes);
  uint64_t length() const { return length_; }
  // The digest of every byte added.
  Digest Take() const;

 private:
  void* state_;
  uint64_t length_ = 0;
};

struct SumRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  Digest digest{};
};

struct TuneSum {
  std::string name;  // the tune's file name beside the pack
  uint64_t length = 0;
  Digest digest{};
  bool hasModule = false;  // false for a tune that needs Vorbis-coded entries
  uint64_t moduleLength = 0;
  Digest module{};
  // The entries the tune needs, while it is recorded in this run (not read
  // back from a file): they decide whether its module is kept.
  std::vector<uint32_t> entries;
};

struct ChecksumFile {
  std::string packName;
  uint64_t packLength = 0;
  Digest pack{};
  SumRange header;
  std::vector<SumRange> entries;
  std::vector<TuneSum> tunes;

  bool HasPack() const { return !packName.empty(); }
  // The tune recorded under `name`, or under none but with these bytes.
  const TuneSum* FindTune(const std::string& name) const;
  const TuneSum* FindTuneByDigest(const Digest& digest, uint64_t length) const;
  // Records the tune, replacing one of the same name.
  void PutTune(TuneSum tune);
  // Forgets the tune of that name; false when there is none.
  bool ForgetTune(const std::string& name);
  // Builds the look-ups of FindTune and FindTuneByDigest (after a read).
  void Reindex();

 private:
  std::map<std::string, size_t> byName_;
  std::map<std::pair<uint64_t, Digest>, size_t> byDigest_;
};

inline constexpr uint32_t kChecksumFileVersion = 1;
// A checksum file larger than this is refused unread: a line for each of the
// most entries a pack may have and for a million tunes fits well within it.
inline constexpr uint64_t kMaxChecksumFileBytes = uint64_t{256} << 20;

enum class ChecksumFileFault {
  None,
  NotChecksums,  // the first line is not a checksum file's
  Newer,         // a version this reader does not know
  Damaged,       // the bytes do not give the checksum the last line records
  Malformed,     // it checks out, but a line says what no writer writes
  TooLarge,
};

// The file's text. The tunes come in name order, so that the same records
// always give the same bytes.
std::vector<uint8_t> WriteChecksumFile(const ChecksumFile& sums);
// Reads a checksum file; `line` (when given) is the line found wrong for
// Malformed. Everything is refused that the writer would not have written:
// entries out of order or not covering the pack exactly, a tune named
// twice or with a name that leaves the pack's folder, anything after the
// end line.
ChecksumFileFault ReadChecksumFile(std::span<const uint8_t> bytes, ChecksumFile& sums, size_t* line = nullptr);

// What a check of a pack against its checksums found.
enum class PackSumFault {
  None,
  Unreadable,    // the pack could not be read
  NotRecorded,   // the checksum file records no pack
  Length,        // the pack is not as long as recorded (another pack, or cut short, or grown)
  Header,        // its header differs
  Entries,       // entries differ: `entry` is the first, `differing` how many
};

struct PackSumCheck {
  PackSumFault fault = PackSumFault::None;
  uint32_t entry = 0;
  uint32_t differing = 0;
  uint64_t length = 0;  // the pack's length
};

// Fills the pack's part of `sums` (name, length, checksums of the whole, the
// header and each entry) from the pack the stream reads, a MiB at a time; and
// drops the module of each tune recorded in this run that needs an entry the
// pack stores Vorbis-coded (its rebuild is not its source module). False for
// bytes that are not a pack the library walks.
bool RecordPack(zab::ByteStream& pack, const std::string& name, ChecksumFile& sums);
// Checks the pack the stream reads against the checksums, a MiB at a time.
PackSumCheck CheckPack(const ChecksumFile& sums, zab::ByteStream& pack);
// The same for the pack's length, its header and the entries listed alone
// (what a tune needs): only their bytes are read.
PackSumCheck CheckPackEntries(const ChecksumFile& sums, zab::ByteStream& pack, std::span<const uint32_t> entries);

// The names unit of a container: for each unit ID, the file names of the
// tune it came from and of the module it decodes to (either may be empty),
//   zab unit names 1
//   unit ID TUNE-FILE MODULE-FILE     (names escaped as above; "-" for none)
//   end CHECKSUM                      (of every byte before this line)
struct UnitName {
  std::string id;
  std::string tune;
  std::string module;
};
inline constexpr uint32_t kUnitNamesVersion = 1;
std::vector<uint8_t> WriteUnitNames(const std::vector<UnitName>& names);
// False for bytes that are not a names unit, or one that is damaged or says
// what no writer writes (an ID of more than 8 characters or twice, a name
// with a folder in it).
bool ReadUnitNames(std::span<const uint8_t> bytes, std::vector<UnitName>& names);
// True for bytes that begin as a checksum file or a names unit does.
bool LooksLikeChecksumFile(std::span<const uint8_t> bytes);
bool LooksLikeUnitNames(std::span<const uint8_t> bytes);
// True for a plain file name (no folder, not "." or "..").
bool PlainFileName(const std::string& name);

}  // namespace zab
