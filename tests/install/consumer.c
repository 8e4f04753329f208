/* A host program built against an installed zabdll, through find_package or
 * pkg-config: the header's version macros agree with the package, nothing of
 * the library's own build leaks in, and the calls answer. */
#include <stdio.h>
#include <string.h>

#include <zabdll.h>

#ifdef ZABDLL_BUILD
#error "ZABDLL_BUILD reached a consumer of the installed library"
#endif
#if ZABDLL_VERSION != ZABDLL_VERSION_MAJOR * 10000 + ZABDLL_VERSION_MINOR * 100 + ZABDLL_VERSION_PATCH
#error "ZABDLL_VERSION does not combine its parts"
#endif

int main(int argc, char** argv) {
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", ZABDLL_VERSION_MAJOR, ZABDLL_VERSION_MINOR, ZABDLL_VERSION_PATCH);
  if (argc > 1 && strcmp(argv[1], version) != 0) {
    fprintf(stderr, "the header says %s, the package %s\n", version, argv[1]);
    return 1;
  }
  /* Interface 1.4 is the newest that has the container calls. */
  if (InitZABDll(1, 4) != ZAB_NO_ERROR) return 2;
  if (ZABLoadORN("missing.orn") != ZAB_CANT_OPEN_ORN) return 3;
  if (strcmp(ZABErrorStr(ZAB_NOT_INITED), "Not Inited") != 0) return 4;
  if (FreeZABDll() != ZAB_NO_ERROR) return 5;
  printf("consumer ok: zabdll %s\n", version);
  return 0;
}
