/*
 * nrt.h - host scheduling service: non-preemptive threads.
 *
 * A process joins the service once (nrt_init_proc); its threads then join
 * one by one (nrt_init_thread) and become non-preemptive: of all of them,
 * only the one that holds the process scheduling lock runs. A thread gives
 * the lock up around every blocking call and takes it back afterwards, so
 * the others can run meanwhile. A thread leaves the service when it ends,
 * giving up the lock if it holds it.
 *
 * Functions that return int answer non-zero (or 0 where stated) on
 * success; none of them traces.
 */
#ifndef MORV_NRT_H
#define MORV_NRT_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Process attributes, filled by nrt_proc_attr_init. */
typedef struct nrt_proc_attr {
  uint32_t max_threads; /* non-preemptive threads the process may have at once */
} nrt_proc_attr;

/* Thread attributes, filled by nrt_thread_attr_init. */
typedef struct nrt_thread_attr {
  uint32_t magic; /* NRT_THREAD_ATTR_MAGIC once initialised */
} nrt_thread_attr;

#define NRT_PROC_DEFAULT_MAX_THREADS 64u
#define NRT_THREAD_ATTR_MAGIC 0x6E727431u

/* Thread information block of a non-preemptive thread (opaque). */
typedef struct nrt_tib nrt_tib;

/* Returns: 1 when the process has joined the service; 0 otherwise. */
MORV_API int nrt_is_proc_init(void);

/* Fill process attributes with the defaults. */
MORV_API void nrt_proc_attr_init(nrt_proc_attr *attr);

/*
 * Make the calling process a process of the service; a second call keeps
 * the first call's attributes.
 * Returns: non-zero on success (also when already joined); 0 for a NULL
 * attr, a max_threads of 0, or a refusal by the service.
 */
MORV_API int nrt_init_proc(const nrt_proc_attr *attr);

/* Fill thread attributes with the defaults. */
MORV_API void nrt_thread_attr_init(nrt_thread_attr *attr);

/*
 * Make the calling thread a non-preemptive thread and let it run: returns
 * once it holds the process scheduling lock. A thread that has joined
 * already only makes sure it holds the lock.
 * Returns: non-zero on success; 0 when the process has not joined, attr is
 * NULL or not initialised, the process has max_threads non-preemptive
 * threads, or the service refuses.
 */
MORV_API int nrt_init_thread(const nrt_thread_attr *attr);

/*
 * The thread information block of a thread.
 *
 * thread  0 for the calling thread (the only one this service answers)
 * Returns: the block; NULL when the thread is not non-preemptive.
 */
MORV_API nrt_tib *nrt_get_tib_ptr(uint32_t thread);

/* Give up the scheduling lock before blocking (no effect on other threads). */
MORV_API void nrt_before_yield(void);

/* Take the scheduling lock back after blocking (no effect on other threads). */
MORV_API void nrt_after_yield(void);

/*
 * Give up the calling thread's scheduling locks before it blocks.
 *
 * thread        0 for the calling thread
 * process_lock  non-zero to include the process scheduling lock (the only
 *               scheduling lock of this service)
 * Returns: 0 (also when the caller held nothing); -1 when the caller is
 * not a non-preemptive thread or thread is not 0.
 */
MORV_API int nrt_release_locks_before_yield(uint32_t thread, uint32_t process_lock);

/*
 * Take the scheduling locks back after blocking; waits while another
 * non-preemptive thread runs.
 * Returns: 0 when the caller holds them; -1 when the caller is not a
 * non-preemptive thread or thread is not 0.
 */
MORV_API int nrt_acquire_locks_after_yield(uint32_t thread, uint32_t process_lock);

/*
 * Take the process scheduling lock (already holding it is fine).
 * Returns: 0; -1 when the caller is not a non-preemptive thread.
 */
MORV_API int nrt_acquire_process_lock(void);

/* Returns: 1 when the caller holds the lock and another thread waits for it; else 0. */
MORV_API int nrt_sched_may_yield(void);

/*
 * Let the threads that wait for the scheduling lock run, then take it back.
 * Returns: 0; -1 when the caller is not a non-preemptive thread holding the lock.
 */
MORV_API int nrt_sched_yield(void);

MORV_END_DECLS

#endif /* MORV_NRT_H */
