// Leads into the cycle without being on it.
#include "one/one.h"
