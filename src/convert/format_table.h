// The formats the library handles, one row each (type, extension, name and
// the constructor of its handler), and the look-ups over them. Adding a
// format is a row here and its handler's file pair.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "handler/format_handler.h"

namespace zab {

// The table. Its types are the format numbers callers see: a new format
// takes a number no row has, and the tune formats keep 4 and 5.
const FormatTable& Formats();

// The handler of the row for the low 8 bits of `type`; nullptr for none.
std::unique_ptr<FormatHandler> CreateHandler(uint32_t type);

// True for the types of the table's module formats, the ones a tune is made
// from and rebuilt into; IsModuleFormatNumber takes a number a caller gave.
inline bool IsModuleFormat(ModuleType type) { return Formats().IsModule(type); }
inline bool IsModuleFormatNumber(int64_t number) {
  return number >= 0 && number <= UINT8_MAX && IsModuleFormat(static_cast<ModuleType>(number));
}

// The type named by the path's last ".extension", ignoring ASCII case;
// kTypeUnknown when none matches. ".ZAL" gives kTypeZab.
inline ModuleType TypeFromPath(std::string_view path) { return Formats().TypeFromPath(path); }

// The extension (".IT") and the name ("Impulse Tracker Module") of a type;
// "" and "unknown" for a type without a row.
inline const char* ExtensionOf(ModuleType type) { return Formats().ExtensionOf(type); }
inline const char* FormatNameOf(ModuleType type) { return Formats().NameOf(type); }

// The title from a module's header (printable ASCII, trailing blanks cut),
// and the version or signature the header records, as the format's handler
// reads them; empty for a type that is no module format.
std::string ModuleTitle(std::span<const uint8_t> module, ModuleType type);
std::string ModuleVersion(std::span<const uint8_t> module, ModuleType type);

}  // namespace zab
