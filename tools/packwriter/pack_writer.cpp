// The DUL pack writer: every layout from 0.x to 1.36, raw or Vorbis entries,
// LZO1X compression through zab::LzoCompress, scrambling with the password key.
// The key is zab::SamplePack::KeyFromSum, the remainder by
// zab::kPackKeyModulus: the reader descrambles with the same modulus, so the
// two must never differ, or packs written here cannot be read back.
#include "packwriter/pack_writer.h"

#include <vorbis/vorbisenc.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lzo/lzo_block.h"
#include "pack/pack_format.h"
#include "pack/sample_pack.h"
#include "stream/byte_writer.h"
#include "stream/output_file.h"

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

bool From(const PackOptions& o, uint8_t minor) { return o.major == 1 && o.minor >= minor; }

uint8_t VorbisKindFor(const PackOptions& options, uint8_t wanted) {
  // 0 would read as raw PCM, and from 1.29 62 would read as an empty entry.
  if (wanted == zab::kKindRaw || (wanted == zab::kKindEmpty && From(options, zab::kPackHasEmptyKind))) return 1;
  return wanted;
}

// The stream an entry stores: its PCM (borrowed), or a Vorbis stream,
// shifted by the key when the pack is scrambled (then copied, as it must be
// changed). `owned` holds whatever had to be made.
std::span<const uint8_t> StoredStream(const PackOptions& options, const PackEntry& entry,
                                      std::span<const uint8_t> pcm, bool vorbis, std::vector<uint8_t>& owned) {
  std::span<const uint8_t> stored = pcm;
  if (vorbis && !entry.vorbisStream.empty()) {
    stored = entry.vorbisStream;
  } else if (vorbis) {
    owned = EncodeVorbis(pcm, entry.bits, entry.channels, entry.rate, entry.vorbisQuality);
    stored = owned;
  }
  if (options.scrambled && From(options, zab::kPackHasScrambled)) {
    if (stored.data() != owned.data()) owned.assign(stored.begin(), stored.end());
    int32_t key = zab::SamplePack::KeyFromSum(options.passwordSum);
    for (uint8_t& b : owned) b = static_cast<uint8_t>(b + key);
    stored = owned;
  }
  return stored;
}

// The LZO1X block of a stored stream: compressed at the pack's level when
// that is smaller than the stream held as it is (noise, or a Vorbis stream
// past its headers, may not compress).
std::vector<uint8_t> LzoBlockOf(const PackOptions& options, std::span<const uint8_t> stored) {
  std::vector<uint8_t> block;
  if (zab::LzoCompress(stored.data(), static_cast<uint32_t>(stored.size()), options.level, &block, nullptr) ==
          zab::kLzoOk &&
      block.size() < zab::LzoStoredLength(stored.size()))
    return block;
  return zab::LzoStored(stored);
}

void WriteEntry(const PackOptions& options, const PackEntry& entry, std::span<const uint8_t> pcm,
                zab::ByteWriter& out) {
  bool hasKinds = From(options, zab::kPackHasKindAndName);
  bool vorbis = entry.vorbis && hasKinds && !entry.empty;
  if (hasKinds) {
    if (entry.empty && From(options, zab::kPackHasEmptyKind)) {
      out.U8(zab::kKindEmpty);
      return;
    }
    out.U8(vorbis ? VorbisKindFor(options, entry.vorbisKind) : zab::kKindRaw);
  }
  // Before 1.29 an empty entry is a raw one without data.
  if (entry.empty) pcm = {};
  if (hasKinds) out.U32LE(entry.pcmLength.value_or(static_cast<uint32_t>(pcm.size())));
  out.Bytes(entry.signature);

  std::vector<uint8_t> owned;
  std::span<const uint8_t> stored = StoredStream(options, entry, pcm, vorbis, owned);
  if (options.compressed) {
    std::vector<uint8_t> block = LzoBlockOf(options, stored);
    out.U32LE(static_cast<uint32_t>(block.size()));
    out.Bytes(block);
    out.U32LE(static_cast<uint32_t>(stored.size()));
  } else {
    out.U32LE(static_cast<uint32_t>(stored.size()));
    out.Bytes(stored);
  }
  if (From(options, zab::kPackHasBitsChannels)) {
    out.U8(static_cast<uint8_t>(entry.bits));
    out.U8(static_cast<uint8_t>(entry.channels));
  }
  if (From(options, zab::kPackHasRate)) out.U32LE(entry.rate);
  if (hasKinds) out.Text(entry.name, zab::kNameChars);
}

void WriteHeader(const PackOptions& options, uint32_t count, zab::ByteWriter& out) {
  out.Text(zab::kPackMagic, zab::kPackMagicBytes);
  out.U8(options.major);
  out.U8(options.minor);
  if (From(options, zab::kPackHasScrambled)) out.U8(options.scrambled ? 1 : 0);
  out.U8(options.compressed ? 1 : 0);
  out.U32LE(count);
}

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

std::vector<uint8_t> WritePack(const PackOptions& options, std::span<const PackEntry> entries) {
  std::vector<uint8_t> file;
  zab::ByteWriter out(file);
  WriteHeader(options, static_cast<uint32_t>(entries.size()), out);
  for (const PackEntry& entry : entries) WriteEntry(options, entry, entry.pcm, out);
  return file;
}

PackStreamWriter::PackStreamWriter(int fd, const PackOptions& options) : fd_(fd), options_(options) {
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  if (start_ < 0) start_ = 0;
  zab::ByteWriter out(buffer_);
  WriteHeader(options_, 0, out);
  Put(buffer_);
}

bool PackStreamWriter::Put(std::span<const uint8_t> bytes) {
  ok_ = ok_ && zab::WriteAll(fd_, bytes);
  if (ok_) written_ += bytes.size();
  return ok_;
}

bool PackStreamWriter::Add(const PackEntry& entry, std::span<const uint8_t> pcm) {
  if (!ok_) return false;
  buffer_.clear();
  zab::ByteWriter out(buffer_);
  WriteEntry(options_, entry, pcm, out);
  if (!Put(buffer_)) return false;
  ++count_;
  return true;
}

bool PackStreamWriter::AddBytes(std::span<const uint8_t> entryBytes) {
  if (!ok_ || !Put(entryBytes)) return false;
  ++count_;
  return true;
}

std::vector<uint8_t> EntryBytes(const PackOptions& options, const PackEntry& entry, std::span<const uint8_t> pcm) {
  std::vector<uint8_t> bytes;
  zab::ByteWriter out(bytes);
  WriteEntry(options, entry, pcm, out);
  return bytes;
}

bool PackStreamWriter::Finish() {
  if (!ok_) return false;
  // The count is the header's last field.
  std::vector<uint8_t> header;
  zab::ByteWriter out(header);
  WriteHeader(options_, count_, out);
  const uint8_t* count = header.data() + header.size() - 4;
  if (::pwrite(fd_, count, 4, start_ + static_cast<int64_t>(header.size()) - 4) != 4) ok_ = false;
  return ok_;
}

PackEntry EntryFromPackSample(const zab::PackSample& sample) {
  PackEntry entry = EntryAttributesFromPackSample(sample);
  entry.pcm = sample.data;
  return entry;
}

PackEntry EntryAttributesFromPackSample(const zab::PackSample& sample) {
  PackEntry entry;
  entry.bits = sample.bits;
  entry.channels = sample.channels;
  entry.rate = sample.rate;
  entry.name = std::string(sample.Name());
  std::memcpy(entry.signature.data(), sample.signature.data(), zab::kSignatureBytes);
  return entry;
}

}  // namespace zabtools
