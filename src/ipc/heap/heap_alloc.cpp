// The buddy allocator of a heap area: set-up and root carving, allocation
// with splits, free with merges, and handle conversion.
#include <cerrno>
#include <cstring>

#include <zil/zil_mem.h>
#include <zil/zil_shm.h>
#include <zil/zil_vchunk.h>

#include "heap_int.h"
#include "lock_int.h"

namespace zil::heap {
namespace {

// Serves power-of-two blocks from one memory area, with links and handles kept as offsets from the
// area's base. Set-up carves the area into root blocks and queues each on the free list of its
// size class. Allocation takes a block from the smallest class that can serve the request and
// splits it down; free merges it with its buddy for as long as it can. Each public call finds the
// heap's entry, locks the heap's mutex, checks the magic again and then works through an Area
// view, which checks offsets before following them. Entries with own_blocks bypass the area and
// have no handles.
constexpr auto kMem = ZIL_MEM_BASE;
constexpr uint32_t kBlockHeader = sizeof(zil_mem_vchunk_block);

zil_mem_vchunk_heap *header(const Entry *e) { return reinterpret_cast<zil_mem_vchunk_heap *>(e->base); }

uint32_t class_offset(uint32_t k) {
  return static_cast<uint32_t>(offsetof(zil_mem_vchunk_heap, classes) + k * sizeof(zil_mem_vchunk_class));
}

// A view of one heap's area, with the bounds this process trusts.
struct Area {
  uint8_t *base;
  uint32_t capacity, unit, top;

  zil_mem_vchunk_heap *hdr() const { return reinterpret_cast<zil_mem_vchunk_heap *>(base); }
  zil_mem_vchunk_block *block(uint32_t off) const { return reinterpret_cast<zil_mem_vchunk_block *>(base + off); }

  // A block offset that starts a unit of the area, with its magic; its size
  // (a power of two up to the top class) fits the area.
  bool is_block(uint32_t off) const {
    // The range test comes first: a smaller offset would wrap in the subtraction, and a larger one
    // would read a magic outside the area.
    if (off < kHeaderSize || off >= capacity || (off - kHeaderSize) % unit != 0) return false;
    const zil_mem_vchunk_block *b = block(off);
    if (b->magic != kMagic || b->size == 0 || (b->size & (b->size - 1)) != 0 || b->size > (1u << top))
      return false;
    return uint64_t{off} + uint64_t{b->size} * unit <= capacity;
  }

  // A free-list node: a class descriptor or a block. Its links as an offset pointer.
  bool is_node(uint32_t off) const {
    if (off >= class_offset(0) && off < class_offset(kClasses))
      return (off - class_offset(0)) % sizeof(zil_mem_vchunk_class) == 0;
    return is_block(off);
  }
  // Links sit at bytes 4 and 8 in blocks and class descriptors alike, so the descriptor acts as
  // the head of a circular list and needs no special case.
  uint32_t *next_of(uint32_t off) const { return reinterpret_cast<uint32_t *>(base + off + 4); }
  uint32_t *prev_of(uint32_t off) const { return reinterpret_cast<uint32_t *>(base + off + 8); }

  void append(uint32_t k, uint32_t off) const {
    zil_mem_vchunk_class &c = hdr()->classes[k];
    // An empty list has its head as tail. A damaged tail offset also falls back to the head, so
    // the link writes stay inside the area.
    const uint32_t head = class_offset(k), tail = is_node(c.prev) ? c.prev : head;
    *next_of(off) = head;
    *prev_of(off) = tail;
    *next_of(tail) = off;
    c.prev = off;
    ++c.free_blocks;
    if (c.first == 0) c.first = off;
  }

  // Unlink a free block; false (nothing changed) when its neighbours are no nodes.
  bool remove(uint32_t k, uint32_t off) const {
    zil_mem_vchunk_class &c = hdr()->classes[k];
    const uint32_t next = *next_of(off), prev = *prev_of(off);
    if (!is_node(next) || !is_node(prev)) return false;
    *next_of(prev) = next;
    *prev_of(next) = prev;
    if (c.free_blocks) --c.free_blocks;
    // Runs after the unlink and the count: first becomes 0 for an emptied list, the successor
    // otherwise, or the front of the list when the removed block was its last.
    if (c.first == off) c.first = c.free_blocks == 0 ? 0 : (next == class_offset(k) ? c.next : next);
    return true;
  }
};

Area area_of(const Entry *e) { return Area{e->base, e->capacity, e->unit, e->top}; }

// n must not be 0, for which the builtin is undefined.
uint32_t log2_floor(uint64_t n) { return 63u - static_cast<uint32_t>(__builtin_clzll(n)); }

// The entry of a heap that can be used: open, with its magic.
Entry *usable(uint32_t handle) {
  Entry *e = entry_of(handle);
  return e && header(e)->magic == kMagic ? e : nullptr;
}

}  // namespace

// Takes no lock, since the mutex is made here: nobody else may use the area until this returns 0.
// A size that leaves no whole unit after the header gives ENOMEM.
uint32_t set_up(uint8_t *area, uint32_t kind, uint32_t size, uint32_t unit, uint32_t mode) {
  const uint64_t n = (size - kHeaderSize) / unit;
  if (n == 0) return ENOMEM;
  auto *h = reinterpret_cast<zil_mem_vchunk_heap *>(area);
  std::memset(h, 0, kHeaderSize);
  h->magic = kMagic;
  h->one = 1;
  h->kind = kind;
  h->mode = mode;
  h->capacity = (mode & kModeProcess) ? kHeaderSize : size;
  h->used = h->overhead = kHeaderSize;
  h->unit = unit;
  if (kind == kKindShared) {
    if (zil_init_shared_mutex(&h->mutex) != 0) return EINVAL;
  } else if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
    return EINVAL;
  }
  for (uint32_t k = 0; k < kClasses; ++k) {
    zil_mem_vchunk_class &c = h->classes[k];
    c.magic = kMagic;
    c.next = c.prev = class_offset(k);
    c.units = 1u << k;
  }
  h->top = n >= (1ull << 31) ? 31 : log2_floor(n);
  if (mode & kModeProcess) return 0;
  // The area becomes the blocks of the binary decomposition of n, largest first.
  const Area a{area, size, unit, h->top};
  uint32_t off = kHeaderSize;
  uint64_t left = n;
  // For n = 13 this gives roots of 8, 4 and 1 units. A root's extent equals its size; free relies
  // on that and on the root flag to keep neighbouring roots apart.
  for (uint32_t k = h->top + 1; k-- > 0;) {
    while (left >= (1ull << k)) {
      zil_mem_vchunk_block *b = a.block(off);
      *b = zil_mem_vchunk_block{kMagic, 0, 0, 1u << k, 1u << k, kBlockRoot};
      a.append(k, off);
      off += (1u << k) * unit;
      left -= 1ull << k;
    }
  }
  return 0;
}

}  // namespace zil::heap

using namespace zil::heap;

extern "C" {

void *zil_mem_vchunk_malloc(uint32_t heap, uint32_t size) {
  Entry *e = heap && size ? usable(heap) : nullptr;
  if (!e) return nullptr;
  zil_mem_vchunk_heap *h = header(e);
  zil::ScopedLock hold(&h->mutex);
  // usable() read the magic before the lock was held, so it is tested again. A closed heap refuses
  // new blocks, while free still accepts old ones.
  if (h->magic != kMagic || (h->mode & kModeClosed)) return nullptr;
  if (e->own_blocks) {
    void *p = _zil_named_tmalloc(size, kMem);
    if (p && (h->mode & kModeZero)) std::memset(p, 0, size);
    return p;
  }
  const Area a = area_of(e);
  // Units, counted in 64 bits: a size near 4 GiB must not wrap into a tiny block.
  const uint64_t units = (uint64_t{size} + kBlockHeader + a.unit - 1) / a.unit;
  // Rounds up to a class: 4 units give log2_floor(3) + 1 = 2, a block of 4; 5 units give
  // log2_floor(4) + 1 = 3, a block of 8.
  const uint32_t k = units <= 1 ? 0 : log2_floor(units - 1) + 1;
  if (k > a.top) return nullptr;
  uint32_t from = k;
  while (from <= a.top && h->classes[from].free_blocks == 0) ++from;
  if (from > a.top) return nullptr;
  const uint32_t off = h->classes[from].prev;  // the block most recently added
  // The offset comes from the shared list, so the block must prove valid and of this class's size
  // before it is unlinked; otherwise the call fails with the lists unchanged.
  if (!a.is_block(off) || a.block(off)->size != (1u << from) || !a.remove(from, off)) return nullptr;
  zil_mem_vchunk_block *b = a.block(off);
  b->flags |= kBlockAllocated;
  // Extent counts the units from a block's start to the end of its root. Cutting a root of 8 down
  // to 2 queues an upper half of 4 with extent 4, then one of 2 with extent 6; the block returned
  // has size 2 and still extent 8.
  for (uint32_t cls = from; cls > k; --cls) {
    const uint32_t half = 1u << (cls - 1);
    const uint32_t upper_off = off + half * a.unit;
    *a.block(upper_off) = zil_mem_vchunk_block{kMagic, 0, 0, half, b->extent - half, 0};
    a.append(cls - 1, upper_off);
    b->size = half;
  }
  ++h->classes[k].allocated;
  h->used += a.unit * b->size;
  h->overhead += kBlockHeader;
  // Clears the whole payload, including the rounding, but not the block header that free will
  // read.
  if (h->mode & kModeZero) std::memset(b + 1, 0, a.unit * b->size - kBlockHeader);
  return b + 1;
}

uint32_t zil_mem_vchunk_free(uint32_t heap, void *addr) {
  Entry *e = usable(heap);
  if (!e || !addr) return EINVAL;
  zil_mem_vchunk_heap *h = header(e);
  zil::ScopedLock hold(&h->mutex);
  if (h->magic != kMagic) return EINVAL;
  if (e->own_blocks) {
    zil_named_free(addr);
    return 0;
  }
  const Area a = area_of(e);
  const auto at = reinterpret_cast<uintptr_t>(addr), base = reinterpret_cast<uintptr_t>(a.base);
  // Only an allocated block of this heap: a second free or a foreign
  // address would corrupt the lists of every process.
  if (at < base + kBlockHeader || at - base - kBlockHeader > UINT32_MAX) return EINVAL;
  uint32_t off = static_cast<uint32_t>(at - base - kBlockHeader);
  if (!a.is_block(off) || !(a.block(off)->flags & kBlockAllocated)) return EINVAL;
  zil_mem_vchunk_block *b = a.block(off);
  uint32_t k = log2_floor(b->size);
  b->flags &= ~kBlockAllocated;
  ++h->classes[k].freed;
  // Must precede the merging, which doubles the size: the counters have to drop by what allocation
  // added.
  h->used -= a.unit * b->size;
  h->overhead -= kBlockHeader;
  while (k < a.top) {
    const uint32_t units = b->size, extent = b->extent;
    // The size bit of the extent tells the halves apart: with size 2, extent 8 is a lower half (8
    // & 2 = 0) and extent 6 an upper one. An unsplit root also tests as upper, hence the flag
    // check next.
    const bool lower = (extent & units) == 0;
    if (!lower && (b->flags & kBlockRoot)) break;
    const uint64_t buddy_at = lower ? uint64_t{off} + uint64_t{units} * a.unit
                                    : uint64_t{off} - uint64_t{units} * a.unit;
    if (!lower && uint64_t{off} < uint64_t{units} * a.unit) break;
    if (buddy_at > UINT32_MAX || !a.is_block(static_cast<uint32_t>(buddy_at))) break;
    const uint32_t buddy_off = static_cast<uint32_t>(buddy_at);
    zil_mem_vchunk_block *buddy = a.block(buddy_off);
    const uint32_t want_extent = lower ? extent - units : extent + units;
    // The buddy must be free, unsplit and in the same root: a block of size 2 and extent 6 expects
    // extent 8 below it. A buddy split further has a smaller size and ends the merging.
    if (buddy->extent != want_extent || buddy->size != units || (buddy->flags & kBlockAllocated)) break;
    if (lower && (buddy->flags & kBlockRoot)) break;
    if (!a.remove(k, buddy_off)) break;
    if (lower) {
      // The upper header now lies inside the merged block; without its magic, a stale address or
      // handle to it no longer passes is_block.
      buddy->magic = 0;
    } else {
      b->magic = 0;
      b = buddy;
      off = buddy_off;
    }
    b->size = units * 2;
    ++k;
  }
  // Queued only once its final class is known, also when a failed removal cut the merging short.
  a.append(k, off);
  return 0;
}

uint32_t zil_mem_vchunk_addr_to_handle(uint32_t heap, void *addr) {
  Entry *e = usable(heap);
  if (!e || !addr) return 0;
  zil_mem_vchunk_heap *h = header(e);
  zil::ScopedLock hold(&h->mutex);
  if (h->magic != kMagic || e->own_blocks) return 0;
  const Area a = area_of(e);
  const auto at = reinterpret_cast<uintptr_t>(addr), base = reinterpret_cast<uintptr_t>(a.base);
  if (at <= base || at - base < kHeaderSize + kBlockHeader || at - base >= a.capacity) return 0;
  // A handle is the payload's offset, not the block header's, and holds wherever the area is
  // mapped. It can't be 0, which is left to mean failure.
  const auto handle = static_cast<uint32_t>(at - base);
  return a.is_block(handle - kBlockHeader) ? handle : 0;
}

void *zil_mem_vchunk_handle_to_addr(uint32_t heap, uint32_t handle) {
  Entry *e = usable(heap);
  if (!e) return nullptr;
  zil_mem_vchunk_heap *h = header(e);
  zil::ScopedLock hold(&h->mutex);
  if (h->magic != kMagic || e->own_blocks) return nullptr;
  const Area a = area_of(e);
  // The lower bound also keeps the subtraction of the block header below from wrapping.
  if (handle < kHeaderSize + kBlockHeader || handle >= a.capacity) return nullptr;
  return a.is_block(handle - kBlockHeader) ? a.base + handle : nullptr;
}

}  // extern "C"
