// A message's way through the rings: allocation from ring 0's pool,
// production, lock-free consumption, release, reallocation for a reply,
// reclaiming after a restart and freezing a closing endpoint's ring.
#include <sched.h>

#include <zil/zil_ring.h>

#include "ipc_trace_int.h"
#include "lock_int.h"
#include "ring_access_int.h"

using namespace zil::ring;
using zil::ScopedLock;
using zil::status::kInvalid;
using zil::status::kNoRoom;

namespace {

constexpr uint32_t kBusyWaits = 10000;  // yields a consumer waits out a head insertion

// Ring k is full when P has come round to F with any message in it
// (consumers in flight have left C behind F, so C != P counts too).
bool full(zil_ring_ctx *r, uint32_t p) {
  if (r->owner == r) return false;  // ring 0 keeps a stale entry for every slot elsewhere
  zil_ring_shm_ctx *h = r->hdr;
  uint32_t f;
  if (!load_pos(r, h->f, &f)) return true;
  const uint32_t c = shared(h->c).load(std::memory_order_acquire) & kConsumePos;
  return p == f && (c != p || shared(h->produced).load(std::memory_order_acquire) != 0 ||
                    shared(h->consumed).load(std::memory_order_acquire) != 0);
}

// The checks and the tail write of a produce, under ring_prod: the slot
// goes to position P. Returns 0 and P, or the refusal.
uint32_t put_tail(zil_ring_ctx *r, zil_ring_msg_cb *cb, uint32_t slot, uint32_t *at) {
  zil_ring_shm_ctx *h = r->hdr;
  if (shared(h->frozen).load(std::memory_order_acquire)) return kFrozen;
  uint32_t p;
  if (!load_pos(r, h->p, &p)) return kDamaged;
  if (full(r, p)) return kNoRoom;
  store_entry(r, p, slot);
  shared(cb->ring_index).store(static_cast<uint16_t>(p), std::memory_order_relaxed);
  shared(cb->ring).store(r->num, std::memory_order_relaxed);
  set_state(cb, ZIL_RING_PRODUCED);
  *at = p;
  return 0;
}

// Every produced entry [c, P) names a slot (checked before a head insertion moves them).
bool entries_valid(zil_ring_ctx *r, uint32_t c) {
  uint32_t p, slot;
  if (c >= r->size || !load_pos(r, r->hdr->p, &p)) return false;
  for (uint32_t at = c; at != p; at = next(at, r->size))
    if (!load_entry(r, at, &slot)) return false;
  return true;
}

uint32_t produce(zil_ring_ctx *r, zil_ring_msg_cb *cb, bool at_head) {
  uint32_t slot;
  if (!r || !slot_number(r, cb, &slot) || state_of(cb) != ZIL_RING_ALLOCATED) return kInvalid;
  zil_ring_shm_ctx *h = r->hdr;
  ScopedLock hold(&h->ring_prod);
  uint32_t word = 0;
  if (at_head) {
    // Keep consumers off C while the produced entries shift up by one. Only
    // a head insertion sets the busy bit, and it holds ring_prod.
    word = shared(h->c).load(std::memory_order_acquire) & ~kConsumeBusy;
    while (!shared(h->c).compare_exchange_weak(word, word | kConsumeBusy, std::memory_order_acq_rel))
      word &= ~kConsumeBusy;
  }
  const uint32_t c = word & kConsumePos;
  uint32_t p = 0;
  uint32_t rc = at_head && !entries_valid(r, c) ? kDamaged : put_tail(r, cb, slot, &p);
  if (rc == 0 && at_head) {
    for (uint32_t at = p; at != c;) {
      const uint32_t below = prev(at, r->size);
      uint32_t moved;
      load_entry(r, below, &moved);
      store_entry(r, at, moved);
      shared(slot_at(r, moved)->ring_index).store(static_cast<uint16_t>(at), std::memory_order_relaxed);
      at = below;
    }
    store_entry(r, c, slot);
    shared(cb->ring_index).store(static_cast<uint16_t>(c), std::memory_order_relaxed);
  }
  if (rc == 0) shared(h->p).store(next(p, r->size), std::memory_order_release);
  if (at_head) {
    // Release C with a new sequence, so a consumer that read the old entry cannot claim it.
    shared(h->c).store(((word + kConsumeSeqOne) & kConsumeSeq) | c, std::memory_order_release);
  }
  if (rc == 0) shared(h->produced).fetch_add(1, std::memory_order_release);
  return rc;
}

uint32_t add_to_pool(zil_ring_ctx *r0, zil_ring_msg_cb *cb, uint32_t slot) {
  zil_ring_shm_ctx *h = r0->hdr;
  ScopedLock hold(&h->ring_free);
  uint32_t a;
  if (!load_pos(r0, h->a, &a)) return kDamaged;
  const uint32_t count = shared(h->free_count).load(std::memory_order_relaxed);
  if (count >= r0->size) return kInvalid;  // the pool holds every slot already
  shared(cb->ring).store(0, std::memory_order_relaxed);
  set_state(cb, ZIL_RING_FREE);
  a = prev(a, r0->size);
  store_entry(r0, a, slot);
  shared(cb->ring_index).store(static_cast<uint16_t>(a), std::memory_order_relaxed);
  shared(h->a).store(a, std::memory_order_release);
  shared(h->free_count).store(count + 1, std::memory_order_release);
  return 0;
}

// The checks of a release from ring r, under ring_free: the slot is a
// consumed message of this ring at its recorded position. Returns its
// position and F.
uint32_t check_consumed(zil_ring_ctx *r, zil_ring_msg_cb *cb, uint32_t slot, uint32_t *i, uint32_t *f) {
  zil_ring_shm_ctx *h = r->hdr;
  if (state_of(cb) != ZIL_RING_CONSUMED || shared(cb->ring).load(std::memory_order_relaxed) != r->num)
    return kInvalid;
  *i = shared(cb->ring_index).load(std::memory_order_relaxed);
  uint32_t at;
  if (*i >= r->size || !load_entry(r, *i, &at) || at != slot) return kInvalid;
  if (!load_pos(r, h->f, f) || shared(h->consumed).load(std::memory_order_acquire) == 0) return kDamaged;
  return 0;
}

}  // namespace

extern "C" {

uint32_t zil_ring_msg_alloc(zil_ring_ctx *ring, zil_ring_msg_cb **out) {
  if (!ring || !out) return kInvalid;
  zil_ring_ctx *o = ring->owner;
  zil_ring_shm_ctx *h = o->hdr;
  uint32_t slot, counter;
  // An empty pool is refused without the lock, so a sender waiting for
  // slots does not hold up the receivers that give them back.
  if (shared(h->free_count).load(std::memory_order_acquire) == 0) return kNoRoom;
  {
    ScopedLock hold(&h->ring_free);
    const uint32_t count = shared(h->free_count).load(std::memory_order_relaxed);
    if (count == 0) return kNoRoom;
    uint32_t a;
    if (count > o->size || !load_pos(o, h->a, &a) || !load_entry(o, a, &slot)) return kDamaged;
    shared(h->free_count).store(count - 1, std::memory_order_release);
    shared(h->a).store(next(a, o->size), std::memory_order_release);
    counter = shared(h->alloc_counter).load(std::memory_order_relaxed) + 1;
    shared(h->alloc_counter).store(counter, std::memory_order_relaxed);
  }
  zil_ring_msg_cb *cb = slot_at(o, slot);
  shared(cb->msgh).store(counter << 16 | slot, std::memory_order_relaxed);
  shared(cb->ring).store(ring->num, std::memory_order_relaxed);
  shared(cb->alloc_ring).store(ring->num, std::memory_order_relaxed);
  set_state(cb, ZIL_RING_ALLOCATED);
  *out = cb;
  return 0;
}

uint32_t zil_ring_msg_produce(zil_ring_ctx *ring, zil_ring_msg_cb *slot) { return produce(ring, slot, false); }

uint32_t zil_ring_msg_produce_at_head(zil_ring_ctx *ring, zil_ring_msg_cb *slot) {
  return produce(ring, slot, true);
}

uint32_t zil_ring_msg_consume(zil_ring_ctx *ring, zil_ring_msg_cb **out) {
  if (!ring || !out) return kInvalid;
  zil_ring_shm_ctx *h = ring->hdr;
  // Reserve one produced message...
  uint32_t count = shared(h->produced).load(std::memory_order_acquire);
  do {
    if (count == 0 || count > ring->size) return count == 0 ? kNotReady : kDamaged;
  } while (!shared(h->produced).compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  // ...then claim position C together with the slot number read there.
  uint32_t word = shared(h->c).load(std::memory_order_acquire), slot;
  for (uint32_t waits = 0;;) {
    if (word & kConsumeBusy) {
      // A head insertion takes a few stores; one that never ends (its
      // process died, or the word is damaged) must not hang the consumer.
      if (++waits > kBusyWaits) {
        shared(h->produced).fetch_add(1, std::memory_order_release);
        return kNotReady;
      }
      sched_yield();
      word = shared(h->c).load(std::memory_order_acquire);
      continue;
    }
    const uint32_t c = word & kConsumePos;
    if (c >= ring->size || !load_entry(ring, c, &slot)) {
      shared(h->produced).fetch_add(1, std::memory_order_release);
      return kDamaged;
    }
    const uint32_t claimed = ((word + kConsumeSeqOne) & kConsumeSeq) | next(c, ring->size);
    if (shared(h->c).compare_exchange_weak(word, claimed, std::memory_order_acq_rel)) break;
  }
  shared(h->consumed).fetch_add(1, std::memory_order_acq_rel);
  zil_ring_msg_cb *cb = slot_at(ring, slot);
  set_state(cb, ZIL_RING_CONSUMED);
  *out = cb;
  return 0;
}

uint32_t zil_ring_msg_add_to_free_pool(zil_ring_ctx *ring0, zil_ring_msg_cb *slot) {
  uint32_t n;
  if (!ring0 || !slot_number(ring0, slot, &n)) return kInvalid;
  return add_to_pool(ring0->owner, slot, n);
}

uint32_t zil_ring_msg_free(zil_ring_ctx *ring, zil_ring_msg_cb *cb) {
  uint32_t slot;
  if (!ring || !slot_number(ring, cb, &slot)) return kInvalid;
  if (state_of(cb) == ZIL_RING_ALLOCATED) return add_to_pool(ring->owner, cb, slot);
  zil_ring_shm_ctx *h = ring->hdr;
  ScopedLock hold(&h->ring_free);
  uint32_t i, f;
  if (const uint32_t rc = check_consumed(ring, cb, slot, &i, &f)) return rc;
  if (!swap_to_release(ring, i, f, slot, cb)) return kDamaged;
  set_state(cb, ZIL_RING_FREE);
  shared(h->consumed).fetch_sub(1, std::memory_order_acq_rel);
  shared(h->f).store(next(f, ring->size), std::memory_order_release);
  if (ring->owner == ring)  // the slot has joined the pool at the old F
    shared(h->free_count).fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

uint32_t zil_ring_msg_realloc(zil_ring_ctx *ring, zil_ring_msg_cb *cb) {
  uint32_t slot;
  if (!ring || !slot_number(ring, cb, &slot)) return kInvalid;
  zil_ring_shm_ctx *h = ring->hdr;
  ScopedLock hold(&h->ring_free);
  uint32_t i, f, a = 0;
  if (const uint32_t rc = check_consumed(ring, cb, slot, &i, &f)) return rc;
  if (ring->owner == ring && !load_pos(ring, h->a, &a)) return kDamaged;
  if (!swap_to_release(ring, i, f, slot, cb)) return kDamaged;
  if (ring->owner == ring) {
    // F is about to take the position into the pool: give it a pool slot
    // from A, whose position turns stale for the slot that leaves.
    if (a != f) {
      uint32_t pooled;
      if (!load_entry(ring, a, &pooled)) return kDamaged;
      store_entry(ring, f, pooled);
      shared(slot_at(ring, pooled)->ring_index).store(static_cast<uint16_t>(f), std::memory_order_relaxed);
    }
    shared(h->a).store(next(a, ring->size), std::memory_order_release);
  }
  set_state(cb, ZIL_RING_ALLOCATED);
  shared(h->consumed).fetch_sub(1, std::memory_order_acq_rel);
  shared(h->f).store(next(f, ring->size), std::memory_order_release);
  return 0;
}

uint32_t zil_ring_msg_reclaim_consumed(zil_ring_ctx *ring, zil_ring_msg_cb **out) {
  if (!ring || !out) return kInvalid;
  zil_ring_shm_ctx *h = ring->hdr;
  ScopedLock hold(&h->ring_free);
  if (shared(h->consumed).load(std::memory_order_acquire) == 0) return kNotReady;
  uint32_t f, slot;
  if (!load_pos(ring, h->f, &f) || !load_entry(ring, f, &slot)) return kDamaged;
  zil_ring_msg_cb *cb = slot_at(ring, slot);
  ZIL_IPC_TRACE("open_reclaim: consumed ring=%d msgh=0x%x ring_index=%d alloc_ring=%d", ring->num,
                cb->msgh, cb->ring_index, cb->alloc_ring);
  *out = cb;
  return 0;
}

uint32_t zil_ring_msg_reclaim_alloc(zil_ring_ctx *ring, zil_ring_msg_cb **out) {
  if (!ring || !out) return kInvalid;
  for (uint32_t slot = 0; slot < ring->owner->size; ++slot) {
    zil_ring_msg_cb *cb = slot_at(ring, slot);
    // Held by this ring's endpoint: allocated by it, or taken out of its
    // ring for a reply it is building. A slot it allocated that a peer has
    // reallocated for its reply names the peer's ring and is the peer's.
    if (state_of(cb) != ZIL_RING_ALLOCATED || shared(cb->ring).load(std::memory_order_relaxed) != ring->num)
      continue;
    ZIL_IPC_TRACE("open_reclaim: alloced ring=%d msgh=0x%x ring_index=%d alloc_ring=%d", ring->num,
                  cb->msgh, cb->ring_index, cb->alloc_ring);
    *out = cb;
    return 0;
  }
  return kNotReady;
}

uint32_t zil_ring_freeze(zil_ring_ctx *ring) {
  if (!ring) return kInvalid;
  zil_ring_shm_ctx *h = ring->hdr;
  ScopedLock frees(&h->ring_free);
  ScopedLock producers(&h->ring_prod);
  shared(h->frozen).store(1, std::memory_order_release);
  // Roll C back over the consumed messages, newest first, so they are offered again oldest first.
  const uint32_t consumed = shared(h->consumed).load(std::memory_order_acquire);
  for (uint32_t left = consumed < ring->size ? consumed : ring->size; left != 0; --left) {
    const uint32_t word = shared(h->c).load(std::memory_order_acquire);
    const uint32_t c = prev(word & kConsumePos, ring->size);
    uint32_t slot;
    if ((word & kConsumePos) >= ring->size || !load_entry(ring, c, &slot)) return kDamaged;
    set_state(slot_at(ring, slot), ZIL_RING_PRODUCED);
    shared(h->c).store(((word + kConsumeSeqOne) & kConsumeSeq) | c, std::memory_order_release);
    shared(h->consumed).fetch_sub(1, std::memory_order_acq_rel);
    shared(h->produced).fetch_add(1, std::memory_order_acq_rel);
  }
  return 0;
}

uint32_t zil_ring_msg_handle_to_addr(zil_ring_ctx *ring, uint32_t msgh, zil_ring_msg_cb **out) {
  if (!ring || !out) return kInvalid;
  const uint32_t slot = msgh & 0xFFFFu;
  if (slot >= ring->owner->size) return kInvalid;
  zil_ring_msg_cb *cb = slot_at(ring, slot);
  if (state_of(cb) == ZIL_RING_FREE || shared(cb->msgh).load(std::memory_order_relaxed) != msgh)
    return kInvalid;
  *out = cb;
  return 0;
}

}  // extern "C"
