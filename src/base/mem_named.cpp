// Interim typed allocation over the system allocator, replaced by the
// tracker-backed implementation.
#include <zil/zil_mem.h>

#include <cstdlib>
#include <cstring>

// The type is only range-checked and not kept with the block. Blocks are plain malloc blocks,
// which is why zil_named_free and zil_named_realloc can pass them straight to the C library.
void *_zil_named_tmalloc(uint32_t size, uint32_t type) {
  if (size == 0 || type >= ZIL_MEM_TYPE_COUNT) return nullptr;
  return std::malloc(size);
}

void *_zil_named_tcalloc(uint32_t count, uint32_t size, uint32_t type) {
  if (count == 0 || size == 0 || type >= ZIL_MEM_TYPE_COUNT) return nullptr;
  // Dividing avoids forming a product that could wrap: with count 3 the largest size let through
  // is 1431655765, giving exactly 4294967295 bytes. The zero test above has to come first, or this
  // would divide by zero.
  if (size > UINT32_MAX / count) return nullptr;
  return std::calloc(count, size);
}

void zil_named_free(void *p) { std::free(p); }

void *zil_named_realloc(void *p, uint32_t size) {
  // Handled here because C libraries differ on realloc with size 0; callers can rely on the block
  // being freed and null returned.
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, size);
}

uint32_t _zil_named_init(void) { return 0; }
uint32_t _zil_named_uninit(void) { return 0; }
uint32_t morv_named_init(uint32_t, uint32_t capacity) { return capacity > 128 ? 0xA0000016u : 0; }
void *zil_named_malloc_(uint32_t size, const char *, uint32_t *) { return size ? std::malloc(size) : nullptr; }
void *zil_named_calloc_(uint32_t count, uint32_t size, const char *, uint32_t *) {
  return _zil_named_tcalloc(count, size, 0);
}

struct zil_mem_chunk {
  // out counts the elements handed out and not yet freed; it enforces the limit and blocks
  // destruction.
  uint32_t size, count, flags, out;
};

zil_mem_chunk_hdl zil_mem_chunk_create(uint32_t element_size, uint32_t count, uint32_t flags,
                                       uint32_t must_be_zero, uint32_t, const char *) {
  if (must_be_zero || element_size == 0 || count == 0 || count > 65534) return nullptr;
  auto *c = static_cast<zil_mem_chunk *>(std::calloc(1, sizeof(zil_mem_chunk)));
  if (c) *c = {element_size, count, flags, 0};
  return c;
}
void *zil_mem_chunk_malloc(zil_mem_chunk_hdl c) {
  // Bit 0 of flags lifts the limit. Without it, a chunk of count 2 refuses a third element until
  // one is freed.
  if (!c || (!(c->flags & 1) && c->out >= c->count)) return nullptr;
  void *e = std::calloc(1, c->size);
  if (e) ++c->out;
  return e;
}
// The element must have come from this same chunk, since its out count is lowered without a check.
uint32_t zil_mem_chunk_free(zil_mem_chunk_hdl c, void *e) {
  if (!c || !e) return 0;
  std::free(e);
  --c->out;
  return 1;
}
uint32_t zil_mem_chunk_destroy(zil_mem_chunk_hdl c) {
  if (!c || c->out) return 0;
  std::free(c);
  return 1;
}
uint32_t zil_mem_chunk_is_destroyable(zil_mem_chunk_hdl c) { return c && c->out == 0; }
uint32_t zil_mem_chunk_lock(zil_mem_chunk_hdl c, void *e) { return c && e; }
uint32_t zil_mem_chunk_refcount(zil_mem_chunk_hdl c, void *e) { return c && e; }
uintptr_t zil_mem_chunk_hdl_to_slab_morv(zil_mem_chunk_hdl c) { return reinterpret_cast<uintptr_t>(c); }
