// Says how many of the given module files libopenmpt loads, and names the
// ones it refuses: the lossy pack must still give playable modules.
//   zab_bench_openmpt_load FILE...
#include <libopenmpt/libopenmpt.h>

#include <cstdio>

#include "bench_support.h"

int main(int argc, char** argv) {
  int loaded = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<uint8_t> bytes = zabbench::ReadFile(argv[i]);
    int error = 0;
    openmpt_module* module = openmpt_module_create_from_memory2(
        bytes.data(), bytes.size(), openmpt_log_func_silent, nullptr, openmpt_error_func_ignore, nullptr, &error,
        nullptr, nullptr);
    if (module == nullptr) {
      std::printf("refused %s\n", argv[i]);
      continue;
    }
    openmpt_module_destroy(module);
    ++loaded;
  }
  std::printf("loaded %d of %d\n", loaded, argc - 1);
  return loaded == argc - 1 ? 0 : 1;
}
