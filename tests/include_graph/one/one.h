// Includes two/, which includes this folder back.
#include "two/two.h"
