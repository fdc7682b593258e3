// Intrusive FIFO queue. Adding, taking off the head and searching are the
// host queue library's; insertion after an element, removal with a known
// predecessor and swapping are done here on the same header fields, so the
// two kinds of operation may be mixed on one queue.
#include <zil/zil_queue.h>

#include <morv/rqueue.h>

#include <cstddef>
#include <cstring>

// The header's leading fields are the host's queue header, and max lies
// just past them, out of the host's reach.
static_assert(offsetof(zil_queue, head) == offsetof(rqueue_hdr, head));
static_assert(offsetof(zil_queue, tail) == offsetof(rqueue_hdr, tail));
static_assert(offsetof(zil_queue, count) == offsetof(rqueue_hdr, count));
static_assert(offsetof(zil_queue, host_words) == offsetof(rqueue_hdr, limit));
static_assert(offsetof(rqueue_hdr, tag) + sizeof(uint32_t) == offsetof(zil_queue, max));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_queue) == 24);
#endif

namespace {

rqueue_hdr *host(zil_queue *q) { return reinterpret_cast<rqueue_hdr *>(q); }

// The link is the element's first word, whatever the element's type.
void *next_of(const void *elem) {
  void *next;
  std::memcpy(&next, elem, sizeof next);
  return next;
}

void set_next(void *elem, void *next) { std::memcpy(elem, &next, sizeof next); }

// A NULL link alone does not say an element is on no queue: the tail of q
// has one too, and linking it in again would make it point to itself.
bool free_to_link(const zil_queue *q, const void *elem) { return !next_of(elem) && elem != q->tail; }

}  // namespace

void zil_queue_init(zil_queue *q, uint32_t max) {
  if (!q) return;
  rqueue_init(host(q), 0, 0);
  q->max = max;
}

void *zil_queue_enqueue(zil_queue *q, void *elem) { return renqueue(host(q), elem) ? elem : nullptr; }

void *zil_queue_requeue(zil_queue *q, void *elem) { return rrequeue(host(q), elem) ? elem : nullptr; }

void *zil_queue_dequeue(zil_queue *q) { return rdequeue(host(q)); }

void *zil_queue_unqueue(zil_queue *q, void *elem) { return runqueue(host(q), elem); }

uint32_t zil_queue_entry_exists(zil_queue *q, void *elem) {
  return elem && rqueue_find_item(host(q), elem) == elem;
}

void *zil_queue_insert(zil_queue *q, void *elem, void *prev) {
  if (!q || !elem || elem == prev || !free_to_link(q, elem)) return nullptr;
  if (!prev) return zil_queue_requeue(q, elem);
  set_next(elem, next_of(prev));
  set_next(prev, elem);
  if (!next_of(elem)) q->tail = elem;
  ++q->count;
  return elem;
}

void *zil_queue_remove(zil_queue *q, void *elem, void *prev) {
  if (!q || !elem) return nullptr;
  if (!prev) return elem == q->head ? zil_queue_dequeue(q) : nullptr;
  if (next_of(prev) != elem) return nullptr;
  set_next(prev, next_of(elem));
  set_next(elem, nullptr);
  if (!next_of(prev)) q->tail = prev;
  --q->count;
  return elem;
}

void *zil_queue_swapqueue(zil_queue *q, void *new_elem, void *old_elem) {
  if (!q || !new_elem || !old_elem || !q->head || !free_to_link(q, new_elem)) return nullptr;
  // The word that points at old_elem: the header's head, or a predecessor's link.
  void *prev = nullptr;
  if (q->head != old_elem) {
    prev = q->head;
    while (prev && next_of(prev) != old_elem) prev = next_of(prev);
    if (!prev) return nullptr;
  }
  if (prev)
    set_next(prev, new_elem);
  else
    q->head = new_elem;
  set_next(new_elem, next_of(old_elem));
  set_next(old_elem, nullptr);
  if (q->tail == old_elem) q->tail = new_elem;
  return old_elem;
}

void *zil_queue_peek_head(zil_queue *q) { return q ? q->head : nullptr; }

void *zil_queue_peek_tail(zil_queue *q) { return q ? q->tail : nullptr; }

void *zil_queue_get_next(void *elem) { return elem ? next_of(elem) : nullptr; }

uint32_t zil_queue_size(zil_queue *q) { return q ? q->count : 0; }

uint32_t zil_queue_max_size(zil_queue *q) { return q ? q->max : 0; }

uint32_t zil_queue_empty(zil_queue *q) { return q && q->count == 0; }

uint32_t zil_queue_full(zil_queue *q) { return q && q->max != 0 && q->count >= q->max; }

uint32_t zil_queue_reserve_used(zil_queue *q, uint32_t n) {
  // Summed in 64 bits: a large n must not wrap round to "room left".
  return q && q->max != 0 && uint64_t{q->count} + n >= q->max;
}
