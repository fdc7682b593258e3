/*
 * nrt_ctl.h - control of the scheduling service (nrt) in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_NRT_CTL_H
#define MORV_NRT_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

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

MORV_END_DECLS

#endif /* MORV_NRT_CTL_H */
