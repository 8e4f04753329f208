// Reaches into the tool's tree by a path from its own folder: a crossing.
#include "../../tools/cli/cli.h"
#include "core/core.h"
