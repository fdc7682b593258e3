/* An application outside the tree, built against the installed library. */
#include <stdio.h>
#include <string.h>
#include <zil/zil.h>

/* The installed package's version (pkg-config or find_package), from the build. */
#ifndef ZIL_EXPECTED_VERSION
#error "build with -DZIL_EXPECTED_VERSION=\"<the package's version>\""
#endif

int main(void) {
  if (strcmp(zil_get_version(), ZIL_EXPECTED_VERSION) != 0) {
    fprintf(stderr, "libzil says %s, the package %s\n", zil_get_version(), ZIL_EXPECTED_VERSION);
    return 1;
  }
  printf("outside application runs against libzil %s\n", zil_get_version());
  return 0;
}
