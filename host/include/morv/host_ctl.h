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

/* Blocks of component id and type still out (0 for a type never charged). */
MORV_API int64_t host_quillo_blocks(uint32_t id, uint32_t type);

/* Bytes of component id and type still out. */
MORV_API int64_t host_quillo_bytes(uint32_t id, uint32_t type);

/* Copy the registered name of component id into out. Returns 0, or -1 when id is not registered. */
MORV_API int host_quillo_component_name(uint32_t id, char *out, size_t size);

/* Number of type names component id registered (0 when not registered). */
MORV_API uint32_t host_quillo_type_count(uint32_t id);

/* Copy the name of one type of component id into out. Returns 0, or -1 when it has no such type. */
MORV_API int host_quillo_type_name(uint32_t id, uint32_t type, char *out, size_t size);

/* Make the next n calls of quillo_alloc and quillo_realloc fail; 0 ends a pending failure. */
MORV_API void host_quillo_fail_next(uint32_t n);

/* ---- slab allocator (slab_) ---- */

/* Number of slab pools created and not yet destroyed. */
MORV_API uint32_t host_slab_live_pools(void);

/* Name a slab pool was created with (the address of a slab_pool, as the library hands it out). */
MORV_API const char *host_slab_name(uintptr_t pool);

/* Element size a slab pool was created with. */
MORV_API uint32_t host_slab_element_size(uintptr_t pool);

/* Make the next n memory requests of the slab allocator (creating a pool or growing one) fail. */
MORV_API void host_slab_fail_next(uint32_t n);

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

/* ---- system log (quor_vsyslog) ---- */

/* Messages the log keeps, and the bytes of text kept of each (terminator included). */
#define HOST_SYSLOG_RING_SIZE 16u
#define HOST_SYSLOG_TEXT_SIZE 512u

/* Returns: the messages written since start or the last clear, also those the ring has dropped. */
MORV_API uint32_t host_syslog_count(void);

/*
 * Read a kept message: back 0 is the last one written, 1 the one before.
 * The text is cut to size - 1 characters and terminated.
 * Returns: 0; -1 when no such message is kept (nothing written).
 */
MORV_API int host_syslog_recent(uint32_t back, int *priority, char *text, size_t size);

/* Forget every message; the count starts again at 0. */
MORV_API void host_syslog_clear(void);

/* Also write every message to stderr, as "syslog<priority>: text", while on is non-zero (default off). */
MORV_API void host_syslog_to_stderr(int on);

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
