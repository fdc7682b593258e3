/*
 * host_ctl.h - control of the host stand-in, for tests and the demo.
 *
 * Configure the stand-in services, inject failures and read back what the
 * library did. The library itself never includes this header.
 */
#ifndef MORV_HOST_CTL_H
#define MORV_HOST_CTL_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* ---- system manager (vesp) ---- */

/* Give service_id a name (copied); NULL forgets it. Returns 0, or -1 when the table is full. */
MORV_API int host_vesp_set_service_name(uint32_t service_id, const char *name);

/* ---- memory tracker (quillo) ---- */

/* ---- slab allocator (slab_) ---- */

/* ---- queue library (rqueue) ---- */

/* Make the next count calls of renqueue and rrequeue refuse (return 0); 0 cancels. */
MORV_API void host_rqueue_refuse_next(uint32_t count);

/* ---- scheduling service (nrt) and thread wrappers ---- */

/* Make every later nrt_init_proc answer 0 (on non-zero) or work again (0). */
MORV_API void host_nrt_fail_init_proc(int on);

/* Make every later nrt_init_thread answer 0 (on non-zero) or work again (0). */
MORV_API void host_nrt_fail_init_thread(int on);

/* State of the process scheduling lock. */
typedef struct host_nrt_lock_info {
  const void *holder;    /* thread block (nrt_get_tib_ptr) of the holder; NULL when free */
  uint32_t acquisitions; /* times a thread took the lock */
  uint32_t releases;     /* times a thread gave it up (thread ends included) */
  uint32_t waiters;      /* threads waiting for it now */
  uint32_t threads;      /* non-preemptive threads alive */
} host_nrt_lock_info;

/* Read the lock's state at one instant. */
MORV_API void host_nrt_lock_state(host_nrt_lock_info *out);

/* Returns: 1 when the calling thread holds the process scheduling lock; else 0. */
MORV_API int host_nrt_holds_lock(void);

/* Block until at least count threads wait for the process scheduling lock. */
MORV_API void host_nrt_wait_for_waiters(uint32_t count);

/*
 * Set what tembrel_pthread_self answers on the calling thread: name (not
 * copied: the caller keeps it alive while the thread may ask), or NULL.
 */
MORV_API void host_tembrel_set_self_name(const char *name);

/* ---- timestamps and timers ---- */

/*
 * Freeze the monotonic clock of get_timestamp and the timer primitives at
 * {sec, nsec} (sec >= 0, nsec 0..999,999,999): from now on it moves only by
 * host_timer_advance, so that tests of expiry and intervals are exact.
 * Freezing again moves the frozen clock to the new instant.
 */
MORV_API void host_timer_freeze(int32_t sec, int32_t nsec);

/* Move the frozen clock forward by nsec nanoseconds; no effect while it runs. */
MORV_API void host_timer_advance(uint64_t nsec);

MORV_END_DECLS

#endif /* MORV_HOST_CTL_H */
