// The IT, XM and S3M handlers on real modules (fetched by
// scripts/fetch-corpus.sh): every module imports, every slot holds the bytes
// at its listed position, and the listed samples lie in ascending,
// non-overlapping order, which putting samples back in list order relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "convert/format_table.h"
#include "support/bytes.h"
#include "support/corpus.h"
#include "support/files.h"

namespace zab {
namespace {

using zabtest::U16LEAt;
using zabtest::U32LEAt;

// The corpus modules whose extension is `extension` (".it"), in any letter case.
std::vector<std::string> ModulesWithExtension(const std::string& extension) {
  std::vector<std::string> paths;
  // A missing list reads as an empty one, so a caller that must tell the two apart checks
  // ReadCorpusList itself.
  for (const std::string& path : zabtest::ReadCorpusList().value_or(std::vector<std::string>{}))
    if (zabtest::LowerExtension(path) == extension) paths.push_back(path);
  return paths;
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Compressed samples of an IT module, counted from its headers directly.
uint32_t CompressedItSamples(const std::vector<uint8_t>& bytes) {
  uint32_t orders = U16LEAt(bytes, 32), instruments = U16LEAt(bytes, 34), samples = U16LEAt(bytes, 36);
  // The 192-byte header is followed by one byte per order, then 4-byte offsets of the instruments,
  // then those of the samples. With 10 orders and 2 instruments the sample table starts at 192 +
  // 10 + 8 = 210.
  size_t table = 192 + orders + 4 * instruments;
  uint32_t compressed = 0;
  // Stops at the first table entry that would cross the end of the file. Entering the loop also
  // proves at least 196 bytes, so the subtraction of 18 below cannot wrap.
  for (uint32_t i = 0; i < samples && table + 4 * i + 4 <= bytes.size(); ++i) {
    uint32_t header = U32LEAt(bytes, table + 4 * i);
    // Bit 3 of the flags byte, 18 bytes into the sample header, marks compressed data.
    if (header < bytes.size() - 18 && (bytes[header + 18] & 0x08)) ++compressed;
  }
  return compressed;
}

// Totals over all modules of one format. Order findings are gathered here instead of failing at
// once, so one run names every offending module.
struct Summary {
  uint32_t modules = 0;
  uint32_t samples = 0;
  uint32_t cutSamples = 0;
  std::vector<std::string> findings;
};

// Imports one real module and checks every slot against the file; records
// samples out of position order, and fails on overlapping ones.
void CheckModule(uint32_t type, const std::string& path, Summary& summary) {
  SCOPED_TRACE(path);
  std::vector<uint8_t> bytes = zabtest::ReadFile(path);
  // A failed ASSERT leaves only this function; CheckFormat goes on with the next module.
  ASSERT_FALSE(bytes.empty());
  SampleOffsetList list;
  // Listing and importing each use a new handler, so neither can lean on state left by the other.
  ASSERT_EQ(CreateHandler(type)->SampleOffsets(bytes, list), 0);
  ModuleImage image;
  ASSERT_EQ(CreateHandler(type)->Import(bytes, image), 0);
  // Equal counts let one index serve both the list and the slots below.
  ASSERT_EQ(image.sampleCount(), list.count());
  EXPECT_EQ(image.bytes, bytes);
  ++summary.modules;
  summary.samples += list.count();

  for (uint32_t i = 0; i < list.count(); ++i) {
    const auto& e = list.entries[i];
    const SampleSlot& slot = image.slots[i];
    // Widened to 64 bits so that the sum cannot wrap. This must stop the function, because the
    // comparison below reads the file from this position.
    ASSERT_LE(uint64_t{e.position} + e.byteLength, bytes.size());
    EXPECT_EQ(slot.length(), e.byteLength);
    EXPECT_EQ(image.sourceLengths[i], e.byteLength);
    EXPECT_TRUE(std::equal(slot.data.begin(), slot.data.end(), bytes.begin() + e.position)) << "slot " << i;
    // Counted for the report, not failed. A 16-bit stereo sample of 250 frames needs 1000 bytes,
    // so a listed length of 1001 counts as cut.
    if (uint64_t{e.frameCount} * e.channels * (e.bits / 8) != e.byteLength) ++summary.cutSamples;
    if (i > 0 && e.position < list.entries[i - 1].position)
      summary.findings.push_back(FileName(path) + ": sample " + std::to_string(i) + " lies before sample " +
                                 std::to_string(i - 1));
  }

  // Sorting a copy keeps the overlap check independent of the list order. Once sorted, comparing
  // neighbours is enough: if each sample starts at or after the end of the one before, no two can
  // overlap.
  auto sorted = list.entries;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.position < b.position; });
  // Samples may touch: after 50 bytes at 100, a start at 150 passes and 149 fails.
  for (size_t i = 1; i < sorted.size(); ++i)
    EXPECT_GE(sorted[i].position, uint64_t{sorted[i - 1].position} + sorted[i - 1].byteLength)
        << "samples at " << sorted[i - 1].position << " and " << sorted[i].position << " overlap";
}

void Report(const std::string& format, const Summary& summary) {
  std::cout << format << ": " << summary.modules << " modules, " << summary.samples << " listed samples, "
            << summary.cutSamples << " with a length that is not whole frames\n";
  for (const std::string& finding : summary.findings) std::cout << "  not ascending: " << finding << "\n";
}

void CheckFormat(uint32_t type, const std::string& extension) {
  // The skip returns from this function only, which ends the test because each caller does nothing
  // else.
  if (!zabtest::ReadCorpusList())
    GTEST_SKIP() << "no module list at " << zabtest::CorpusListPath() << "; run scripts/fetch-corpus.sh";
  std::vector<std::string> paths = ModulesWithExtension(extension);
  if (paths.empty()) GTEST_SKIP() << "no " << extension << " modules in the corpus";
  Summary summary;
  for (const std::string& path : paths) CheckModule(type, path, summary);
  Report(extension, summary);
  // CheckModule counts a module only once its import checks have passed, so one that gave up early
  // shows here as well.
  EXPECT_EQ(summary.modules, paths.size());
  EXPECT_TRUE(summary.findings.empty()) << "samples out of position order; see the list above";
}

TEST(CorpusTrackers, ImpulseTrackerModulesImport) { CheckFormat(kTypeIt, ".it"); }
TEST(CorpusTrackers, FastTrackerModulesImport) { CheckFormat(kTypeXm, ".xm"); }
TEST(CorpusTrackers, ScreamTrackerModulesImport) { CheckFormat(kTypeS3m, ".s3m"); }

TEST(CorpusTrackers, CompressedItSamplesAreNotListed) {
  if (!zabtest::ReadCorpusList()) GTEST_SKIP() << "no module list at " << zabtest::CorpusListPath();
  uint32_t total = 0;
  for (const std::string& path : ModulesWithExtension(".it")) {
    std::vector<uint8_t> bytes = zabtest::ReadFile(path);
    SampleOffsetList list;
    ASSERT_EQ(CreateHandler(kTypeIt)->SampleOffsets(bytes, list), 0) << path;
    uint32_t compressed = CompressedItSamples(bytes);
    uint32_t samples = U16LEAt(bytes, 36);
    // An upper bound, since a sample in neither group leaves the sum short. With 20 samples, 5 of
    // them compressed, at most 15 may be listed.
    EXPECT_LE(list.count() + compressed, samples) << path;
    std::cout << FileName(path) << ": " << samples << " samples, " << compressed << " compressed, " << list.count()
              << " listed\n";
    total += compressed;
  }
  std::cout << "compressed IT samples in the corpus: " << total << "\n";
}

}  // namespace
}  // namespace zab
