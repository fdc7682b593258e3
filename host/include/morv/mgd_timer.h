/*
 * mgd_timer.h - the host's managed timers: trees of timers whose parents
 * always hold the earliest expiry of the running leaves below them.
 *
 * A record is a leaf (started and stopped by its owner) or a parent (a
 * tree's root, or an inner node). Expiry instants are timespecs of the
 * monotonic clock of get_timestamp (morv/timer.h); {0, 0} is not running.
 * Nothing here locks: the owner serialises every call on one tree.
 */
#ifndef MORV_MGD_TIMER_H
#define MORV_MGD_TIMER_H

#include <stdint.h>
#include <time.h>

#include <morv/host_defs.h>
#include <morv/timer.h>

MORV_BEGIN_DECLS

#define MGD_TIMER_LEAF 0x01u /* flag: the record is a leaf, its context is valid */

typedef struct mgd_timer {
  struct timespec expiry;  /* read by clients: a leaf's own, a parent's earliest below */
  uintptr_t context;       /* read by clients: a leaf's context */
  uint16_t type;           /* read by clients: a leaf's type */
  uint8_t flags;           /* read by clients: MGD_TIMER_LEAF */
  uint8_t unused;
  /* the tree's links: the host's own */
  struct mgd_timer *parent;
  struct mgd_timer *first_child;
  struct mgd_timer *next_sibling;
  struct mgd_timer *prev_sibling;
} mgd_timer;

/* Make t a parent (not running) under parent, or a root when parent is NULL. */
MORV_API void mgd_timer_init_parent(mgd_timer *t, mgd_timer *parent);

/* Make t a leaf (not running) under parent with a type and context; flags is unused (0). */
MORV_API void mgd_timer_init_leaf(mgd_timer *t, mgd_timer *parent, uint16_t type, uintptr_t context,
                                  uint32_t flags);

/*
 * Take a stopped t out of its tree before its memory is reused: its parent
 * forgets it. Its children (a parent's) must be deleted before it.
 */
MORV_API void mgd_timer_delete(mgd_timer *t);

/* Start (or restart) leaf t to expire ms milliseconds from now. */
MORV_API void mgd_timer_start(mgd_timer *t, uint32_t ms);

/* As mgd_timer_start, shortened at random by up to jitter percent (0..100) of ms. */
MORV_API void mgd_timer_start_jittered(mgd_timer *t, uint32_t ms, uint32_t jitter);

/* Move leaf t to expire ms milliseconds from now (started or not). */
MORV_API void mgd_timer_update(mgd_timer *t, uint32_t ms);

/* Stop t; a parent stops every timer below it. */
MORV_API void mgd_timer_stop(mgd_timer *t);

/* Set leaf t to expire at a monotonic instant. */
MORV_API void mgd_timer_set_exptime(mgd_timer *t, const sys_timestamp *at);

MORV_API void mgd_timer_set_context(mgd_timer *t, uintptr_t context);
MORV_API void mgd_timer_set_type(mgd_timer *t, uint16_t type);

/* The running leaf below t with the earliest expiry, when that is reached; else NULL. */
MORV_API mgd_timer *mgd_timer_first_expired(mgd_timer *t);

/* The running child of t with the earliest expiry, or NULL. */
MORV_API mgd_timer *mgd_timer_first_running(mgd_timer *t);

/* The running sibling after t in order of expiry (ties by address), or NULL. */
MORV_API mgd_timer *mgd_timer_next_running(mgd_timer *t);

MORV_END_DECLS

#endif /* MORV_MGD_TIMER_H */
