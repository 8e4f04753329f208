// Damaged files give result codes, never a crash or a sanitizer report: every
// prefix (up to 4 KiB) of fixture and real modules, tunes, packs and
// containers, and every single-bit flip in the headers of tunes, packs and
// containers, goes through the exported calls or the pack loader.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"
#include "pack/password_sum.h"
#include "support/bytes.h"

namespace {

using zabtest::Bytes;

constexpr size_t kPrefixLimit = 4096;

// Collects the calls that answered outside the allowed codes.
class Unexpected {
 public:
  void Note(const std::string& what, int32_t code, const std::set<int32_t>& allowed) {
    if (allowed.count(code)) return;
    if (++count_ <= 10) text_ << what << " gave " << code << "\n";
  }
  int count() const { return count_; }
  std::string text() const { return text_.str(); }

 private:
  int count_ = 0;
  std::ostringstream text_;
};

// The path of a fetched real module by its file name, or empty.
std::string RealModule(const std::string& name) {
  const char* dir = std::getenv("ZAB_CORPUS_DIR");
  std::string list = std::string(dir ? dir : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") +
                                                 "/.cache/zab-corpus") + "/modules.txt";
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (std::filesystem::path(line).filename() == name) return line;
  return {};
}

Bytes Prefix(const Bytes& bytes, size_t length) { return zabtest::FirstBytes(bytes, length); }

Bytes Flipped(Bytes bytes, size_t bit) {
  bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return bytes;
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitZABDll(1, 4), 0); }
  void TearDown() override { FreeZABDll(); }

  int32_t ConvertModule(const std::string& extension, const Bytes& bytes) {
    std::string in = dir_.File("in" + extension);
    zabtest::WriteFile(in, bytes);
    // Every tune written adds its samples to the cache, and each sample is
    // compared with all of them: start each module from an empty cache.
    zab::State().converter->ClearPackCache();
    return ZABConvertMOD(in.c_str(), dir_.File("out.zab").c_str());
  }
  int32_t ConvertTune(const Bytes& tune, const Bytes& pack) {
    zabtest::WriteFile(dir_.File("pack.dul"), pack);
    zabtest::WriteFile(dir_.File("song.zab"), tune);
    return ZABConvertZAB(dir_.File("song.zab").c_str(), dir_.File("out.mod").c_str(), 1);
  }
  int32_t LoadPack(const Bytes& pack) {
    auto stream = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
    zab::SamplePack cache;
    cache.SetKey(zab::PasswordSum("Fuzz"));
    std::vector<uint32_t> all(64);
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    return cache.LoadStream(*stream, all);
  }
  // Opens the container, converts each unit and closes it again.
  void Container(const std::string& what, const Bytes& orn, Unexpected& unexpected) {
    std::string path = dir_.File("box.orn");
    zabtest::WriteFile(path, orn);
    int32_t opened = ZABLoadORN(path.c_str());
    unexpected.Note(what + " open", opened, {0, 8, 9});
    if (opened != 0) return;
    for (int32_t i = 0; ZABGetORNUnitType(i) >= 0 && i < 8; ++i)
      unexpected.Note(what + " unit " + std::to_string(i),
                      ZABLoadORNUnit(i, dir_.File("unit.mod").c_str()), {0, 6, 13});
    unexpected.Note(what + " close", ZABCloseORN(), {0});
  }

  zabtest::TempDir dir_;
};

struct ModuleFile {
  std::string name;
  std::string extension;
  Bytes bytes;
};

std::vector<ModuleFile> HandfulOfModules() {
  std::vector<ModuleFile> files = {
      {"fixture.mod", ".mod", zabtest::MakeFixtureMod(zabtest::kModSampleBytes)},
      {"fixture.s3m", ".s3m", zabtest::MakeFixtureS3m(zabtest::kTrackerSamples)},
      {"fixture.xm", ".xm", zabtest::MakeFixtureXm(zabtest::kTrackerSamples)},
      {"fixture.it", ".it", zabtest::MakeFixtureIt(zabtest::kTrackerSamples)},
  };
  for (const char* name : {"CARGO.MOD", "loser.s3m", "intro.xm", "gd-matth.it"}) {
    std::string path = RealModule(name);
    if (!path.empty()) files.push_back({name, std::filesystem::path(path).extension().string(), zabtest::ReadFile(path)});
  }
  return files;
}

TEST_F(HostileInput, EveryPrefixOfAModuleGivesAResultCode) {
  Unexpected unexpected;
  for (const ModuleFile& m : HandfulOfModules()) {
    for (size_t length = 0; length <= std::min(m.bytes.size(), kPrefixLimit); ++length) {
      int32_t code = ConvertModule(m.extension, Prefix(m.bytes, length));
      unexpected.Note(m.name + " cut at " + std::to_string(length), code, {0, 3, 6});
    }
    // Whole modules convert: the prefixes failed for their damage, not for
    // a format the library does not read.
    EXPECT_EQ(ConvertModule(m.extension, m.bytes), 0) << m.name;
  }
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

// Tunes with the pack they name: the fixture MOD's at three layout versions,
// and one the library wrote from a real module, with a pack written from the
// pack cache.
struct TuneFile {
  std::string name;
  Bytes tune;
  Bytes pack;
};

// A 1.20 tune's body rewritten in the oldest layout: no extra list, and
// 8-byte records (pack index and source length).
Bytes OldRecords(const Bytes& tune) {
  size_t body = 40 + zabtest::U32LEAt(tune, 36);
  uint32_t count = zabtest::U32LEAt(tune, body);
  Bytes out = zabtest::FirstBytes(tune, body + 4);
  auto append = [&out](const Bytes& piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  size_t p = body + 8;  // past the count and the empty extra list
  append(zabtest::BytesAt(tune, p, 4));  // sizeDelta
  p += 4;
  for (uint32_t i = 0; i < count; ++i, p += 18) append(zabtest::BytesAt(tune, p, 8));
  return out;
}

class HostileTunes : public HostileInput {
 protected:
  std::vector<TuneFile> Tunes() {
    std::vector<TuneFile> tunes;
    // 1.20; 1.14, the last without transforms; 1.11, without positions.
    const uint8_t minors[] = {20, 14, 11};
    for (uint8_t minor : minors) {
      zabtest::ModTuneFixture f = zabtest::MakeModTune(zabtest::kModSampleBytes, minor);
      tunes.push_back({"fixture tune 1." + std::to_string(minor), f.tune, zabtest::SerializePack(f.pack, 0)});
    }
    // The oldest layout (major 0), which is always an Impulse Tracker module.
    zabtest::PackModel itPack;
    const auto& fixed = zabtest::FixedPackModel().entries;
    itPack.entries.assign(fixed.begin() + 11, fixed.begin() + 15);
    Bytes oldest = zabtest::TuneFromModule(zabtest::MakeFixtureIt(zabtest::kTrackerSamples), zab::kTypeIt,
                                           [](uint32_t i) { return i; });
    oldest[4] = 0;
    oldest.erase(oldest.begin() + 32, oldest.begin() + 37);  // no source extension
    tunes.push_back({"fixture tune 0.20", OldRecords(oldest), zabtest::SerializePack(itPack, 0)});
    std::string real = RealModule("gd-matth.it");
    if (!real.empty()) {
      zabtest::WriteFile(dir_.File("real.it"), zabtest::ReadFile(real));
      zab::TuneConverter& converter = *zab::State().converter;
      converter.ClearPackCache();
      converter.SetPackName("pack.dul");
      EXPECT_EQ(ZABConvertMOD(dir_.File("real.it").c_str(), dir_.File("real.zab").c_str()), 0);
      std::vector<zab::PackEntry> entries;
      for (const zab::PackSample& s : converter.pack().entries()) entries.push_back(zab::EntryFromPackSample(s));
      tunes.push_back({"gd-matth tune", zabtest::ReadFile(dir_.File("real.zab")), zab::WritePack({}, entries)});
      converter.ClearPackCache();
    }
    return tunes;
  }
};

TEST_F(HostileTunes, EveryPrefixOfATuneGivesAResultCode) {
  Unexpected unexpected;
  for (const TuneFile& t : Tunes()) {
    for (size_t length = 0; length < std::min(t.tune.size(), kPrefixLimit); ++length)
      unexpected.Note(t.name + " cut at " + std::to_string(length), ConvertTune(Prefix(t.tune, length), t.pack),
                      {0, 3, 6});
    EXPECT_EQ(ConvertTune(t.tune, t.pack), 0) << t.name;
  }
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

TEST_F(HostileTunes, EveryFlippedBitOfATunesHeaderAndRecordsGivesAResultCode) {
  Unexpected unexpected;
  for (const TuneFile& t : Tunes()) {
    // The header up to the packed image, and everything after the image.
    bool newLayout = t.tune[4] == 1 && t.tune[5] >= 11;
    size_t lengthsAt = newLayout ? 37 : 32;
    size_t bodyAt = lengthsAt + 8 + zabtest::U32LEAt(t.tune, lengthsAt + 4);
    for (size_t bit = 0; bit < t.tune.size() * 8; ++bit) {
      size_t byte = bit / 8;
      if (byte >= lengthsAt + 8 && byte < bodyAt) continue;
      unexpected.Note(t.name + " bit " + std::to_string(bit), ConvertTune(Flipped(t.tune, bit), t.pack), {0, 3, 6});
    }
  }
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

TEST_F(HostileTunes, APackNameThatLeavesTheTunesFolderIsRefused) {
  zabtest::ModTuneFixture f = zabtest::MakeModTune(zabtest::kModSampleBytes);
  std::filesystem::create_directory(dir_.File("inner"));
  zabtest::WriteFile(dir_.File("pack.dul"), zabtest::SerializePack(f.pack, 0));
  for (const char* name : {"../pack.dul", "..\\pack.dul", "..", "."}) {
    zabtest::TuneFixture fixture = f.fixture;
    fixture.packName = name;
    zabtest::WriteFile(dir_.File("inner/song.zab"), zabtest::MakeTune(fixture));
    EXPECT_EQ(ZABConvertZAB(dir_.File("inner/song.zab").c_str(), dir_.File("out.mod").c_str(), 1), 3) << name;
  }
}

TEST_F(HostileTunes, ATuneInAFolderOfAnyPathLengthFindsItsPack) {
  // Paths of any length are used whole: a folder path of over 300 characters.
  std::string folder = dir_.path();
  while (folder.size() < 320) folder += "/" + std::string(60, 'd');
  std::filesystem::create_directories(folder);
  zabtest::ModTuneFixture f = zabtest::MakeModTune(zabtest::kModSampleBytes, 20, std::string(26, 'p'));
  zabtest::WriteFile(folder + "/" + std::string(26, 'p'), zabtest::SerializePack(f.pack, 0));
  zabtest::WriteFile(folder + "/song.zab", f.tune);
  ASSERT_EQ(ZABConvertZAB((folder + "/song.zab").c_str(), (folder + "/song.mod").c_str(), 1), 0);
  EXPECT_EQ(zabtest::ReadFile(folder + "/song.mod"), f.module);
}

// An S3M whose instrument pointers all name one instrument, whose sample is
// most of the file: each listed sample would be a copy of the same bytes.
Bytes S3mSharingOneSample(uint16_t instruments, uint32_t frames) {
  Bytes s(96, 0);
  s[28] = 0x1A;
  s[29] = 16;
  zabtest::SetU16LE(s, 34, instruments);
  std::memcpy(&s[44], "SCRM", 4);
  size_t header = (96 + 2u * instruments + 15) / 16 * 16;
  for (uint16_t i = 0; i < instruments; ++i) zabtest::PutU16LE(s, static_cast<uint16_t>(header / 16));
  s.resize(header + 80, 0);
  s[header] = 1;
  size_t data = (header + 80 + 15) / 16 * 16;
  zabtest::SetU16LE(s, header + 14, static_cast<uint16_t>(data / 16));
  zabtest::SetU32LE(s, header + 16, frames);
  s.resize(data + frames, 0x55);
  return s;
}

TEST_F(HostileInput, SamplesSharingTheirBytesAreRefusedBeforeTheyAreCopied) {
  // 3000 copies of a megabyte from a file of one: refused at the import
  // (code 3), not after copying them.
  EXPECT_EQ(ConvertModule(".s3m", S3mSharingOneSample(3000, 1 << 20)), 3);
  // One instrument listed once converts.
  EXPECT_EQ(ConvertModule(".s3m", S3mSharingOneSample(1, 1 << 20)), 0);
}

TEST_F(HostileTunes, ATuneRebuildingMoreThanAModuleCanHoldIsRefused) {
  // One entry of 1 MiB, named by 4100 records: a module of over 4 GiB.
  zabtest::PackModel pack;
  pack.entries.push_back(zabtest::RawEntry(zabtest::SamplePcm(1 << 20, 7), 8, 1, "big"));
  zabtest::TuneFixture fixture;
  fixture.packName = "pack.dul";
  fixture.image = zabtest::MakeFixtureMod({});
  fixture.records.assign(4100, zabtest::TuneRecordFixture{0, 1 << 20, 0, 0, 0, 100});
  EXPECT_EQ(ConvertTune(zabtest::MakeTune(fixture), zabtest::SerializePack(pack, 0)), 3);
  fixture.records.resize(2);
  EXPECT_NE(ConvertTune(zabtest::MakeTune(fixture), zabtest::SerializePack(pack, 0)), 3);
}

// A small pack of every kind of entry: Vorbis-coded first, then raw PCM, an
// empty entry and a 16-bit one; stored plain, and compressed and scrambled.
std::vector<std::pair<std::string, Bytes>> Packs() {
  zabtest::PackModel m;
  const zabtest::PackModel& fixed = zabtest::FixedPackModel();
  m.entries = {fixed.entries.back(), fixed.entries[0], fixed.entries[15], fixed.entries[4]};
  zabtest::PackModel packed = m;
  packed.compressed = 1;
  packed.scrambled = 1;
  int32_t key = zab::SamplePack::KeyFromSum(zab::PasswordSum("Fuzz"));
  return {{"plain pack", zabtest::SerializePack(m, 0)}, {"packed pack", zabtest::SerializePack(packed, key)}};
}

TEST_F(HostileInput, EveryPrefixOfAPackGivesAResult) {
  Unexpected unexpected;
  for (const auto& [name, pack] : Packs()) {
    for (size_t length = 0; length < std::min(pack.size(), kPrefixLimit); ++length)
      unexpected.Note(name + " cut at " + std::to_string(length), LoadPack(Prefix(pack, length)), {1});
    EXPECT_EQ(LoadPack(pack), 0) << name;
  }
  // The pack that a tune names, cut short next to it.
  zabtest::ModTuneFixture f = zabtest::MakeModTune(zabtest::kModSampleBytes);
  Bytes pack = zabtest::SerializePack(f.pack, 0);
  for (size_t length = 0; length < std::min(pack.size(), kPrefixLimit); ++length)
    unexpected.Note("tune's pack cut at " + std::to_string(length), ConvertTune(f.tune, Prefix(pack, length)), {3});
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

TEST_F(HostileInput, EveryPrefixOfAVorbisStreamDecodesOrFails) {
  const Bytes& stream = zabtest::FixtureVorbisStream();
  ASSERT_FALSE(stream.empty());
  for (size_t length = 0; length <= std::min(stream.size(), kPrefixLimit); ++length) {
    auto output = zab::ByteStream::OpenMemoryWriter();
    int32_t status = zab::DecodeVorbisSample(static_cast<uint32_t>(length), stream.data(), 16, *output);
    EXPECT_TRUE(status == 0 || status == 1) << length;
    EXPECT_EQ(output->size() % 2, 0u) << length;
  }
}

// The offsets of a pack's header and of every entry's fields, the stored
// streams, signatures and names left out.
std::vector<size_t> PackFieldBytes(const zabtest::PackModel& m) {
  std::vector<size_t> at;
  size_t header = 4 + 2 + (m.Has(23) ? 1 : 0) + 1 + 4;
  for (size_t i = 0; i < header; ++i) at.push_back(i);
  size_t p = header;
  int32_t key = zab::SamplePack::KeyFromSum(zab::PasswordSum("Fuzz"));
  for (const auto& e : m.entries) {
    auto take = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) at.push_back(p + i);
      p += n;
    };
    take(5);  // kind and PCM length (these packs are 1.36)
    p += 30;
    zabtest::PackModel one = m;
    one.entries = {e};
    size_t stored = zabtest::SerializePack(one, key).size() - header - 5 - 30 - 2 - 4 - 26 - (m.compressed ? 8 : 4);
    take(4);
    p += stored;
    if (m.compressed) take(4);
    take(6);
    p += 26;
  }
  return at;
}

TEST_F(HostileInput, EveryFlippedBitOfAPacksFieldsGivesAResult) {
  Unexpected unexpected;
  zabtest::PackModel m;
  const zabtest::PackModel& fixed = zabtest::FixedPackModel();
  m.entries = {fixed.entries.back(), fixed.entries[0], fixed.entries[4]};
  for (int compressed = 0; compressed < 2; ++compressed) {
    m.compressed = static_cast<uint8_t>(compressed);
    m.scrambled = static_cast<uint8_t>(compressed);
    int32_t key = compressed ? zab::SamplePack::KeyFromSum(zab::PasswordSum("Fuzz")) : 0;
    Bytes pack = zabtest::SerializePack(m, key);
    ASSERT_EQ(LoadPack(pack), 0);
    for (size_t byte : PackFieldBytes(m))
      for (size_t bit = byte * 8; bit < byte * 8 + 8; ++bit)
        unexpected.Note("pack bit " + std::to_string(bit), LoadPack(Flipped(pack, bit)), {0, 1});
  }
  zabtest::ModTuneFixture f = zabtest::MakeModTune(zabtest::kModSampleBytes);
  Bytes pack = zabtest::SerializePack(f.pack, 0);
  for (size_t byte : PackFieldBytes(f.pack))
    for (size_t bit = byte * 8; bit < byte * 8 + 8; ++bit)
      unexpected.Note("tune's pack bit " + std::to_string(bit), ConvertTune(f.tune, Flipped(pack, bit)), {0, 3, 6});
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

// A container of a tune, the pack it draws from and a text unit.
Bytes SmallContainer() {
  zabtest::ModTuneFixture f = zabtest::MakeModTune({600, 500}, 20, "");
  return zabtest::MakeOrn({{1, "SONG", f.tune},
                           {2, "SAMPLES", zabtest::SerializePack(f.pack, 0)},
                           {3, "README", {'h', 'i'}}});
}

TEST_F(HostileInput, EveryPrefixOfAContainerGivesAResultCode) {
  Unexpected unexpected;
  Bytes orn = SmallContainer();
  ASSERT_LE(orn.size(), kPrefixLimit);
  for (size_t length = 0; length < orn.size(); ++length)
    Container("container cut at " + std::to_string(length), Prefix(orn, length), unexpected);
  std::string path = dir_.File("box.orn");
  zabtest::WriteFile(path, orn);
  ASSERT_EQ(ZABLoadORN(path.c_str()), 0);
  EXPECT_EQ(ZABLoadORNUnit(0, dir_.File("unit.mod").c_str()), 0);
  EXPECT_EQ(ZABCloseORN(), 0);
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

TEST_F(HostileInput, EveryFlippedBitOfAContainersHeadersGivesAResultCode) {
  Unexpected unexpected;
  Bytes orn = SmallContainer();
  // The container's header, then each unit's type, ID and size.
  std::vector<size_t> headerBytes;
  for (size_t i = 0; i < 110; ++i) headerBytes.push_back(i);
  for (size_t p = 110; p + 13 <= orn.size();) {
    for (size_t i = 0; i < 13; ++i) headerBytes.push_back(p + i);
    p += 13 + size_t{zabtest::U32LEAt(orn, p + 9)};
  }
  for (size_t byte : headerBytes)
    for (size_t bit = byte * 8; bit < byte * 8 + 8; ++bit)
      Container("container bit " + std::to_string(bit), Flipped(orn, bit), unexpected);
  EXPECT_EQ(unexpected.count(), 0) << unexpected.text();
}

}  // namespace
