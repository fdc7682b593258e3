// Private to the ring family (and its tests): the ring segment's header
// and this process's ring handle. Never installed.
//
// Ring segment: the header, padded to a multiple of 8; the index array, one
// u16 slot number per position, padded to a multiple of 8; ring 0 only: the
// slots, each a zil_ring_msg_cb and its data, stride = data + 40 rounded up
// to a multiple of 8.
//
// Positions run 0..size-1 and wrap. In every ring [F, C) holds consumed and
// [C, P) produced messages, oldest first; in ring 0 [A, F) is the free pool
// (A + free count = F) and [P, A) are stale entries, as many as slots that
// are elsewhere (allocated, or queued in another ring).
//
// The consume word (offset 12) holds C in its low 16 bits and a claim
// sequence above: a consumer reads the word, then the slot number at C,
// and claims both with one compare-and-swap that also moves the sequence.
// A head insertion sets kConsumeBusy while it shifts the produced entries,
// so no consumer can claim a position whose entry is about to change; once
// claimed, an entry may move (a free swaps it towards F) without harm, as
// the consumer already holds its slot number.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zil/zil_ring.h>
#include <zil/zil_shm.h>

namespace zil::ring {

constexpr uint32_t kConsumePos = 0xFFFFu;
constexpr uint32_t kConsumeSeq = 0x7FFF0000u;   // claim sequence
constexpr uint32_t kConsumeSeqOne = 0x10000u;
constexpr uint32_t kConsumeBusy = 0x80000000u;  // a head insertion is shifting entries

}  // namespace zil::ring

// Ring header (shared).
struct zil_ring_shm_ctx {
  uint16_t frozen;      // 1 refuses every further produce
  uint16_t num;
  uint16_t size;
  uint16_t reserved6;
  uint32_t p;           // produce index
  uint32_t c;           // consume word: see the top of this file
  uint32_t f;           // release position of consumed messages
  uint32_t produced;    // produced and not yet consumed
  pthread_mutex_t ring_prod;
  uint32_t consumed;    // consumed and not yet freed
  uint32_t a;           // ring 0: first slot of the free pool
  uint32_t free_count;  // ring 0: slots in the pool
  pthread_mutex_t ring_free;
  uint32_t alloc_counter;  // ring 0: one per allocation, the high half of msgh
  uint16_t slot_size;
  uint16_t reserved90;
};

#define ZIL_RING_AT(field, i386, x86_64) \
  static_assert(offsetof(zil_ring_shm_ctx, field) == (sizeof(void *) == 4 ? (i386) : (x86_64)), #field)
ZIL_RING_AT(p, 8, 8);
ZIL_RING_AT(produced, 20, 20);
ZIL_RING_AT(ring_prod, 24, 24);
ZIL_RING_AT(consumed, 48, 64);
ZIL_RING_AT(free_count, 56, 72);
ZIL_RING_AT(ring_free, 60, 80);
ZIL_RING_AT(alloc_counter, 84, 120);
ZIL_RING_AT(slot_size, 88, 124);
static_assert(sizeof(zil_ring_shm_ctx) == (sizeof(void *) == 4 ? 92 : 128));
#undef ZIL_RING_AT

static_assert(sizeof(zil_ring_msg_cb) == 40 && offsetof(zil_ring_msg_cb, user_ctx) == 16 &&
              offsetof(zil_ring_msg_cb, reply_status) == 36);

// A ring opened in this process. num and size are this process's own
// copies, the bounds every index read from the segment is checked against.
struct zil_ring_ctx {
  zil_ring_ctx *owner;   // ring 0's handle (itself for ring 0)
  zil_ring_shm_ctx *hdr;
  uint16_t *index;
  uint8_t *slots;        // the owner's slot area
  zil_shm_hdl shm;
  uint32_t stride;
  uint16_t num;
  uint16_t size;
};

namespace zil::ring {

// Byte offsets of a ring segment's parts.
struct Layout {
  uint64_t index;  // of the index array
  uint64_t slots;  // of the slot area
  uint64_t total;  // segment size
};
inline Layout layout(uint32_t size, uint32_t stride, bool with_slots) {
  Layout l;
  l.index = (sizeof(zil_ring_shm_ctx) + 7u) & ~uint64_t{7};
  l.slots = l.index + ((2u * uint64_t{size} + 7u) & ~uint64_t{7});
  l.total = l.slots + (with_slots ? uint64_t{size} * stride : 0);
  return l;
}

inline uint32_t stride_of(uint32_t slot_size) { return (slot_size + 40u + 7u) & ~7u; }

}  // namespace zil::ring
