// libzab's glue over the module handlers: the samples as the format's
// handler lists them, each with the encoding its header gives, as
// zab_module_query hands them out. (Titles and versions are the core's:
// zab::ModuleTitle and zab::ModuleVersion in convert/format_table.h.)
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <vector>

#include "handler/format_handler.h"
#include "handler/module_image.h"
#include "zab.h"

namespace zab {

using zab::EncodingName;

// The samples in the order of the handler's list (the order of a tune's
// records), as zab_module_query hands them out. False when the handler cannot
// list them.
bool ModuleSamples(std::span<const uint8_t> module, zab::ModuleType type, std::vector<zab_module_sample>& samples);
// The same from a listing the handler made already.
void ListedSamples(const zab::SampleOffsetList& list, std::vector<zab_module_sample>& samples);

}  // namespace zab
