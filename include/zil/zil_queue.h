/*
 * zil_queue.h - intrusive queues and circular lists.
 *
 * zil_queue is a singly linked FIFO queue with an optional bound. Its
 * elements are the caller's records whose first (pointer-sized) word is the
 * link: a pointer to the next element, NULL for the last one. A pointer to an
 * element is therefore also a pointer to its link. An element that is on no
 * queue has a link of NULL, and an element is on at most one queue at a time.
 * An all-zero header is an empty queue without a bound.
 *
 * zil_dqueue is a circular doubly linked ring: a head element anchors the
 * ring, and an empty ring, like an element on no ring, is an element whose
 * next and prev both point to itself. Walk a ring from the head's next until
 * you come back to the head; insert after the head to make an element the
 * first one, after the head's prev to make it the last one.
 *
 * Neither container allocates, locks or owns its elements: the caller owns
 * every header and element and serialises every call on one queue or ring,
 * walks included. Calls that return an element return NULL when they refuse.
 */
#ifndef ZIL_QUEUE_H
#define ZIL_QUEUE_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/*
 * Queue header, embedded in the owner's record. head, tail and count may be
 * read; host_words belong to the host queue library and are never touched
 * by the caller.
 */
typedef struct zil_queue {
  void *head;              /* first element, NULL when empty */
  void *tail;              /* last element */
  uint32_t count;          /* number of elements */
  uint32_t host_words[2];  /* owned by the host queue library */
  uint32_t max;            /* bound set by zil_queue_init; 0 = unbounded */
} zil_queue;

/*
 * Empty a queue header and record its bound.
 *
 * The bound is only compared by zil_queue_full and zil_queue_reserve_used;
 * no call refuses an element for it.
 *
 * q    header to set up; NULL is ignored
 * max  bound; 0 means unbounded
 */
ZIL_API void zil_queue_init(zil_queue *q, uint32_t max);

/*
 * Append an element at the tail.
 *
 * The bound is not tested: an owner that keeps one tests zil_queue_full first.
 *
 * Returns: elem; NULL (nothing changed) when the host queue library refuses,
 * among others for a NULL q or elem.
 */
ZIL_API void *zil_queue_enqueue(zil_queue *q, void *elem);

/* As zil_queue_enqueue, but elem is put at the head. */
ZIL_API void *zil_queue_requeue(zil_queue *q, void *elem);

/* Take the head element off. Returns: it; NULL when the queue is empty or q is NULL. */
ZIL_API void *zil_queue_dequeue(zil_queue *q);

/*
 * Take elem off wherever it is on the queue (a search from the head).
 * Returns: elem; NULL when elem is not on q.
 */
ZIL_API void *zil_queue_unqueue(zil_queue *q, void *elem);

/* Returns: 1 when elem is on q (a search from the head); 0 otherwise. */
ZIL_API uint32_t zil_queue_entry_exists(zil_queue *q, void *elem);

/*
 * Link elem right after prev, or at the head when prev is NULL.
 *
 * Inserting after the tail makes elem the tail. Neither the bound nor prev's
 * membership of q is tested: prev must be on q.
 *
 * elem  element on no queue (its link NULL, and not q's tail)
 * prev  element of q after which elem goes; NULL for the head
 * Returns: elem; NULL (nothing changed) when q or elem is NULL, elem's
 * link is not NULL, elem is q's tail or prev itself, or when the head
 * insert is refused.
 */
ZIL_API void *zil_queue_insert(zil_queue *q, void *elem, void *prev);

/*
 * Take elem off the queue, given its predecessor, in constant time.
 *
 * elem's link is cleared; removing the tail makes prev the tail.
 *
 * prev  the element whose link is elem; NULL when elem is the head
 * Returns: elem; NULL (nothing changed) when q or elem is NULL, prev is NULL
 * but elem is not the head, or prev's link is not elem.
 */
ZIL_API void *zil_queue_remove(zil_queue *q, void *elem, void *prev);

/*
 * Put new_elem in the place of old_elem (a search from the head).
 *
 * The count does not change; old_elem's link is cleared, and new_elem
 * becomes the head or the tail where old_elem was.
 *
 * new_elem  element on no queue (its link NULL, and not q's tail)
 * old_elem  element of q to take off
 * Returns: old_elem; NULL (nothing changed) when an argument is NULL,
 * new_elem's link is not NULL or new_elem is q's tail, q is empty, or
 * old_elem is not on q.
 */
ZIL_API void *zil_queue_swapqueue(zil_queue *q, void *new_elem, void *old_elem);

/*
 * Walk a queue with zil_queue_peek_head, then zil_queue_get_next until NULL.
 * The current element may be taken off (zil_queue_remove with its
 * predecessor) once its next element has been read.
 */

/* Returns: the head element; NULL when the queue is empty or q is NULL. */
ZIL_API void *zil_queue_peek_head(zil_queue *q);

/* Returns: the tail word of the header; NULL for a NULL q. */
ZIL_API void *zil_queue_peek_tail(zil_queue *q);

/* Returns: the element linked after elem; NULL at the tail and for a NULL elem. */
ZIL_API void *zil_queue_get_next(void *elem);

/* Returns: the number of elements; 0 for a NULL q. */
ZIL_API uint32_t zil_queue_size(zil_queue *q);

/* Returns: the bound given to zil_queue_init; 0 for unbounded and for a NULL q. */
ZIL_API uint32_t zil_queue_max_size(zil_queue *q);

/* Returns: 1 when q holds no element; 0 otherwise and for a NULL q. */
ZIL_API uint32_t zil_queue_empty(zil_queue *q);

/* Returns: 1 when q is bounded and holds at least max elements; 0 otherwise and for a NULL q. */
ZIL_API uint32_t zil_queue_full(zil_queue *q);

/*
 * Returns: 1 when q is bounded and count + n reaches max (n more elements
 * would fill it or more); 0 otherwise and for a NULL q.
 */
ZIL_API uint32_t zil_queue_reserve_used(zil_queue *q, uint32_t n);

/*
 * Ring element, embedded in the caller's record. parent is a word the caller
 * keeps with the element; the ring never uses it.
 */
typedef struct zil_dqueue {
  struct zil_dqueue *next; /* following element of the ring */
  struct zil_dqueue *prev; /* preceding element of the ring */
  uintptr_t parent;        /* the caller's word */
} zil_dqueue;

/* Link elem to itself (an empty ring, or an element on no ring) and store parent. NULL is ignored. */
ZIL_API void zil_dqueue_init(zil_dqueue *elem, uintptr_t parent);

/*
 * Link elem right after the ring element after.
 *
 * elem must be on no ring: this is not tested. Nothing happens when either
 * is NULL.
 */
ZIL_API void zil_dqueue_insert(zil_dqueue *elem, zil_dqueue *after);

/*
 * Unlink elem from its ring and link it to itself.
 *
 * An element on no ring, or a zero-filled one that was never initialised,
 * is left on no ring. NULL is ignored.
 */
ZIL_API void zil_dqueue_remove(zil_dqueue *elem);

/* Returns: the following element (the head itself at the end of a walk); NULL for NULL. */
ZIL_API zil_dqueue *zil_dqueue_get_next(zil_dqueue *elem);

/* Returns: the preceding element; NULL for NULL and for a zero-filled element. */
ZIL_API zil_dqueue *zil_dqueue_get_prev(zil_dqueue *elem);

/* Returns: the parent word; 0 for NULL. */
ZIL_API uintptr_t zil_dqueue_get_parent(zil_dqueue *elem);

/*
 * Store the parent word. Nothing happens when elem is NULL or parent is 0:
 * only zil_dqueue_init sets a parent of 0.
 */
ZIL_API void zil_dqueue_set_parent(zil_dqueue *elem, uintptr_t parent);

/*
 * Returns: 1 when elem links to itself both ways (an empty ring's head, or
 * an element on no ring); 0 otherwise and for NULL.
 */
ZIL_API uint32_t zil_dqueue_initial_element(zil_dqueue *elem);

ZIL_END_DECLS

#endif /* ZIL_QUEUE_H */
