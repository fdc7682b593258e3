/*
 * rqueue.h - host queue library: singly linked FIFO queues whose elements
 * carry their link in their first (pointer-sized) word.
 *
 * An element's first word points to the next element of its queue (NULL for
 * the last one). An all-zero header is an empty queue. The library takes no
 * lock: the owner of a queue serialises every call on it.
 */
#ifndef MORV_RQUEUE_H
#define MORV_RQUEUE_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Queue header; callers embed it and may read head, tail and count. */
typedef struct rqueue_hdr {
  void *head;     /* first element, NULL when empty */
  void *tail;     /* last element, NULL when empty */
  uint32_t count; /* number of elements */
  uint32_t limit; /* recorded by rqueue_init; never enforced */
  uint32_t tag;   /* recorded by rqueue_init; the owner's name for the queue */
} rqueue_hdr;

/* Empty the header and record limit and tag. A NULL q is ignored. */
MORV_API void rqueue_init(rqueue_hdr *q, uint32_t limit, uint32_t tag);

/*
 * Append elem at the tail (renqueue) or put it at the head (rrequeue).
 * Returns: 1; 0 (nothing changed) for a NULL q or elem.
 */
MORV_API int renqueue(rqueue_hdr *q, void *elem);
MORV_API int rrequeue(rqueue_hdr *q, void *elem);

/* Unlink the head element and clear its link. Returns: it; NULL when empty or q is NULL. */
MORV_API void *rdequeue(rqueue_hdr *q);

/* Unlink elem from wherever it is and clear its link. Returns: elem; NULL when it is not on q. */
MORV_API void *runqueue(rqueue_hdr *q, void *elem);

/* Returns: elem when it is on q; NULL otherwise. */
MORV_API void *rqueue_find_item(rqueue_hdr *q, void *elem);

MORV_END_DECLS

#endif /* MORV_RQUEUE_H */
