// Coding a Vorbis entry at the lowest quality that keeps it above a floor,
// and reading back the quality a stream was coded at.
#include "pack/vorbis_floor.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pack/vorbis_decode.h"
#include "pack/vorbis_encode.h"
#include "stream/byte_reader.h"
#include "stream/byte_stream.h"

namespace zab {
namespace {

int64_t SignedValue(std::span<const uint8_t> bytes, size_t i, uint16_t bits) {
  if (bits == 16) return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return static_cast<int8_t>(bytes[i]);
}

// The qualities the search may code at, lowest first.
std::vector<float> Scale(float start) {
  std::vector<float> scale{start};
  for (int step = 1;; ++step) {
    const float next = start + kFloorQualityStep * static_cast<float>(step);
    // A last step shorter than a hundredth would code nearly the same stream again.
    if (next >= kHighestVorbisQuality - 0.01f) break;
    scale.push_back(next);
  }
  if (start < kHighestVorbisQuality) scale.push_back(kHighestVorbisQuality);
  return scale;
}

struct Trial {
  bool tried = false;
  std::vector<uint8_t> stream;
  double snr = 0;
  bool reaches = false;
  bool fits = false;
};

}  // namespace

double SignalToNoise(std::span<const uint8_t> original, std::span<const uint8_t> decoded, uint16_t bits) {
  const size_t width = bits == 16 ? 2 : 1;
  const size_t values = original.size() / width;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < values; ++i) {
    const double x = static_cast<double>(SignedValue(original, i, bits));
    const double y = i < decoded.size() / width ? static_cast<double>(SignedValue(decoded, i, bits)) : 0.0;
    signal += x * x;
    noise += (x - y) * (x - y);
  }
  if (noise == 0) return std::numeric_limits<double>::infinity();
  if (signal == 0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

std::vector<uint8_t> DecodedAsRead(std::span<const uint8_t> stream, uint16_t bits, uint32_t pcmLength) {
  if (pcmLength == 0) return {};
  auto writer = zab::ByteStream::OpenMemoryWriter();
  writer->Reserve(pcmLength);
  zab::DecodeVorbisSample(static_cast<uint32_t>(stream.size()), stream.data(), bits, *writer, pcmLength);
  std::vector<uint8_t> pcm = writer->TakeBuffer();
  pcm.resize(pcmLength);
  return pcm;
}

FloorResult CodeAboveFloor(std::span<const uint8_t> pcm, uint16_t bits, uint16_t channels, uint32_t rate,
                           const FloorChoice& choice) {
  FloorResult result;
  const std::vector<float> scale = Scale(std::clamp(choice.startQuality, -0.1f, kHighestVorbisQuality));
  std::vector<Trial> trials(scale.size());
  bool refused = false;
  auto attempt = [&](size_t at) -> Trial& {
    Trial& t = trials[at];
    if (t.tried) return t;
    t.tried = true;
    t.stream = EncodeVorbis(pcm, bits, channels, rate, scale[at]);
    if (t.stream.empty()) {
      refused = true;
      return t;
    }
    ++result.encodings;
    t.snr = SignalToNoise(pcm, DecodedAsRead(t.stream, bits, static_cast<uint32_t>(pcm.size())), bits);
    t.reaches = t.snr >= choice.minSnr;
    t.fits = t.stream.size() <= choice.mostBytes;
    result.snr = t.snr;
    return t;
  };
  auto finish = [&](size_t at) {
    Trial& t = trials[at];
    result.quality = scale[at];
    result.snr = t.snr;
    if (t.fits) {
      result.outcome = FloorOutcome::Coded;
      result.stream = std::move(t.stream);
    } else {
      result.outcome = FloorOutcome::TooLarge;
    }
    return result;
  };

  // The start alone settles most entries, with the stream a fixed quality gives.
  const Trial& start = attempt(0);
  if (refused) return result;
  if (start.reaches) return finish(0);
  if (!start.fits) return result.outcome = FloorOutcome::TooLarge, result;
  // The lowest quality above the start that reaches the floor lies in
  // (low, high]; high is the top until one is found.
  size_t low = 0, high = scale.size() - 1;
  bool highReaches = false;
  while (high - low > 1 || !highReaches) {
    const size_t middle = high - low > 1 ? low + (high - low) / 2 : high;
    const Trial& t = attempt(middle);
    if (refused) return result;
    if (t.reaches) {
      high = middle;
      highReaches = true;
    } else if (!t.fits) {
      return result.outcome = FloorOutcome::TooLarge, result;
    } else if (middle == high) {
      return result.outcome = FloorOutcome::BelowFloor, result;
    } else {
      low = middle;
    }
  }
  return finish(high);
}

namespace {

struct IdentificationHeader {
  uint8_t channels = 0;
  uint32_t rate = 0;
  int32_t nominal = 0;
};

// The first page's first packet, the identification header: "\x01vorbis",
// version, channels, rate, maximum, nominal and minimum bitrates. A VBR
// stream of libvorbisenc's leaves the maximum and the minimum unset (0).
bool Unset(uint32_t bitrate) { return bitrate == 0 || bitrate == 0xFFFFFFFFu; }

bool ReadIdentification(std::span<const uint8_t> stream, IdentificationHeader& header) {
  zab::ByteReader in(stream);
  auto capture = in.Bytes(4);
  in.Skip(22);  // version to page checksum
  const uint8_t segments = in.U8();
  in.Skip(segments);
  auto kind = in.Bytes(7);
  const uint32_t version = in.U32LE();
  header.channels = in.U8();
  header.rate = in.U32LE();
  const uint32_t maximum = in.U32LE();
  header.nominal = static_cast<int32_t>(in.U32LE());
  const uint32_t minimum = in.U32LE();
  static const uint8_t kCapture[4] = {'O', 'g', 'g', 'S'};
  static const uint8_t kKind[7] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  return in.Ok() && std::equal(capture.begin(), capture.end(), kCapture) &&
         std::equal(kind.begin(), kind.end(), kKind) && version == 0 && header.channels > 0 &&
         Unset(maximum) && Unset(minimum);
}

// The nominal bitrate libvorbisenc gives a VBR stream of this quality.
std::optional<long> NominalAt(const IdentificationHeader& header, float quality) {
  vorbis_info info;
  vorbis_info_init(&info);
  std::optional<long> nominal;
  if (vorbis_encode_setup_vbr(&info, header.channels, static_cast<long>(header.rate), quality) == 0 &&
      vorbis_encode_setup_init(&info) == 0)
    nominal = info.bitrate_nominal;
  vorbis_info_clear(&info);
  return nominal;
}

}  // namespace

std::optional<float> QualityOfStream(std::span<const uint8_t> stream) {
  IdentificationHeader header;
  if (!ReadIdentification(stream, header)) return std::nullopt;
  // The nominal bitrate grows with the quality: bisection over the scale in
  // hundredths, then the hundredth whose rate is the stream's.
  int low = -10, high = 100;
  auto at = [&](int hundredths) { return NominalAt(header, static_cast<float>(hundredths) / 100.0f); };
  const std::optional<long> lowest = at(low), highest = at(high);
  // Above 50 kHz libvorbisenc records no nominal rate (-1) at any quality.
  if (!lowest || !highest || *lowest <= 0 || *lowest >= *highest || header.nominal < *lowest ||
      header.nominal > *highest)
    return std::nullopt;
  while (high - low > 1) {
    const int middle = low + (high - low) / 2;
    const std::optional<long> rate = at(middle);
    if (!rate) return std::nullopt;
    (*rate <= header.nominal ? low : high) = middle;
  }
  // Qualities between hundredths (-q 2.55) fall between two of them: the nearer.
  const long below = *at(low), above = *at(high);
  if (header.nominal == below) return static_cast<float>(low) / 100.0f;
  if (header.nominal == above) return static_cast<float>(high) / 100.0f;
  const bool nearerBelow = header.nominal - below <= above - header.nominal;
  return static_cast<float>(nearerBelow ? low : high) / 100.0f;
}

}  // namespace zab
