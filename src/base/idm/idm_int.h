// Private to the identifier manager (src/base/idm/): pool records,
// entries and the helpers every call shares.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <zil/zil_idm.h>
#include <zil/zil_queue.h>

#include "lock_int.h"
#include "status_int.h"

namespace zil::idm {

constexpr uint32_t kInvalid = status::kInvalid;    // bad argument or bad pool
constexpr uint32_t kNotFound = status::kNotFound;  // nothing in use there, or no pool yet
constexpr uint32_t kWithdrawn = status::kBusy;
constexpr uint32_t kInUse = status::kExists;
constexpr uint32_t kNoRoom = status::kNoRoom;
constexpr uint32_t kSystem = status::kHostFailed;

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

// An entry's state is one word, so that lookups and releases can change it
// with one compare-and-swap and never see half of a change: bits 0-31 the
// reference count, 32-39 the generation, 40-47 the page number, 48-55 the
// flags. Every write of a state whose entry is in use is a compare-and-swap;
// a free entry's state is written only under the pool mutex.
struct EntryState {
  uint32_t refcount;
  uint8_t generation;
  uint8_t page;
  uint8_t flags;
};

inline uint64_t pack_state(EntryState s) {
  return uint64_t{s.refcount} | uint64_t{s.generation} << 32 | uint64_t{s.page} << 40 |
         uint64_t{s.flags} << 48;
}

inline EntryState unpack_state(uint64_t word) {
  return {static_cast<uint32_t>(word), static_cast<uint8_t>(word >> 32),
          static_cast<uint8_t>(word >> 40), static_cast<uint8_t>(word >> 48)};
}

static_assert(std::atomic<uint64_t>::is_always_lock_free, "entry states need 64-bit atomics");

struct Entry {
  // The context; while the entry is free, the free queue's link. Written
  // only under the pool mutex: before the state marks the entry in use, and
  // after the state marks it free, so a holder of a reference reads it
  // without the mutex.
  void *ctx;
  std::atomic<uint64_t> state;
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
  // The handle while the pool may be entered without its mutex, 0 once it
  // is being destroyed: the fields above are set before it is stored and
  // changed only after every such reader has left (see ReadGuard).
  std::atomic<zil_idm_pool_hdl> live_handle;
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

// Threads that look up and release without the pool mutex register in one
// of these lines while they touch a pool's pages, so that destroy can wait
// until none is inside before freeing them. A thread owns one of the first
// kOwnedReaders lines while it lives and marks it with plain stores (no
// other thread writes it); threads beyond them count themselves into the
// shared lines that follow.
constexpr uint32_t kOwnedReaders = 64;
constexpr uint32_t kSharedReaders = 16;

struct alignas(64) ReaderLine {
  std::atomic<uint32_t> inside;  // 0 or 1 when owned, a count when shared
  std::atomic<uint32_t> owned;   // owned lines: 1 while a thread holds it
};

extern ReaderLine g_readers[kOwnedReaders + kSharedReaders];

// This thread's line, plus one; 0 until the thread first enters a pool.
extern thread_local uint32_t t_reader_line __attribute__((tls_model("initial-exec")));

uint32_t claim_reader_line();

// Waits until every reader that entered a pool before its live handle was
// cleared has left it.
void wait_for_readers();

// A registration as a reader of the pool behind a handle, for as long as
// the guard lives; pool() is nullptr for a bad pool or one being destroyed.
// The fields of the pool, its page table and its pages stay valid for the
// guard's life; entries must be read and changed atomically.
class ReadGuard {
 public:
  explicit ReadGuard(zil_idm_pool_hdl handle) {
    const uint32_t index = handle & 0xFFFF;
    if (index == 0 || index >= kPoolCount) return;
    uint32_t line = t_reader_line;
    if (line == 0) line = claim_reader_line();
    line_ = &g_readers[line - 1];
    owned_ = line <= kOwnedReaders;
    // Registering before reading the live handle, both sequentially
    // consistent, pairs with destroy clearing it before reading the lines:
    // either destroy waits for this reader or the reader sees 0.
    if (owned_) {
      line_->inside.store(1, std::memory_order_seq_cst);
    } else {
      line_->inside.fetch_add(1, std::memory_order_seq_cst);
    }
    Pool &p = g_pools[index].pool;
    if (p.live_handle.load(std::memory_order_seq_cst) == handle) pool_ = &p;
  }
  ~ReadGuard() {
    if (line_ == nullptr) return;
    if (owned_) {
      line_->inside.store(0, std::memory_order_release);
    } else {
      line_->inside.fetch_sub(1, std::memory_order_release);
    }
  }
  ReadGuard(const ReadGuard &) = delete;
  ReadGuard &operator=(const ReadGuard &) = delete;

  Pool *pool() const { return pool_; }

 private:
  ReaderLine *line_ = nullptr;
  Pool *pool_ = nullptr;
  bool owned_ = false;
};

// The pool behind a handle with its mutex held for the guard's scope (or
// until unlock()); get() is nullptr, with nothing held, for a bad pool. The
// handle is compared under the mutex, so a destroy on another thread either
// waits for this call or makes it refuse.
class LockedPool {
 public:
  explicit LockedPool(zil_idm_pool_hdl handle) : LockedPool(handle, mutex_of(handle)) {}
  LockedPool(const LockedPool &) = delete;
  LockedPool &operator=(const LockedPool &) = delete;

  Pool *get() const { return pool_; }

  // Let the mutex go early: destructors run outside it.
  void unlock() { hold_.unlock(); }

 private:
  LockedPool(zil_idm_pool_hdl handle, pthread_mutex_t *mutex) : hold_(mutex) {
    if (mutex == nullptr) return;
    Pool &p = g_pools[handle & 0xFFFF].pool;
    if (p.pages == nullptr || p.handle != handle) {
      hold_.unlock();
      return;
    }
    pool_ = &p;
  }

  static pthread_mutex_t *mutex_of(zil_idm_pool_hdl handle) {
    const uint32_t index = handle & 0xFFFF;
    if (index == 0 || index >= kPoolCount || !mutexes_ready()) return nullptr;
    return &g_pools[index].pool.mutex;
  }

  ScopedLock hold_;
  Pool *pool_ = nullptr;
};

inline zil_queue *free_queue_of(Pool *p) { return &g_pools[p->handle & 0xFFFF].free_queue; }

// A page of the table; pages are added under the mutex while readers without
// it look them up.
inline Entry *page_at(const Pool &p, uint32_t page) {
  return std::atomic_ref<Entry *const>(p.pages[page]).load(std::memory_order_acquire);
}

struct IdParts {
  uint32_t page;
  uint32_t slot;
  uint8_t generation;
};

inline IdParts split_id(zil_idm_id id) {
  const uint32_t raw = id - 1;
  return {(raw >> 16) & 0xFF, raw & 0xFFFF, static_cast<uint8_t>(raw >> 24)};
}

inline zil_idm_id make_id(const Pool &p, EntryState s, uint32_t slot) {
  const uint32_t generation = is_stable(p) ? 0 : s.generation;
  return ((generation << 24) | (uint32_t{s.page} << 16) | slot) + 1;
}

inline bool state_in_use(const Pool &p, EntryState s) {
  return is_stable(p) ? (s.generation & kStableInUse) != 0 : (s.flags & kEntryInUse) != 0;
}

inline bool state_withdrawn(EntryState s) { return (s.flags & kEntryWithdrawn) != 0; }

// Whether a state is that of an entry in use that the identifier denotes.
inline bool state_denotes(const Pool &p, EntryState s, zil_idm_id id) {
  return state_in_use(p, s) && (is_stable(p) || s.generation == split_id(id).generation);
}

// Whether an identifier may name an entry of the pool at all.
inline bool id_in_range(const Pool &p, zil_idm_id id) {
  if (id == 0) return false;
  if (is_stable(p) && id > kMaxStableId) return false;
  const IdParts parts = split_id(id);
  return parts.page < p.page_count && parts.slot < p.slots_per_page;
}

// The entry an identifier names when its page exists, in use or not; the
// identifier must be in range.
inline Entry *entry_of(const Pool &p, zil_idm_id id) {
  const IdParts parts = split_id(id);
  Entry *page = page_at(p, parts.page);
  return page == nullptr ? nullptr : &page[parts.slot];
}

// The entry an identifier denotes when it is in use; nullptr otherwise
// (page not allocated, free entry, stale generation). The identifier must
// be in range. Under the mutex an entry in use stays so, and keeps its
// flags; only its count may change.
inline Entry *entry_in_use_of(const Pool &p, zil_idm_id id) {
  Entry *e = entry_of(p, id);
  if (e == nullptr) return nullptr;
  if (!state_denotes(p, unpack_state(e->state.load(std::memory_order_acquire)), id)) return nullptr;
  return e;
}

// Raise an entry's count by one if its state passes accept(state) and the
// count is below its top (it must never wrap to 0 and free the entry under
// its holders). Acquire on success: the holder then sees the context stored
// before the entry was marked in use.
template <typename Accept>
bool retain_if(Entry &e, Accept accept) {
  uint64_t word = e.state.load(std::memory_order_relaxed);
  do {
    const EntryState s = unpack_state(word);
    if (!accept(s) || s.refcount == UINT32_MAX) return false;
  } while (!e.state.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
  return true;
}

}  // namespace zil::idm
