// Identifier pools: the 128 records, creation and destruction, pool-wide
// settings and counts.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_queue.h>
#include <zil/zil_random.h>
#include <zil/zil_thread.h>

#include "idm_int.h"

uint16_t idm_pool_flags[128];

namespace zil::idm {

PoolSlot g_pools[kPoolCount];
std::atomic<bool> g_mutexes_ready{false};
ReaderLine g_readers[kOwnedReaders + kSharedReaders];
thread_local uint32_t t_reader_line;

namespace {

std::atomic<uint32_t> g_next_shared{0};
pthread_once_t g_line_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_line_key;
bool g_line_key_made;

// A thread that ends gives its owned line back. Should it enter a pool
// later in its exit, it does so through a shared line, as the owned one may
// have a new owner by then.
void give_back_line(void *line) {
  t_reader_line = kOwnedReaders + 1;
  g_readers[reinterpret_cast<uintptr_t>(line) - 1].owned.store(0, std::memory_order_release);
}

// A child of fork() has only the thread that forked: lines the others held,
// or were inside, would make every destroy in the child wait for ever.
void reset_lines_in_child() {
  for (uint32_t i = 0; i < kOwnedReaders + kSharedReaders; ++i) {
    g_readers[i].inside.store(0, std::memory_order_relaxed);
    if (i + 1 != t_reader_line) g_readers[i].owned.store(0, std::memory_order_relaxed);
  }
}

// Before any line is claimed, so before any can be found inside.
void make_line_key() {
  g_line_key_made = pthread_key_create(&g_line_key, give_back_line) == 0 &&
                    pthread_atfork(nullptr, nullptr, reset_lines_in_child) == 0;
}

}  // namespace

uint32_t claim_reader_line() {
  pthread_once(&g_line_key_once, make_line_key);
  // A line can be owned only when the thread's end is sure to give it back.
  for (uint32_t i = 0; g_line_key_made && i < kOwnedReaders; ++i) {
    uint32_t free_mark = 0;
    if (g_readers[i].owned.load(std::memory_order_relaxed) == 0 &&
        g_readers[i].owned.compare_exchange_strong(free_mark, 1, std::memory_order_acquire)) {
      if (pthread_setspecific(g_line_key, reinterpret_cast<void *>(uintptr_t{i} + 1)) == 0) {
        t_reader_line = i + 1;
        return t_reader_line;
      }
      g_readers[i].owned.store(0, std::memory_order_release);
      break;
    }
  }
  t_reader_line =
      kOwnedReaders + 1 + g_next_shared.fetch_add(1, std::memory_order_relaxed) % kSharedReaders;
  return t_reader_line;
}

void wait_for_readers() {
  // A reader never blocks while registered, so each line reaches 0 soon;
  // one sight of 0 is enough, as later readers see the cleared handle.
  for (ReaderLine &line : g_readers) {
    while (line.inside.load(std::memory_order_seq_cst) != 0) sched_yield();
  }
}

}  // namespace zil::idm

namespace {

constexpr uint32_t kMem = ZIL_MEM_UTILS;

// Guards creation and destruction, and the counter; taken before a pool mutex.
pthread_mutex_t g_create_mutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t g_create_counter;

uint32_t init_pool_mutexes() {
  for (uint32_t i = 0; i < zil::idm::kPoolCount; ++i) {
    if (zil_thread_mutex_init(&zil::idm::g_pools[i].pool.mutex, nullptr) != 0) {
      while (i-- > 0) pthread_mutex_destroy(&zil::idm::g_pools[i].pool.mutex);
      return zil::idm::kSystem;
    }
  }
  zil::idm::g_mutexes_ready.store(true, std::memory_order_release);
  return 0;
}

// Start at a random index so that handles of a restarted process are
// unlikely to match those it had before.
uint32_t pick_free_record() {
  uint32_t index = zil_random_bounded_uint32(1, 100000) & 0x7F;
  if (index == 0) index = 1;
  for (uint32_t step = 0; step < zil::idm::kPoolCount; ++step) {
    if (zil::idm::g_pools[index].pool.pages == nullptr) return index;
    index = index == zil::idm::kPoolCount - 1 ? 1 : index + 1;
  }
  return 0;
}

uint32_t pool_create_common(const char *name, uint32_t pages, uint32_t slots, uint32_t max_ids,
                            uint32_t stable, zil_idm_pool_hdl *out) {
  using namespace zil::idm;
  // Beyond these bounds two entries would share an identifier.
  if (out == nullptr || name == nullptr || name[0] == '\0' || pages == 0 || slots == 0 ||
      pages > kMaxPages || slots > kMaxSlots)
    return kInvalid;

  zil::ScopedLock creating(&g_create_mutex);
  uint32_t rc = g_mutexes_ready.load(std::memory_order_relaxed) ? 0 : init_pool_mutexes();
  const uint32_t index = rc == 0 ? pick_free_record() : 0;
  if (rc == 0 && index == 0) rc = kInvalid;
  Entry **table = nullptr;
  char *copy = nullptr;
  if (rc == 0) {
    table = static_cast<Entry **>(_zil_named_tcalloc(pages, sizeof(Entry *), kMem));
    // The name is held outside the tracked types, as the creator's own text.
    copy = strdup(name);
    if (table == nullptr || copy == nullptr) rc = kInvalid;
  }
  if (rc != 0) {
    zil_named_free(table);
    std::free(copy);
    return rc;
  }

  if (++g_create_counter == 0) g_create_counter = 1;
  const zil_idm_pool_hdl handle = (uint32_t{g_create_counter} << 16) | index;

  PoolSlot &slot = g_pools[index];
  Pool &p = slot.pool;
  // Calls with a stale handle of this record may be waiting on its mutex.
  zil::ScopedLock hold(&p.mutex);
  zil_queue_init(&slot.free_queue, 0);
  p.pages = table;
  p.name = copy;
  p.page_count = pages;
  p.slots_per_page = slots;
  p.max_ids = max_ids != 0 ? max_ids : pages * slots;
  p.handle = handle;
  p.users = 1;
  p.active = 1;
  p.destructor = nullptr;
  p.destructor_arg = nullptr;
  p.in_use = 0;
  idm_pool_flags[index] = stable == 1 ? kPoolStable : 0;
  // Last: readers without the mutex enter once they see the handle here.
  p.live_handle.store(handle, std::memory_order_release);
  hold.unlock();
  creating.unlock();
  *out = handle;
  return 0;
}

uint32_t integer_sqrt(uint32_t m) {
  uint32_t r = 0;
  for (uint32_t bit = 1u << 15; bit != 0; bit >>= 1) {
    const uint32_t next = r | bit;
    if (uint64_t{next} * next <= m) r = next;
  }
  return r;
}

}  // namespace

uint32_t zil_idm_pool_create(const char *name, uint32_t max_ids, uint32_t stable,
                             zil_idm_pool_hdl *pool) {
  // The largest maximum whose sizing below stays within 256 pages.
  constexpr uint32_t kMaxIds = 1048576;
  if (max_ids == 0 || max_ids > kMaxIds) return zil::idm::kInvalid;
  // About as many pages as slots per page: a large pool costs only its
  // page table until used, and a small one fits in a few pages.
  const uint32_t root = integer_sqrt(max_ids);
  const uint32_t slots = 4 * (root + (root & 1));
  const uint32_t pages = (max_ids + slots - 1) / slots;
  return pool_create_common(name, pages, slots, max_ids, stable, pool);
}

uint32_t zil_idm_pool_create_by_slots(const char *name, uint32_t pages, uint32_t slots_per_page,
                                      uint32_t stable, zil_idm_pool_hdl *pool) {
  return pool_create_common(name, pages, slots_per_page, 0, stable, pool);
}

void zil_idm_pool_destroy(zil_idm_pool_hdl *pool) {
  using namespace zil::idm;
  if (pool == nullptr) return;
  zil::ScopedLock creating(&g_create_mutex);
  LockedPool locked(*pool);
  Pool *p = locked.get();
  if (p == nullptr || !p->active) return;
  if (p->users >= 2) {
    --p->users;
  } else {
    // Calls running without the mutex leave before anything is freed, and
    // later ones refuse; none of them waits for this mutex meanwhile.
    p->live_handle.store(0, std::memory_order_seq_cst);
    wait_for_readers();
    p->active = 0;
    zil_queue_init(free_queue_of(p), 0);
    for (uint32_t i = 0; i < p->page_count; ++i) zil_named_free(p->pages[i]);
    zil_named_free(p->pages);
    std::free(p->name);
    p->pages = nullptr;
    p->name = nullptr;
    p->page_count = 0;
    p->slots_per_page = 0;
  }
  locked.unlock();
  creating.unlock();
  *pool = 0;
}

uint32_t zil_idm_set_destructor(zil_idm_pool_hdl pool, zil_idm_destructor fn, void *arg) {
  using namespace zil::idm;
  if (fn == nullptr) return kInvalid;
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  uint32_t rc = kInvalid;
  if (p->active) {
    p->destructor = fn;
    p->destructor_arg = arg;
    rc = 0;
  }
  return rc;
}

uint32_t zil_idm_get_count(zil_idm_pool_hdl pool, uint32_t *count) {
  using namespace zil::idm;
  if (count == nullptr) return kInvalid;
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  const uint32_t rc = p->active ? 0 : kInvalid;
  if (rc == 0) *count = p->in_use;
  return rc;
}

uint32_t zil_idm_index_to_id(zil_idm_pool_hdl pool, uint32_t index, zil_idm_id *id) {
  using namespace zil::idm;
  if (id == nullptr) return kInvalid;
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  uint32_t rc = kInvalid;
  if (p->active && is_stable(*p) && index < p->page_count * p->slots_per_page) {
    *id = ((index / p->slots_per_page) << 16) + index % p->slots_per_page + 1;
    rc = 0;
  }
  return rc;
}
