// What zab_pack_write_memory adds to a host's peak memory, over the size of
// the pack it hands out: the modules of the list are encoded into one pack
// (raw, then LZO1X-compressed), the peak is reset (/proc/self/clear_refs),
// and the peak during the call is set against the resident size before it.
//   zab_bench_pack_write_peak MODULE_LIST
// Prints one line per pack: "peak RAW|LZO PACK_BYTES ADDED_BYTES".
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "zab.h"

namespace {

// A field of /proc/self/status, in bytes; -1 when it is not there.
long long StatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size())) * 1024;
  return -1;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zab_bench_pack_write_peak MODULE_LIST\n");
    return 2;
  }
  const auto modules = zabbench::ReadLines(argv[1]);
  for (int lzo = 0; lzo <= 1; ++lzo) {
    zab_context* context = zab_context_new();
    zab_encode_options options = ZAB_ENCODE_OPTIONS_INIT;
    options.lzo = lzo;
    if (context == nullptr || zab_pack_begin(context, "peak.dul", &options) != ZAB_OK) return 1;
    for (const std::string& path : modules) {
      const std::vector<uint8_t> module = zabbench::ReadFile(path);
      void* tune = nullptr;
      size_t size = 0;
      if (zab_encode(context, zab_format_from_name(path.c_str()), module.data(), module.size(), &tune, &size) ==
          ZAB_OK)
        zab_free(tune);
    }
    if (!ResetPeak()) return std::fprintf(stderr, "zab_bench_pack_write_peak: cannot reset the peak\n"), 1;
    const long long before = StatusBytes("VmRSS:");
    void* pack = nullptr;
    size_t packSize = 0;
    if (zab_pack_write_memory(context, &pack, &packSize) != ZAB_OK) return 1;
    const long long peak = StatusBytes("VmHWM:");
    std::printf("peak %s %zu %lld\n", lzo ? "LZO" : "RAW", packSize, peak - before);
    zab_free(pack);
    zab_context_free(context);
  }
  return 0;
}
