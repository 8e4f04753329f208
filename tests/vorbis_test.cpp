// DecodeVorbisSample on real libvorbisenc streams: channels, widths, chains,
// streams that break off, input that is not Ogg Vorbis, and the conversion
// of decoded values.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <limits>
#include <new>

#include <ogg/ogg.h>

#include "pack/vorbis_decode.h"
#include "pack/vorbis_encode.h"
#include "stream/byte_stream.h"
#include "support/allocations.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"

ZABTEST_RECORD_ALLOCATIONS()

namespace {

using zabtest::DecodeAll;

// The index counts values, not bytes, so at 16 bits value 3 sits in bytes 6 and 7, low byte first.
// The casts restore the sign: bytes 0x01 0x80 make 0x8001, which reads as -32767, and a single
// byte 0xFF reads as -1. A width other than 8 is read as 16.
int Value(const std::vector<uint8_t>& pcm, size_t index, size_t bits) {
  if (bits == 8) return static_cast<int8_t>(pcm[index]);
  return static_cast<int16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8));
}

// Mean absolute difference of one channel, relative to full scale.
double ChannelError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t bits, size_t channels,
                    size_t c) {
  // The frame count comes from the first buffer alone, so the second must be at least as long;
  // callers check sizes beforehand. 80000 bytes of 16-bit stereo are 20000 frames. An empty buffer
  // gives 0/0, a NaN, which fails a less-than check instead of passing as a perfect match.
  size_t frames = a.size() / (bits / 8) / channels;
  double sum = 0;
  for (size_t j = 0; j < frames; ++j)
    sum += std::abs(Value(a, j * channels + c, bits) - Value(b, j * channels + c, bits));
  // Dividing by full scale lets one tolerance serve both widths: 0.02 is about 655 steps at 16
  // bits and about 2.5 at 8.
  return sum / static_cast<double>(frames) / (bits == 8 ? 128.0 : 32768.0);
}

TEST(VorbisConversion, ScalesTruncatesAndClamps) {
  // The scale is 32767 or 127 and the fraction is dropped towards zero: 0.5 gives 16383.5, hence
  // 16383, and -0.5 gives -16383. So -1.0 lands on -32767, and only values beyond it are clamped
  // to -32768. 0.99999 tells truncation from rounding, which would give 32767. NaN has no order to
  // clamp by and must come out as 0.
  struct Case {
    float x;
    int v16, v8;
  } cases[] = {
      {1.0f, 32767, 127},    {-1.0f, -32767, -127}, {1.5f, 32767, 127}, {-1.5f, -32768, -128},
      {0.99999f, 32766, 126}, {0.5f, 16383, 63},    {-0.5f, -16383, -63}, {0.0f, 0, 0},
      {1e30f, 32767, 127},   {-1e30f, -32768, -128},
      {std::numeric_limits<float>::infinity(), 32767, 127},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(zab::VorbisValueTo16(c.x), c.v16);
    EXPECT_EQ(zab::VorbisValueTo8(c.x), c.v8);
  }
}

TEST(VorbisDecode, RealStreamsGiveTheirPcmInterleavedLeftFirst) {
  // Input and output widths vary independently, since the decoder's output width need not match
  // the PCM that was encoded.
  struct Case {
    uint16_t inBits, channels, outBits;
  } cases[] = {{16, 1, 16}, {16, 2, 16}, {8, 1, 8}, {8, 2, 8}, {16, 2, 8}, {8, 1, 16}};
  const uint32_t frames = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inBits << "-bit " << c.channels << " channels to " << c.outBits);
    auto stream = zab::EncodeVorbis(zabtest::MakeSinePcm(frames, c.inBits, c.channels), c.inBits, c.channels,
                                         22050, 0.6f);
    ASSERT_FALSE(stream.empty());
    // Starts at a value other than the expected one, so a result that is never written fails the
    // check.
    int32_t result = 1;
    auto pcm = DecodeAll(stream, c.outBits, &result);
    EXPECT_EQ(result, 0);
    // Fatal on mismatch, because the per-channel comparison below indexes the reference by this
    // length. For 16-bit stereo it is 20000 * 2 * 2 = 80000 bytes.
    ASSERT_EQ(pcm.size(), size_t{frames} * c.channels * (c.outBits / 8));
    auto reference = zabtest::MakeSinePcm(frames, c.outBits, c.channels);
    for (size_t ch = 0; ch < c.channels; ++ch) EXPECT_LT(ChannelError(pcm, reference, c.outBits, c.channels, ch), 0.02);
    if (c.channels == 2) {
      // The channels differ, so swapped channels would be far off.
      auto swapped = reference;
      size_t width = c.outBits / 8u;
      // Each step covers one stereo frame and exchanges its halves: at 16 bits, bytes 0-1 trade
      // places with bytes 2-3.
      for (size_t at = 0; at < swapped.size(); at += 2 * width)
        std::swap_ranges(swapped.data() + at, swapped.data() + at + width, swapped.data() + at + width);
      EXPECT_GT(ChannelError(pcm, swapped, c.outBits, 2, 0), 0.1);
    }
  }
}

TEST(VorbisDecode, EightBitOutputIsTheSameSignalScaled) {
  auto stream = zab::EncodeVorbis(zabtest::MakeSinePcm(5000, 16, 2), 16, 2, 44100, 0.4f);
  auto wide = DecodeAll(stream, 16);
  auto narrow = DecodeAll(stream, 8);
  ASSERT_EQ(wide.size(), 2 * narrow.size());
  // Both widths truncate, so they may differ by just under one 8-bit step: a decoded 0.5 is 63
  // here, while 16383 scales to about 63.5.
  for (size_t i = 0; i < narrow.size(); ++i) ASSERT_NEAR(Value(narrow, i, 8), Value(wide, i, 16) * 127.0 / 32767, 1.0);
}

TEST(VorbisDecode, WidthsOtherThanEightAreSixteen) {
  auto stream = zab::EncodeVorbis(zabtest::MakeSinePcm(3000, 8, 1), 8, 1, 8363, 0.4f);
  auto sixteen = DecodeAll(stream, 16);
  for (int width : {0, 12, 24, -8}) EXPECT_EQ(DecodeAll(stream, width), sixteen) << width;
}

TEST(VorbisDecode, ChainedStreamsFollowOneAnother) {
  auto first = zab::EncodeVorbis(zabtest::MakeSinePcm(30000, 16, 1, 40), 16, 1, 22050, 0.5f);
  auto second = zab::EncodeVorbis(zabtest::MakeSinePcm(12345, 16, 1, 90), 16, 1, 22050, 0.5f);
  auto chain = first;
  chain.insert(chain.end(), second.begin(), second.end());
  // The expectation is built from separate decodes of the two parts, not from the source sines, so
  // the comparison can be exact although the coding is lossy.
  auto expected = DecodeAll(first, 16);
  auto tail = DecodeAll(second, 16);
  expected.insert(expected.end(), tail.begin(), tail.end());
  int32_t result = 1;
  EXPECT_EQ(DecodeAll(chain, 16, &result), expected);
  EXPECT_EQ(result, 0);
  // Pins the length independently of the decoder, which produced both sides of the comparison
  // above: 42345 values, 84690 bytes.
  EXPECT_EQ(expected.size(), (30000u + 12345u) * 2);
}

TEST(VorbisDecode, StreamThatBreaksOffGivesWhatCameBefore) {
  auto stream = zab::EncodeVorbis(zabtest::MakeSinePcm(150000, 16, 2, 37), 16, 2, 44100, 0.8f);
  auto whole = DecodeAll(stream, 16);
  stream.resize(stream.size() / 2);
  int32_t result = 1;
  auto part = DecodeAll(stream, 16, &result);
  EXPECT_EQ(result, 0);
  ASSERT_FALSE(part.empty());
  // Must hold before the comparison below, which reads as many bytes from the whole decode as the
  // part has.
  ASSERT_LT(part.size(), whole.size());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
}

// Wraps one packet in correctly framed Ogg pages, so that a decoder finds a real page and has to
// reject the stream by its content. The packet is taken by value because libogg's packet struct
// wants a mutable pointer.
std::vector<uint8_t> OggStreamOf(std::vector<uint8_t> firstPacket) {
  ogg_stream_state os;
  ogg_stream_init(&os, 5);
  ogg_packet packet{};
  packet.packet = firstPacket.data();
  packet.bytes = static_cast<long>(firstPacket.size());
  packet.b_o_s = 1;
  ogg_stream_packetin(&os, &packet);
  std::vector<uint8_t> out;
  ogg_page page;
  // Flushing emits pages however little is buffered and returns 0 once nothing is left. The page
  // points into the stream state's own memory, so it is copied out before the next call and before
  // the state is cleared.
  while (ogg_stream_flush(&os, &page)) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&os);
  return out;
}

TEST(VorbisDecode, InputThatIsNotOggVorbis) {
  auto good = zab::EncodeVorbis(zabtest::MakeSinePcm(20000, 16, 1), 16, 1, 22050, 0.5f);
  auto goodPcm = DecodeAll(good, 16);
  auto withTail = [&](std::vector<uint8_t> tail) {
    auto bytes = good;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  // Garbage counts as an error only from a full chunk of 4096 bytes; 4095 bytes give 0 and no PCM.
  // The same holds after a good stream, whose PCM is kept either way. The 58 bytes are one Ogg
  // page: 27 bytes of header, 1 lacing value and the 30-byte identification packet, with the other
  // two Vorbis headers absent.
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    int32_t result;
    std::vector<uint8_t> pcm;
  } cases[] = {
      {"empty", {}, 0, {}},
      {"short garbage without a page", std::vector<uint8_t>(4095, 0x5A), 0, {}},
      {"a full chunk of garbage", std::vector<uint8_t>(4096, 0x5A), 1, {}},
      {"much garbage", zabtest::MakeRampBytes(20000), 1, {}},
      {"an Ogg stream that is not Vorbis", OggStreamOf({'h', 'e', 'l', 'l', 'o'}), 1, {}},
      {"the identification header alone", std::vector<uint8_t>(good.begin(), good.begin() + 58), 1, {}},
      {"a stream, then short garbage", withTail(std::vector<uint8_t>(100, 0x5A)), 0, goodPcm},
      {"a stream, then a chunk of garbage", withTail(std::vector<uint8_t>(9000, 0x5A)), 1, goodPcm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t result = -1;
    EXPECT_EQ(DecodeAll(c.input, 16, &result), c.pcm);
    EXPECT_EQ(result, c.result);
  }
}

TEST(VorbisDecode, AppendsToWhatTheOutputHoldsAndStopsAtTheLimit) {
  auto stream = zab::EncodeVorbis(zabtest::MakeSinePcm(40000, 16, 2), 16, 2, 44100, 0.5f);
  auto whole = DecodeAll(stream, 16);
  auto writer = zab::ByteStream::OpenMemoryWriter();
  const uint8_t before[] = {1, 2, 3};
  writer->Write(before, 3);
  EXPECT_EQ(zab::DecodeVorbisSample(static_cast<uint32_t>(stream.size()), stream.data(), 16, *writer, 10003), 0);
  auto got = writer->TakeBuffer();
  // Stops within one block (at most 4096 values) after the limit.
  ASSERT_GE(got.size(), 10003u);
  // The limit is checked between blocks, not inside one, so the total, including the three bytes
  // written first, may reach 10003 + 8192 = 18195.
  EXPECT_LE(got.size(), 10003u + 4096 * 2);
  EXPECT_TRUE(std::equal(before, before + 3, got.begin()));
  EXPECT_TRUE(std::equal(got.begin() + 3, got.end(), whole.begin()));
}

}  // namespace

namespace {

TEST(VorbisEncode, AnyModuleRateAndQualityEncodes) {
  auto pcm = zabtest::MakeSinePcm(4000, 16, 1);
  for (uint32_t rate : {0u, 1u, 7999u, 8363u, 44100u, 96000u, 192000u, 500000u, 0xFFFFFFFFu}) {
    for (float quality : {-1.0f, -0.1f, 0.4f, 1.0f, 5.0f}) {
      SCOPED_TRACE(testing::Message() << rate << " " << quality);
      auto stream = zab::EncodeVorbis(pcm, 16, 1, rate, quality);
      ASSERT_FALSE(stream.empty());
      // Whatever becomes of an extreme rate or quality, the number of frames must survive: 4000
      // in, 8000 bytes out.
      EXPECT_EQ(DecodeAll(stream, 16).size(), pcm.size());
    }
  }
}

TEST(VorbisEncode, RefusesWhatItCannotEncode) {
  auto pcm = zabtest::MakeSinePcm(100, 16, 1);
  EXPECT_TRUE(zab::EncodeVorbis(pcm, 16, 3, 8363, 0.4f).empty());
  EXPECT_TRUE(zab::EncodeVorbis(pcm, 16, 0, 8363, 0.4f).empty());
  EXPECT_TRUE(zab::EncodeVorbis(pcm, 12, 1, 8363, 0.4f).empty());
  // No PCM at all is a valid, empty stream.
  auto empty = zab::EncodeVorbis({}, 8, 1, 8363, 0.4f);
  // An empty vector signals refusal, so a stream for no PCM must itself have bytes while decoding
  // to none.
  int32_t result = 1;
  EXPECT_TRUE(DecodeAll(empty, 8, &result).empty());
  EXPECT_FALSE(empty.empty());
  EXPECT_EQ(result, 0);
}

}  // namespace

namespace {

// Memory that runs out part-way through encoding (the stream grows in a
// vector) throws std::bad_alloc to the caller, which libzab turns into
// ZAB_E_NO_MEMORY; libvorbisenc's and libogg's state, allocated with malloc
// and a hundred kilobytes or so for a stereo stream, is released however the
// encoding ends. Every point at which the stream's buffer grows is failed in
// turn, and the heap in use is the same afterwards (LeakSanitizer sees the
// same in the sanitizer build, where malloc's own count does not apply).
TEST(VorbisEncode, RunningOutOfMemoryPartWayReleasesTheEncodersState) {
  const std::vector<uint8_t> pcm = zabtest::MakeSinePcm(60000, 16, 2, 37);
  const std::vector<uint8_t> whole = zab::EncodeVorbis(pcm, 16, 2, 44100, 0.5f);
  ASSERT_FALSE(whole.empty());
  // Taken while the PCM and the reference stream are already held, so they count equally in both
  // measurements.
  const size_t before = ::mallinfo2().uordblks;
  int failed = 0;
  bool finished = false;
  for (size_t allowed = 0; allowed < 200 && !finished; ++allowed) {
    // Scoped to one pass, so its buffer is gone before the heap is measured again.
    std::vector<uint8_t> stream;
    try {
      // Lives only inside the try block, so allocations work again before the catch body and the
      // comparison below run.
      zabtest::FailingAllocations failing(allowed);
      stream = zab::EncodeVorbis(pcm, 16, 2, 44100, 0.5f);
      finished = true;
    } catch (const std::bad_alloc&) {
      ++failed;
    }
    if (finished) {
      EXPECT_EQ(stream, whole) << "given enough memory, the same stream";
    }
  }
  // Without this, reaching the bound of 200 passes would look like success even though no encoding
  // completed.
  EXPECT_TRUE(finished);
  EXPECT_GE(failed, 3);  // the stream grew several times
  if (!zabtest::UnderAddressSanitizer()) {
    const size_t after = ::mallinfo2().uordblks;
    // The slack absorbs small unrelated allocations but stays below the size of one stereo
    // encoder's state, so even a single leaked state shows.
    EXPECT_LT(after, before + 64 * 1024) << failed << " failed encodings left " << (after - before) << " bytes";
  }
}

}  // namespace
