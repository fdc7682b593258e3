// This process's heap table: creating or attaching heaps by name, closing,
// detaching and removing them.
#include <cerrno>
#include <cstring>

#include <zil/zil_mem.h>
#include <zil/zil_shm.h>
#include <zil/zil_vchunk.h>

#include "heap_int.h"
#include "lock_int.h"

namespace zil::heap {
namespace {

// Maps heap names to entries of one process-wide table and hands out handles that carry a slot
// index and a generation. Creation validates the request, then either counts another open of an
// entry with that name or builds and publishes a new one. Close and detach share one lookup and
// count opens down; the last one releases the area and clears the slot. Changes to the table are
// made under the table mutex, which close takes before a heap's own mutex, so new code must keep
// that order. Handle lookup takes no lock and relies on the handle being published last.
constexpr auto kMem = ZIL_MEM_BASE;

Entry g_table[kEntries];
pthread_mutex_t g_table_mutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t g_generation;

uint32_t unit_of(uint16_t unit_req) {
  // The smallest power of two that holds the request plus the 24-byte block header: 40 gives 64,
  // 41 gives 128. The largest 16-bit request ends at 131072, so the shift cannot overflow.
  uint32_t unit = 1;
  while (unit < uint32_t{unit_req} + 24u) unit <<= 1;
  return unit;
}

struct SetUpArgs {
  uint32_t size, unit, mode;
};

// The heap area in a shared segment's user area (see kShmAreaPad).
uint32_t area_pad(const void *user) {
  // The outer modulo turns a full step into none: with an alignment of 8, an address 4 past a
  // multiple gives 4, an aligned one gives 0.
  constexpr uintptr_t align = alignof(zil_mem_vchunk_heap);
  return static_cast<uint32_t>((align - reinterpret_cast<uintptr_t>(user) % align) % align);
}
static_assert(kShmAreaPad < alignof(zil_mem_vchunk_heap));

int32_t shm_set_up(zil_shm_hdl *view, void *arg) {
  const auto *a = static_cast<const SetUpArgs *>(arg);
  const uint32_t pad = area_pad(view->addr);
  // create has already refused sizes up to kHeaderSize, so taking off the few pad bytes cannot
  // wrap; what is left must still exceed the header.
  if (view->size != a->size || a->size - pad <= kHeaderSize) return EINVAL;
  return set_up(static_cast<uint8_t *>(view->addr) + pad, kKindShared, a->size - pad, a->unit, a->mode) ? EINVAL
                                                                                                       : 0;
}

// Forgets the area without freeing it, so release_area must run first while kind, shm and base are
// still there. Failed creations also use it to undo their half-filled slot.
void clear(Entry *e) {
  e->handle.store(0, std::memory_order_release);
  e->kind = kKindFree;
  std::memset(e->name, 0, sizeof e->name);
  e->opens = 0;
  e->shm = {};
  e->base = nullptr;
  e->capacity = e->unit = e->top = 0;
  e->own_blocks = false;
}

// An existing heap's header, checked against what this open asks and what
// this process maps. Returns 0, 22 or 14.
uint32_t check_header(const uint8_t *base, uint32_t bytes, uint32_t kind, uint32_t unit) {
  const auto *h = reinterpret_cast<const zil_mem_vchunk_heap *>(base);
  if (h->magic == 0) return EINVAL;
  // top is copied into the entry and later bounds walks over classes[], so a value of 32 or more
  // must not get through.
  if (h->magic != kMagic || h->kind != kind || h->top >= kClasses) return EFAULT;
  if (h->unit != unit) return EINVAL;
  // The capacity becomes the bound for offsets in this process, so it may not reach past the bytes
  // mapped here.
  if (h->capacity > bytes || h->capacity < kHeaderSize) return EFAULT;
  return 0;
}

// Attach an entry for a name under the table mutex (see the header's create calls).
uint32_t attach(const char *name, uint32_t size, uint32_t unit, uint32_t mode, uint32_t kind, uint32_t *out) {
  // Held to the end, so that two threads opening the same new name cannot each fill a slot.
  ScopedLock hold(&g_table_mutex);
  for (Entry &e : g_table) {
    if (e.handle.load(std::memory_order_relaxed) == 0 || std::strcmp(e.name, name) != 0) continue;
    if ((e.kind != kKindShared && e.kind != kKindProcess) || !e.base) return EFAULT;
    const auto *h = reinterpret_cast<const zil_mem_vchunk_heap *>(e.base);
    if (h->magic == 0) return EINVAL;
    if (h->magic != kMagic) return EFAULT;
    if (e.unit != unit) return EINVAL;
    if (e.kind != kind) return EFAULT;
    // A repeated open returns the same handle. Its size and mode are not compared with those of
    // the first open; only unit and kind must agree.
    ++e.opens;
    *out = e.handle.load(std::memory_order_relaxed);
    return 0;
  }
  uint32_t index = 0;
  while (index < kEntries && g_table[index].handle.load(std::memory_order_relaxed) != 0) ++index;
  if (index == kEntries) return ENOMEM;
  Entry &e = g_table[index];
  e.kind = kind;
  // Fits because create limits names to kNameMax characters, one less than the field.
  std::strcpy(e.name, name);
  if (kind == kKindShared) {
    SetUpArgs args{size, unit, mode};
    const uint32_t rc = zil_shm_safe_open(name, ZIL_SHM_CREATE | ZIL_SHM_EXACT_SIZE, size, kMagic,
                                          shm_set_up, &args, 0, &e.shm);
    if (rc != 0) {
      clear(&e);
      return rc;
    }
    const uint32_t pad = area_pad(e.shm.addr);
    e.base = static_cast<uint8_t *>(e.shm.addr) + pad;
    // The segment may have been set up by another process, so its header is checked before any
    // figure is taken from it.
    if (const uint32_t bad = check_header(e.base, e.shm.size - pad, kind, unit)) {
      zil_shm_close(&e.shm);
      clear(&e);
      return bad;
    }
  } else {
    const uint32_t bytes = (mode & kModeProcess) ? kHeaderSize : size;
    e.base = static_cast<uint8_t *>(_zil_named_tmalloc(bytes, kMem));
    if (!e.base) {
      clear(&e);
      return ENOMEM;
    }
    // create has already made sure that one unit fits, the case set_up reports as 12.
    set_up(e.base, kind, size, unit, mode);
  }
  const auto *h = reinterpret_cast<const zil_mem_vchunk_heap *>(e.base);
  e.capacity = h->capacity;
  e.unit = unit;
  e.top = h->top;
  // Never taken from a shared header: a heap of another process cannot
  // make this one hand its addresses to the process allocator.
  e.own_blocks = kind == kKindProcess && (mode & kModeProcess);
  e.opens = 1;
  // Skipping 0 on wrap keeps slot 0 from ever getting handle 0, which means free. Generation 5 in
  // slot 3 gives 0x00050003.
  if (++g_generation == 0) g_generation = 1;
  const uint32_t handle = uint32_t{g_generation} << 16 | index;
  // Stored last: the release pairs with the acquire in entry_of, so a thread that finds the handle
  // also sees the fields written above.
  e.handle.store(handle, std::memory_order_release);
  *out = handle;
  return 0;
}

uint32_t create(const char *name, uint16_t unit_req, uint32_t size, uint32_t mode, uint32_t allowed,
                uint32_t kind, uint32_t *out) {
  if ((mode & ~allowed) || size <= kHeaderSize || !name || !*name || !out) return EINVAL;
  if (std::strlen(name) > kNameMax) return EINVAL;
  const uint32_t unit = unit_of(unit_req);
  // With a 1344-byte header, 1400 bytes and a unit of 64 leave 56 bytes, which is no block at all.
  if ((size - kHeaderSize) / unit == 0) return ENOMEM;
  return attach(name, size, unit, mode, kind, out);
}

// The table entry a close or detach names, under the table mutex.
uint32_t lookup_for_close(uint32_t *heap, Entry **out) {
  if (!heap) return EINVAL;
  if (*heap == 0) return 1;
  const uint32_t index = *heap & 0xFFFFu;
  if (index >= kEntries) return EINVAL;
  Entry &e = g_table[index];
  // A stale handle has an older generation than the slot's present one and counts as not open.
  if (e.handle.load(std::memory_order_relaxed) != *heap) return 1;
  if ((e.kind != kKindShared && e.kind != kKindProcess) || !e.base) return EFAULT;
  *out = &e;
  return 0;
}

void release_area(Entry *e) {
  if (e->kind == kKindShared)
    zil_shm_close(&e->shm);
  else
    zil_named_free(e->base);
}

}  // namespace

Entry *entry_of(uint32_t handle) {
  const uint32_t index = handle & 0xFFFFu;
  if (handle == 0 || index >= kEntries) return nullptr;
  Entry *e = &g_table[index];
  return e->handle.load(std::memory_order_acquire) == handle ? e : nullptr;
}

uint32_t detach(uint32_t *heap) {
  ScopedLock hold(&g_table_mutex);
  Entry *e = nullptr;
  // Detach reports only 0, 1 and 22, so a damaged entry is folded into 22.
  if (const uint32_t rc = lookup_for_close(heap, &e)) return rc == EFAULT ? EINVAL : rc;
  if (e->opens > 1) {
    --e->opens;
    return 0;
  }
  release_area(e);
  clear(e);
  *heap = 0;
  return 0;
}

}  // namespace zil::heap

using namespace zil::heap;

extern "C" {

uint32_t zil_mem_vchunk_shm_create(const char *name, uint16_t unit_req, uint32_t size, uint32_t mode,
                                   uint32_t *heap) {
  return create(name, unit_req, size, mode, kModeZero, kKindShared, heap);
}

uint32_t zil_mem_vchunk_create(const char *name, uint16_t unit_req, uint32_t size, uint32_t mode,
                               uint32_t *heap) {
  return create(name, unit_req, size, mode, kModeZero | kModeProcess, kKindProcess, heap);
}

uint32_t zil_mem_vchunk_close(uint32_t *heap) {
  zil::ScopedLock hold(&g_table_mutex);
  Entry *e = nullptr;
  if (const uint32_t rc = lookup_for_close(heap, &e)) return rc;
  if (e->opens > 1) {
    --e->opens;
    return 0;
  }
  auto *h = reinterpret_cast<zil_mem_vchunk_heap *>(e->base);
  {
    zil::ScopedLock heap_lock(&h->mutex);
    // The mark stays even when blocks are still in use. The entry is then kept with its one open,
    // so the caller can free the blocks and close again.
    h->mode |= kModeClosed;
    if (h->used > kHeaderSize) return EBUSY;
  }
  if (e->kind == kKindShared) {
    if (const uint32_t rc = zil_shm_unlink(e->name)) return rc;
  }
  // The inner scope has let go of the mutex by now, and the area is still mapped; destroying it
  // needs both.
  pthread_mutex_destroy(&h->mutex);
  release_area(e);
  clear(e);
  *heap = 0;
  return 0;
}

uint32_t zil_mem_vchunk_destroy(const char *name) { return zil_shm_unlink(name); }

uint32_t zil_mem_vchunk_iszero(uint32_t heap) {
  if (heap == 0) return 1;
  const uint32_t index = heap & 0xFFFFu;
  if (index >= kEntries) return EINVAL;
  zil::ScopedLock hold(&g_table_mutex);
  const Entry &e = g_table[index];
  const bool clear = e.handle.load(std::memory_order_relaxed) == 0 && e.kind == kKindFree && !e.name[0] &&
                     e.opens == 0 && !e.base && !e.shm.addr;
  return clear ? 0 : EINVAL;
}

}  // extern "C"
