// The one-at-a-time string hash that hash callbacks use.
#include <zil/zil_hash.h>

uint32_t zil_hash_calculate(const char *bytes, int32_t len) {
  if (!bytes || len < 1) return 0;
  uint32_t h = 0;
  for (int32_t i = 0; i < len; ++i) {
    // Bytes are signed: one of 0x80 or above adds its negative value, so the
    // hashes match those that other processes compute over the same names.
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}
