/*
 * zil_dm.h - the dispatch manager: event loop instances, deferred calls,
 * file descriptors, thread pools and timers.
 *
 * An instance holds an epoll set, a self-pipe, a queue of deferred calls, its
 * timers and a table of registered descriptors. It is served by threads that
 * alternate zil_dm_wait (block until one event is due) and zil_dm_dispatch
 * (run that event's handler), either the client's own or those of a thread
 * pool of the instance (zil_dm_threadpool_create).
 *
 * Conventions:
 * - Results are bare errno values: 0, 22 (EINVAL: invalid argument, unknown
 *   handle, or an instance being destroyed), 12 (ENOMEM), 16 (EBUSY here:
 *   already done), 11 (EAGAIN: nothing to do, or a thread failed to start),
 *   2 (ENOENT: the calling thread does not serve the instance), 95
 *   (EOPNOTSUPP), or the errno of a failed system call.
 * - Every call may be made from any thread. Handlers of every kind run on
 *   the thread that dispatches their event, never inside the call that
 *   registers or arms them, and without any lock of the instance: they may
 *   call any zil_dm_ function, on their own instance too. Only
 *   zil_dm_destroy is forbidden on the instance's own pool threads.
 * - Once zil_dm_destroy has begun, every call on the instance fails with 22
 *   except the ones that only read (names, handle checks); waits under way
 *   end with 22.
 * - Descriptors, contexts and data passed in stay the caller's: the
 *   instance never closes a descriptor or frees a context.
 */
#ifndef ZIL_DM_H
#define ZIL_DM_H

#include <pthread.h>

#include <zil/zil_defs.h>
#include <zil/zil_dt.h>
#include <zil/zil_thread.h>

ZIL_BEGIN_DECLS

/* Handle of an instance; 0 names none. */
typedef uint32_t zdmh;

/* Creation flags. */
#define ZIL_DM_FLAG_PRIVATE 0x1u /* never returned by zil_dm_get_handle */

/* Descriptor conditions (zil_dm_cond), of registrations and of handler calls. */
#define ZIL_DM_COND_READABLE 0x1u
#define ZIL_DM_COND_WRITABLE 0x2u
#define ZIL_DM_COND_HANGUP 0x4u   /* reported only, never needs asking for */
#define ZIL_DM_COND_PRIORITY 0x8u /* priority (out-of-band) data */

/* Explicit-dispatch event codes (zil_dm_xd_event), set with zil_dm_xd_set. */
#define ZIL_DM_XD_MESSAGE 1u       /* id: type of the oldest queued message */
#define ZIL_DM_XD_WATCHED_BOOL 2u  /* id: the watched boolean's event id */
#define ZIL_DM_XD_WATCHED_QUEUE 3u /* id: the watched queue's event id */
#define ZIL_DM_XD_MGD_TREE 4u      /* id: the managed-timer tree's event id */

/* A deferred call: runs once, with the data and modifier it was queued with. */
typedef void (*zil_dm_exec_handler)(zdmh dm, void *data, uint64_t modifier);

/* A descriptor handler: cond holds the ZIL_DM_COND_ bits that occurred. */
typedef void (*zil_dm_fd_handler)(zdmh dm, int fd, uint32_t cond, void *ctx);

/* The handler of zil_dm_io_register; it is called as a descriptor handler. */
typedef void (*zil_dm_io_handler)(zdmh dm, int fd, uint32_t cond, void *ctx);

/* A timer: an opaque handle written by zil_dm_timer_register; NULL names none. */
typedef struct zil_dm_timer_item *zil_dm_timer;

/* A timer handler: runs once per expiry; the timer is idle again by then. */
typedef void (*zil_dm_timer_handler)(zdmh dm, zil_dm_timer timer, void *ctx);

/* What a pool thread calls to wait (0 to go on) and to dispatch. */
typedef int (*zil_dm_wait_fn)(zdmh dm);
typedef int (*zil_dm_dispatch_fn)(zdmh dm);

/* Thread-pool attributes; the caller owns the record. */
typedef struct zil_dm_threadpool_attr {
  uint16_t min_wait;              /* fewest idle threads; 0: "zil.dm.threads.min_wait" */
  uint16_t max_wait;              /* most idle threads; 0: "zil.dm.threads.max_wait" */
  uint16_t max;                   /* most threads; 0: "zil.dm.threads.max" */
  zil_dm_wait_fn wait_fn;         /* NULL: zil_dm_wait */
  zil_dm_dispatch_fn dispatch_fn; /* NULL: zil_dm_dispatch */
} zil_dm_threadpool_attr;

/* ---- process-wide state ---- */

/* Identifier pool of instance handles; 65535 until the first creation. */
ZIL_API extern uint32_t zdm_global_idm_pool;

/* Guards the process-wide state; never held together with an instance's lock. */
ZIL_API extern pthread_mutex_t zdm_global_mutex;

/* Key of the per-thread dispatch context; all ones until the first creation. */
ZIL_API extern pthread_key_t zdm_key;

/* Trace buffer "zil.dm.buffer.events" (32768 bytes); NULL until the first creation. */
ZIL_API extern zil_dt_buffer_hdl *zil_dm_event_buffer;

/* Non-zero enables zdm_debug_print_. */
ZIL_API extern uint32_t zdm_debug_enabled;

/* Identifier pool of watched-queue handles; 65535 while there is none. */
ZIL_API extern uint32_t zdm_wq_idm_pool;

/* ---- instances and deferred calls ---- */

/*
 * Create an instance: zil_dm_create_from_native_dm with native 0.
 */
ZIL_API int zil_dm_create(zdmh *out, const char *name, uint32_t flags);

/*
 * Create an instance with its epoll set and self-pipe.
 *
 * The first creation of the process also makes the process-wide state: the
 * handle pool, sized by "zil.zdm.max.instances" (32), and the thread key.
 * A failed creation leaves no instance, descriptor or allocation behind.
 *
 * out     receives the handle; 0 on every failure
 * name    kept, not copied; NULL: "PRIVATE ZDM" or "PUBLIC ZDM"
 * flags   ZIL_DM_FLAG_PRIVATE; other bits are ignored
 * native  must be 0: there is no native event manager
 * Returns: 0; 22 for a NULL out; 95 for a non-zero native; 12 when memory
 * or a handle is not to be had (the pool is full); the error of a failed
 * mutex, condition or system call (epoll_create, pipe, epoll_ctl).
 */
ZIL_API int zil_dm_create_from_native_dm(zdmh *out, const char *name, uint32_t flags,
                                         int native);

/*
 * Destroy an instance: wake every thread that waits on it, wait until they
 * have left and every pool thread has ended its service, then free it.
 *
 * Deferred calls still queued are freed without running; registered
 * descriptors are not closed. A handler still running on a client thread
 * keeps the memory alive until its dispatch returns. Must not be called from
 * one of the instance's pool threads (it would wait for itself).
 *
 * handle  the instance; set to 0 on success
 * Returns: 0; 22 for NULL, an unknown handle or a destroy already under way.
 */
ZIL_API int zil_dm_destroy(zdmh *handle);

/*
 * Queue a deferred call: handler(dm, data, modifier) runs later on a thread
 * that dispatches the instance. Calls start in the order they were queued;
 * on an instance with several dispatching threads they may run at once.
 *
 * Returns: 0; 22 for a NULL handler, an unknown handle or an instance being
 * destroyed; 12 when no work item is to be had; the errno of a failed
 * wake-up write (nothing is queued then).
 */
ZIL_API int zil_dm_execute(zdmh dm, zil_dm_exec_handler handler, void *data, uint64_t modifier);

/* Returns: the first instance created without ZIL_DM_FLAG_PRIVATE that is still alive; 0 when none. */
ZIL_API zdmh zil_dm_get_handle(void);

/* Returns: dm when it names a live instance, else 0; keeps no reference. */
ZIL_API zdmh zil_dm_is_handle(zdmh dm);

/* Returns: the instance's name; "Invalid ZDM" for an unknown handle. */
ZIL_API const char *zil_dm_get_name(zdmh dm);

/* Returns: NULL: there is no native event manager. */
ZIL_API void *zil_dm_get_native_evm(void);

/* Set zdm_debug_enabled. */
ZIL_API void zdm_debug_enable(uint32_t on);

/*
 * Print to standard output when zdm_debug_enabled is non-zero.
 *
 * Returns: vfprintf's result; 0 when debugging is off.
 */
ZIL_API int zdm_debug_print_(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---- waiting and dispatching ---- */

/*
 * Block until one event of the instance is due (a descriptor became ready,
 * a deferred call was queued, a timer expired) and record it for the
 * calling thread's next zil_dm_dispatch.
 *
 * Only one event is taken per wait, so the events are spread over every
 * thread that waits. The first wait of a thread allocates its dispatch
 * context, freed when the thread ends.
 *
 * Returns: 0 with an event recorded, or when the wait ended without one;
 * 22 for an unknown handle or when the instance is (or becomes) destroyed;
 * 12 when the context cannot be allocated; the errno of epoll_wait.
 */
ZIL_API int zil_dm_wait(zdmh dm);

/*
 * Run the handler of the event that the calling thread's last wait recorded.
 *
 * Returns: 0, also when nothing was recorded; 22 for an unknown handle or an
 * instance being destroyed; 2 when the calling thread never waited on this
 * instance (nothing runs); 95 when a handler set an explicit event, which
 * only zil_dm_xdispatch delivers.
 */
ZIL_API int zil_dm_dispatch(zdmh dm);

/*
 * Explicit dispatch: run the recorded event (or poll once without blocking
 * when none is recorded) and hand back the event that its handler set with
 * zil_dm_xd_set. The thread must have called zil_dm_wait on the instance
 * before. Call it until it gives 11.
 *
 * code, id  receive the event's code (ZIL_DM_XD_) and identifier; either
 *           may be NULL
 * Returns: 0 with an event; 11 when nothing was pending or its handler set
 * no event; 22 for an unknown handle or an instance being destroyed; 2 as
 * zil_dm_dispatch; the errno of epoll_wait.
 */
ZIL_API int zil_dm_xdispatch(zdmh dm, uint32_t *code, uint32_t *id);

/*
 * Set an explicit event from inside a handler: the dispatch that runs the
 * handler hands it to the client instead of going on. Does nothing on a
 * thread that has never waited on an instance.
 */
ZIL_API void zil_dm_xd_set(uint32_t code, uint32_t id);

/*
 * Register a descriptor, update its registration, or remove it.
 *
 * Delivery is one-shot: after one event the descriptor reports nothing
 * until it is registered again (which keeps its entry and generation).
 * cond non-zero with a handler registers or updates: handler and context
 * replace the earlier ones. cond 0 or a NULL handler removes the entry;
 * an event fetched before a removal (or before a removal and a new
 * registration) is dropped, never delivered. Events that report only
 * conditions that were not asked for are dropped too.
 *
 * dm       the instance; 0 takes zil_dm_get_handle()
 * fd       the descriptor, 0..65535; it stays the caller's and open
 * cond     ZIL_DM_COND_ bits, below 16 (HANGUP is always reported)
 * handler  called as handler(dm, fd, cond occurred, ctx)
 * Returns: 0; 22 for an unknown handle, an instance being destroyed, fd
 * outside 0..65535, cond of 16 or more, or the removal of a descriptor
 * that is not registered; 12 when no entry is to be had; the errno of
 * epoll_ctl (a new entry is then not kept).
 */
ZIL_API int zil_dm_fd_register(zdmh dm, int fd, uint32_t cond, zil_dm_fd_handler handler,
                               void *ctx);

/* As zil_dm_fd_register, with the descriptor taken as an unsigned 16-bit value. */
ZIL_API int zil_dm_io_register(zdmh dm, uint16_t fd, uint32_t cond, zil_dm_io_handler handler,
                               void *ctx);

/* Disconnect handlers are not supported. Returns: 95; arguments are ignored. */
ZIL_API int zil_dm_disconnect_register(zdmh dm, int fd, zil_dm_fd_handler handler, void *ctx);

/* Returns: 95; arguments are ignored. */
ZIL_API int zil_dm_disconnect_deregister(zdmh dm, int fd);

/* ---- thread pools ---- */

/*
 * Fill a pool attribute record from "zil.dm.threads.min_wait" (2),
 * "zil.dm.threads.max_wait" (4) and "zil.dm.threads.max" (10), with both
 * functions NULL.
 *
 * Returns: 0; 22 for NULL.
 */
ZIL_API int zil_dm_threadpool_attr_init(zil_dm_threadpool_attr *attr);

/*
 * Give an instance a pool of threads that wait and dispatch it. The pool
 * keeps between min_wait and max_wait idle threads while it has work,
 * starts one more when the idle ones are used up, never holds more than max,
 * and ends with the instance.
 *
 * Limits of 0 in the record are replaced, in the record, by their keys;
 * "zil.dm.threads.enforce.max" above 0 caps all three. The pool then uses
 * them at most 32767, min_wait at least 1, max_wait at least min_wait and max
 * at least max_wait, and starts min_wait threads, plus one when min_wait is
 * below max_wait.
 *
 * flags        bit 0: the calling thread joins the pool and counts as one of
 *              its threads: a successful call does not return, the thread
 *              ends as a pool thread
 * attr         pool limits and functions, or NULL for the keys' values
 * thread_attr  attributes of the pool threads, or NULL; a stack percent of
 *              0 is set to 1 in the record. The caller keeps its platform
 *              block alive while the pool may start threads
 * Returns: 0; 22 for an unknown handle or an instance being destroyed; 16
 * when the instance already has a pool; 12 no memory; 11 when a thread
 * failed to start (the threads started are ended first and the instance
 * is left without a pool).
 */
ZIL_API int zil_dm_threadpool_create(zdmh dm, uint32_t flags, zil_dm_threadpool_attr *attr,
                                     zil_thread_attr *thread_attr);

/* ---- timers ---- */

/*
 * Register a timer (handler given) or deregister one (handler NULL).
 *
 * A new timer is idle: zil_dm_timer_settime arms it. Deregistering frees
 * the timer whatever its state; an expiry already taken by a waiting thread
 * is then not dispatched. A deregistered timer no longer exists: every call
 * on its handle is refused with 22. While a handler of it still runs (on
 * another thread), its record is kept until that handler returns, so the
 * handler's calls on it are refused too rather than reaching another timer.
 *
 * t        receives the new timer; for a deregistration, holds the timer
 *          and is set to NULL
 * handler  run once per expiry, as handler(dm, timer, ctx)
 * Returns: 0; 22 for an unknown handle, an instance being destroyed, a NULL
 * t, a NULL *t to deregister, or a timer of another instance or deregistered;
 * 12 when no work item is to be had.
 */
ZIL_API int zil_dm_timer_register(zdmh dm, zil_dm_timer *t, zil_dm_timer_handler handler,
                                  void *ctx);

/*
 * Arm a timer to expire delay after now on the monotonic clock, or stop it.
 *
 * Arming an armed or expired timer moves it: the old expiry is forgotten.
 * Timers expire in the order of their expiry, and those with equal expiries
 * in the order they were armed; a wait reports a timer up to 200
 * microseconds early. A negative or zero delay expires at the next wait.
 *
 * delay  the delay, or NULL to stop the timer (it becomes idle)
 * Returns: 0; 22 for an unknown handle, an instance being destroyed, a NULL
 * timer or a timer of another instance or deregistered.
 */
ZIL_API int zil_dm_timer_settime(zdmh dm, zil_dm_timer timer, const struct timespec *delay);

/*
 * Read the time a timer still has to run.
 *
 * Returns: 0 with *left set when the timer is armed ({0, 0} once its expiry
 * has passed); 1 when it is idle or its expiry is being dispatched (left is
 * untouched); 22 for an unknown handle, an instance being destroyed, a NULL
 * timer or left, or a timer of another instance or deregistered.
 */
ZIL_API int zil_dm_timer_gettime(zdmh dm, zil_dm_timer timer, struct timespec *left);

ZIL_END_DECLS

#endif /* ZIL_DM_H */
