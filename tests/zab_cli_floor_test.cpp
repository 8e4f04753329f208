// zab encode and verify --min-snr, run as a user runs them: the floor given
// or taken by default wherever the option stands, the summary and --json
// saying what the lossy run did, and zab info reading each entry's quality
// back from the pack that encode wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/zab_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zabtest::ZabRun;

using zabtest::Zab;

auto& Show = zabtest::Described;

// Silence with a click: what a fixed low quality smears below any floor.
std::vector<uint8_t> Click(size_t bytes) {
  std::vector<uint8_t> pcm(bytes, 0);
  for (size_t i = 0; i < 6; ++i) pcm[bytes / 2 + i] = i % 2 == 0 ? 0x70 : 0x90;
  return pcm;
}

class CliFloor : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = fs::path(dir_.path()) / "in";
    fs::create_directories(in_);
    auto put = [&](const char* name, std::vector<std::vector<uint8_t>> samples) {
      zabtest::ModFixture fixture;
      for (size_t i = 0; i < samples.size(); ++i) fixture.samples.emplace_back("s" + std::to_string(i), samples[i]);
      ASSERT_TRUE(zabtest::WriteFile((in_ / name).string(), zabtest::MakeMod(fixture)));
    };
    put("tones.mod", {zabtest::MakeSinePcm(16000, 8, 1, 40), zabtest::MakeSinePcm(12000, 8, 1, 23)});
    put("click.mod", {Click(16000)});
    put("noise.mod", {zabtest::NoiseBytes(16000, 5)});
  }

  fs::path Out(const std::string& name) const { return fs::path(dir_.path()) / name; }

  zabtest::TempDir dir_;
  fs::path in_;
};

json Json(const ZabRun& run) { return json::parse(run.out, nullptr, false); }

// --min-snr without a value, before the inputs or after them, holds the
// default floor; with one (after a space or an =) that floor.
TEST_F(CliFloor, TheFloorIsTakenWhereverTheOptionStands) {
  struct Case {
    std::vector<std::string> args;
    double floor;
  } cases[] = {
      {{"--min-snr", "-p", "PACK", "IN"}, 20},
      {{"-p", "PACK", "IN", "--min-snr"}, 20},
      {{"-p", "PACK", "--min-snr", "IN"}, 20},
      {{"-p", "PACK", "--min-snr", "25", "IN"}, 25},
      {{"-p", "PACK", "--min-snr=12.5", "-q", "1", "IN"}, 12.5},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path pack = Out("out" + std::to_string(n++)) / "p.dul";
    std::vector<std::string> args = {"encode", "--json"};
    for (const std::string& a : c.args) args.push_back(a == "PACK" ? pack.string() : a == "IN" ? in_.string() : a);
    const ZabRun run = Zab(args);
    ASSERT_EQ(run.status, 0) << Show(run);
    const json out = Json(run);
    ASSERT_TRUE(out.contains("pack")) << run.out;
    const json& v = out["pack"]["vorbis"];
    EXPECT_EQ(v["min_snr_db"].get<double>(), c.floor) << run.out;
    EXPECT_GE(v["worst_snr_db"].get<double>(), c.floor) << run.out;
    EXPECT_GE(v["median_snr_db"].get<double>(), v["worst_snr_db"].get<double>());
    EXPECT_LE(v["lowest_quality"].get<double>(), v["highest_quality"].get<double>());
  }
  for (const char* bad : {"--min-snr=0", "--min-snr=-3", "--min-snr=500"}) {
    const ZabRun run = Zab({"encode", bad, "-p", Out("bad/p.dul").string(), in_.string()});
    EXPECT_EQ(run.status, 2) << bad << "\n" << Show(run);
    EXPECT_NE(run.err.find("not a floor"), std::string::npos) << run.err;
  }
}

// The summary says how the entries were coded (the click climbs above the
// start), and zab info reads each coded entry's quality back from the pack, the lowest
// and the highest being what encode reported.
TEST_F(CliFloor, TheSummaryAndInfoSayWhatEachEntryWasCodedAt) {
  const fs::path pack = Out("out") / "p.dul";
  const ZabRun text = Zab({"encode", "-q", "0", "--min-snr", "18", "-p", pack.string(), in_.string()});
  ASSERT_EQ(text.status, 0) << Show(text);
  EXPECT_NE(text.out.find("Vorbis:    4 new entries coded at -q 0 to "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(floor 18.0 dB)\n"), std::string::npos) << text.out;

  const ZabRun again = Zab({"encode", "--json", "-f", "-q", "0", "--min-snr", "18", "-p", pack.string(), in_.string()});
  ASSERT_EQ(again.status, 0) << Show(again);
  const json v = Json(again)["pack"]["vorbis"];
  EXPECT_EQ(v["coded_entries"], 4);
  EXPECT_EQ(v["too_large_entries"], 0);
  EXPECT_EQ(v["below_floor_entries"], 0);
  EXPECT_EQ(v["lowest_quality"].get<double>(), 0.0);
  EXPECT_GT(v["highest_quality"].get<double>(), 0.0) << "the click is coded above the start";

  const ZabRun info = Zab({"info", "--json", pack.string()});
  ASSERT_EQ(info.status, 0) << Show(info);
  const json d = Json(info);
  const json& entries = d.is_array() ? d[0]["entries"] : d["entries"];
  double lowest = 99, highest = -99;
  int vorbis = 0;
  for (const json& e : entries) {
    if (e["kind"] != "vorbis") {
      EXPECT_FALSE(e.contains("quality")) << e;
      continue;
    }
    ++vorbis;
    ASSERT_TRUE(e["quality"].is_number()) << e;
    lowest = std::min(lowest, e["quality"].get<double>());
    highest = std::max(highest, e["quality"].get<double>());
  }
  EXPECT_EQ(vorbis, 4);
  // info gives -q's scale, encode's JSON libvorbis's.
  EXPECT_NEAR(lowest, v["lowest_quality"].get<double>() * 10, 0.051);
  EXPECT_NEAR(highest, v["highest_quality"].get<double>() * 10, 0.051);

  const ZabRun table = Zab({"info", pack.string()});
  ASSERT_EQ(table.status, 0) << Show(table);
  EXPECT_NE(table.out.find(" -q "), std::string::npos) << table.out;
}

// A scrambled pack's streams tell their quality only with its password.
TEST_F(CliFloor, AScrambledPackTellsItsQualitiesWithItsPassword) {
  const fs::path pack = Out("out") / "p.dul";
  const std::vector<std::string> password = {"ZAB_PASSWORD=a password"};
  ASSERT_EQ(Zab({"encode", "--min-snr", "-p", pack.string(), in_.string()}, password).status, 0);
  // The qualities of the Vorbis entries info gives, null where not told.
  auto qualities = [&](const ZabRun& run) {
    std::vector<json> found;
    const json d = Json(run);
    for (const json& e : (d.is_array() ? d[0] : d)["entries"])
      if (e["kind"] == "vorbis") found.push_back(e["quality"]);
    return found;
  };
  const ZabRun without = Zab({"info", "--json", pack.string()});
  ASSERT_EQ(without.status, 0) << Show(without);
  EXPECT_NE(without.out.find("give its password in ZAB_PASSWORD"), std::string::npos) << without.out;
  const std::vector<json> unknown = qualities(without);
  ASSERT_FALSE(unknown.empty()) << without.out;
  for (const json& q : unknown) EXPECT_TRUE(q.is_null()) << without.out;
  const ZabRun with = Zab({"info", "--json", pack.string()}, password);
  ASSERT_EQ(with.status, 0) << Show(with);
  const std::vector<json> known = qualities(with);
  ASSERT_EQ(known.size(), unknown.size());
  for (const json& q : known) EXPECT_TRUE(q.is_number() && q.get<double>() >= 3.0) << with.out;
}

// verify holds the same floor and measures each module's worst sample: none
// below it.
TEST_F(CliFloor, VerifyMeasuresTheFloorHeld) {
  const ZabRun run = Zab({"verify", "--json", "--min-snr", in_.string()});
  ASSERT_EQ(run.status, 0) << Show(run);
  const json out = Json(run);
  ASSERT_TRUE(out.contains("worst_snr_db_by_format")) << run.out;
  EXPECT_GE(out["worst_snr_db_by_format"]["MOD"].get<double>(), 20.0) << run.out;
  EXPECT_EQ(out["vorbis"]["min_snr_db"].get<double>(), 20.0);
}

}  // namespace
