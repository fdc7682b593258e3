// Random numbers over the C library's generator, and the library version.
#include <zil/zil_random.h>

#include <cstdlib>

#include "version_int.h"

uint32_t zil_random_uint32(void) { return static_cast<uint32_t>(std::rand()); }

uint32_t zil_random_bounded_uint32(uint32_t lower, uint32_t upper) {
  // A zero-width range has no value to draw; answer its lower bound rather
  // than divide by zero.
  if (upper == lower) return lower;
  return lower + zil_random_uint32() % (upper - lower);
}

void zil_random_set_seed(uint32_t seed) { std::srand(seed); }

const char *zil_get_version(void) { return ZIL_VERSION_TEXT; }

uint32_t zil_get_version_id(void) { return ZIL_VERSION_ID; }
