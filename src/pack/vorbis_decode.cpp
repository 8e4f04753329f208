// Vorbis decoding of pack entries through libogg and libvorbis. The input is
// fed 4096 bytes at a time; each logical stream of a chain is set up, decoded
// and torn down in turn, and its PCM converted block by block through one
// buffer of 4096 values.
#include "pack/vorbis_decode.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <array>
#include <memory>
#include <type_traits>

#include "stream/byte_stream.h"

namespace zab {
namespace {

constexpr uint32_t kChunkBytes = 4096;
constexpr int kBlockValues = 4096;

enum class StreamEnd { kEnded, kInputExhausted, kFailed, kOutputFull };

// Asks libogg for room, reads up to a chunk of input into it, reports the count.
uint32_t FeedChunk(ogg_sync_state& sync, ByteStream& input) {
  char* room = ogg_sync_buffer(&sync, kChunkBytes);
  if (room == nullptr) return 0;
  uint32_t got = input.Read(reinterpret_cast<uint8_t*>(room), kChunkBytes);
  ogg_sync_wrote(&sync, static_cast<long>(got));
  return got;
}

template <typename Value, Value (*Convert)(float)>
void ConvertBlock(float** pcm, int channels, int frames, std::array<uint8_t, kBlockValues * 2>& block) {
  for (int c = 0; c < channels; ++c) {
    for (int j = 0; j < frames; ++j) {
      auto value = static_cast<std::make_unsigned_t<Value>>(Convert(pcm[c][j]));
      size_t at = (static_cast<size_t>(j) * static_cast<size_t>(channels) + static_cast<size_t>(c)) * sizeof(Value);
      block[at] = static_cast<uint8_t>(value);
      if constexpr (sizeof(Value) == 2) block[at + 1] = static_cast<uint8_t>(value >> 8);
    }
  }
}

// One logical stream's Ogg and Vorbis state, released in the fixed order on
// every way out.
class LogicalStream {
 public:
  LogicalStream(ogg_sync_state& sync, ByteStream& input, bool eightBit, ByteStream& output, uint32_t outputLimit)
      : sync_(sync), input_(input), eightBit_(eightBit), output_(output), outputLimit_(outputLimit) {}
  LogicalStream(const LogicalStream&) = delete;
  LogicalStream& operator=(const LogicalStream&) = delete;
  ~LogicalStream() {
    if (!streamStarted_) return;
    ogg_stream_clear(&stream_);
    if (synthesisStarted_) {
      vorbis_block_clear(&block_);
      vorbis_dsp_clear(&dsp_);
    }
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
  }

  StreamEnd Decode() {
    uint32_t fed = FeedChunk(sync_, input_);
    ogg_page page;
    if (ogg_sync_pageout(&sync_, &page) != 1) {
      // A full chunk without a page is not Ogg; a short one is the end.
      return fed == kChunkBytes ? StreamEnd::kFailed : StreamEnd::kInputExhausted;
    }
    ogg_stream_init(&stream_, ogg_page_serialno(&page));
    vorbis_info_init(&info_);
    vorbis_comment_init(&comment_);
    streamStarted_ = true;

    if (!TakeIdentificationHeader(page) || !TakeFurtherHeaders()) return StreamEnd::kFailed;
    if (info_.channels < 1) return StreamEnd::kFailed;
    framesPerBlock_ = kBlockValues / info_.channels;
    // The further headers' results are not checked one by one; a stream
    // whose setup did not come through cannot start its synthesis.
    if (vorbis_synthesis_init(&dsp_, &info_) != 0) return StreamEnd::kFailed;
    vorbis_block_init(&dsp_, &block_);
    synthesisStarted_ = true;
    return DecodeAudio();
  }

 private:
  bool TakeIdentificationHeader(ogg_page& page) {
    if (ogg_stream_pagein(&stream_, &page) < 0) return false;
    ogg_packet packet;
    if (ogg_stream_packetout(&stream_, &packet) != 1) return false;
    return vorbis_synthesis_headerin(&info_, &comment_, &packet) >= 0;
  }

  // The comment and setup headers, which may span pages.
  bool TakeFurtherHeaders() {
    int taken = 0;
    while (taken < 2) {
      while (taken < 2) {
        ogg_page page;
        int result = ogg_sync_pageout(&sync_, &page);
        if (result == 0) break;
        if (result != 1) continue;  // a gap before the page: passed over
        ogg_stream_pagein(&stream_, &page);
        while (taken < 2) {
          ogg_packet packet;
          result = ogg_stream_packetout(&stream_, &packet);
          if (result == 0) break;
          if (result < 0) return false;
          vorbis_synthesis_headerin(&info_, &comment_, &packet);
          ++taken;
        }
      }
      if (FeedChunk(sync_, input_) == 0 && taken < 2) return false;
    }
    return true;
  }

  StreamEnd DecodeAudio() {
    bool ended = false;
    while (!ended) {
      while (!ended) {
        ogg_page page;
        int result = ogg_sync_pageout(&sync_, &page);
        if (result == 0) break;
        if (result != 1) continue;  // a gap in the data: passed over
        ogg_stream_pagein(&stream_, &page);
        for (;;) {
          ogg_packet packet;
          result = ogg_stream_packetout(&stream_, &packet);
          if (result == 0) break;
          if (result < 0) continue;  // a lost packet: the PCM goes on after it
          if (vorbis_synthesis(&block_, &packet) == 0) vorbis_synthesis_blockin(&dsp_, &block_);
          if (!DrainPcm()) return StreamEnd::kOutputFull;
        }
        // Pages after the last one stay buffered for the next logical stream.
        if (ogg_page_eos(&page)) ended = true;
      }
      if (!ended && FeedChunk(sync_, input_) == 0) ended = true;
    }
    return StreamEnd::kEnded;
  }

  // Converts and appends the decoded frames; false once the output is full.
  bool DrainPcm() {
    float** pcm = nullptr;
    int available = 0;
    while ((available = vorbis_synthesis_pcmout(&dsp_, &pcm)) > 0) {
      int frames = available < framesPerBlock_ ? available : framesPerBlock_;
      uint32_t bytes = static_cast<uint32_t>(frames) * static_cast<uint32_t>(info_.channels);
      if (eightBit_) {
        ConvertBlock<int8_t, VorbisValueTo8>(pcm, info_.channels, frames, block_values_);
      } else {
        ConvertBlock<int16_t, VorbisValueTo16>(pcm, info_.channels, frames, block_values_);
        bytes *= 2;
      }
      output_.Write(block_values_.data(), bytes);
      vorbis_synthesis_read(&dsp_, frames);
      if (output_.size() >= outputLimit_) return false;
    }
    return true;
  }

  ogg_sync_state& sync_;
  ByteStream& input_;
  const bool eightBit_;
  ByteStream& output_;
  const uint32_t outputLimit_;
  int framesPerBlock_ = kBlockValues;
  bool streamStarted_ = false;
  bool synthesisStarted_ = false;
  ogg_stream_state stream_{};
  vorbis_info info_{};
  vorbis_comment comment_{};
  vorbis_dsp_state dsp_{};
  vorbis_block block_{};
  std::array<uint8_t, kBlockValues * 2> block_values_{};
};

}  // namespace

int16_t VorbisValueTo16(float x) {
  float scaled = x * 32767.0f;
  if (!(scaled == scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

int8_t VorbisValueTo8(float x) {
  float scaled = x * 127.0f;
  if (!(scaled == scaled)) return 0;
  if (scaled >= 127.0f) return 127;
  if (scaled <= -128.0f) return -128;
  return static_cast<int8_t>(scaled);
}

int32_t DecodeVorbisSample(uint32_t inputLength, const uint8_t* input, int outputWidth, ByteStream& output,
                           uint32_t outputLimit) {
  auto reader = ByteStream::OpenMemoryReader(input, inputLength);
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  int32_t result = 0;
  for (bool more = true; more;) {
    LogicalStream logical(sync, *reader, outputWidth == 8, output, outputLimit);
    switch (logical.Decode()) {
      case StreamEnd::kEnded: break;
      case StreamEnd::kFailed: result = 1; more = false; break;
      case StreamEnd::kInputExhausted:
      case StreamEnd::kOutputFull: more = false; break;
    }
  }
  ogg_sync_clear(&sync);
  return result;
}

}  // namespace zab
