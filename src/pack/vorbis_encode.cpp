// The Vorbis encoder of the pack writer: signed PCM to one Ogg Vorbis stream
// with libvorbisenc. Only the writers encode; the readers (vorbis_decode)
// decode, and libzabdll links neither this file nor libvorbisenc.
#include "pack/vorbis_encode.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>

namespace zabtools {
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

  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, channels, static_cast<long>(rateUsed), std::clamp(quality, -0.1f, 1.0f)) != 0) {
    vorbis_info_clear(&info);
    return {};
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, SerialFor(pcm));

  std::vector<uint8_t> out;
  ogg_packet identification, comments, setup;
  vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &setup);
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

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

}  // namespace zabtools
