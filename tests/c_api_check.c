/* The public header compiles as C and the shared library answers through it,
 * NULL arguments included. */
#include <stdio.h>
#include <string.h>

#include "zabdll.h"

int main(void) {
  char password[] = "Secret";
  if (ZABConvertMOD("a.mod", "a.zab") != ZAB_NOT_INITED) return 1;
  if (InitZABDll(1, 10) != ZAB_NO_ERROR) return 2;
  if (strcmp(ZABErrorStr(ZAB_NOT_INITED), "Not Inited") != 0) return 3;
  if (ZABGetVersion(0, 0) != 10 || ZABGetVersion(1, 2) != 1) return 4;
  if (ZABSetPassword(password) != 0 || strcmp(password, "secret") != 0) return 5;
  if (ZABLoadORN("x.orn") != ZAB_WRONG_VERSION) return 6;
  if (FreeZABDll() != ZAB_NO_ERROR || FreeZABDll() != ZAB_NOT_INITED) return 7;
  /* NULL arguments get the answers the header gives them. */
  if (InitZABDll(1, 4) != ZAB_NO_ERROR) return 8;
  if (ZABConvertZAB(NULL, "out.it", 0) != ZAB_NOT_A_ZAB) return 9;
  if (ZABConvertMOD(NULL, "out.zab") != ZAB_CANT_OPEN_FILE) return 10;
  if (ZABSetPassword(NULL) != ZAB_NO_ERROR) return 11;
  if (ZABLoadORN(NULL) != ZAB_CANT_OPEN_ORN) return 12;
  if (ZABGetORNUnitID(NULL) != ZAB_ORN_NOT_OPEN) return 13;
  if (FreeZABDll() != ZAB_NO_ERROR) return 14;
  puts("c api ok");
  return 0;
}
