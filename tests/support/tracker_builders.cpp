// Builders of small tracker modules for the handler tests.
#include "support/tracker_builders.h"

#include <algorithm>
#include <cstring>

namespace zab::test {

namespace {

// Growing before the write lets the builders set fields at any offset in any order. The buffer
// never shrinks here, bytes skipped over become zero, and writing at out.size() appends.
void Put8(std::vector<uint8_t>& out, size_t at, uint8_t value) {
  if (out.size() < at + 1) out.resize(at + 1);
  out[at] = value;
}
// Low byte first: 0x0214 is stored as 14 02.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  Put8(out, at, static_cast<uint8_t>(value));
  Put8(out, at + 1, static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  Put16(out, at, static_cast<uint16_t>(value));
  Put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}
// Writes `text` cut to `width` bytes; the rest of the field stays zero.
void PutText(std::vector<uint8_t>& out, size_t at, const std::string& text, size_t width) {
  // The whole field is claimed even when the text is shorter, so the next append starts after the
  // field. Text that fills the width gets no terminating zero.
  if (out.size() < at + width) out.resize(at + width);
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), width));
}
// Overwrites what is already at `at` and grows the buffer only for the part past its end, so data
// may be laid over earlier bytes.
void PutBytes(std::vector<uint8_t>& out, size_t at, const std::vector<uint8_t>& bytes) {
  if (out.size() < at + bytes.size()) out.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}
// A multiple of `step` stays as it is; with step 16, 96 gives 96 and 97 gives 112. `step` must not
// be zero.
size_t RoundUp(size_t value, size_t step) { return (value + step - 1) / step * step; }

}  // namespace

// The same count and seed give the same bytes every time. i * 7 alone repeats every 256 bytes as
// an 8-bit value; adding i >> 8 shifts each block by one, so with seed 1 byte 0 is 31 and byte 256
// is 32.
std::vector<uint8_t> SampleBytes(uint64_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return bytes;
}

// The ranges are positions in the unstripped bytes; they must lie inside them and not overlap.
// Both arguments are copies, so the caller's vectors keep their contents and order.
std::vector<uint8_t> StripSamples(std::vector<uint8_t> bytes, std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  // Going from the last range to the first keeps the remaining positions valid, since each
  // replacement moves only the bytes behind it. With {10, 600} and {626, 400}, cutting at 10 first
  // would move the second sample to 30.
  std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.first > b.first; });
  static const uint8_t kMarker[4] = {'Z', 'A', 'B', '_'};
  for (auto [position, length] : ranges) {
    auto at = bytes.begin() + position;
    bytes.erase(at, at + length);
    // The insert position is worked out afresh because the erase invalidated `at`.
    bytes.insert(bytes.begin() + position, kMarker, kMarker + 4);
  }
  return bytes;
}

// Lays out the fixed header, orders, instrument pointers, sample pointers, 80-byte sample headers
// and then the sample data. Counts, flags and pointers are taken from `module` unchecked, so a
// test can describe a malformed file.
BuiltModule MakeIt(const ItModule& module) {
  BuiltModule built;
  std::vector<uint8_t>& out = built.bytes;
  PutText(out, 0, "IMPM", 4);
  PutText(out, 4, module.songName, 26);
  Put16(out, 32, module.orders);
  Put16(out, 34, module.instruments);
  Put16(out, 36, static_cast<uint16_t>(module.samples.size()));
  Put16(out, 40, 0x0214);  // created with
  Put16(out, 42, 0x0214);  // compatible with
  out.resize(192);
  for (uint16_t i = 0; i < module.orders; ++i) Put8(out, out.size(), 0xFF);
  // The instrument pointers stay zero; only their room is kept.
  out.resize(out.size() + 4u * module.instruments);

  size_t table = out.size();
  size_t headers = table + 4 * module.samples.size();
  size_t dataEnd = headers + 80 * module.samples.size();
  // With one order, no instruments and two samples, the table is at 193, the headers at 201 and
  // the data at 361. Reserving all headers now keeps the last one at its full 80 bytes even if no
  // data follows.
  out.resize(dataEnd);
  for (size_t i = 0; i < module.samples.size(); ++i) {
    const ItSample& sample = module.samples[i];
    size_t header = headers + 80 * i;
    Put32(out, table + 4 * i, static_cast<uint32_t>(header));
    PutText(out, header, sample.signature, 4);
    PutText(out, header + 4, sample.fileName, 12);
    Put8(out, header + 17, 64);  // global volume
    Put8(out, header + 18, sample.flags);
    Put8(out, header + 19, 64);  // default volume
    Put8(out, header + 46, sample.convert);
    Put32(out, header + 48, sample.frames);
    Put32(out, header + 60, sample.rate);

    std::vector<uint8_t> data = sample.data;
    // Generated bytes would not be a valid compressed stream, so a sample with flag 0x08 and no
    // data of its own stays empty.
    if (data.empty() && !(sample.flags & 0x08)) {
      uint64_t frameBytes = ((sample.flags & 0x02) ? 2u : 1u) * ((sample.flags & 0x04) ? 2u : 1u);
      data = SampleBytes(sample.frames * frameBytes, static_cast<uint8_t>(i + 1));
    }
    // A nonzero pointer is used as given, even if it lands on other data; zero places the sample
    // after everything so far.
    size_t at = sample.dataPointer != 0 ? sample.dataPointer : dataEnd;
    Put32(out, header + 72, static_cast<uint32_t>(at));
    PutBytes(out, at, data);
    // The maximum keeps a sample placed at an early pointer from pulling the append position back
    // over existing data.
    dataEnd = std::max(dataEnd, at + data.size());
    built.dataPositions.push_back(static_cast<uint32_t>(at));
  }
  return built;
}

BuiltModule MakeXm(const XmModule& module) {
  BuiltModule built;
  std::vector<uint8_t>& out = built.bytes;
  PutText(out, 0, "Extended Module: ", 17);
  PutText(out, 17, module.moduleName, 20);
  Put8(out, 37, module.marker);
  PutText(out, 38, "FastTracker v2.00", 20);
  Put16(out, 58, module.version);
  Put32(out, 60, module.headerSize);
  Put16(out, 64, 1);  // song length
  Put16(out, 68, 4);  // channels
  Put16(out, 70, static_cast<uint16_t>(module.patternSizes.size()));
  Put16(out, 72, static_cast<uint16_t>(module.instruments.size()));
  Put16(out, 76, 6);    // tempo
  Put16(out, 78, 125);  // BPM
  // The patterns start at 336 whatever header size was stored above, so a test can make the two
  // disagree.
  out.resize(336);

  for (uint16_t packedSize : module.patternSizes) {
    size_t at = out.size();
    Put32(out, at, module.patternHeaderLength);
    Put16(out, at + 5, 64);  // rows
    Put16(out, at + 7, packedSize);
    // The buffer ends at at + 9 here, so the fill value reaches only the packed bytes and not the
    // header.
    out.resize(at + 9 + packedSize, 0x80);  // empty packed notes
  }

  // The seed runs on across instruments, and samples with their own data use one up too, so giving
  // one sample data leaves the others' generated bytes unchanged.
  uint8_t seed = 1;
  for (const XmInstrument& instrument : module.instruments) {
    size_t start = out.size();
    Put32(out, start, instrument.headerSize);
    PutText(out, start + 4, "instrument", 22);
    Put16(out, start + 27, static_cast<uint16_t>(instrument.samples.size()));
    // The field takes bytes 29 to 32, so it exists only in a header of at least 33 bytes.
    if (instrument.headerSize >= 33) Put32(out, start + 29, 40);  // sample header size
    out.resize(std::max(out.size(), start + instrument.headerSize));
    // The stated size decides where the sample headers begin: with 263, the first is at start +
    // 263.
    size_t headers = start + instrument.headerSize;
    out.resize(headers + 40 * instrument.samples.size());
    for (size_t k = 0; k < instrument.samples.size(); ++k) {
      const XmSample& sample = instrument.samples[k];
      size_t header = headers + 40 * k;
      Put32(out, header, sample.length);
      Put8(out, header + 12, 64);  // volume
      Put8(out, header + 13, static_cast<uint8_t>(sample.finetune));
      Put8(out, header + 14, sample.type);
      Put8(out, header + 15, 128);  // panning
      Put8(out, header + 16, static_cast<uint8_t>(sample.relativeNote));
      PutText(out, header + 18, sample.name, 22);
    }
    // An instrument's sample data follows all of its sample headers, in the same order, hence the
    // second loop.
    for (const XmSample& sample : instrument.samples) {
      built.dataPositions.push_back(static_cast<uint32_t>(out.size()));
      const uint8_t sampleSeed = seed++;
      PutBytes(out, out.size(), sample.data.empty() ? SampleBytes(sample.length, sampleSeed) : sample.data);
    }
  }
  return built;
}

BuiltModule MakeS3m(const S3mModule& module) {
  BuiltModule built;
  std::vector<uint8_t>& out = built.bytes;
  PutText(out, 0, module.title, 28);
  Put8(out, 28, module.marker);
  Put8(out, 29, module.fileType);
  Put16(out, 32, module.orders);
  Put16(out, 34, static_cast<uint16_t>(module.instruments.size()));
  Put16(out, 40, 0x1320);  // created with
  Put16(out, 42, module.sampleFormat);
  PutText(out, 44, module.signature, 4);
  Put8(out, 48, 64);  // global volume
  out.resize(96);
  for (uint16_t i = 0; i < module.orders; ++i) Put8(out, out.size(), 0xFF);

  size_t pointers = out.size();
  // Headers are addressed in units of 16 bytes, so they must start on such a boundary. With two
  // orders and one instrument the pointers begin at 98 and end at 100, the header goes to 112 and
  // its pointer is 7. Since 80 is a multiple of 16, later headers stay aligned.
  size_t firstHeader = RoundUp(pointers + 2 * module.instruments.size(), 16);
  size_t dataEnd = firstHeader + 80 * module.instruments.size();
  out.resize(dataEnd);
  for (size_t i = 0; i < module.instruments.size(); ++i) {
    const S3mInstrument& instrument = module.instruments[i];
    size_t header = firstHeader + 80 * i;
    Put16(out, pointers + 2 * i, static_cast<uint16_t>(header / 16));
    Put8(out, header, instrument.type);
    PutText(out, header + 1, instrument.fileName, 12);
    Put8(out, header + 13, instrument.highPointer);
    Put32(out, header + 16, instrument.length);
    Put8(out, header + 28, 64);  // volume
    Put8(out, header + 31, instrument.flags);
    Put32(out, header + 32, instrument.rate);
    PutText(out, header + 48, "s3m instrument", 28);
    PutText(out, header + 76, instrument.type == 1 ? "SCRS" : "", 4);

    size_t at = instrument.dataPointer != 0 ? size_t{instrument.dataPointer} * 16 : RoundUp(dataEnd, 16);
    // Only the low 16 bits of the unit number go here; the high byte at offset 13 comes from the
    // instrument as given.
    Put16(out, header + 14, static_cast<uint16_t>(at / 16));
    built.dataPositions.push_back(static_cast<uint32_t>(at));
    // Other types get a pointer and a recorded position but no data, so positions still match
    // instrument indexes and the next sample may get the same place.
    if (instrument.type != 1) continue;
    uint64_t frameBytes = ((instrument.flags & 0x02) ? 2u : 1u) * ((instrument.flags & 0x04) ? 2u : 1u);
    std::vector<uint8_t> data = instrument.data;
    if (data.empty()) data = SampleBytes(instrument.length * frameBytes, static_cast<uint8_t>(i + 1));
    PutBytes(out, at, data);
    dataEnd = std::max(dataEnd, at + data.size());
  }
  return built;
}

}  // namespace zab::test
