// Element pools: fixed-size records over the host slab allocator. The slab
// allocator sets no bound of its own, so the pool enforces its count here.
#include <zil/zil_mem.h>

#include <morv/slab.h>

#include <pthread.h>

#include "lock_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_BASE;
constexpr uint32_t kMaxCount = 65534;
constexpr const char *kDefaultName = "unknown";

}  // namespace

struct zil_mem_chunk {
  pthread_mutex_t lock;  // taken only with ZIL_MEM_CHUNK_LOCKED
  slab_pool *slab;
  uint32_t flags;
  uint32_t count;  // the slab pool's count, asked once: it never changes
  // Never below the slab pool's elements out: exact when last asked, plus
  // one per element taken since (elements only come back in between), so
  // the slab pool is asked only when the bound may have been reached.
  uint32_t out_bound;
};

namespace {

// The pool's mutex when it was created locked; else none (a null mutex is
// no lock to zil::ScopedLock).
pthread_mutex_t *lock_of(zil_mem_chunk *chunk) {
  return chunk->flags & ZIL_MEM_CHUNK_LOCKED ? &chunk->lock : nullptr;
}

// Caller holds the pool's mutex when the pool is locked.
inline void *take_element(zil_mem_chunk *chunk) {
  slab_pool *slab = chunk->slab;
  if (!slab) return nullptr;
  if (!(chunk->flags & ZIL_MEM_CHUNK_GROW)) {
    if (chunk->out_bound >= chunk->count) {
      chunk->out_bound = slab_in_use(slab);
      if (chunk->out_bound >= chunk->count) return nullptr;
    }
    // Counted before the take, which may fail: a bound too high only means
    // the slab pool is asked sooner.
    ++chunk->out_bound;
  }
  return chunk->flags & ZIL_MEM_CHUNK_ZEROED ? slab_calloc(slab) : slab_alloc(slab);
}

// The locked paths stay out of line, so that the unlocked ones save no
// registers and end in the slab call.
[[gnu::noinline]] void *take_element_locked(zil_mem_chunk *chunk) {
  zil::ScopedLock hold(lock_of(chunk));
  return take_element(chunk);
}

[[gnu::noinline]] uint32_t give_back_locked(zil_mem_chunk *chunk, void *element) {
  zil::ScopedLock hold(lock_of(chunk));
  return slab_free(chunk->slab, element);
}

void free_handle(zil_mem_chunk *chunk) {
  pthread_mutex_destroy(&chunk->lock);
  zil_named_free(chunk);
}

}  // namespace

zil_mem_chunk_hdl zil_mem_chunk_create(uint32_t element_size, uint32_t count, uint32_t flags,
                                       uint32_t must_be_zero, uint32_t /*unused*/,
                                       const char *name) {
  const uint32_t both = ZIL_MEM_CHUNK_LOCKED | ZIL_MEM_CHUNK_UNLOCKED;
  if (must_be_zero != 0 || element_size == 0 || count == 0 || count > kMaxCount ||
      (flags & both) == both)
    return nullptr;
  auto *chunk = static_cast<zil_mem_chunk *>(_zil_named_tcalloc(1, sizeof(zil_mem_chunk), kMem));
  if (!chunk) return nullptr;
  pthread_mutex_init(&chunk->lock, nullptr);
  chunk->flags = flags;
  {
    zil::ScopedLock hold(lock_of(chunk));
    chunk->slab =
        slab_create(element_size, static_cast<uint16_t>(count), 0, name ? name : kDefaultName);
  }
  if (!chunk->slab) {
    free_handle(chunk);
    return nullptr;
  }
  chunk->count = slab_count(chunk->slab);
  return chunk;
}

void *zil_mem_chunk_malloc(zil_mem_chunk_hdl chunk) {
  if (!chunk) return nullptr;
  if (chunk->flags & ZIL_MEM_CHUNK_LOCKED) return take_element_locked(chunk);
  return take_element(chunk);
}

uint32_t zil_mem_chunk_free(zil_mem_chunk_hdl chunk, void *element) {
  if (!chunk || !element) return 0;
  if (chunk->flags & ZIL_MEM_CHUNK_LOCKED) return give_back_locked(chunk, element);
  return slab_free(chunk->slab, element);
}

uint32_t zil_mem_chunk_destroy(zil_mem_chunk_hdl chunk) {
  if (!chunk) return 0;
  bool destroyed;
  {
    zil::ScopedLock hold(lock_of(chunk));
    destroyed = chunk->slab && slab_in_use(chunk->slab) == 0 && slab_destroy(&chunk->slab) != 0;
  }
  if (destroyed) free_handle(chunk);
  return destroyed ? 1 : 0;
}

uint32_t zil_mem_chunk_is_destroyable(zil_mem_chunk_hdl chunk) {
  if (!chunk) return 0;
  zil::ScopedLock hold(lock_of(chunk));
  return chunk->slab && slab_in_use(chunk->slab) == 0 ? 1 : 0;
}

uint32_t zil_mem_chunk_lock(zil_mem_chunk_hdl chunk, void *element) {
  if (!chunk || !element) return 0;
  zil::ScopedLock hold(lock_of(chunk));
  slab_memlock(chunk->slab, element);
  return 1;
}

uint32_t zil_mem_chunk_refcount(zil_mem_chunk_hdl chunk, void *element) {
  if (!chunk || !element) return 0;
  zil::ScopedLock hold(lock_of(chunk));
  return (slab_refcount(chunk->slab, element) & 0xFFFFu) + 1;
}

uintptr_t zil_mem_chunk_hdl_to_slab_morv(zil_mem_chunk_hdl chunk) {
  return chunk ? reinterpret_cast<uintptr_t>(chunk->slab) : 0;
}
