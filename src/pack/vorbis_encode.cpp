// The Vorbis encoder of the pack writer: signed PCM to one Ogg Vorbis stream
// with libvorbisenc. Only the writers encode; the readers (vorbis_decode)
// decode, and libzabdll links neither this file nor libvorbisenc.
#include "pack/vorbis_encode.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>

namespace zab {
namespace {

// libvorbisenc's rate range for its mode setups; module rates outside it
// (0 for an unknown rate, or very high C5 speeds) are clamped into it. The
// rate in the stream only feeds the encoder's psychoacoustics: the library
// takes the entry's own rate from the pack.
constexpr uint32_t kUnknownRate = 8363;
constexpr uint32_t kLowestVorbisRate = 8000;
constexpr uint32_t kHighestVorbisRate = 192000;
constexpr int kAnalysisFrames = 1024;

// Signed PCM values of one channel, scaled to -1..1.
float PcmValue(std::span<const uint8_t> pcm, size_t index, uint16_t bits) {
  if (bits == 8) return static_cast<float>(static_cast<int8_t>(pcm[index])) / 128.0f;
  auto v = static_cast<int16_t>(pcm[index * 2] | (pcm[index * 2 + 1] << 8));
  return static_cast<float>(v) / 32768.0f;
}

void DrainPages(ogg_stream_state& stream, bool flush, std::vector<uint8_t>& out) {
  ogg_page page;
  while ((flush ? ogg_stream_flush(&stream, &page) : ogg_stream_pageout(&stream, &page)) != 0) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
}

void DrainPackets(vorbis_dsp_state& dsp, vorbis_block& block, ogg_stream_state& stream, std::vector<uint8_t>& out) {
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
      ogg_stream_packetin(&stream, &packet);
      DrainPages(stream, false, out);
    }
  }
}

// libvorbisenc's and libogg's state for one stream, each part released by
// its own clear call however the encoding ends: a std::bad_alloc from the
// growing output must not leave the encoder's buffers behind.
class EncoderState {
 public:
  EncoderState() { vorbis_info_init(&info); }
  ~EncoderState() {
    if (streamReady_) ogg_stream_clear(&stream);
    if (blockReady_) vorbis_block_clear(&block);
    if (dspReady_) vorbis_dsp_clear(&dsp);
    if (commentReady_) vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
  }
  EncoderState(const EncoderState&) = delete;
  EncoderState& operator=(const EncoderState&) = delete;

  // Sets the encoder up for VBR at `quality`; false when libvorbisenc
  // refuses the setup.
  bool Start(uint16_t channels, uint32_t rate, float quality, int serial) {
    if (vorbis_encode_init_vbr(&info, channels, static_cast<long>(rate), quality) != 0) return false;
    vorbis_comment_init(&comment);
    commentReady_ = true;
    // A setup that fails half-way is cleared with the rest; ogg_stream_init
    // clears its own.
    const bool dspInited = vorbis_analysis_init(&dsp, &info) == 0;
    dspReady_ = true;
    if (!dspInited) return false;
    const bool blockInited = vorbis_block_init(&dsp, &block) == 0;
    blockReady_ = true;
    if (!blockInited) return false;
    if (ogg_stream_init(&stream, serial) != 0) return false;
    streamReady_ = true;
    return true;
  }

  // Zeroed first, so that a clear call on a part whose setup failed before
  // touching it has nothing to free.
  vorbis_info info{};
  vorbis_comment comment{};
  vorbis_dsp_state dsp{};
  vorbis_block block{};
  ogg_stream_state stream{};

 private:
  bool commentReady_ = false;
  bool dspReady_ = false;
  bool blockReady_ = false;
  bool streamReady_ = false;
};

int SerialFor(std::span<const uint8_t> pcm) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < pcm.size(); i += 1 + pcm.size() / 256) hash = (hash ^ pcm[i]) * 16777619u;
  return static_cast<int>(hash ^ static_cast<uint32_t>(pcm.size()));
}

}  // namespace

std::vector<uint8_t> EncodeVorbis(std::span<const uint8_t> pcm, uint16_t bits, uint16_t channels, uint32_t rate,
                                  float quality) {
  if ((channels != 1 && channels != 2) || (bits != 8 && bits != 16)) return {};
  uint32_t rateUsed = rate == 0 ? kUnknownRate : std::clamp(rate, kLowestVorbisRate, kHighestVorbisRate);
  size_t frameBytes = size_t{channels} * (bits / 8);
  size_t frames = pcm.size() / frameBytes;

  EncoderState state;
  if (!state.Start(channels, rateUsed, std::clamp(quality, -0.1f, 1.0f), SerialFor(pcm))) return {};
  vorbis_dsp_state& dsp = state.dsp;
  vorbis_block& block = state.block;
  ogg_stream_state& stream = state.stream;

  std::vector<uint8_t> out;
  ogg_packet identification, comments, setup;
  vorbis_analysis_headerout(&dsp, &state.comment, &identification, &comments, &setup);
  ogg_stream_packetin(&stream, &identification);
  ogg_stream_packetin(&stream, &comments);
  ogg_stream_packetin(&stream, &setup);
  DrainPages(stream, true, out);  // audio starts on a page of its own

  for (size_t done = 0; done < frames;) {
    int now = static_cast<int>(std::min<size_t>(kAnalysisFrames, frames - done));
    float** buffer = vorbis_analysis_buffer(&dsp, now);
    for (int j = 0; j < now; ++j)
      for (int c = 0; c < channels; ++c) buffer[c][j] = PcmValue(pcm, (done + static_cast<size_t>(j)) * channels + static_cast<size_t>(c), bits);
    vorbis_analysis_wrote(&dsp, now);
    DrainPackets(dsp, block, stream, out);
    done += static_cast<size_t>(now);
  }
  vorbis_analysis_wrote(&dsp, 0);  // end of stream
  DrainPackets(dsp, block, stream, out);
  DrainPages(stream, true, out);
  return out;
}

}  // namespace zab
