// Bounded string copy that always terminates its result.
#include <zil/zil_reg.h>

#include <cstring>

char *sstrncpy(char *dst, const char *src, uint32_t n) {
  // No room even for the terminator: a zero-sized buffer is left untouched.
  if (!dst || n == 0) return dst;
  const size_t len = src ? strnlen(src, n - 1) : 0;
  if (len) std::memcpy(dst, src, len);
  dst[len] = '\0';
  return dst;
}
