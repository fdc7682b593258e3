/* An application outside the tree, built against the installed library. */
#include <stdio.h>
#include <string.h>
#include <zil/zil.h>

int main(void) {
  if (strcmp(zil_get_version(), "0.11.0.0") != 0) return 1;
  printf("outside application runs against libzil %s\n", zil_get_version());
  return 0;
}
