// Module image helpers.
#include "handler/module_image.h"

#include <algorithm>
#include <cstring>

#include "stream/byte_reader.h"

namespace zab {

void SetNameText(NameText& name, std::string_view text) {
  name.fill(0);
  // Without a NUL, find gives npos, the largest size_t, so min ignores it; the zero fill leaves
  // byte 27 as terminator.
  size_t n = std::min({text.size(), kNameChars, text.find('\0')});
  std::memcpy(name.data(), text.data(), n);
}

void ModuleImage::SetTitle(std::string_view text, size_t limit) {
  title.fill(0);
  // Even a limit of 40 copies at most 31 characters, keeping the final zero that Title() relies
  // on.
  size_t n = std::min({text.size(), limit, kTitleBytes - 1, text.find('\0')});
  std::memcpy(title.data(), text.data(), n);
}

bool Splice(std::span<const uint8_t> source, uint32_t at, uint32_t cutLength,
            std::span<const uint8_t> insert, std::vector<uint8_t>& out) {
  if (!FitsIn(source.size(), at, cutLength)) return false;
  // Built separately because source or insert may view out's own storage, which must stay intact
  // until both are copied.
  std::vector<uint8_t> result;
  result.reserve(source.size() - cutLength + insert.size());
  result.insert(result.end(), source.begin(), source.begin() + at);
  result.insert(result.end(), insert.begin(), insert.end());
  result.insert(result.end(), source.begin() + at + cutLength, source.end());
  out = std::move(result);
  return true;
}

}  // namespace zab
