// The fixed pack that the tune fuzzer loads its fuzzed tunes against and that
// the seed tunes name: every sample of the fixture modules, the odd entries
// of FixturePack, and a short Vorbis-coded entry.
#pragma once

#include <vector>

#include "support/fixture_modules.h"
#include "pack/pack_writer.h"

namespace zabtest {

inline const Bytes& FixtureVorbisPcm() {
  static const Bytes pcm = [] {
    Bytes p;
    for (int i = 0; i < 3000; ++i) {
      int16_t v = static_cast<int16_t>((i % 100 - 50) * 400);
      PutU16LE(p, static_cast<uint16_t>(v));
    }
    return p;
  }();
  return pcm;
}

inline const Bytes& FixtureVorbisStream() {
  static const Bytes stream = zab::EncodeVorbis(FixtureVorbisPcm(), 16, 1, 22050, 0.1f);
  return stream;
}

inline const PackModel& FixedPackModel() {
  static const PackModel model =
      FixturePack(FixtureVorbisStream(), static_cast<uint32_t>(FixtureVorbisPcm().size()));
  return model;
}

inline const Bytes& FixedPackBytes() {
  static const Bytes bytes = SerializePack(FixedPackModel(), 0);
  return bytes;
}

}  // namespace zabtest
