// Walking a pool's entries in use, in page and slot order.
#include <atomic>

#include <zil/zil_idm.h>

#include "idm_int.h"

namespace {

using namespace zil::idm;

// The first entry in use and not withdrawn after id (from the start for
// id 0), and its identifier in *next.
Entry *find_next_entry(const Pool &p, zil_idm_id id, zil_idm_id *next) {
  uint32_t page = 0;
  uint32_t slot = 0;
  if (id != 0) {
    const IdParts parts = split_id(id);
    page = parts.page;
    slot = parts.slot + 1;
    if (slot >= p.slots_per_page) {
      ++page;
      slot = 0;
    }
  }
  for (; page < p.page_count; ++page, slot = 0) {
    Entry *entries = p.pages[page];
    if (entries == nullptr) continue;
    for (; slot < p.slots_per_page; ++slot) {
      Entry &e = entries[slot];
      const EntryState s = unpack_state(e.state.load(std::memory_order_relaxed));
      if (state_in_use(p, s) && !state_withdrawn(s)) {
        *next = make_id(p, s, slot);
        return &e;
      }
    }
  }
  return nullptr;
}

void *walk(zil_idm_pool_hdl pool, zil_idm_id id, zil_idm_id *next_id, bool retain) {
  if (next_id == nullptr) return nullptr;
  *next_id = 0;
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return nullptr;
  void *ctx = nullptr;
  if (p->active && (retain || is_stable(*p))) {
    Entry *e = find_next_entry(*p, id, next_id);
    // Under the mutex the entry stays in use and not withdrawn; lookups
    // without it may change its count meanwhile. As in lookups, a count at
    // its top is not raised: it would wrap to 0.
    if (e != nullptr && (!retain || retain_if(*e, [](EntryState) { return true; })))
      ctx = e->ctx;
  }
  return ctx;
}

}  // namespace

void *zil_idm_lookup_next_and_retain(zil_idm_pool_hdl pool, zil_idm_id id, zil_idm_id *next_id) {
  return walk(pool, id, next_id, true);
}

void *zil_idm_get_next_id(zil_idm_pool_hdl pool, zil_idm_id id, zil_idm_id *next_id) {
  return walk(pool, id, next_id, false);
}
