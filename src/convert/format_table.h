// The formats the library handles, one row each (type, extension, name and
// the constructor of its handler), and the look-ups over them. Adding a
// format is a row here and its handler's file pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "handler/format_handler.h"

namespace zab {

// The table: module formats 0..3, the tune formats 4 and 5.
const FormatTable& Formats();

// Low 8 bits of `type`: 0..3 module handlers, 4 and 5 the tune handler, else none.
std::unique_ptr<FormatHandler> CreateHandler(uint32_t type);

// The type named by the path's last ".extension", ignoring ASCII case;
// kTypeUnknown when none matches. ".ZAL" gives kTypeZab.
inline ModuleType TypeFromPath(std::string_view path) { return Formats().TypeFromPath(path); }

// The extension (".IT") and the name ("Impulse Tracker Module") of a type;
// "" and "unknown" for a type without a row.
inline const char* ExtensionOf(ModuleType type) { return Formats().ExtensionOf(type); }
inline const char* FormatNameOf(ModuleType type) { return Formats().NameOf(type); }

}  // namespace zab
