// Builders for MOD modules and ZAB tunes.
#include "support/module_builders.h"

#include <algorithm>
#include <stdexcept>

#include "lzo/lzo_block.h"
#include "pack/sample_pack.h"
#include "pack/pack_writer.h"
#include "support/pack_fixtures.h"
#include "stream/byte_writer.h"

namespace zabtest {

// Builds test inputs in memory: noise bytes, MOD modules, tunes that carry a compressed module
// image plus sample records, and packs to resolve those records. MakeMod and MakeTune write their
// fields strictly in file order, and optional fixture values replace derived ones so that a header
// can disagree with its data. MakeManyRecordTune combines the noise, a one-entry pack and MakeTune
// into a matching set of pack, tune and expected module.
std::vector<uint8_t> NoiseBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (auto& b : bytes) {
    // A xorshift step on 32-bit state: the same seed gives the same bytes on every run.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 11);
  }
  return bytes;
}

namespace {

// Writes exactly width bytes: longer text is cut without a terminator, shorter text is padded with
// zeros.
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void PutU16BE(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Takes the highest of all 128 orders, even those past songLength, plus one. With flt8 two
// neighbouring orders share a pattern: a highest order of 7 becomes 3, giving 4 patterns.
uint32_t PatternCount(const ModFixture& fixture) {
  uint32_t highest = 0;
  for (uint8_t o : fixture.orders) highest = std::max<uint32_t>(highest, fixture.flt8 ? o >> 1 : o);
  return highest + 1;
}

}  // namespace

uint32_t ModSampleStart(const ModFixture& fixture) {
  // Title 20, headers of 30 bytes, length and restart 2, orders 128: 20 + 450 + 130 = 600, or 20 +
  // 930 + 130 + 4 for the signature = 1084.
  uint32_t header = fixture.fifteenSamples ? 600 : 1084;
  return header + PatternCount(fixture) * fixture.patternBytes;
}

std::vector<uint8_t> MakeMod(const ModFixture& fixture) {
  const size_t headers = fixture.fifteenSamples ? 15 : 31;
  if (fixture.samples.size() > headers) throw std::invalid_argument("too many samples for the layout");
  std::vector<uint8_t> out;
  PutText(out, fixture.title, 20);
  for (size_t i = 0; i < headers; ++i) {
    ModSampleFixture empty;
    const ModSampleFixture& s = i < fixture.samples.size() ? fixture.samples[i] : empty;
    PutText(out, s.name, 22);
    // The header counts 16-bit words, so 1000 data bytes give 500; an explicit value changes only
    // the header, not the data written below.
    PutU16BE(out, s.words.value_or(static_cast<uint16_t>(s.data.size() / 2)));
    out.push_back(0);     // finetune
    out.push_back(64);    // volume
    PutU16BE(out, 0);     // loop start
    PutU16BE(out, 1);     // loop length
  }
  out.push_back(fixture.songLength);
  out.push_back(fixture.restart);
  out.insert(out.end(), fixture.orders.begin(), fixture.orders.end());
  if (!fixture.fifteenSamples) PutText(out, fixture.signature, 4);
  // Supplied pattern data goes in as it is, so ModSampleStart matches this file only if its size
  // is PatternCount times patternBytes.
  if (fixture.patternData) {
    out.insert(out.end(), fixture.patternData->begin(), fixture.patternData->end());
  } else {
    const uint32_t patterns = PatternCount(fixture);
    for (uint64_t i = 0; i < uint64_t{patterns} * fixture.patternBytes; ++i)
      out.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
  for (const ModSampleFixture& s : fixture.samples) out.insert(out.end(), s.data.begin(), s.data.end());
  // The cut comes last and can only shorten the file; a cutAt beyond the end changes nothing.
  if (fixture.cutAt && *fixture.cutAt < out.size()) out.resize(*fixture.cutAt);
  return out;
}

std::vector<uint8_t> MakeTune(const TuneFixture& fixture) {
  // Tells whether the layout has a field introduced in version 1.from; for any major other than 1
  // all such fields are left out.
  auto has = [&](uint8_t from) { return fixture.major == 1 && fixture.minor >= from; };
  std::vector<uint8_t> packed;
  uint32_t packedLength = 0;
  if (zab::LzoCompress(fixture.image.data(), static_cast<uint32_t>(fixture.image.size()), zab::LzoLevel::Fast, &packed, &packedLength) !=
      zab::kLzoOk)
    throw std::runtime_error("compression failed");

  std::vector<uint8_t> out;
  zab::ByteWriter w(out);
  PutText(out, fixture.magic, 4);
  w.U8(fixture.major);
  w.U8(fixture.minor);
  w.Text(fixture.packName, 26);
  if (has(11)) w.Text(fixture.sourceExtension, 5);
  // An override makes the stated length differ from the image, while the packed length after it
  // stays true.
  w.U32LE(fixture.imageLength.value_or(static_cast<uint32_t>(fixture.image.size())));
  w.U32LE(packedLength);
  w.Bytes(packed);
  w.U32LE(fixture.sampleCount.value_or(static_cast<uint32_t>(fixture.records.size())));
  if (has(19)) {
    w.U32LE(static_cast<uint32_t>(fixture.extras.size()));
    for (uint32_t e : fixture.extras) w.U32LE(e);
  }
  w.I32LE(fixture.sizeDelta);
  // A record takes 8 bytes before 1.12, 12 from there and 18 from 1.15.
  for (const TuneRecordFixture& r : fixture.records) {
    w.U32LE(r.packIndex);
    w.U32LE(r.sourceLength);
    if (has(12)) w.U32LE(r.position);
    if (has(15)) {
      w.U8(r.transform);
      w.U32LE(r.parameter);
      w.U8(r.volume);
    }
  }
  if (fixture.trailer) w.U16LE(0);
  return out;
}

// Every record keeps the default pack index 0, so one stored sample serves them all, however large
// count is.
ManyRecordTune MakeManyRecordTune(uint32_t count, bool ascending) {
  ManyRecordTune made;
  const std::vector<uint8_t> sample = NoiseBytes(kManyRecordsSampleBytes, 77);
  const std::vector<zab::PackEntry> entries = {MakeRawEntry(sample, 8, 1, "many")};
  made.pack = zab::WritePack(zab::PackOptions{}, entries);
  TuneFixture fixture;
  fixture.packName = "many.dul";
  fixture.image.reserve(1 + size_t{4} * count);
  fixture.image.push_back('H');
  made.module.reserve(1 + size_t{kManyRecordsSampleBytes} * count);
  made.module.push_back('H');
  fixture.records.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    fixture.image.insert(fixture.image.end(), {'Z', 'A', 'B', '_'});
    made.module.insert(made.module.end(), sample.begin(), sample.end());
    TuneRecordFixture& record = fixture.records[i];
    record.sourceLength = kManyRecordsSampleBytes;
    // Ascending, marker i has moved to 1 + sample size * i once the i samples before it are
    // expanded. Otherwise the markers are taken from the end, where expanding one leaves earlier
    // ones in place: for count 3 the positions are 9, 5, 1.
    record.position = ascending ? 1 + kManyRecordsSampleBytes * i : 1 + 4 * (count - 1 - i);
  }
  // Record i puts its sample at marker count - 1 - i, so the samples come
  // out in the reverse order of the records: all alike, the same bytes.
  made.tune = MakeTune(fixture);
  return made;
}

void WriteCacheAsPack(const std::string& path, const zab::SamplePack& cache) {
  std::vector<zab::PackEntry> entries;
  // Entries keep the cache's order, so a tune's pack indexes mean the same samples in the file.
  for (const zab::PackSample& sample : cache.entries()) entries.push_back(zab::EntryFromPackSample(sample));
  WriteFileBytes(path, zab::WritePack(zab::PackOptions{}, entries));
}

}  // namespace zabtest
