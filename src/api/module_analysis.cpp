// The samples of a module as its handler lists them, handed out as
// zab_module_sample.
#include "api/module_analysis.h"

#include <cstring>

#include "convert/format_table.h"

namespace zab {

namespace {

using zab::SampleEncoding;

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// one is added; Unknown falls out to the return below.
int EncodingCode(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::Signed: return ZAB_ENCODING_SIGNED;
    case SampleEncoding::Unsigned: return ZAB_ENCODING_UNSIGNED;
    case SampleEncoding::Delta: return ZAB_ENCODING_DELTA;
    case SampleEncoding::Unknown: break;
  }
  return ZAB_ENCODING_UNKNOWN;
}

zab_module_sample SampleInfo(const zab::SampleOffsetList::Entry& entry) {
  // Zeroed first because the copy below fills only entry.name.size() bytes: the zeros left after
  // them end the name with a NUL even when a listed name fills its whole array.
  zab_module_sample info{};
  info.position = entry.position;
  info.length = entry.byteLength;
  info.frames = entry.frameCount;
  info.rate = entry.rate;
  info.bits = entry.bits;
  info.channels = entry.channels;
  info.encoding = EncodingCode(entry.encoding);
  static_assert(sizeof info.name > sizeof entry.name, "a listed name and its NUL fit");
  std::memcpy(info.name, entry.name.data(), entry.name.size());
  return info;
}

}  // namespace

void ListedSamples(const zab::SampleOffsetList& list, std::vector<zab_module_sample>& samples) {
  samples.clear();
  for (const auto& entry : list.entries) samples.push_back(SampleInfo(entry));
}

bool ModuleSamples(std::span<const uint8_t> module, zab::ModuleType type, std::vector<zab_module_sample>& samples) {
  // Emptied before any check, so a false return leaves no samples of an earlier module.
  samples.clear();
  auto handler = zab::CreateHandler(type);
  if (!handler || !zab::IsModuleFormat(type)) return false;
  zab::SampleOffsetList list;
  // Nonzero means failure; whatever the handler had listed by then stays in the local list.
  if (handler->SampleOffsets(module, list) != 0) return false;
  for (const auto& entry : list.entries) samples.push_back(SampleInfo(entry));
  return true;
}

}  // namespace zab
