// The tool may include the library.
#include "core/core.h"
