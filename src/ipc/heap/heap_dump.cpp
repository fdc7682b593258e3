// Printing a heap's figures and classes.
#include <cstdio>

#include <zil/zil_vchunk.h>

#include "heap_int.h"
#include "lock_int.h"

using namespace zil::heap;

// Prints one heap's totals and a row for each size class to standard output, holding the heap's
// own mutex from the magic check through the flush. A handle that is not open, or a header without
// the magic, prints nothing.
extern "C" void zil_mem_vchunk_dump(uint32_t heap) {
  Entry *e = entry_of(heap);
  if (!e) return;
  auto *h = reinterpret_cast<zil_mem_vchunk_heap *>(e->base);
  zil::ScopedLock hold(&h->mutex);
  if (h->magic != kMagic) return;
  std::printf("min_chunk_size=%u\t", e->unit);
  std::printf("max_chunk_size=%u\t", 1u << e->top);
  std::printf("mem_heap_capacity=%u\t", h->capacity);
  std::printf("mem_heap_used=%u\t", h->used);
  std::printf("mem_heap_overhead=%u\t", h->overhead);
  std::printf("\n%15s%15s%15s%15s%15s", "Element size", "Alloced", "Freed", "Used", "Free list");
  const bool counted = !e->own_blocks;
  // Unit and top class come from this process's entry: a unit of 64 shows class 3 as 512.
  for (uint32_t k = 0; k <= e->top; ++k) {
    const zil_mem_vchunk_class &c = h->classes[k];
    std::printf("\n%15u%15u%15u%15u%15u", e->unit << k, counted ? c.allocated : 0, counted ? c.freed : 0,
                counted ? c.allocated - c.freed : 0, counted ? c.free_blocks : 0);
  }
  std::printf("\n\n");
  std::fflush(stdout);
}
