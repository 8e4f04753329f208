// Reaches into the tool's tree by one of its folders: a crossing.
#include "cli/cli.h"
// Its own tree and the system's are fine.
#include "util/util.h"
#include <vector>
