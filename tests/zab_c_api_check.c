/* zab.h compiles as C, and libzab answers through it without a file. */
#include <stdio.h>
#include <string.h>

#include "zab.h"

/* Calls the library in sequence on one context and gives each group of checks its own exit code, 1
   to 9, so the status alone tells which expectation broke. */
int main(void) {
  const char password[] = "Secret";
  zab_context* context = zab_context_new();
  /* Starts non-null, as size starts at 1, so the refused decode below must clear both outputs to
     pass. */
  void* module = (void*)1;
  size_t size = 1;
  zab_tune_info info;
  if (context == NULL) return 1;
  if (zab_set_password(context, password) != ZAB_OK || strcmp(password, "Secret") != 0) return 2;
  if (zab_decode(context, "ZAB1", 4, &module, &size) != ZAB_E_NOT_TUNE || module != NULL || size != 0) return 3;
  if (zab_decode(context, NULL, 0, NULL, &size) != ZAB_E_ARGUMENT) return 4;
  if (zab_tune_query("MOD", 3, &info, NULL, 0) != ZAB_E_NOT_TUNE) return 5;
  if (strcmp(zab_result_message(ZAB_OK), "no error") != 0) return 6;
  if (strcmp(zab_result_message(-1), "unknown result") != 0) return 7;
  if (zab_format_from_name("Song.XM") != ZAB_FORMAT_XM || zab_format_from_name("song.zab") != ZAB_FORMAT_UNKNOWN)
    return 8;
  if (strcmp(zab_version(), "0.1.0") != 0 || ZAB_VERSION != 100) return 9;
  zab_context_free(context);
  zab_context_free(NULL);
  zab_free(NULL);
  puts("libzab c api ok");
  return 0;
}
