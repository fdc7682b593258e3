// Slab allocator stand-in.
//
// A pool carves blocks of memory into elements and keeps the free ones on a
// list; a block is never given back before the pool is destroyed, so a warm
// pool allocates nothing. Each element has a small header in front of it: the
// pool that handed it out, its locks and whether it is out. The free list
// runs through the payload of free elements.
//
// An element given back through another pool of the same element size goes
// home to its own pool, so that the memory of every element stays with the
// pool whose blocks hold it and a pool's count of elements out stays exact.
// Such an element is pushed on its home pool's lock-free list of returned
// elements, which the home pool takes over whole when its own list runs dry:
// the home pool's user need not be the caller's.
#include <morv/slab.h>
#include <morv/slab_ctl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fail_countdown.h"

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

constexpr uint16_t kStateOut = 0x5AB1;
constexpr uint16_t kStateFree = 0xF4EE;
constexpr uint16_t kMaxLocks = 0xFFFF;

struct ElementHeader {
  slab_pool *home;
  uint16_t locks;
  uint16_t state;
};
constexpr size_t kHeaderSize = round_up(sizeof(ElementHeader));

struct FreeLink {
  FreeLink *next;
};

struct Block {
  Block *next;
};
constexpr size_t kBlockHeaderSize = round_up(sizeof(Block));

// Blocks start at up to kFirstBlockElements elements and double up to
// kMaxBlockElements, but stay within kMaxBlockBytes unless one element is larger.
constexpr uint32_t kFirstBlockElements = 64;
constexpr uint32_t kMaxBlockElements = 1024;
constexpr size_t kMaxBlockBytes = size_t{1} << 20;
constexpr size_t kNameSize = 32;

std::atomic<uint32_t> g_live_pools{0};
morv_host::FailCountdown g_fail_next;  // armed by the control header

ElementHeader *header_of(void *element) {
  return reinterpret_cast<ElementHeader *>(static_cast<char *>(element) - kHeaderSize);
}

}  // namespace

struct slab_pool {
  FreeLink *free_list = nullptr;
  uint32_t out = 0;  // handed out, less those given back through this pool
  uint32_t element_size;
  size_t stride;
  uint32_t count;
  uint32_t next_block_elements;
  Block *blocks = nullptr;
  char name[kNameSize];
  // Elements given back through other pools; written by their callers.
  alignas(64) std::atomic<FreeLink *> returned{nullptr};
  std::atomic<uint32_t> returned_count{0};
};

namespace {

bool grow(slab_pool *pool) {
  size_t elements = pool->next_block_elements;
  const size_t fit = kMaxBlockBytes / pool->stride;
  if (elements > fit) elements = fit ? fit : 1;
  if (g_fail_next.take()) return false;
  auto *block = static_cast<Block *>(std::malloc(kBlockHeaderSize + elements * pool->stride));
  if (!block) return false;
  block->next = pool->blocks;
  pool->blocks = block;
  char *first = reinterpret_cast<char *>(block) + kBlockHeaderSize;
  for (size_t i = elements; i-- > 0;) {
    auto *h = reinterpret_cast<ElementHeader *>(first + i * pool->stride);
    h->home = pool;
    h->locks = 0;
    h->state = kStateFree;
    auto *link = reinterpret_cast<FreeLink *>(reinterpret_cast<char *>(h) + kHeaderSize);
    link->next = pool->free_list;
    pool->free_list = link;
  }
  const uint32_t next = pool->next_block_elements * 2;
  pool->next_block_elements = next < kMaxBlockElements ? next : kMaxBlockElements;
  return true;
}

// The slow path of a take, kept out of line so that the common one saves
// no registers: adopt the elements other pools gave back, else grow.
[[gnu::noinline]] FreeLink *refill(slab_pool *pool) {
  pool->free_list = pool->returned.exchange(nullptr, std::memory_order_acquire);
  if (!pool->free_list && !grow(pool)) return nullptr;
  return pool->free_list;
}

inline void *take(slab_pool *pool) {
  FreeLink *link = pool->free_list;
  if (!link) [[unlikely]] {
    link = refill(pool);
    if (!link) return nullptr;
  }
  pool->free_list = link->next;
  ElementHeader *h = header_of(link);
  h->locks = 0;
  h->state = kStateOut;
  ++pool->out;
  return link;
}

// Push an element given back through another pool on its home pool's list.
void return_home(slab_pool *home, FreeLink *link) {
  link->next = home->returned.load(std::memory_order_relaxed);
  while (!home->returned.compare_exchange_weak(link->next, link, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
  // Counted after the push: a home pool that sees the count may be destroyed.
  home->returned_count.fetch_add(1, std::memory_order_release);
}

}  // namespace

slab_pool *slab_create(uint32_t element_size, uint16_t count, uint32_t flags, const char *name) {
  // The stride must not wrap a 32-bit size_t.
  if (element_size == 0 || count == 0 || flags != 0 ||
      element_size > SIZE_MAX / 2 - kHeaderSize - kBlockHeaderSize)
    return nullptr;
  if (g_fail_next.take()) return nullptr;
  void *memory = std::malloc(sizeof(slab_pool));
  if (!memory) return nullptr;
  auto *pool = new (memory) slab_pool;
  pool->element_size = element_size;
  const size_t payload = element_size < sizeof(FreeLink) ? sizeof(FreeLink) : element_size;
  pool->stride = kHeaderSize + round_up(payload);
  pool->count = count;
  pool->next_block_elements = count < kFirstBlockElements ? count : kFirstBlockElements;
  const size_t length = name ? strnlen(name, kNameSize - 1) : 0;
  if (length) std::memcpy(pool->name, name, length);
  pool->name[length] = '\0';
  g_live_pools.fetch_add(1, std::memory_order_relaxed);
  return pool;
}

void *slab_alloc(slab_pool *pool) { return pool ? take(pool) : nullptr; }

void *slab_calloc(slab_pool *pool) {
  void *element = slab_alloc(pool);
  if (element) std::memset(element, 0, pool->element_size);
  return element;
}

uint32_t slab_free(slab_pool *pool, void *element) {
  if (!pool || !element) return SLAB_FREE_REFUSED;
  ElementHeader *h = header_of(element);
  if (h->state != kStateOut) return SLAB_FREE_REFUSED;
  slab_pool *home = h->home;
  if (home != pool && home->element_size != pool->element_size) return SLAB_FREE_REFUSED;
  if (h->locks) {
    --h->locks;
    return SLAB_FREE_UNLOCKED;
  }
  h->state = kStateFree;
  auto *link = static_cast<FreeLink *>(element);
  if (home == pool) {
    link->next = pool->free_list;
    pool->free_list = link;
    --pool->out;
    return SLAB_FREE_RETURNED;
  }
  return_home(home, link);
  return SLAB_FREE_RETURNED;
}

uint32_t slab_refcount(slab_pool *pool, void *element) {
  return pool && element ? header_of(element)->locks : 0;
}

int slab_memlock(slab_pool *pool, void *element) {
  if (!pool || !element) return -1;
  ElementHeader *h = header_of(element);
  if (h->locks < kMaxLocks) ++h->locks;
  return 0;
}

uint32_t slab_in_use(const slab_pool *pool) {
  return pool ? pool->out - pool->returned_count.load(std::memory_order_acquire) : 0;
}

uint32_t slab_count(const slab_pool *pool) { return pool ? pool->count : 0; }

int slab_destroy(slab_pool **pool) {
  if (!pool || !*pool || slab_in_use(*pool) != 0) return 0;
  slab_pool *doomed = *pool;
  for (Block *block = doomed->blocks; block;) {
    Block *next = block->next;
    std::free(block);
    block = next;
  }
  doomed->~slab_pool();
  std::free(doomed);
  *pool = nullptr;
  g_live_pools.fetch_sub(1, std::memory_order_relaxed);
  return 1;
}

uint32_t host_slab_live_pools(void) { return g_live_pools.load(std::memory_order_relaxed); }

const char *host_slab_name(uintptr_t pool) {
  return pool ? reinterpret_cast<const slab_pool *>(pool)->name : nullptr;
}

uint32_t host_slab_element_size(uintptr_t pool) {
  return pool ? reinterpret_cast<const slab_pool *>(pool)->element_size : 0;
}

void host_slab_fail_next(uint32_t n) { g_fail_next.arm(n); }
