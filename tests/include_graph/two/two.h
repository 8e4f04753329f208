// Closes the cycle with one/.
#include "one/one.h"
#include "three/three.h"
