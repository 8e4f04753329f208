// The one place the tool asks libzab about a module.
#include "module_query.h"

#include "files.h"
#include "ui.h"

namespace zabcli {

bool QueryModule(std::span<const uint8_t> module, int format, ModuleReport& report) {
  report = ModuleReport{};
  if (zab_module_query(format, module.data(), module.size(), &report.info, nullptr, 0) != ZAB_OK) return false;
  report.samples.resize(report.info.sample_count);
  return zab_module_query(format, module.data(), module.size(), &report.info, report.samples.data(),
                          report.samples.size()) == ZAB_OK;
}

std::string OversizedModule(const std::filesystem::path& path, int format, bool describing) {
  if (IsStandardInput(path) || format == ZAB_FORMAT_UNKNOWN) return {};
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= kLargestModule) return {};
  // Enough for the headers of any module the tool has met; a module whose
  // headers go on past them is described from its whole file.
  constexpr size_t kHeadBytes = size_t{1} << 20;
  std::vector<uint8_t> head;
  uint64_t headSize = 0;
  std::string error;
  if (!ReadFileHead(path, kHeadBytes, head, headSize, error)) return error;
  zab_module_extent extent{};
  const bool known = zab_module_extent_query(format, head.data(), head.size(), &extent) == ZAB_OK && extent.known;
  // 15-sample MODs carry no signature: nothing in their first bytes tells.
  if (!known && format != ZAB_FORMAT_MOD) return UnreadableModule(head, format);
  const std::string large = HumanSize(size);
  if (known && extent.exact && extent.end < size)
    return "its headers say it takes " + std::to_string(extent.end) + " bytes, but the file has " + large +
           ": refused before it is read";
  if (describing && known) return {};
  return large + ", more than the " + HumanSize(kLargestModule) + " a module may be to become a tune (by " +
         HumanSize(size - kLargestModule) + "; no reader would rebuild it): refused before it is read";
}

}  // namespace zabcli
