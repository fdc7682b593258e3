/*
 * dlq.h - host doubly linked queues.
 *
 * A queue header keeps the first and last element and their number; each
 * element carries its prev and next links as its first two words, NULL at
 * the ends. The library never reads or writes anything of an element past
 * its links. It takes no lock and tests nothing it is given: the caller
 * serialises every call on a queue and passes only elements that are (for
 * the dequeue calls) or are not (for the enqueue calls) on that queue.
 */
#ifndef MORV_DLQ_H
#define MORV_DLQ_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Element links, embedded first in the caller's element. */
typedef struct dlq_elem {
  struct dlq_elem *prev; /* NULL for the head */
  struct dlq_elem *next; /* NULL for the tail */
} dlq_elem;

/* Queue header; an all-zero header is an empty queue. */
typedef struct dlq_hdr {
  dlq_elem *head;
  dlq_elem *tail;
  uint32_t count;
} dlq_hdr;

/* Link elem at the tail or at the head. */
MORV_API void dlq_enqueue_tail(dlq_hdr *q, dlq_elem *elem);
MORV_API void dlq_enqueue_head(dlq_hdr *q, dlq_elem *elem);

/* Link elem right after the element after, or at the head when after is NULL. */
MORV_API void dlq_enqueue_elem(dlq_hdr *q, dlq_elem *after, dlq_elem *elem);

/* Unlink the head and clear its links. Returns: it; NULL when q is empty. */
MORV_API dlq_elem *dlq_dequeue_head(dlq_hdr *q);

/* Unlink elem, which is on q, and clear its links. */
MORV_API void dlq_dequeue_elem(dlq_hdr *q, dlq_elem *elem);

/* Returns: the head; NULL when q is empty. */
MORV_API dlq_elem *dlq_peek_head(const dlq_hdr *q);

MORV_END_DECLS

#endif /* MORV_DLQ_H */
