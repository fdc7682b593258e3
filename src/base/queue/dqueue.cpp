// Circular doubly linked ring anchored by a head element.
#include <zil/zil_queue.h>

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_dqueue) == 12);
#endif

void zil_dqueue_init(zil_dqueue *elem, uintptr_t parent) {
  if (!elem) return;
  elem->next = elem;
  elem->prev = elem;
  elem->parent = parent;
}

void zil_dqueue_insert(zil_dqueue *elem, zil_dqueue *after) {
  if (!elem || !after) return;
  elem->next = after->next;
  after->next->prev = elem;
  elem->prev = after;
  after->next = elem;
}

void zil_dqueue_remove(zil_dqueue *elem) {
  if (!elem) return;
  // A zero-filled element was never linked anywhere: there is nothing to
  // unlink it from, only make it an element on no ring.
  if (elem->next && elem->prev) {
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
  }
  elem->next = elem;
  elem->prev = elem;
}

zil_dqueue *zil_dqueue_get_next(zil_dqueue *elem) { return elem ? elem->next : nullptr; }

zil_dqueue *zil_dqueue_get_prev(zil_dqueue *elem) { return elem ? elem->prev : nullptr; }

uintptr_t zil_dqueue_get_parent(zil_dqueue *elem) { return elem ? elem->parent : 0; }

void zil_dqueue_set_parent(zil_dqueue *elem, uintptr_t parent) {
  if (elem && parent) elem->parent = parent;
}

uint32_t zil_dqueue_initial_element(zil_dqueue *elem) {
  return elem && elem->next == elem && elem->prev == elem;
}
