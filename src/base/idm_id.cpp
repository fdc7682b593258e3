// Identifiers of a pool: taking new and given identifiers, and releasing
// and withdrawing them.
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_queue.h>
#include <zil/zil_random.h>

#include "base/idm_int.h"

namespace {

using namespace zil::idm;

constexpr uint32_t kMem = ZIL_MEM_UTILS;

// Allocate page `index` with every entry free under `generation`; all but
// `keep` (a slot, or slots_per_page for none) go to the free queue in slot
// order.
Entry *allocate_page(Pool *p, uint32_t index, uint8_t generation, uint32_t keep) {
  Entry *page = static_cast<Entry *>(_zil_named_tcalloc(p->slots_per_page, sizeof(Entry), kMem));
  if (page == nullptr) return nullptr;
  zil_queue *q = free_queue_of(p);
  for (uint32_t slot = 0; slot < p->slots_per_page; ++slot) {
    page[slot].generation = generation;
    page[slot].page = static_cast<uint8_t>(index);
    if (slot != keep) zil_queue_enqueue(q, &page[slot]);
  }
  p->pages[index] = page;
  return page;
}

uint32_t slot_of(const Pool *p, const Entry *e) {
  return static_cast<uint32_t>(e - p->pages[e->page]);
}

zil_idm_id entry_take(Pool *p, Entry *e, void *ctx) {
  e->flags &= static_cast<uint8_t>(~kEntryWithdrawn);
  e->ctx = ctx;
  e->refcount = 1;
  ++p->in_use;
  if (is_stable(*p)) {
    e->generation |= kStableInUse;
  } else {
    e->flags |= kEntryInUse;
  }
  return make_id(*p, *e, slot_of(p, e));
}

uint32_t release_common(zil_idm_pool_hdl pool, zil_idm_id id, bool withdraw) {
  Pool *p = lock_pool(pool);
  if (p == nullptr) return kInvalid;
  if (!p->active || !id_in_range(*p, id)) {
    unlock_pool(p);
    return kInvalid;
  }
  Entry *e = entry_in_use_of(*p, id);
  if (e == nullptr) {
    unlock_pool(p);
    return 0;
  }
  if (--e->refcount == 0) {
    void *ctx = e->ctx;
    const zil_idm_destructor destructor = p->destructor;
    void *arg = p->destructor_arg;
    e->ctx = nullptr;
    e->flags &= static_cast<uint8_t>(~kEntryWithdrawn);
    if (is_stable(*p)) {
      e->generation &= static_cast<uint8_t>(~kStableInUse);
    } else {
      e->flags &= static_cast<uint8_t>(~kEntryInUse);
      ++e->generation;  // the old identifier goes stale
    }
    --p->in_use;
    zil_queue_enqueue(free_queue_of(p), e);
    unlock_pool(p);
    // Outside the mutex: the destructor may call into this pool again.
    if (ctx != nullptr && destructor != nullptr) destructor(ctx, arg);
    return 0;
  }
  uint32_t rc = 0;
  if (withdraw) {
    if (e->flags & kEntryWithdrawn) {
      rc = kWithdrawn;
    } else {
      e->flags |= kEntryWithdrawn;
    }
  }
  unlock_pool(p);
  return rc;
}

}  // namespace

uint32_t zil_idm_get_id(zil_idm_pool_hdl pool, void *ctx, zil_idm_id *id) {
  const uint32_t index = pool & 0xFFFF;
  if (index == 0 || index >= kPoolCount || ctx == nullptr || id == nullptr) return kInvalid;
  if (!mutexes_ready()) return kNotFound;
  Pool *p = lock_pool(pool);
  if (p == nullptr) return kInvalid;
  // >= rather than ==: reserved identifiers may have pushed the count past it.
  if (!p->active || p->in_use >= p->max_ids) {
    unlock_pool(p);
    return kNotFound;
  }
  zil_queue *q = free_queue_of(p);
  auto *e = static_cast<Entry *>(zil_queue_dequeue(q));
  if (e == nullptr) {
    uint32_t page = 0;
    while (page < p->page_count && p->pages[page] != nullptr) ++page;
    const uint8_t generation =
        is_stable(*p) ? 0 : static_cast<uint8_t>(zil_random_bounded_uint32(1, 100000));
    if (page == p->page_count || allocate_page(p, page, generation, p->slots_per_page) == nullptr) {
      unlock_pool(p);
      return kNoRoom;
    }
    e = static_cast<Entry *>(zil_queue_dequeue(q));
  }
  zil_idm_id taken = entry_take(p, e, ctx);
  if (taken == 0) {
    // Generation 255 at page 255, slot 65535 would give 0.
    ++e->generation;
    taken = make_id(*p, *e, slot_of(p, e));
  }
  *id = taken;
  unlock_pool(p);
  return 0;
}

uint32_t zil_idm_reserve_id(zil_idm_pool_hdl pool, zil_idm_id id, void *ctx) {
  if (ctx == nullptr) return kInvalid;
  Pool *p = lock_pool(pool);
  if (p == nullptr) return kInvalid;
  if (!p->active || !id_in_range(*p, id)) {
    unlock_pool(p);
    return kInvalid;
  }
  const IdParts parts = split_id(id);
  const uint8_t generation = is_stable(*p) ? 0 : parts.generation;
  Entry *page = p->pages[parts.page];
  Entry *e = nullptr;
  if (page != nullptr) {
    e = &page[parts.slot];
    // Every entry not in use is on the free queue.
    if (entry_in_use(*p, *e) || zil_queue_unqueue(free_queue_of(p), e) == nullptr) {
      unlock_pool(p);
      return kInUse;
    }
    e->generation = generation;
  } else {
    page = allocate_page(p, parts.page, generation, parts.slot);
    if (page == nullptr) {
      unlock_pool(p);
      return kSystem;
    }
    e = &page[parts.slot];
  }
  entry_take(p, e, ctx);
  unlock_pool(p);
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
