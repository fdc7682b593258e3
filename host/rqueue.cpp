// Queue library stand-in. The two spare header words only record what
// rqueue_init was given: this host has no bound of its own, so an add is
// refused only for a NULL argument or when a test asks for a refusal.
// Dequeue and unqueue clear the link of the element they take off.
#include <morv/rqueue.h>
#include <morv/rqueue_ctl.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint32_t> g_refusals{0};

// The link is the element's first word; memcpy keeps the access valid
// whatever the element's own type is.
void *next_of(const void *elem) {
  void *next;
  std::memcpy(&next, elem, sizeof next);
  return next;
}

void set_next(void *elem, void *next) { std::memcpy(elem, &next, sizeof next); }

bool refuse_add(const rqueue_hdr *q, const void *elem) {
  if (!q || !elem) return true;
  uint32_t left = g_refusals.load();
  while (left != 0 && !g_refusals.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

// Unlink elem, whose predecessor is prev (NULL when elem is the head).
void unlink(rqueue_hdr *q, void *elem, void *prev) {
  void *next = next_of(elem);
  if (prev)
    set_next(prev, next);
  else
    q->head = next;
  if (q->tail == elem) q->tail = prev;
  set_next(elem, nullptr);
  --q->count;
}

}  // namespace

void rqueue_init(rqueue_hdr *q, uint32_t limit, uint32_t tag) {
  if (!q) return;
  q->head = nullptr;
  q->tail = nullptr;
  q->count = 0;
  q->limit = limit;
  q->tag = tag;
}

int renqueue(rqueue_hdr *q, void *elem) {
  if (refuse_add(q, elem)) return 0;
  set_next(elem, nullptr);
  if (q->head)
    set_next(q->tail, elem);
  else
    q->head = elem;
  q->tail = elem;
  ++q->count;
  return 1;
}

int rrequeue(rqueue_hdr *q, void *elem) {
  if (refuse_add(q, elem)) return 0;
  set_next(elem, q->head);
  if (!q->head) q->tail = elem;
  q->head = elem;
  ++q->count;
  return 1;
}

void *rdequeue(rqueue_hdr *q) {
  if (!q || !q->head) return nullptr;
  void *elem = q->head;
  unlink(q, elem, nullptr);
  return elem;
}

void *runqueue(rqueue_hdr *q, void *elem) {
  if (!q || !elem) return nullptr;
  void *prev = nullptr;
  for (void *e = q->head; e; prev = e, e = next_of(e))
    if (e == elem) {
      unlink(q, elem, prev);
      return elem;
    }
  return nullptr;
}

void *rqueue_find_item(rqueue_hdr *q, void *elem) {
  if (!q || !elem) return nullptr;
  for (void *e = q->head; e; e = next_of(e))
    if (e == elem) return elem;
  return nullptr;
}

void host_rqueue_refuse_next(uint32_t count) { g_refusals.store(count); }
