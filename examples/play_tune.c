/* A host that plays tunes: libzab rebuilds the module in memory and hands it
 * straight to libopenmpt, which renders the first seconds into a WAV file.
 * No module file is ever written.
 *
 *   play_tune [--password-file FILE] TUNE PACK OUTPUT.wav [SECONDS]
 *
 * A scrambled pack needs its password: the first line of FILE, else the
 * environment variable ZAB_PASSWORD, as the zab tool takes it (never on the
 * command line, where other users' process lists would show it). A wrong
 * password, or none, is refused by the library (ZAB_E_PASSWORD).
 *
 * Exit status 0 when the WAV file holds sound, 1 on any failure. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libopenmpt/libopenmpt.h>

#include "zab.h"
#include "read_file.h"

enum { kRate = 44100, kBlockFrames = 1024 };

static void put_u32(unsigned char* at, uint32_t v) {
  at[0] = (unsigned char)v, at[1] = (unsigned char)(v >> 8), at[2] = (unsigned char)(v >> 16),
  at[3] = (unsigned char)(v >> 24);
}

/* The 44-byte header of 16-bit stereo PCM at kRate. */
static void wav_header(unsigned char* h, uint32_t frames) {
  uint32_t bytes = frames * 4;
  memcpy(h, "RIFF", 4), put_u32(h + 4, 36 + bytes), memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16), h[20] = 1, h[21] = 0, h[22] = 2, h[23] = 0;
  put_u32(h + 24, kRate), put_u32(h + 28, kRate * 4), h[32] = 4, h[33] = 0, h[34] = 16, h[35] = 0;
  memcpy(h + 36, "data", 4), put_u32(h + 40, bytes);
}

/* Renders up to `seconds` into `out`; the number of frames, peak in *peak. */
static uint32_t render(openmpt_module* module, FILE* out, int seconds, int* peak) {
  int16_t block[kBlockFrames * 2];
  uint32_t total = 0, wanted = (uint32_t)seconds * kRate;
  *peak = 0;
  while (total < wanted) {
    size_t ask = wanted - total < kBlockFrames ? wanted - total : kBlockFrames;
    size_t got = openmpt_module_read_interleaved_stereo(module, kRate, ask, block);
    size_t i;
    if (got == 0) break; /* the song ended */
    for (i = 0; i < got * 2; ++i) {
      int v = block[i] < 0 ? -block[i] : block[i];
      if (v > *peak) *peak = v;
      /* WAV data is little-endian whatever the machine is. */
      fputc(block[i] & 0xFF, out), fputc((block[i] >> 8) & 0xFF, out);
    }
    total += (uint32_t)got;
  }
  return total;
}

/* The password's first line from `path` into `out` (at most size - 1
 * characters); 0 when the file cannot be read. */
static int read_password(const char* path, char* out, size_t size) {
  FILE* in = fopen(path, "rb");
  size_t n = 0;
  int c;
  if (in == NULL) return 0;
  while (n + 1 < size && (c = fgetc(in)) != EOF && c != '\n' && c != '\r') out[n++] = (char)c;
  out[n] = '\0';
  fclose(in);
  return 1;
}

int main(int argc, char** argv) {
  size_t tune_size = 0, pack_size = 0, module_size = 0;
  unsigned char *tune, *pack, header[44];
  void* module = NULL;
  zab_context* context;
  zab_tune_info info;
  openmpt_module* player;
  const char* message = NULL;
  char password[1024] = "";
  const char* program = argv[0];
  int error = 0, peak = 0, result, seconds;
  uint32_t frames;
  FILE* out;
  if (argc > 2 && strcmp(argv[1], "--password-file") == 0) {
    if (!read_password(argv[2], password, sizeof password)) {
      fprintf(stderr, "%s: cannot read the password file %s\n", program, argv[2]);
      return 1;
    }
    argc -= 2;
    argv += 2;
  } else if (getenv("ZAB_PASSWORD") != NULL) {
    strncpy(password, getenv("ZAB_PASSWORD"), sizeof password - 1);
  }
  seconds = argc > 4 ? atoi(argv[4]) : 5;
  if (argc < 4 || seconds <= 0) {
    fprintf(stderr, "usage: %s [--password-file FILE] TUNE PACK OUTPUT.wav [SECONDS]\n", program);
    return 2;
  }
  tune = read_file(argv[1], &tune_size);
  pack = read_file(argv[2], &pack_size);
  if (tune == NULL || pack == NULL) {
    fprintf(stderr, "%s: cannot read %s\n", program, tune == NULL ? argv[1] : argv[2]);
    return 1;
  }

  /* What the tune is, before anything is rebuilt. */
  if ((result = zab_tune_query(tune, tune_size, &info, NULL, 0)) != ZAB_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], zab_result_message(result));
    return 1;
  }
  printf("%s: a %s module, \"%s\", %u samples from %s\n", argv[1], info.extension, info.title,
         info.sample_count, info.pack_name);

  context = zab_context_new();
  if (context == NULL) return 1;
  result = zab_set_password(context, password);
  memset(password, 0, sizeof password); /* the context keeps only the key */
  if (result == ZAB_OK) result = zab_use_pack_memory(context, pack, pack_size);
  if (result == ZAB_OK) result = zab_decode(context, tune, tune_size, &module, &module_size);
  zab_context_free(context);
  free(tune);
  free(pack);
  if (result == ZAB_E_PASSWORD) {
    fprintf(stderr, "%s: wrong password, or none given for its scrambled pack %s (--password-file or ZAB_PASSWORD)\n",
            argv[1], argv[2]);
    return 1;
  }
  if (result != ZAB_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], zab_result_message(result));
    return 1;
  }

  player = openmpt_module_create_from_memory2(module, module_size, openmpt_log_func_silent, NULL,
                                              openmpt_error_func_store, NULL, &error, &message, NULL);
  zab_free(module); /* libopenmpt keeps its own copy */
  if (player == NULL) {
    fprintf(stderr, "%s: libopenmpt cannot play it: %s\n", argv[1], message ? message : "unknown error");
    openmpt_free_string(message);
    return 1;
  }
  out = fopen(argv[3], "wb");
  if (out == NULL) {
    fprintf(stderr, "%s: cannot create %s\n", program, argv[3]);
    openmpt_module_destroy(player);
    return 1;
  }
  memset(header, 0, sizeof header);
  fwrite(header, 1, sizeof header, out); /* filled in once the length is known */
  frames = render(player, out, seconds, &peak);
  openmpt_module_destroy(player);
  wav_header(header, frames);
  result = fseek(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == sizeof header;
  if (fclose(out) != 0 || !result) {
    fprintf(stderr, "%s: cannot write %s\n", program, argv[3]);
    return 1;
  }
  printf("%s: %u frames at %d Hz, peak %d\n", argv[3], frames, kRate, peak);
  return frames > 0 && peak > 0 ? 0 : 1;
}
