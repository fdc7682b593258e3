// Looking identifiers up: retaining lookups and the queries of one entry.
#include <atomic>
#include <cstdint>

#include <zil/zil_idm.h>

#include "idm_int.h"

namespace {

using namespace zil::idm;

// Without the pool mutex: lookups from many threads contend only where they
// share an entry.
void *lookup_and_retain(zil_idm_pool_hdl pool, zil_idm_id id, bool withdrawn_too) {
  const ReadGuard guard(pool);
  const Pool *p = guard.pool();
  if (p == nullptr || !id_in_range(*p, id)) return nullptr;
  Entry *e = entry_of(*p, id);
  if (e == nullptr) return nullptr;
  const bool retained = retain_if(*e, [p, id, withdrawn_too](EntryState s) {
    return state_denotes(*p, s, id) && (withdrawn_too || !state_withdrawn(s));
  });
  // The reference keeps the entry in use, and so its context in place.
  return retained ? e->ctx : nullptr;
}

// Run read(entry, index) on the entry in use that id denotes, under the mutex.
template <typename Read>
uint32_t read_entry(zil_idm_pool_hdl pool, zil_idm_id id, Read read) {
  LockedPool locked(pool);
  Pool *p = locked.get();
  if (p == nullptr) return kInvalid;
  uint32_t rc = kInvalid;
  if (p->active && id_in_range(*p, id)) {
    const Entry *e = entry_in_use_of(*p, id);
    rc = kNotFound;
    if (e != nullptr) {
      const IdParts parts = split_id(id);
      read(*e, parts.page * p->slots_per_page + parts.slot);
      rc = 0;
    }
  }
  return rc;
}

}  // namespace

void *zil_idm_lookup_and_retain_id(zil_idm_pool_hdl pool, zil_idm_id id) {
  return lookup_and_retain(pool, id, false);
}

void *zil_idm_lookup_and_retain_any_id(zil_idm_pool_hdl pool, zil_idm_id id) {
  return lookup_and_retain(pool, id, true);
}

uint32_t zil_idm_id_to_ctx(zil_idm_pool_hdl pool, zil_idm_id id, void **ctx) {
  if (ctx == nullptr) return kInvalid;
  *ctx = nullptr;
  return read_entry(pool, id, [ctx](const Entry &e, uint32_t) { *ctx = e.ctx; });
}

uint32_t zil_idm_is_id_withdrawn(zil_idm_pool_hdl pool, zil_idm_id id, uint32_t *withdrawn) {
  if (withdrawn == nullptr) return kInvalid;
  return read_entry(pool, id, [withdrawn](const Entry &e, uint32_t) {
    *withdrawn = state_withdrawn(unpack_state(e.state.load(std::memory_order_relaxed))) ? 1 : 0;
  });
}

uint32_t zil_idm_get_id_refcount(zil_idm_pool_hdl pool, zil_idm_id id, uint32_t *refcount) {
  if (refcount == nullptr) return kInvalid;
  return read_entry(pool, id, [refcount](const Entry &e, uint32_t) {
    *refcount = unpack_state(e.state.load(std::memory_order_relaxed)).refcount;
  });
}

uint32_t zil_idm_id_to_index(zil_idm_pool_hdl pool, zil_idm_id id, uint32_t *index) {
  if (index == nullptr) return kInvalid;
  return read_entry(pool, id, [index](const Entry &, uint32_t at) { *index = at; });
}
