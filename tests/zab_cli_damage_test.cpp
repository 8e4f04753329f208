// Damage a user's files can suffer, tried on the real zab process: a bit
// flipped in a raw, an LZO1X, a Vorbis or a scrambled pack (where the
// signature sees it and where it does not), in a tune, in the checksum file,
// and a pack swapped for another collection's of the same name. Every case
// is found by zab check and by zab decode (exit 1, the file named), and
// decode writes nothing wrong: every module it writes is the one the intact
// folder gives. Without the checksum file the tool says once what only the
// signature check can see.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/zab_process.h"

namespace {

namespace fs = std::filesystem;
using zabtest::ZabRun;

using zabtest::Zab;

auto& Show = zabtest::Described;

std::vector<uint8_t> Bytes(const fs::path& path) { return zabtest::ReadFile(path.string()); }

void Put(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(zabtest::WriteFile(path.string(), bytes)) << path;
}

// Modules whose samples are long signed sines (worth coding as Vorbis) and
// noise; `longer` lengthens every sine.
void WriteModules(const fs::path& folder, uint32_t seed, uint32_t longer = 0) {
  for (uint32_t i = 0; i < 3; ++i) {
    zabtest::ModFixture fixture;
    fixture.title = "song " + std::to_string(seed + i);
    fixture.samples.emplace_back("sine", zabtest::MakeSinePcm(12000 + 500 * i + longer, 8, 1, 30 + seed + i));
    fixture.samples.emplace_back("noise", zabtest::NoiseBytes(1500 + 100 * i, seed + i));
    Put(folder / ("song" + std::to_string(i) + ".mod"), zabtest::MakeMod(fixture));
  }
}

void Flip(const fs::path& path, double where, uint8_t mask = 0x10) {
  std::vector<uint8_t> bytes = Bytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  size_t at = static_cast<size_t>(where * static_cast<double>(bytes.size() - 1));
  bytes[at] ^= mask;
  Put(path, bytes);
}

class ZabCliDamage : public ::testing::Test {
 protected:
  fs::path Dir(const std::string& name) const { return fs::path(temp_.path()) / name; }
  zabtest::TempDir temp_;
};

TEST_F(ZabCliDamage, EveryDamageIsFoundByCheckAndDecodeAndNothingWrongIsWritten) {
  WriteModules(Dir("in"), 1);
  WriteModules(Dir("other-in"), 7);
  zabtest::WriteFile(Dir("pw").string(), std::vector<uint8_t>{'h', 'u', 's', 'h', '\n'});
  struct Pack {
    const char* what;
    std::vector<std::string> options;
  };
  const Pack packs[] = {{"raw", {"--no-lzo"}},
                        {"LZO1X", {"--lzo"}},
                        {"Vorbis", {"--lzo", "--vorbis", "0.3"}},
                        {"scrambled", {"--lzo", "--password-file", Dir("pw").string()}}};
  struct Damage {
    const char* what;
    std::function<void(const fs::path& folder)> apply;
    const char* named;  // what the message names
  };
  const Damage damages[] = {
      {"a bit early in the pack's entries", [](const fs::path& f) { Flip(f / "p.dul", 0.05); }, "p.dul"},
      {"a bit mid-pack", [](const fs::path& f) { Flip(f / "p.dul", 0.5, 0x01); }, "p.dul"},
      {"a bit late in the pack", [](const fs::path& f) { Flip(f / "p.dul", 0.97, 0x80); }, "p.dul"},
      {"the pack's header", [](const fs::path& f) { Flip(f / "p.dul", 0.0, 0x02); }, "p.dul"},
      {"a tune's packed image", [](const fs::path& f) { Flip(f / "song1.zab", 0.3); }, "song1.zab"},
      {"a tune's last record", [](const fs::path& f) { Flip(f / "song2.zab", 0.95, 0x01); }, "song2.zab"},
      {"the checksum file", [](const fs::path& f) { Flip(f / "p.dul.sums", 0.5, 0x01); }, "p.dul.sums"},
      {"another collection's pack of the same name",
       [this](const fs::path& f) { fs::copy_file(Dir("other") / "p.dul", f / "p.dul", fs::copy_options::overwrite_existing); },
       "p.dul"},
  };
  for (const Pack& pack : packs) {
    SCOPED_TRACE(pack.what);
    const std::vector<std::string>& options = pack.options;
    std::vector<std::string> password;
    if (std::string(pack.what) == "scrambled") password = {"--password-file", Dir("pw").string()};
    auto encode = [&](const fs::path& in, const fs::path& out) {
      std::vector<std::string> args = {"encode", "-o", out.string(), "-p", "p.dul"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(in.string());
      ZabRun run = Zab(args);
      ASSERT_EQ(run.status, 0) << Show(run);
    };
    fs::remove_all(Dir("intact"));
    fs::remove_all(Dir("other"));
    fs::remove_all(Dir("good"));
    encode(Dir("in"), Dir("intact"));
    encode(Dir("other-in"), Dir("other"));
    std::vector<std::string> decodeGood = {"decode", "-o", Dir("good").string(), Dir("intact").string()};
    decodeGood.insert(decodeGood.begin() + 1, password.begin(), password.end());
    ZabRun good = Zab(decodeGood);
    ASSERT_EQ(good.status, 0) << Show(good);
    for (const Damage& damage : damages) {
      SCOPED_TRACE(damage.what);
      const fs::path folder = Dir("damaged");
      fs::remove_all(folder);
      fs::remove_all(Dir("back"));
      fs::copy(Dir("intact"), folder);
      damage.apply(folder);
      std::vector<std::string> check = {"check", folder.string()};
      check.insert(check.begin() + 1, password.begin(), password.end());
      ZabRun checked = Zab(check);
      EXPECT_EQ(checked.status, 1) << Show(checked);
      EXPECT_NE(checked.err.find(damage.named), std::string::npos) << Show(checked);
      std::vector<std::string> decode = {"decode", "-o", Dir("back").string(), folder.string()};
      decode.insert(decode.begin() + 1, password.begin(), password.end());
      ZabRun decoded = Zab(decode);
      EXPECT_EQ(decoded.status, 1) << Show(decoded);
      EXPECT_NE(decoded.err.find(damage.named), std::string::npos) << Show(decoded);
      std::error_code ec;
      for (fs::directory_iterator it(Dir("back"), ec), end; !ec && it != end; it.increment(ec))
        EXPECT_EQ(Bytes(it->path()), Bytes(Dir("good") / it->path().filename())) << it->path() << " is wrong";
    }
  }
}

// A user who copies another collection's pack together with its checksum
// file: the pack then matches the file, the tunes are not recorded in it, and
// only the signature check would apply, which no longer refuses an entry whose
// signature it cannot show. The modules the tunes would rebuild come out of
// another length than the tunes record, and that is refused.
TEST_F(ZabCliDamage, APackSwappedWithItsChecksumFileWritesNoWrongModule) {
  WriteModules(Dir("in"), 1);
  WriteModules(Dir("other-in"), 7, 640);
  for (uint32_t i = 0; i < 3; ++i)  // names the checksum file does not record for this folder's tunes
    fs::rename(Dir("other-in") / ("song" + std::to_string(i) + ".mod"), Dir("other-in") / ("level" + std::to_string(i) + ".mod"));
  for (const char* folder : {"intact", "other"}) {
    ZabRun encode = Zab({"encode", "-o", Dir(folder).string(), "-p", "p.dul",
                         Dir(std::string(folder) == "intact" ? "in" : "other-in").string()});
    ASSERT_EQ(encode.status, 0) << Show(encode);
  }
  for (const char* file : {"p.dul", "p.dul.sums"})
    fs::copy_file(Dir("other") / file, Dir("intact") / file, fs::copy_options::overwrite_existing);
  ZabRun check = Zab({"check", Dir("intact").string()});
  EXPECT_EQ(check.status, 1) << Show(check);
  ZabRun decode = Zab({"decode", "-o", Dir("back").string(), Dir("intact").string()});
  EXPECT_EQ(decode.status, 1) << Show(decode);
  EXPECT_NE(decode.err.find("but records a module of"), std::string::npos) << Show(decode);
  std::error_code ec;
  for (fs::directory_iterator it(Dir("back"), ec), end; !ec && it != end; it.increment(ec))
    ADD_FAILURE() << it->path() << " was written from another collection's pack";
}

TEST_F(ZabCliDamage, WithoutTheChecksumFileTheToolSaysOnceWhatTheSignatureCheckMisses) {
  WriteModules(Dir("in"), 3);
  ZabRun encode = Zab({"encode", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()});
  ASSERT_EQ(encode.status, 0) << Show(encode);
  fs::remove(Dir("out") / "p.dul.sums");
  ZabRun check = Zab({"check", Dir("out").string()});
  EXPECT_EQ(check.status, 0) << Show(check);
  const std::string note = "only the signature check applies";
  const size_t first = check.err.find(note);
  ASSERT_NE(first, std::string::npos) << Show(check);
  EXPECT_EQ(check.err.find(note, first + 1), std::string::npos) << "said once" << Show(check);
  EXPECT_NE(check.err.find("first half of a sample"), std::string::npos) << Show(check);
  ZabRun decode = Zab({"decode", "-o", Dir("back").string(), Dir("out").string()});
  EXPECT_EQ(decode.status, 0) << Show(decode);
  EXPECT_NE(decode.err.find(note), std::string::npos) << Show(decode);
  // --append writes a checksum file for the pack it grows, and the tunes it adds.
  WriteModules(Dir("more"), 11);
  fs::rename(Dir("more") / "song0.mod", Dir("more") / "extra.mod");
  fs::remove(Dir("more") / "song1.mod");
  fs::remove(Dir("more") / "song2.mod");
  ZabRun append = Zab({"encode", "--append", "-o", Dir("out").string(), "-p", "p.dul", Dir("more").string()});
  ASSERT_EQ(append.status, 0) << Show(append);
  ASSERT_TRUE(fs::exists(Dir("out") / "p.dul.sums"));
  Flip(Dir("out") / "extra.zab", 0.5);
  ZabRun again = Zab({"check", (Dir("out") / "extra.zab").string()});
  EXPECT_EQ(again.status, 1) << Show(again);
  EXPECT_NE(again.err.find("the tune is damaged"), std::string::npos) << Show(again);
}

TEST_F(ZabCliDamage, AppendRefusesADamagedPackAndGrowsTheChecksumFile) {
  WriteModules(Dir("in"), 5);
  WriteModules(Dir("more"), 21);
  for (uint32_t i = 0; i < 3; ++i)
    fs::rename(Dir("more") / ("song" + std::to_string(i) + ".mod"), Dir("more") / ("more" + std::to_string(i) + ".mod"));
  ASSERT_EQ(Zab({"encode", "--lzo", "-o", Dir("out").string(), "-p", "p.dul", Dir("in").string()}).status, 0);
  const std::vector<uint8_t> intact = Bytes(Dir("out") / "p.dul");
  Flip(Dir("out") / "p.dul", 0.4, 0x01);
  const std::vector<uint8_t> damaged = Bytes(Dir("out") / "p.dul");
  ZabRun refused = Zab({"encode", "--append", "-o", Dir("out").string(), "-p", "p.dul", Dir("more").string()});
  EXPECT_EQ(refused.status, 1) << Show(refused);
  EXPECT_NE(refused.err.find("is damaged: entry"), std::string::npos) << Show(refused);
  EXPECT_EQ(Bytes(Dir("out") / "p.dul"), damaged) << "left as it was";
  EXPECT_FALSE(fs::exists(Dir("out") / "more0.zab"));
  Put(Dir("out") / "p.dul", intact);
  ZabRun grown = Zab({"encode", "--append", "-o", Dir("out").string(), "-p", "p.dul", Dir("more").string()});
  ASSERT_EQ(grown.status, 0) << Show(grown);
  const std::vector<uint8_t> sumsBytes = Bytes(Dir("out") / "p.dul.sums");
  const std::string sums(sumsBytes.begin(), sumsBytes.end());
  for (const char* tune : {"song0.zab", "song2.zab", "more0.zab", "more2.zab"})
    EXPECT_NE(sums.find(std::string("\ntune ") + tune + " "), std::string::npos) << tune << "\n" << sums;
  ZabRun check = Zab({"check", Dir("out").string()});
  EXPECT_EQ(check.status, 0) << Show(check);
  EXPECT_EQ(check.err.find("only the signature check"), std::string::npos) << Show(check);
}

}  // namespace
