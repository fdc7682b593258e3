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

/* ---- messages ---- */

/*
 * Messages, watched booleans and watched queues wake an instance from any
 * thread. Each is edge-triggered: one deferred call is posted when the
 * first item arrives on an empty queue (or the boolean turns true), and the
 * receiving side drains (or re-arms) before the next one is posted. In
 * callback mode the posted call runs the registered handler; in explicit
 * mode it sets an explicit event (ZIL_DM_XD_MESSAGE, _WATCHED_BOOL,
 * _WATCHED_QUEUE) that zil_dm_xdispatch returns.
 */

/* Called once per delivery, with modifier 0: receive until 11. */
typedef void (*zil_dm_message_handler)(zdmh dm, void *ctx, uint64_t modifier);

/* Called at deregistration for each message still queued, oldest first. */
typedef void (*zil_dm_cleanup_handler)(zdmh dm, int32_t type, uint32_t arg, void *message);

/*
 * Register the instance's message handler (callback mode).
 *
 * Returns: 0; 22 for a NULL handler, an unknown handle or an instance being
 * destroyed; 16 when a registration (of either mode) exists.
 */
ZIL_API int zil_dm_message_register(zdmh dm, zil_dm_message_handler handler, void *ctx);

/*
 * Register for messages in explicit mode: each delivery sets the event
 * ZIL_DM_XD_MESSAGE with the type of the oldest message as its id.
 *
 * Returns: as zil_dm_message_register.
 */
ZIL_API int zil_dm_message_xd_register(zdmh dm);

/*
 * Queue a message; the first one to enter the empty queue posts a delivery.
 * The message and its argument stay the sender's: the instance only hands
 * them on.
 *
 * Returns: 0; 22 for an unknown handle, an instance being destroyed or one
 * without a registration; 12 when no item is to be had; the error of the
 * posting (the message is then taken back: nothing is queued).
 */
ZIL_API int zil_dm_message_send(zdmh dm, int32_t type, uint32_t arg, void *message);

/*
 * Take the oldest queued message.
 *
 * type, arg, message  receive its fields; each may be NULL
 * Returns: 0; 11 when none is queued; 22 for an unknown handle or an
 * instance being destroyed.
 */
ZIL_API int zil_dm_message_receive(zdmh dm, int32_t *type, uint32_t *arg, void **message);

/*
 * End the registration and take every queued message off, oldest first,
 * calling cleanup (when not NULL) for each without the instance's lock. A
 * destroy waits for the cleanup to end. Messages still queued when the
 * instance is destroyed are dropped without cleanup.
 *
 * Returns: 0; 22 for an unknown handle or when nothing is registered.
 */
ZIL_API int zil_dm_message_deregister(zdmh dm, zil_dm_cleanup_handler cleanup);

/* ---- watched booleans ---- */

/*
 * A watched boolean: a flag whose change from false to true is reported on
 * the instance it is registered with. The record is the library's, handled
 * by its address; it takes no lock: the client keeps registration,
 * deregistration and destruction apart from concurrent sets, and destroys a
 * boolean only when no posted call can still be pending. Sets may come
 * from any thread at once: each false-to-true change posts one call.
 * A NULL or destroyed boolean gives 22 from every call that takes one.
 */
typedef struct zil_dm_watched_boolean zil_dm_watched_boolean;

/* Called on the registered instance for each report. */
typedef void (*zil_dm_wb_handler)(zil_dm_watched_boolean *wb, void *ctx);

/*
 * Create a false, unregistered boolean.
 *
 * name      kept, not copied
 * event_id  the id of its explicit events
 * Returns: 0 with the boolean in *out; 22 for a NULL out; 12 no memory.
 */
ZIL_API int zil_dm_watched_boolean_create(const char *name, int32_t event_id,
                                          zil_dm_watched_boolean **out);

/* Free a boolean; *p is not changed. Returns: 0; 22 for a NULL p or a bad *p. */
ZIL_API int zil_dm_watched_boolean_destroy(zil_dm_watched_boolean **p);

/*
 * Store a value. A change from false to true on a registered boolean posts
 * one report; other changes only store.
 *
 * Returns: 0; 22 for a bad boolean, or when the post failed (the value
 * stays stored).
 */
ZIL_API int zil_dm_watched_boolean_set(zil_dm_watched_boolean *wb, uint32_t value);

/* *out = the value (nothing written for a NULL out). Returns: 0; 22 bad boolean. */
ZIL_API int zil_dm_watched_boolean_get(zil_dm_watched_boolean *wb, uint32_t *out);

/*
 * Register a boolean with an instance: with a handler (callback mode) or
 * without (explicit mode: each report sets ZIL_DM_XD_WATCHED_BOOL with the
 * boolean's event id); a one-shot registration ends after its first
 * report. A boolean that is true already is reported at once.
 *
 * Returns: 0; 22 for a bad boolean, handle 0, a NULL handler (callback
 * forms), a boolean registered with another instance, or a failed post of
 * the first report (the registration stays); 16 when it is registered with
 * this instance already.
 */
ZIL_API int zil_dm_watched_boolean_xd_register(zdmh dm, zil_dm_watched_boolean *wb);
ZIL_API int zil_dm_watched_boolean_xd_register_oneshot(zdmh dm, zil_dm_watched_boolean *wb);
ZIL_API int zil_dm_watched_boolean_register(zdmh dm, zil_dm_watched_boolean *wb,
                                            zil_dm_wb_handler handler, void *ctx);
ZIL_API int zil_dm_watched_boolean_register_oneshot(zdmh dm, zil_dm_watched_boolean *wb,
                                                    zil_dm_wb_handler handler, void *ctx);

/*
 * End a registration; a report already posted then runs nothing.
 *
 * Returns: 0; 22 for a bad boolean, handle 0, or a boolean not registered
 * with dm.
 */
ZIL_API int zil_dm_watched_boolean_deregister(zdmh dm, zil_dm_watched_boolean *wb);

/* Set or read the event id (nothing written for a NULL out). Returns: 0; 22 bad boolean. */
ZIL_API int zil_dm_watched_boolean_set_id(zil_dm_watched_boolean *wb, uint32_t id);
ZIL_API int zil_dm_watched_boolean_get_id(zil_dm_watched_boolean *wb, uint32_t *out);

/* Returns: the boolean's name; NULL for a bad boolean. */
ZIL_API const char *zil_dm_watched_boolean_get_name(zil_dm_watched_boolean *wb);

/* ---- watched queues ---- */

/*
 * A watched queue: a FIFO of the caller's items (linked through their
 * first pointer-sized word while queued) whose first item after an idle
 * period is reported on the instance it is registered with. After a report
 * is posted the queue is disarmed; the consumer re-arms it by seeing it
 * empty (a dequeue that gives 11, or zil_dm_watched_queue_empty giving 1).
 *
 * A queue made with use_mutex set may be used from any threads at once;
 * without it the caller serialises every call on it (the posted report
 * included). A destroyed queue that still holds items after its report was
 * posted lives on for its consumer: dequeue, peek, empty, full, size and
 * the getters go on working until a dequeue leaves it empty; enqueue,
 * registration and set_id refuse it. Items are never touched beyond their
 * link: they stay the caller's.
 */

/* Called on the registered instance for each report, with the queue's handle. */
typedef void (*zil_dm_wq_handler)(uint32_t wq, void *ctx);

typedef struct zil_dm_watched_queue_attr {
  uint32_t max_size;  /* bound refused by enqueue; 0: unbounded */
  uint32_t use_mutex; /* non-zero: the queue has a mutex of its own */
} zil_dm_watched_queue_attr;

/* Zero both fields; NULL is ignored. */
ZIL_API void zil_dm_watched_queue_attr_init(zil_dm_watched_queue_attr *attr);

/*
 * Create an armed, empty, unregistered queue. The first creation of the
 * process makes the handle pool "ZDM watched queue id manager", sized by
 * "zil.zdm.wq.max.instances" (64).
 *
 * name      kept, not copied
 * event_id  the id of its explicit events
 * attr      NULL: unbounded, no mutex
 * handle    receives the queue's handle; 0 on failure
 * Returns: 0; 22 for a NULL handle; 12 when the pool, the record or a
 * handle is not to be had; the error of the mutex initialisation.
 */
ZIL_API int zil_dm_watched_queue_create(const char *name, uint32_t event_id,
                                        const zil_dm_watched_queue_attr *attr, uint32_t *handle);

/*
 * Withdraw a queue's handle and end its registration. The record is freed
 * at once, or, when it holds items after a report was posted, once its
 * consumer has emptied it.
 *
 * handle  the queue; set to 0 on success
 * Returns: 0; 22 for NULL, an unknown or destroyed queue.
 */
ZIL_API int zil_dm_watched_queue_destroy(uint32_t *handle);

/*
 * Register a queue with an instance, with a handler (callback mode) or
 * without (explicit mode: each report sets ZIL_DM_XD_WATCHED_QUEUE with the
 * queue's event id). A queue that holds items is reported at once.
 *
 * Returns: 0; 22 for a NULL handler, a dm that is no live instance, an
 * unknown or destroyed queue, a queue registered with another instance, or
 * a failed post of the first report (the registration stays); 16 when it
 * is registered with this instance already.
 */
ZIL_API int zil_dm_watched_queue_register(zdmh dm, uint32_t wq, zil_dm_wq_handler handler,
                                          void *ctx);
ZIL_API int zil_dm_watched_queue_xd_register(zdmh dm, uint32_t wq);

/*
 * End a registration; a report already posted still runs.
 *
 * Returns: 0; 22 for a dm that is no live instance, an unknown or destroyed
 * queue, or one not registered with dm.
 */
ZIL_API int zil_dm_watched_queue_deregister(zdmh dm, uint32_t wq);

/*
 * Append an item; on a registered, armed queue post a report and disarm.
 *
 * Returns: 0; 22 for a NULL item, an unknown or destroyed queue, or a full
 * one (max_size items queued); the error of the post (the item is then
 * taken back and the queue stays armed).
 */
ZIL_API int zil_dm_watched_queue_enqueue(uint32_t wq, void *item);

/*
 * Take the oldest item. Finding the queue empty re-arms it.
 *
 * Returns: 0 with the item in *out; 11 when empty; 22 for a NULL out or an
 * unknown queue.
 */
ZIL_API int zil_dm_watched_queue_dequeue(uint32_t wq, void **out);

/* The oldest item, left queued. Returns: 0; 11 when empty; 22 NULL out or unknown queue. */
ZIL_API int zil_dm_watched_queue_peek_head(uint32_t wq, void **out);

/* Returns: 1 when empty (also for an unknown queue), else 0; the armed flag takes the answer. */
ZIL_API uint32_t zil_dm_watched_queue_empty(uint32_t wq);

/* Returns: 1 when max_size items are queued; 0 otherwise and for an unknown queue. */
ZIL_API uint32_t zil_dm_watched_queue_full(uint32_t wq);

/* *out = the number of queued items. Returns: 0; 22 for a NULL out or an unknown queue. */
ZIL_API int zil_dm_watched_queue_get_size(uint32_t wq, uint32_t *out);

/* Read or set the event id. Returns: 0; 22 for a NULL out or an unknown (set: or destroyed) queue. */
ZIL_API int zil_dm_watched_queue_get_id(uint32_t wq, uint32_t *out);
ZIL_API int zil_dm_watched_queue_set_id(uint32_t wq, uint32_t id);

/* Returns: the queue's name; NULL for an unknown queue. */
ZIL_API const char *zil_dm_watched_queue_get_name(uint32_t wq);

/* ---- host message-transport queues ---- */

/*
 * Called once per readiness of a registered queue, on a thread of the
 * instance, without its lock. The registration is one-shot: the function
 * registers again (first thing), then receives until the queue is empty.
 * On an instance with several threads a second call may then run in
 * parallel with the first.
 */
typedef void (*zil_dm_kbq_func)(zdmh dm, int fd, void *ctx);

/*
 * Watch a bound host message-transport queue: run func(dm, fd, ctx) when a
 * message waits on it. Registering a watched queue again replaces its
 * function and context in place. Unlike the rest of the dispatch manager,
 * these two calls return library codes (0xA0000000 plus an errno value).
 *
 * fd  the bound queue (its descriptor); it stays the caller's
 * Returns: 0; 0xA0000016 when dm names no live instance, func is NULL or
 * fd is no bound queue; 0xA000000C no memory; 0xA0000000 | errno when the
 * descriptor registration fails (the earlier registration, if any, stays).
 */
ZIL_API uint32_t zil_dm_register_kbq_q(zdmh dm, int fd, zil_dm_kbq_func func, void *ctx);

/*
 * Stop watching a queue; a call not yet started is then not made. Also
 * for a queue that was never registered.
 *
 * Returns: 0; 0xA0000016 when dm names no live instance.
 */
ZIL_API uint32_t zil_dm_deregister_kbq_q(zdmh dm, int fd);

ZIL_END_DECLS

#endif /* ZIL_DM_H */
