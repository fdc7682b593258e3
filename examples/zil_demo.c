/*
 * zil_demo - a short tour of libzil.
 */
#include <stdio.h>

#include <zil/zil.h>

int main(void) {
  printf("libzil %s (0x%05X)\n", zil_get_version(), zil_get_version_id());
  return 0;
}
