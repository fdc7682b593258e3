// Printing a ring: its indexes and counts, and its messages position by position.
#include <cstdio>

#include <zil/zil_ring.h>

#include "lock_int.h"
#include "ring_access_int.h"

using namespace zil::ring;

namespace {

// The state comes from shared memory and may hold anything, so it is checked before it indexes the
// table.
const char *state_name(uint32_t state) {
  static constexpr const char *kNames[] = {"Free", "Allocated", "Produced", "Consumed"};
  return state < 4 ? kNames[state] : "???";
}

const char *type_name(uint32_t type) {
  switch (type) {
    case ZIL_RING_ASYNC_REQ: return "AsyncReq";
    case ZIL_RING_SYNC_REQ: return "SyncReq";
    case ZIL_RING_REPLY: return "Reply";
    case ZIL_RING_SYNC_REPLY: return "Sync Reply";
    default: return "???";
  }
}

// The positions [from, to), one line each; the message bytes above level 1.
void print_range(zil_ring_ctx *r, uint32_t from, uint32_t to, uint32_t level, zil_ring_buf_fn buf_fn,
                 void *arg) {
  // A start outside the ring would read past the index array, and next() would not wrap it, since
  // it wraps only on reaching size exactly.
  if (from >= r->size) {
    std::printf("*** invalid from index=%d ring_size=%d\n", static_cast<int>(from), r->size);
    return;
  }
  // The walk ends only when at equals to. An end not below the size would never be met and the
  // loop would run forever.
  if (to >= r->size) {
    std::printf("*** invalid to index=%d ring_size=%d\n", static_cast<int>(to), r->size);
    return;
  }
  const uint32_t slot_size = r->owner->hdr->slot_size;
  // The range may wrap: in a ring of 8, from 6 to 1 prints positions 6, 7 and 0. Equal ends print
  // nothing.
  for (uint32_t at = from; at != to; at = next(at, r->size)) {
    uint32_t slot;
    // A bad entry costs only its own line; slot_at would turn it into an address outside the
    // slots.
    if (!load_entry(r, at, &slot)) {
      std::printf("*** invalid slot=%u at index=%u\n", slot, at);
      continue;
    }
    zil_ring_msg_cb *cb = slot_at(r, slot);
    // The state is loaded once, so the check and the printed name agree even if another process
    // changes it meanwhile.
    const uint32_t state = state_of(cb), type = cb->type;
    if (state > 4) std::printf("*** invalid state=%d\n", static_cast<int>(state));
    if (type > 3 && type != ZIL_RING_SYNC_REPLY) std::printf("*** invalid type=%d\n", static_cast<int>(type));
    std::printf("%03d: owner=%d, H=%x S=%s T=%s L=%d ", static_cast<int>(at), cb->alloc_ring, cb->msgh,
                state_name(state), type_name(type), static_cast<int>(cb->req_len));
    if (level > 1) {
      if (!buf_fn) {
        std::printf("*** invalid ptr for calculating buffer address\n");
        return;
      }
      void *buf = nullptr;
      uint32_t len = 0;
      // The callback finds the message bytes; a nonzero result or a NULL buffer just leaves them
      // off the line.
      if (buf_fn(cb, arg, slot_size, &buf, &len) == 0 && buf) {
        const auto *bytes = static_cast<const uint8_t *>(buf);
        // At most 16 bytes are shown, so a message of 40 gives 32 hex digits.
        for (uint32_t k = 0; k < len && k < 16; ++k) std::printf("%02x", bytes[k]);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

extern "C" void zil_ring_dump(zil_ring_ctx *ring, uint32_t level, zil_ring_buf_fn buf_fn, void *arg) {
  if (!ring) return;
  zil_ring_shm_ctx *h = ring->hdr;
  // Both locks are held to the end, also while buf_fn runs, so the callback must not wait for
  // either. Code taking both needs this same order, or two threads could deadlock.
  zil::ScopedLock frees(&h->ring_free);
  zil::ScopedLock producers(&h->ring_prod);
  // The ring that is its own owner holds the slots; only for it are the sizes and the free
  // positions printed.
  const bool ring0 = ring->owner == ring;
  if (ring0) {
    std::printf("     ring in-process context size=%d\n", static_cast<int>(sizeof(zil_ring_ctx)));
    std::printf("     ring shm context size=%d\n", static_cast<int>(sizeof(zil_ring_shm_ctx)));
    std::printf("     ring msg shm control block size=%d\n", static_cast<int>(sizeof(zil_ring_msg_cb)));
  }
  // The positions are taken unchecked here because print_range refuses those outside the ring.
  const uint32_t a = shared(h->a).load(std::memory_order_relaxed);
  const uint32_t p = shared(h->p).load(std::memory_order_relaxed);
  // The mask leaves only the position from a word that has room for other bits.
  const uint32_t c = shared(h->c).load(std::memory_order_relaxed) & kConsumePos;
  const uint32_t f = shared(h->f).load(std::memory_order_relaxed);
  // The printed letters differ from the field names: F shows the word a, and R shows the word f.
  std::printf("     F=%d (%d), P=%d (%d), C=%d (%d), R=%d\n", static_cast<int>(a),
              static_cast<int>(shared(h->free_count).load(std::memory_order_relaxed)), static_cast<int>(p),
              static_cast<int>(shared(h->produced).load(std::memory_order_relaxed)), static_cast<int>(c),
              static_cast<int>(shared(h->consumed).load(std::memory_order_relaxed)), static_cast<int>(f));
  std::printf("---- CONSUMED and PRODUCED messages (oldest to newest)\n");
  // With size 8, f 6, p 2 and a 3, this prints 6, 7, 0 and 1 and the free part below prints 3, 4
  // and 5. Position 2, between p and a, appears in neither.
  print_range(ring, f, p, level, buf_fn, arg);
  if (level >= 3 && ring0) {
    std::printf("---- FREE messages (oldest to newest)\n");
    // Level 0 keeps message bytes out of the free part, so buf_fn is not called for it.
    print_range(ring, a, f, 0, buf_fn, arg);
  }
  std::fflush(stdout);
}
