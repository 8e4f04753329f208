// A leaf: includes only its own folder and the standard library.
#include <cstdint>
#include "three/other.h"
