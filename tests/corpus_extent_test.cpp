// Each handler's extent on every module of the real-module corpus: a module
// that loads has a known extent (all but MODs without a signature naming
// their channels) that lies inside its file, and the module cut anywhere
// before its extent is seen as cut short, at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/format_table.h"
#include "convert/tune_converter.h"
#include "support/corpus.h"
#include "support/files.h"

namespace {

TEST(CorpusExtent, RealModulesLieInsideTheirFileAndEveryCutIsSeen) {
  auto list = zabtest::ReadCorpusList();
  if (!list) GTEST_SKIP() << "no corpus at " << zabtest::CorpusListPath() << " (scripts/fetch-corpus.sh)";
  size_t known = 0;
  for (const std::string& path : *list) {
    const zab::ModuleType type = zab::TypeFromPath(path);
    if (type > zab::kTypeMod) continue;
    const std::vector<uint8_t> bytes = zabtest::ReadFile(path);
    zab::TuneConverter converter;
    if (converter.LoadFromMemory(bytes, type) != 0) continue;
    SCOPED_TRACE(path);
    const auto handler = zab::CreateHandler(type);
    const std::span<const uint8_t> whole(bytes);
    const zab::ModuleExtent extent = handler->Extent(whole);
    if (!extent.known) {
      EXPECT_EQ(type, zab::kTypeMod);
      continue;
    }
    ++known;
    ASSERT_TRUE(extent.exact);
    ASSERT_LE(extent.end, bytes.size());
    for (uint64_t i = 0; i <= 16; ++i) {
      const size_t cut = static_cast<size_t>(extent.end * i / 17);
      const zab::ModuleExtent part = handler->Extent(whole.first(cut));
      ASSERT_TRUE(!part.known || part.end > cut) << "cut at " << cut;
    }
    const zab::ModuleExtent last = handler->Extent(whole.first(static_cast<size_t>(extent.end) - 1));
    ASSERT_TRUE(!last.known || last.end >= extent.end) << "one byte short";
    const zab::ModuleExtent held = handler->Extent(whole.first(static_cast<size_t>(extent.end)));
    ASSERT_TRUE(held.known && held.exact && held.end == extent.end);
  }
  EXPECT_GT(known, 20u);
}

}  // namespace
