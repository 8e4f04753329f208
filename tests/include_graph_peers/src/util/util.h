// A leaf of the library's tree.
#include <cstdint>
