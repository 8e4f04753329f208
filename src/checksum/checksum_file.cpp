// The checksum file: its writer, its reader, and the checks of a pack
// against it. XXH3-128 (libxxhash) is the hash: it is a checksum for finding
// damage, not a defence against someone who makes a collision on purpose,
// and at memory speed it costs a decode next to nothing.
#include "checksum/checksum_file.h"

#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "pack/pack_format.h"
#include "pack/sample_pack.h"
#include "stream/byte_reader.h"

namespace zab {

namespace {

// The trailing space is part of the prefix: the version number follows it directly, and
// ReadChecksumFile parses everything from there to the newline as that number.
constexpr std::string_view kFirstLine = "zab checksums ";
constexpr std::string_view kHashLine = "hash xxh3-128";
// Counted without the newline, so a line of exactly 4096 bytes is still read. Both text readers
// hold their record lines to it.
constexpr size_t kLongestLine = 4096;
// A pack is read through a window of this size while it is checked.
constexpr size_t kReadBytes = 1 << 20;
// More tunes than this in one file are refused: no folder holds them.
constexpr size_t kMostTunes = size_t{1} << 22;

// XXH128_hash_t holds two native 64-bit halves, so its bytes in memory depend on the machine. The
// canonical form is big-endian everywhere, which lets a digest written on one machine match on
// another.
Digest Canonical(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  Digest digest;
  std::copy(std::begin(canonical.digest), std::end(canonical.digest), digest.begin());
  return digest;
}

// One running checksum.
class Hasher {
 public:
  // The state lives on the heap and belongs to this object alone; copying is deleted because two
  // owners would free it twice. A new state has to be reset before the first update.
  Hasher() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(state_);
  }
  ~Hasher() { XXH3_freeState(state_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Add(std::span<const uint8_t> bytes) { XXH3_128bits_update(state_, bytes.data(), bytes.size()); }
  // Returns the digest of what was added since the last Take and starts afresh, so one Hasher can
  // sum many ranges in turn. PiecewiseDigest::Take differs: it leaves its state running.
  Digest Take() {
    Digest digest = Canonical(XXH3_128bits_digest(state_));
    XXH3_128bits_reset(state_);
    return digest;
  }

 private:
  XXH3_state_t* state_;
};

void PutHex(std::string& out, const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

// Escaping the space keeps a name within one field when Fields splits the line, and escaping the
// newline keeps it within one line. "a b" becomes "a%20b" and "50%" becomes "50%25". The hex is
// upper case here, while digests are lower case.
void PutName(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : name) {
    // Through uint8_t, because a plain char may be signed: a byte such as 0xC3 would then compare
    // as negative, and its shift would give a bad index into kHex.
    auto c = static_cast<uint8_t>(ch);
    if (c > ' ' && c < 0x7F && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void PutNumber(std::string& out, uint64_t value) { out += std::to_string(value); }

// The fields of one line, split at single spaces.
std::vector<std::string_view> Fields(std::string_view line) {
  // Neighbouring spaces are not merged: "a  b" gives "a", "" and "b", so a doubled space fails the
  // callers' field counts. Even an empty line gives one field, which is why the callers may look
  // at f[0] at once.
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  // Written without signs or leading zeros, so one number has one spelling.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  // The largest uint64_t has 20 digits, but not every 20-digit number fits; from_chars reports
  // those as out of range. The test of `end` refuses trailing characters, as in "12x".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Lower case only, as PutHex writes it, so a digest spelt with "8A" is refused. Escapes in names
// go through UpperHexValue instead.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseDigest(std::string_view text, Digest& digest) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name as PutName writes it, and only so: a byte it would have escaped
// may not stand bare, nor one it leaves bare be escaped.
bool ParseName(std::string_view text, std::string& name) {
  name.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name += text[i];
      continue;
    }
    // An escape needs three characters, the '%' included. With "ab%4" only two are left at the
    // '%', so it is refused before the digits are read.
    if (text.size() - i < 3) return false;
    int high = UpperHexValue(text[i + 1]), low = UpperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    auto c = static_cast<uint8_t>(high * 16 + low);
    // Refuses an escape that PutName would not have made: "%41" is 'A', which is written bare,
    // while "%20" passes.
    if (c > ' ' && c < 0x7F && c != '%') return false;
    name += static_cast<char>(c);
    i += 2;
  }
  return !name.empty();
}

// The caller has already matched f[0]. The name has to be a plain file name once unescaped, so
// "..%2Fx" fails too: '/' is a character PutName leaves bare. The tune may be left half filled on
// failure, so callers drop it.
bool ParseTune(const std::vector<std::string_view>& f, TuneSum& tune) {
  if (f.size() != 6 || !ParseName(f[1], tune.name) || !PlainFileName(tune.name) || !ParseNumber(f[2], tune.length) ||
      !ParseDigest(f[3], tune.digest))
    return false;
  // The comma expression clears hasModule and then returns true. Both fields must be "-"; a single
  // one falls through and fails as a number or as a digest.
  if (f[4] == "-" && f[5] == "-") return tune.hasModule = false, true;
  tune.hasModule = true;
  return ParseNumber(f[4], tune.moduleLength) && ParseDigest(f[5], tune.module);
}

// The lines before the last, when the last is "end CHECKSUM" of them.
bool CheckedBody(std::string_view text, std::string_view& body) {
  if (text.empty() || text.back() != '\n') return false;
  // The search starts before the final newline, so it finds the one that ends the previous line.
  // With no such newline rfind gives npos, and adding 1 wraps to 0: the single line is then the
  // last one and the body is empty.
  const size_t lastStart = text.rfind('\n', text.size() - 2) + 1;
  const std::string_view last = text.substr(lastStart, text.size() - 1 - lastStart);
  Digest recorded{};
  if (last.substr(0, 4) != "end " || !ParseDigest(last.substr(4), recorded)) return false;
  // The body keeps its final newline, matching PutEnd, which sums the text up to the point where
  // "end " begins.
  body = text.substr(0, lastStart);
  return DigestOf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())) == recorded;
}

void PutEnd(std::string& text) {
  // The digest has to be taken before anything of the end line is appended, since CheckedBody sums
  // only the bytes in front of that line. Nothing may be added to the text after this call.
  const Digest all = DigestOf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  text += "end ";
  PutHex(text, all);
  text += '\n';
}

constexpr std::string_view kNamesFirstLine = "zab unit names ";

}  // namespace

// A std::string can hold a zero byte, at which a C path would be cut short, so that is refused
// along with '/' and the two directory names.
bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool LooksLikeChecksumFile(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // substr clamps to the text's length, so input shorter than the prefix just compares unequal.
  // Only the prefix is looked at: true says nothing about the version or the end line.
  return text.substr(0, kFirstLine.size()) == kFirstLine;
}

bool LooksLikeUnitNames(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.substr(0, kNamesFirstLine.size()) == kNamesFirstLine;
}

std::vector<uint8_t> WriteUnitNames(const std::vector<UnitName>& names) {
  std::string text(kNamesFirstLine);
  PutNumber(text, kUnitNamesVersion);
  text += '\n';
  for (const UnitName& n : names) {
    text += "unit ";
    PutName(text, n.id);
    text += ' ';
    if (n.tune.empty()) text += '-'; else PutName(text, n.tune);
    text += ' ';
    if (n.module.empty()) text += '-'; else PutName(text, n.module);
    text += '\n';
  }
  PutEnd(text);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Records gather in `read` and move to `names` only once every line has passed, so a failure
// leaves `names` empty and not partly filled.
bool ReadUnitNames(std::span<const uint8_t> bytes, std::vector<UnitName>& names) {
  names.clear();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string_view body;
  if (bytes.size() > kMaxChecksumFileBytes || !LooksLikeUnitNames(bytes) || !CheckedBody(text, body)) return false;
  const std::string firstLine = std::string(kNamesFirstLine) + std::to_string(kUnitNamesVersion);
  // A newline is sure to be found: the text starts with the names prefix and its last line with
  // "end ", so the first line is not the last and lies whole within the body.
  size_t at = body.find('\n');
  if (body.substr(0, at) != firstLine) return false;
  std::vector<UnitName> read;
  for (++at; at < body.size();) {
    const size_t end = body.find('\n', at);
    const std::string_view current = body.substr(at, end - at);
    at = end + 1;
    const std::vector<std::string_view> f = Fields(current);
    UnitName n;
    // The length is tested after unescaping, so it counts the ID's real bytes: an ID of 8 spaces
    // takes 24 characters in the file and still passes.
    if (current.size() > kLongestLine || f.size() != 4 || f[0] != "unit" || !ParseName(f[1], n.id) ||
        n.id.size() > 8 || n.id.find('\0') != std::string::npos)
      return false;
    if (f[2] != "-" && (!ParseName(f[2], n.tune) || !PlainFileName(n.tune))) return false;
    if (f[3] != "-" && (!ParseName(f[3], n.module) || !PlainFileName(n.module))) return false;
    for (const UnitName& seen : read)
      if (seen.id == n.id) return false;
    read.push_back(std::move(n));
  }
  names = std::move(read);
  return true;
}

Digest DigestOf(std::span<const uint8_t> bytes) { return Canonical(XXH3_128bits(bytes.data(), bytes.size())); }

PiecewiseDigest::PiecewiseDigest() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

PiecewiseDigest::~PiecewiseDigest() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void PiecewiseDigest::Add(std::span<const uint8_t> bytes) {
  // The state is a void* in the header, which therefore does not need xxhash's types; each use
  // casts it back.
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
  length_ += bytes.size();
}

Digest PiecewiseDigest::Take() const { return Canonical(XXH3_128bits_digest(static_cast<const XXH3_state_t*>(state_))); }

// The pointer leads into `tunes`, so adding, replacing or forgetting a tune may leave it dangling.
// Code that changes `tunes` directly has to call Reindex before the look-ups are right again.
const TuneSum* ChecksumFile::FindTune(const std::string& name) const {
  auto at = byName_.find(name);
  return at != byName_.end() ? &tunes[at->second] : nullptr;
}

const TuneSum* ChecksumFile::FindTuneByDigest(const Digest& digest, uint64_t length) const {
  auto at = byDigest_.find({length, digest});
  return at != byDigest_.end() ? &tunes[at->second] : nullptr;
}

// When tunes share a key the maps differ: byName_ keeps the last one, because assignment
// overwrites, while byDigest_ keeps the first, because emplace leaves an existing key alone.
void ChecksumFile::Reindex() {
  byName_.clear();
  byDigest_.clear();
  for (size_t i = 0; i < tunes.size(); ++i) {
    byName_[tunes[i].name] = i;
    byDigest_.emplace(std::make_pair(tunes[i].length, tunes[i].digest), i);
  }
}

void ChecksumFile::PutTune(TuneSum tune) {
  if (auto at = byName_.find(tune.name); at != byName_.end()) {
    tunes[at->second] = std::move(tune);
    // The replaced tune's old length and digest may still be a key of byDigest_, and another tune
    // with the same bytes may have been hidden behind it. Rebuilding both maps settles both cases.
    Reindex();
    return;
  }
  // tunes.size() is the index the tune is about to get, so both maps are filled before push_back,
  // and also before the move empties `tune`.
  byName_[tune.name] = tunes.size();
  byDigest_.emplace(std::make_pair(tune.length, tune.digest), tunes.size());
  tunes.push_back(std::move(tune));
}

bool ChecksumFile::ForgetTune(const std::string& name) {
  auto at = byName_.find(name);
  if (at == byName_.end()) return false;
  tunes.erase(tunes.begin() + static_cast<std::ptrdiff_t>(at->second));
  // The erase moves every later tune down by one, so the indexes stored for them are out of date
  // until the maps are rebuilt.
  Reindex();
  return true;
}

std::vector<uint8_t> WriteChecksumFile(const ChecksumFile& sums) {
  std::string text;
  text.reserve(128 + 80 * (sums.entries.size() + sums.tunes.size()));
  text += kFirstLine;
  PutNumber(text, kChecksumFileVersion);
  text += '\n';
  text += kHashLine;
  text += '\n';
  if (sums.HasPack()) {
    text += "pack ";
    PutName(text, sums.packName);
    text += ' ';
    PutNumber(text, sums.packLength);
    text += ' ';
    PutHex(text, sums.pack);
    text += "\nheader ";
    PutNumber(text, sums.header.length);
    text += ' ';
    PutHex(text, sums.header.digest);
    text += '\n';
    for (size_t i = 0; i < sums.entries.size(); ++i) {
      const SumRange& e = sums.entries[i];
      text += "entry ";
      PutNumber(text, i);
      text += ' ';
      PutNumber(text, e.offset);
      text += ' ';
      PutNumber(text, e.length);
      text += ' ';
      PutHex(text, e.digest);
      text += '\n';
    }
  }
  // Pointers are sorted and not the tunes themselves: `sums` is const, and its look-up maps hold
  // positions in `tunes`. ReadChecksumFile relies on this order and refuses tunes that do not
  // ascend by name.
  std::vector<const TuneSum*> tunes;
  for (const TuneSum& t : sums.tunes) tunes.push_back(&t);
  std::sort(tunes.begin(), tunes.end(), [](const TuneSum* a, const TuneSum* b) { return a->name < b->name; });
  for (const TuneSum* t : tunes) {
    text += "tune ";
    PutName(text, t->name);
    text += ' ';
    PutNumber(text, t->length);
    text += ' ';
    PutHex(text, t->digest);
    text += ' ';
    if (t->hasModule) {
      PutNumber(text, t->moduleLength);
      text += ' ';
      PutHex(text, t->module);
    } else {
      text += "- -";
    }
    text += '\n';
  }
  PutEnd(text);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The checks run from cheap to thorough: size, first line, version, end checksum, then the records
// one by one. The version comes before the checksum, so a file of another version is reported as
// Newer whatever its later lines look like. `sums` is empty after any fault, and the look-ups are
// ready after success.
ChecksumFileFault ReadChecksumFile(std::span<const uint8_t> bytes, ChecksumFile& sums, size_t* line) {
  sums = ChecksumFile{};
  size_t lineNumber = 0;
  auto malformed = [&] {
    if (line != nullptr) *line = lineNumber;
    sums = ChecksumFile{};
    return ChecksumFileFault::Malformed;
  };
  if (bytes.size() > kMaxChecksumFileBytes) return ChecksumFileFault::TooLarge;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.substr(0, kFirstLine.size()) != kFirstLine) return ChecksumFileFault::NotChecksums;
  {
    const size_t end = text.find('\n');
    uint64_t version = 0;
    if (end == std::string_view::npos || !ParseNumber(text.substr(kFirstLine.size(), end - kFirstLine.size()), version))
      return ChecksumFileFault::NotChecksums;
    if (version != kChecksumFileVersion) return ChecksumFileFault::Newer;
  }
  // The last line's checksum first, so that damage anywhere reads as damage
  // rather than as whatever a changed line would then say.
  std::string_view body;
  if (!CheckedBody(text, body)) return ChecksumFileFault::Damaged;
  const size_t lastStart = body.size();

  bool sawHash = false, sawHeader = false;
  uint64_t nextOffset = 0;
  // The body ends with a newline, so each find succeeds and `at` lands exactly on lastStart after
  // the last record. The end line itself never reaches the loop.
  for (size_t at = 0; at < lastStart;) {
    const size_t end = text.find('\n', at);
    const std::string_view current = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (current.size() > kLongestLine) return malformed();
    if (lineNumber == 1) continue;  // the version, read above
    if (lineNumber == 2) {
      if (current != kHashLine) return malformed();
      sawHash = true;
      continue;
    }
    const std::vector<std::string_view> f = Fields(current);
    if (f[0] == "pack") {
      // The conditions on what has been seen so far fix the order of records: pack, header,
      // entries, tunes. A file may also hold tunes alone, without a pack.
      if (sums.HasPack() || !sums.tunes.empty() || f.size() != 4 || !ParseName(f[1], sums.packName) ||
          !PlainFileName(sums.packName) || !ParseNumber(f[2], sums.packLength) || !ParseDigest(f[3], sums.pack))
        return malformed();
    } else if (f[0] == "header") {
      if (!sums.HasPack() || sawHeader || f.size() != 3 || !ParseNumber(f[1], sums.header.length) ||
          !ParseDigest(f[2], sums.header.digest) || sums.header.length > sums.packLength)
        return malformed();
      sawHeader = true;
      // From here nextOffset is where the next entry must start. With a header of 13 bytes, entry
      // 0 must be at 13; if it is 4410 long, entry 1 must be at 4423.
      nextOffset = sums.header.length;
    } else if (f[0] == "entry") {
      SumRange e;
      uint64_t index = 0;
      // The order of the tests matters. The offset must equal nextOffset, which never exceeds
      // packLength, so the subtraction packLength - offset cannot wrap, and a length that passes
      // keeps the next sum within the pack as well.
      if (!sawHeader || !sums.tunes.empty() || f.size() != 5 || !ParseNumber(f[1], index) ||
          index != sums.entries.size() || index >= zab::kMaxPackEntries || !ParseNumber(f[2], e.offset) ||
          e.offset != nextOffset || !ParseNumber(f[3], e.length) || e.length > sums.packLength - e.offset ||
          !ParseDigest(f[4], e.digest))
        return malformed();
      nextOffset = e.offset + e.length;
      sums.entries.push_back(e);
    } else if (f[0] == "tune") {
      TuneSum t;
      if (sums.tunes.size() >= kMostTunes || !ParseTune(f, t)) return malformed();
      // Written in name order, each name once.
      if (!sums.tunes.empty() && !(sums.tunes.back().name < t.name)) return malformed();
      sums.tunes.push_back(std::move(t));
    } else {
      return malformed();
    }
  }
  // Counts the end line, so a fault that shows only once all records are read, such as entries
  // that stop short of the pack's length, is reported at that line.
  ++lineNumber;
  // A pack's header and entries cover it exactly.
  if (!sawHash || (sums.HasPack() && (!sawHeader || nextOffset != sums.packLength))) return malformed();
  sums.Reindex();
  return ChecksumFileFault::None;
}

namespace {

// Runs `take` over the stream's bytes in order, a window at a time; false
// when the stream ends early.
template <class Take>
bool ReadThrough(zab::ByteStream& stream, Take take) {
  stream.SeekAbsolute(0);
  // A stream that exposes its bytes in memory is handed over in one piece, without a copy, so
  // `take` must accept a part of any size, an empty one included.
  if (stream.data() != nullptr) {
    take(std::span<const uint8_t>(stream.data(), stream.size()));
    return true;
  }
  // No larger than the stream needs, but at least one byte, so that an empty stream still gives
  // the reader a real buffer.
  std::vector<uint8_t> window(std::min<size_t>(kReadBytes, std::max<size_t>(stream.size(), 1)));
  zab::ByteReader in(stream, window);
  while (in.Remaining() > 0) {
    std::span<const uint8_t> part = in.Bytes(std::min(in.Remaining(), window.size()));
    if (!in.Ok()) return false;
    take(part);
  }
  return true;
}

// Digests of the whole stream and of each of the contiguous ranges that
// begin at `starts` (the last start is where the ranges end; bytes after it
// go into the whole only).
bool DigestRanges(zab::ByteStream& stream, std::span<const uint64_t> starts, Digest& whole,
                  std::vector<Digest>& ranges) {
  Hasher all, range;
  ranges.clear();
  uint64_t position = 0;
  size_t next = 1;  // the range being summed ends at starts[next]
  const bool read = ReadThrough(stream, [&](std::span<const uint8_t> part) {
    all.Add(part);
    // One part may end several ranges, and one range may span several parts. With starts {0, 13,
    // 60} and a part of 100 bytes, 13 bytes close the first range and 47 the second; the other 40
    // only move the position on, having gone into `all` already.
    while (!part.empty() && next < starts.size()) {
      const uint64_t room = starts[next] - position;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(room, part.size()));
      range.Add(part.first(n));
      part = part.subspan(n);
      position += n;
      if (position == starts[next]) {
        ranges.push_back(range.Take());
        ++next;
      }
    }
    position += part.size();
  });
  // Ranges of no bytes at the end (there are none in a pack but the header's
  // neighbours) are summed as empty.
  while (read && next < starts.size() && position >= starts[next]) {
    ranges.push_back(range.Take());
    ++next;
  }
  whole = all.Take();
  // n starts bound n - 1 ranges, so a stream that ends before the last start leaves too few
  // digests and fails here.
  return read && ranges.size() + 1 == starts.size();
}

}  // namespace

bool RecordPack(zab::ByteStream& pack, const std::string& name, ChecksumFile& sums) {
  std::vector<uint32_t> entryStarts;
  std::vector<uint8_t> kinds;
  if (!zab::SamplePack::EntryExtents(pack, entryStarts, kinds)) return false;
  std::vector<uint64_t> starts{0};
  starts.insert(starts.end(), entryStarts.begin(), entryStarts.end());
  Digest whole{};
  std::vector<Digest> ranges;
  // The last start has to be the end of the pack, so bytes that belong to no entry make it fail.
  // `sums` is not touched until this and the digests have succeeded.
  if (starts.back() != pack.size() || !DigestRanges(pack, starts, whole, ranges)) return false;
  sums.packName = name;
  sums.packLength = pack.size();
  sums.pack = whole;
  sums.header = {0, starts[1], ranges[0]};
  sums.entries.clear();
  // Range 0 is the header, so entry k has its digest in ranges[k + 1] and its bytes between
  // starts[k + 1] and starts[k + 2].
  for (size_t i = 1; i < ranges.size(); ++i) sums.entries.push_back({starts[i], starts[i + 1] - starts[i], ranges[i]});
  for (TuneSum& tune : sums.tunes) {
    // Tunes read back from a file have no entry list, so there is nothing to judge them by and
    // their module stays as recorded.
    if (!tune.hasModule || tune.entries.empty()) continue;
    for (uint32_t entry : tune.entries)
      if (entry >= kinds.size() || kinds[entry] != zab::kKindRaw) {
        // WriteChecksumFile goes by this flag alone and writes "- -" for the tune; the module's
        // length and digest stay in memory unused.
        tune.hasModule = false;
        break;
      }
  }
  return true;
}

PackSumCheck CheckPack(const ChecksumFile& sums, zab::ByteStream& pack) {
  PackSumCheck check;
  check.length = pack.size();
  if (!sums.HasPack()) return check.fault = PackSumFault::NotRecorded, check;
  if (pack.size() != sums.packLength) return check.fault = PackSumFault::Length, check;
  // Only the ends of the entries are used as bounds, so they have to follow one another without a
  // gap from the header on, as RecordPack makes them and ReadChecksumFile demands.
  std::vector<uint64_t> starts{0, sums.header.length};
  for (const SumRange& e : sums.entries) starts.push_back(e.offset + e.length);
  Digest whole{};
  std::vector<Digest> ranges;
  if (!DigestRanges(pack, starts, whole, ranges)) return check.fault = PackSumFault::Unreadable, check;
  // One match of the whole settles it; the ranges, summed in the same pass, serve to locate a
  // difference.
  if (whole == sums.pack) return check;
  if (ranges[0] != sums.header.digest) check.fault = PackSumFault::Header;
  for (size_t i = 0; i < sums.entries.size(); ++i) {
    if (ranges[i + 1] == sums.entries[i].digest) continue;
    // The count is still 0 at the first difference, so `entry` keeps the lowest index. Entries are
    // counted even when the header differs, though the fault then stays Header.
    if (check.differing++ == 0) check.entry = static_cast<uint32_t>(i);
  }
  if (check.fault == PackSumFault::None) check.fault = PackSumFault::Entries;
  return check;
}

namespace {

// The checksum of `length` bytes of the stream from `offset`, a window at a
// time (of `window`, which a file's ranges share); false when they are not
// there.
bool DigestOfRange(zab::ByteStream& stream, uint64_t offset, uint64_t length, std::span<uint8_t> window,
                   Digest& digest) {
  Hasher range;
  if (stream.data() != nullptr) {
    if (!zab::FitsIn(stream.size(), offset, length)) return false;
    range.Add(std::span<const uint8_t>(stream.data() + offset, static_cast<size_t>(length)));
    digest = range.Take();
    return true;
  }
  // Narrowed to the range when that is shorter than the window, but never to nothing. The loop
  // below asks for at most this many bytes at a time, so a range longer than the window is summed
  // in several reads.
  window = window.first(static_cast<size_t>(std::min<uint64_t>(window.size(), std::max<uint64_t>(length, 1))));
  zab::ByteReader in(stream, window);
  if (!in.Seek(offset)) return false;
  for (uint64_t left = length; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, window.size()));
    std::span<const uint8_t> part = in.Bytes(n);
    if (!in.Ok()) return false;
    range.Add(part);
    left -= n;
  }
  digest = range.Take();
  return true;
}

}  // namespace

PackSumCheck CheckPackEntries(const ChecksumFile& sums, zab::ByteStream& pack, std::span<const uint32_t> entries) {
  PackSumCheck check;
  check.length = pack.size();
  if (!sums.HasPack()) return check.fault = PackSumFault::NotRecorded, check;
  if (pack.size() != sums.packLength) return check.fault = PackSumFault::Length, check;
  Digest digest{};
  // One window for every range, left uninitialised (reads fill it), of a
  // size the allocator hands back and out again without new pages.
  constexpr size_t kEntryWindowBytes = 64 << 10;
  // A pack already in memory is summed in place, so no window is allocated and the span below is
  // empty; DigestOfRange does not use it on that path.
  std::unique_ptr<uint8_t[]> room(pack.data() != nullptr ? nullptr : new uint8_t[kEntryWindowBytes]);
  const std::span<uint8_t> window(room.get(), room ? kEntryWindowBytes : 0);
  if (!DigestOfRange(pack, 0, sums.header.length, window, digest)) return check.fault = PackSumFault::Unreadable, check;
  // Unlike CheckPack, this stops at a header that differs, without looking at the entries.
  if (digest != sums.header.digest) return check.fault = PackSumFault::Header, check;
  std::vector<uint32_t> sorted(entries.begin(), entries.end());
  std::sort(sorted.begin(), sorted.end());
  // Each entry is read and counted once however often it is listed: {7, 2, 7} becomes {2, 7}. The
  // ascending order also makes `entry` the lowest index that differs.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (uint32_t index : sorted) {
    if (index >= sums.entries.size()) continue;  // the entry checks say the pack lacks it
    const SumRange& e = sums.entries[index];
    if (!DigestOfRange(pack, e.offset, e.length, window, digest)) return check.fault = PackSumFault::Unreadable, check;
    if (digest == e.digest) continue;
    if (check.differing++ == 0) check.entry = index;
  }
  if (check.differing > 0) check.fault = PackSumFault::Entries;
  return check;
}

}  // namespace zab
