// The one place the tool asks libzab about a module.
#include "module_query.h"

namespace zabcli {

bool QueryModule(std::span<const uint8_t> module, int format, ModuleReport& report) {
  report = ModuleReport{};
  if (zab_module_query(format, module.data(), module.size(), &report.info, nullptr, 0) != ZAB_OK) return false;
  report.samples.resize(report.info.sample_count);
  return zab_module_query(format, module.data(), module.size(), &report.info, report.samples.data(),
                          report.samples.size()) == ZAB_OK;
}

}  // namespace zabcli
