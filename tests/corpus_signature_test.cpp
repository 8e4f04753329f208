// ComputeSignature against the value-by-value walk on every sample of the
// real-module corpus, with and without the peak that matching hands over,
// on the widest instructions and the portable ones.
#include <gtest/gtest.h>

#include "convert/format_table.h"
#include "convert/tune_converter.h"
#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/reference_signature.h"
#include "tune/sample_match.h"

namespace {

// Each sample gets one expected signature from the reference walk, and four results are held
// against it: both instruction choices, each without and with the peak.
TEST(CorpusSignature, EverySampleMatchesTheValueByValueWalk) {
  auto list = zabtest::ReadCorpusList();
  if (!list) GTEST_SKIP() << "no corpus at " << zabtest::CorpusListPath() << " (scripts/fetch-corpus.sh)";
  size_t samples = 0;
  for (const std::string& path : *list) {
    const zab::ModuleType type = zab::TypeFromPath(path);
    // Module types compare as numbers, and one above kTypeMod is left out.
    if (type > zab::kTypeMod) continue;
    zab::TuneConverter converter;
    // A module that does not load is passed over, not failed.
    if (converter.LoadFromMemory(zabtest::ReadFile(path), type) != 0) continue;
    for (const zab::SampleSlot& slot : converter.image().slots) {
      SCOPED_TRACE(path + ", sample " + std::to_string(samples));
      const auto expected = zabtest::ReferenceSignature(slot.data, slot.channels, slot.bits, slot.frameCount);
      // The peak comes from the reference code too, so an error in the library's own peak search
      // cannot hide here.
      const zab::KnownPeak peak = zabtest::ReferencePeak(slot.data, slot.bits);
      for (auto instructions : {zab::WalkInstructions::Widest, zab::WalkInstructions::Portable}) {
        ASSERT_EQ(zab::ComputeSignatureUsing(instructions, slot.data, slot.channels, slot.bits, slot.frameCount),
                  expected);
        ASSERT_EQ(
            zab::ComputeSignatureUsing(instructions, slot.data, slot.channels, slot.bits, slot.frameCount, &peak),
            expected);
      }
      // Runs on across modules, so the trace shows a corpus-wide number.
      ++samples;
    }
  }
  // Fails a run in which nearly everything was skipped.
  EXPECT_GT(samples, 100u);
}

}  // namespace
