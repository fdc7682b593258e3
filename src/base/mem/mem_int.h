// Private to the library: helpers shared by the memory files.
#pragma once

#include <cstdint>

namespace zil::mem {

// The byte size of count elements of size bytes, false when either is 0 or
// the product does not fit 32 bits (a wrapped product would hand out a block
// far smaller than the caller asked for).
inline bool block_size(uint32_t count, uint32_t size, uint32_t *bytes) {
  return count != 0 && size != 0 && !__builtin_mul_overflow(count, size, bytes);
}

}  // namespace zil::mem
