// zab_module_extent_query: libzab's answer to "cut short, or not of this
// format at all?" for a module the encoder refuses. The walk is the format
// handler's own (FormatHandler::Extent); this is only the C glue.
#include <span>

#include "api/api_objects.h"
#include "convert/format_table.h"

using namespace zab;

extern "C" {

ZAB_API int zab_module_extent_query(int format, const void* module, size_t module_size, zab_module_extent* extent) {
  if ((module == nullptr && module_size != 0) || extent == nullptr) return ZAB_E_ARGUMENT;
  if (!zab::IsModuleFormatNumber(format)) return ZAB_E_ARGUMENT;
  if (!FitsFormats(module_size)) return ZAB_E_TOO_LARGE;
  return Guarded([&]() -> int {
    auto handler = zab::CreateHandler(static_cast<uint32_t>(format));
    if (!handler) return ZAB_E_ARGUMENT;
    zab::ModuleExtent e =
        handler->Extent(std::span<const uint8_t>(static_cast<const uint8_t*>(module), module_size));
    *extent = zab_module_extent{e.known ? 1 : 0, e.exact ? 1 : 0, e.end};
    return ZAB_OK;
  });
}

}  // extern "C"
