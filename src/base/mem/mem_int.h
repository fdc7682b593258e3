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

// The host memory tracker (morv/quillo.h), reached only through
// mem_named.cpp; each answers as the tracker call it names.
namespace tracker {
int init(const char *name, uint32_t id, const char *const *type_names, uint32_t count);  // quillo_init
int add_type_name(uint32_t id, const char *name, uint32_t type);  // quillo_add_memtypename
void *alloc(uint32_t id, uint32_t type, uint32_t size);           // quillo_alloc
}  // namespace tracker

}  // namespace zil::mem
