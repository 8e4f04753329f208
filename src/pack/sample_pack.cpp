// The pack cache's own operations and the DUL pack loader.
#include "pack/sample_pack.h"

#include <algorithm>
#include <cstring>

#include "stream/byte_stream.h"

namespace zab {

void SamplePack::SetKey(int32_t passwordSum) { key_ = KeyFromSum(passwordSum); }

int32_t SamplePack::LoadStream(ByteStream& stream, std::span<const uint32_t> wanted) {
  (void)stream;
  (void)wanted;
  return 1;  // the DUL loader is not written yet
}

int32_t SamplePack::LoadFile(const std::string& path, std::span<const uint32_t> wanted) {
  auto stream = ByteStream::OpenFileReader(path);
  if (!stream) return 1;
  return LoadStream(*stream, wanted);
}

int32_t SamplePack::Clear() {
  if (!loaded_) return 1;
  entries_.clear();
  entries_.shrink_to_fit();
  loaded_ = false;
  return 0;
}

uint32_t SamplePack::StoredSize(uint32_t index) const {
  return index < entries_.size() ? entries_[index].storedSize : 0xFFFFFFFFu;
}

uint32_t SamplePack::Append(std::span<const uint8_t> data, uint16_t channels, uint16_t bits, uint8_t kind,
                            uint32_t rate, std::span<const uint8_t> signature) {
  PackSample& e = entries_.emplace_back();
  e.data.assign(data.begin(), data.end());
  e.storedSize = e.length();
  e.channels = channels;
  e.bits = bits;
  e.kind = kind;
  e.rate = rate;
  std::memcpy(e.signature.data(), signature.data(), std::min(signature.size(), kSignatureBytes));
  loaded_ = true;
  return count() - 1;
}

void SamplePack::SetName(uint32_t index, std::string_view text) {
  if (index >= entries_.size()) return;
  auto& name = entries_[index].name;
  name.fill(0);
  size_t n = std::min({text.size(), kNameChars, text.find('\0')});
  std::memcpy(name.data(), text.data(), n);
}

}  // namespace zab
