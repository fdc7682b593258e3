// Private to the identifier manager (src/base/idm_*.cpp): pool records,
// entries and the helpers every call shares.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <zil/zil_idm.h>
#include <zil/zil_queue.h>

namespace zil::idm {

constexpr uint32_t kInvalid = 0xA0000016u;   // bad argument or bad pool
constexpr uint32_t kNotFound = 0xA0000002u;  // nothing in use there, or no pool yet
constexpr uint32_t kWithdrawn = 0xA0000010u;
constexpr uint32_t kInUse = 0xA0000011u;
constexpr uint32_t kNoRoom = 0xA000001Cu;
constexpr uint32_t kSystem = 0xA000000Eu;

constexpr uint32_t kPoolCount = 128;  // record 0 is never used
constexpr uint32_t kMaxPages = 256;   // an identifier keeps 8 bits of page
constexpr uint32_t kMaxSlots = 65536; // and 16 bits of slot
constexpr uint32_t kMaxStableId = 0x1000000u;
constexpr uint16_t kPoolStable = 0x1;

// Entry flags. A stable pool marks use in the generation byte instead, as
// its identifiers carry no generation.
constexpr uint8_t kEntryInUse = 0x1;
constexpr uint8_t kEntryWithdrawn = 0x2;
constexpr uint8_t kStableInUse = 0x80;

struct Entry {
  void *ctx;  // the context; while the entry is free, the free queue's link
  uint8_t generation;
  uint8_t page;
  uint8_t flags;
  uint32_t refcount;
};

struct Pool {
  Entry **pages;  // page table; non-NULL while the record holds a pool
  char *name;
  uint32_t page_count;
  uint32_t slots_per_page;
  uint32_t max_ids;
  zil_idm_pool_hdl handle;
  uint32_t users;
  pthread_mutex_t mutex;
  uint32_t active;
  zil_idm_destructor destructor;
  void *destructor_arg;
  uint32_t in_use;
};

// One cache line or more per pool, so that threads busy on different pools
// do not share lines.
struct alignas(64) PoolSlot {
  Pool pool;
  // Free entries, linked through their first word: taken from the head,
  // returned to the tail.
  zil_queue free_queue;
};

extern PoolSlot g_pools[kPoolCount];

// Set once the pool mutexes are initialised; until then no pool exists and
// no pool mutex may be taken.
extern std::atomic<bool> g_mutexes_ready;

inline bool mutexes_ready() { return g_mutexes_ready.load(std::memory_order_acquire); }

inline bool is_stable(const Pool &p) {
  return (idm_pool_flags[p.handle & 0xFFFF] & kPoolStable) != 0;
}

// The pool behind a handle with its mutex held, or nullptr for a bad pool.
// The handle is compared under the mutex, so a destroy on another thread
// either waits for this call or makes it refuse.
inline Pool *lock_pool(zil_idm_pool_hdl handle) {
  const uint32_t index = handle & 0xFFFF;
  if (index == 0 || index >= kPoolCount || !mutexes_ready()) return nullptr;
  Pool &p = g_pools[index].pool;
  pthread_mutex_lock(&p.mutex);
  if (p.pages == nullptr || p.handle != handle) {
    pthread_mutex_unlock(&p.mutex);
    return nullptr;
  }
  return &p;
}

inline void unlock_pool(Pool *p) { pthread_mutex_unlock(&p->mutex); }

inline zil_queue *free_queue_of(Pool *p) { return &g_pools[p->handle & 0xFFFF].free_queue; }

struct IdParts {
  uint32_t page;
  uint32_t slot;
  uint8_t generation;
};

inline IdParts split_id(zil_idm_id id) {
  const uint32_t raw = id - 1;
  return {(raw >> 16) & 0xFF, raw & 0xFFFF, static_cast<uint8_t>(raw >> 24)};
}

inline zil_idm_id make_id(const Pool &p, const Entry &e, uint32_t slot) {
  const uint32_t generation = is_stable(p) ? 0 : e.generation;
  return ((generation << 24) | (uint32_t{e.page} << 16) | slot) + 1;
}

inline bool entry_in_use(const Pool &p, const Entry &e) {
  return is_stable(p) ? (e.generation & kStableInUse) != 0 : (e.flags & kEntryInUse) != 0;
}

// Whether an identifier may name an entry of the pool at all.
inline bool id_in_range(const Pool &p, zil_idm_id id) {
  if (id == 0) return false;
  if (is_stable(p) && id > kMaxStableId) return false;
  const IdParts parts = split_id(id);
  return parts.page < p.page_count && parts.slot < p.slots_per_page;
}

// The entry an identifier denotes when it is in use; nullptr otherwise
// (page not allocated, free entry, stale generation). The identifier must
// be in range.
inline Entry *entry_in_use_of(const Pool &p, zil_idm_id id) {
  const IdParts parts = split_id(id);
  Entry *page = p.pages[parts.page];
  if (page == nullptr) return nullptr;
  Entry &e = page[parts.slot];
  if (!entry_in_use(p, e)) return nullptr;
  if (!is_stable(p) && e.generation != parts.generation) return nullptr;
  return &e;
}

}  // namespace zil::idm
