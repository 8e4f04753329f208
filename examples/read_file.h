/* Reading a whole file into memory, as both example hosts do with their
 * modules, tunes and packs. */
#ifndef ZAB_EXAMPLE_READ_FILE_H
#define ZAB_EXAMPLE_READ_FILE_H

#include <stdio.h>
#include <stdlib.h>

/* The whole file in a malloc'd buffer (the caller frees it); NULL when it
 * cannot be read. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  long length;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc(length > 0 ? (size_t)length : 1);
    if (data != NULL && fread(data, 1, (size_t)length, f) != (size_t)length) {
      free(data);
      data = NULL;
    }
    *size = (size_t)length;
  }
  fclose(f);
  return data;
}

#endif
