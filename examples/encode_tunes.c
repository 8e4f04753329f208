/* A host that makes tunes with libzab: every module named on the command line
 * becomes a tune in the output folder, all of them sharing one sample pack.
 *
 *   encode_tunes OUTPUT_FOLDER PACK_NAME MODULE...
 *
 * writes OUTPUT_FOLDER/<module name>.zab for each module and
 * OUTPUT_FOLDER/PACK_NAME, the pack they all name. Existing files are
 * replaced. Exit status 0 when every module became a tune. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zab.h"
#include "read_file.h"

static int write_file(const char* path, const void* data, size_t size) {
  FILE* f = fopen(path, "wb");
  int ok;
  if (f == NULL) return 0;
  ok = fwrite(data, 1, size, f) == size;
  return (fclose(f) == 0) && ok;
}

/* OUTPUT_FOLDER/<last path component of module>.zab */
static void tune_path(char* out, size_t room, const char* folder, const char* module) {
  const char* name = strrchr(module, '/');
  snprintf(out, room, "%s/%s.zab", folder, name ? name + 1 : module);
}

int main(int argc, char** argv) {
  zab_context* context;
  int failures = 0;
  int i;
  char path[4096];
  if (argc < 4) {
    fprintf(stderr, "usage: %s OUTPUT_FOLDER PACK_NAME MODULE...\n", argv[0]);
    return 2;
  }
  context = zab_context_new();
  if (context == NULL || zab_pack_begin(context, argv[2], NULL) != ZAB_OK) {
    fprintf(stderr, "%s: cannot start a pack named %s\n", argv[0], argv[2]);
    return 1;
  }
  for (i = 3; i < argc; ++i) {
    size_t size = 0, tune_size = 0;
    void* tune = NULL;
    unsigned char* module = read_file(argv[i], &size);
    int result = module ? zab_encode(context, zab_format_from_name(argv[i]), module, size, &tune, &tune_size)
                        : ZAB_E_READ;
    free(module);
    tune_path(path, sizeof path, argv[1], argv[i]);
    if (result == ZAB_OK && !write_file(path, tune, tune_size)) result = ZAB_E_WRITE;
    zab_free(tune);
    if (result != ZAB_OK) {
      fprintf(stderr, "%s: %s\n", argv[i], zab_result_message(result));
      ++failures;
    }
  }
  snprintf(path, sizeof path, "%s/%s", argv[1], argv[2]);
  if (zab_pack_write_file(context, path) != ZAB_OK) {
    fprintf(stderr, "%s: the pack could not be written\n", path);
    ++failures;
  }
  printf("%d tunes, %u pack entries\n", argc - 3 - failures, zab_pack_entry_count(context));
  zab_context_free(context);
  return failures == 0 ? 0 : 1;
}
