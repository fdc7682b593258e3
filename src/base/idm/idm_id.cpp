// Identifiers of a pool: taking new and given identifiers, and releasing
// and withdrawing them.
#include <atomic>
#include <new>

#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_queue.h>
#include <zil/zil_random.h>

#include "idm_int.h"

namespace {

using namespace zil::idm;

constexpr uint32_t kMem = ZIL_MEM_UTILS;

// Allocate page `index` with every entry free under `generation`; all but
// `keep` (a slot, or slots_per_page for none) go to the free queue in slot
// order. The page is published last, for readers without the mutex.
Entry *allocate_page(Pool *p, uint32_t index, uint8_t generation, uint32_t keep) {
  Entry *page = static_cast<Entry *>(_zil_named_tcalloc(p->slots_per_page, sizeof(Entry), kMem));
  if (page == nullptr) return nullptr;
  zil_queue *q = free_queue_of(p);
  const uint64_t free_state = pack_state({0, generation, static_cast<uint8_t>(index), 0});
  for (uint32_t slot = 0; slot < p->slots_per_page; ++slot) {
    new (&page[slot]) Entry{nullptr, {free_state}};
    if (slot != keep) zil_queue_enqueue(q, &page[slot]);
  }
  std::atomic_ref<Entry *>(p->pages[index]).store(page, std::memory_order_release);
  return page;
}

uint32_t slot_of(const Pool *p, const Entry *e, EntryState s) {
  return static_cast<uint32_t>(e - p->pages[s.page]);
}

// Take a free entry (off the free queue) for ctx with `generation` (normal
// pools); returns the identifier.
zil_idm_id entry_take(Pool *p, Entry *e, void *ctx, uint8_t generation) {
  EntryState s = unpack_state(e->state.load(std::memory_order_relaxed));
  s.flags = 0;
  s.refcount = 1;
  if (is_stable(*p)) {
    s.generation |= kStableInUse;
  } else {
    s.generation = generation;
    s.flags = kEntryInUse;
  }
  const uint32_t slot = slot_of(p, e, s);
  zil_idm_id id = make_id(*p, s, slot);
  if (id == 0) {
    // Generation 255 at page 255, slot 65535 would give 0.
    ++s.generation;
    id = make_id(*p, s, slot);
  }
  e->ctx = ctx;
  ++p->in_use;
  // Release: whoever retains the entry through this state sees ctx.
  e->state.store(pack_state(s), std::memory_order_release);
  return id;
}

// Free an entry in use whose only reference is the caller's, if its state
// is still `word`; the caller holds the pool mutex, so the state can only
// have changed by a lookup raising the count. On success *ctx is the
// context the destructor gets.
bool entry_free(Pool *p, Entry *e, uint64_t word, void **ctx) {
  EntryState s = unpack_state(word);
  // Read before the state goes free: the entry stays in use until then.
  void *held = e->ctx;
  s.refcount = 0;
  s.flags = 0;
  if (is_stable(*p)) {
    s.generation &= static_cast<uint8_t>(~kStableInUse);
  } else {
    ++s.generation;  // the old identifier goes stale
  }
  // Acquire as well: every earlier holder's use of the context comes before
  // the destructor.
  if (!e->state.compare_exchange_strong(word, pack_state(s), std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
    return false;
  *ctx = held;
  e->ctx = nullptr;
  --p->in_use;
  zil_queue_enqueue(free_queue_of(p), e);
  return true;
}

// Drop a reference that is not the last one without the mutex. Returns
// false when the caller must go on under the mutex: the reference may be the
// last one, or the pool could not be entered this way; *rc is set otherwise.
bool release_without_mutex(zil_idm_pool_hdl pool, zil_idm_id id, uint32_t *rc) {
  const ReadGuard guard(pool);
  const Pool *p = guard.pool();
  if (p == nullptr) return false;
  if (!id_in_range(*p, id)) {
    *rc = kInvalid;
    return true;
  }
  *rc = 0;
  Entry *e = entry_of(*p, id);
  if (e == nullptr) return true;
  uint64_t word = e->state.load(std::memory_order_relaxed);
  do {
    const EntryState s = unpack_state(word);
    if (!state_denotes(*p, s, id)) return true;
    if (s.refcount == 1) return false;
    // Release: this holder's use of the context comes before the free.
  } while (!e->state.compare_exchange_weak(word, word - 1, std::memory_order_release,
                                          std::memory_order_relaxed));
  return true;
}

uint32_t release_common(zil_idm_pool_hdl pool, zil_idm_id id, bool withdraw) {
  uint32_t rc = 0;
  if (!withdraw && release_without_mutex(pool, id, &rc)) return rc;
  // The last reference, and withdrawing, go under the mutex: freeing puts
  // the entry on the free queue in the same step, so the pool never holds a
  // free entry that is off the queue.
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  if (!p->active || !id_in_range(*p, id)) return kInvalid;
  Entry *e = entry_in_use_of(*p, id);
  if (e == nullptr) return 0;
  uint64_t word = e->state.load(std::memory_order_relaxed);
  for (;;) {
    const EntryState s = unpack_state(word);
    if (s.refcount == 1) {
      void *ctx = nullptr;
      if (!entry_free(p, e, word, &ctx)) {
        word = e->state.load(std::memory_order_relaxed);
        continue;
      }
      const zil_idm_destructor destructor = p->destructor;
      void *arg = p->destructor_arg;
      locked.unlock();
      // Outside the mutex: the destructor may call into this pool again.
      if (ctx != nullptr && destructor != nullptr) destructor(ctx, arg);
      return 0;
    }
    uint64_t next = word - 1;
    rc = 0;
    if (withdraw) {
      if (state_withdrawn(s)) {
        rc = kWithdrawn;
      } else {
        next |= uint64_t{kEntryWithdrawn} << 48;
      }
    }
    if (e->state.compare_exchange_weak(word, next, std::memory_order_release,
                                       std::memory_order_relaxed))
      break;
  }
  return rc;
}

}  // namespace

uint32_t zil_idm_get_id(zil_idm_pool_hdl pool, void *ctx, zil_idm_id *id) {
  const uint32_t index = pool & 0xFFFF;
  if (index == 0 || index >= kPoolCount || ctx == nullptr || id == nullptr) return kInvalid;
  if (!mutexes_ready()) return kNotFound;
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  // >= rather than ==: reserved identifiers may have pushed the count past it.
  if (!p->active || p->in_use >= p->max_ids) return kNotFound;
  zil_queue *q = free_queue_of(p);
  auto *e = static_cast<Entry *>(zil_queue_dequeue(q));
  if (e == nullptr) {
    uint32_t page = 0;
    while (page < p->page_count && p->pages[page] != nullptr) ++page;
    const uint8_t generation =
        is_stable(*p) ? 0 : static_cast<uint8_t>(zil_random_bounded_uint32(1, 100000));
    if (page == p->page_count || allocate_page(p, page, generation, p->slots_per_page) == nullptr) {
      return kNoRoom;
    }
    e = static_cast<Entry *>(zil_queue_dequeue(q));
  }
  const uint8_t generation = unpack_state(e->state.load(std::memory_order_relaxed)).generation;
  *id = entry_take(p, e, ctx, generation);
  return 0;
}

uint32_t zil_idm_reserve_id(zil_idm_pool_hdl pool, zil_idm_id id, void *ctx) {
  if (ctx == nullptr) return kInvalid;
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  if (!p->active || !id_in_range(*p, id)) return kInvalid;
  const IdParts parts = split_id(id);
  const uint8_t generation = is_stable(*p) ? 0 : parts.generation;
  Entry *page = p->pages[parts.page];
  Entry *e = nullptr;
  if (page != nullptr) {
    e = &page[parts.slot];
    // Every entry not in use is on the free queue.
    if (state_in_use(*p, unpack_state(e->state.load(std::memory_order_relaxed))) ||
        zil_queue_unqueue(free_queue_of(p), e) == nullptr) {
      return kInUse;
    }
  } else {
    page = allocate_page(p, parts.page, generation, parts.slot);
    if (page == nullptr) return kSystem;
    e = &page[parts.slot];
  }
  entry_take(p, e, ctx, generation);
  return 0;
}

uint32_t zil_idm_release_id(zil_idm_pool_hdl pool, zil_idm_id id) {
  return release_common(pool, id, false);
}

uint32_t zil_idm_delete_id(zil_idm_pool_hdl pool, const zil_idm_id *id) {
  if (id == nullptr) return kInvalid;
  return release_common(pool, *id, false);
}

uint32_t zil_idm_release_and_withdraw_id(zil_idm_pool_hdl pool, zil_idm_id id) {
  return release_common(pool, id, true);
}
