/*
 * zil_thread.h - thread wrappers.
 *
 * The library's one door to threads: attributes with a portable stack and
 * priority model, creation and adoption of threads with a per-thread
 * record, mutex and condition-variable wrappers, and the hooks of the
 * host's non-preemptive scheduling service.
 *
 * Conventions:
 * - Every int result is 0 or a bare errno value (EINVAL 22 for a bad
 *   argument, ENOMEM 12, EFAULT 14 when joining the scheduling service
 *   failed, EOPNOTSUPP 95), or the value that the wrapped POSIX call
 *   returned. A refused call changes nothing. Nothing here traces.
 * - Attribute records and names belong to the caller; a name is kept by
 *   pointer, not copied, so it must outlive every thread that carries it.
 * - A non-preemptive thread holds the scheduling service's locks while it
 *   runs. Every blocking wait of the library gives them up first and takes
 *   them back afterwards, before its mutex, never while holding it.
 */
#ifndef ZIL_THREAD_H
#define ZIL_THREAD_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Scheduling modes. */
#define ZIL_THREAD_SCHED_ORDINARY 0
#define ZIL_THREAD_SCHED_NON_PREEMPTIVE (-1)

/* Detach states. */
#define ZIL_THREAD_JOINABLE 0u
#define ZIL_THREAD_DETACHED 1u

/* Priority levels: the system default, then from the policy's minimum up. */
#define ZIL_THREAD_PRIO_DEFAULT 0u
#define ZIL_THREAD_PRIO_MIN 1u
#define ZIL_THREAD_PRIO_MID 2u
#define ZIL_THREAD_PRIO_HIGH 3u

/* Stack percent bounds and the bytes that 100 percent stands for by default. */
#define ZIL_THREAD_STACK_PERCENT_MIN 1
#define ZIL_THREAD_STACK_PERCENT_MAX 499
#define ZIL_THREAD_STACK_BASE_DEFAULT 0x80000u

/* A thread's start function. */
typedef void *(*zil_thread_fn)(void *arg);

/*
 * Thread attributes, filled by zil_thread_attr_init. The fields remember
 * the levels asked for; the POSIX attributes inside the platform block get
 * the values they stand for. A copy shares the original's platform block.
 */
typedef struct zil_thread_attr {
  uint32_t stack_percent;  /* percent of stack_base, 1..499 (100) */
  uint32_t detach_state;   /* ZIL_THREAD_JOINABLE or ZIL_THREAD_DETACHED */
  uint32_t priority_level; /* ZIL_THREAD_PRIO_ */
  uint32_t stack_base;     /* bytes that 100 percent stands for */
  int32_t sched_mode;      /* ZIL_THREAD_SCHED_ */
  void *platform;          /* library-owned platform block; NULL once destroyed */
} zil_thread_attr;

/*
 * Per-thread record of a thread started by zil_thread_create or adopted by
 * zil_thread_adopt; freed by the library when the thread ends.
 */
typedef struct zil_thread_local_data {
  zil_thread_fn fn;   /* start function; NULL for an adopted thread */
  void *arg;          /* its argument */
  uint32_t user;      /* the creator's word */
  int32_t sched_mode; /* ZIL_THREAD_SCHED_ */
  const char *name;   /* the caller's string, not copied */
} zil_thread_local_data;

/*
 * Create hook: starts a thread that runs zil_thread_start(data).
 *
 * out   receives the new thread
 * name  the thread's name
 * attr  the attributes given to zil_thread_create, or NULL
 * data  the new thread's record; the library frees it when the hook fails
 * Returns: 0, or an errno value.
 */
typedef int (*zil_thread_create_hook)(pthread_t *out, const char *name,
                                      const zil_thread_attr *attr,
                                      zil_thread_local_data *data);

/* Exit hook: told a thread's result just before the thread ends. */
typedef void (*zil_thread_exit_hook)(void *retval);

/* ---- attributes ---- */

/*
 * Fill attributes with the defaults: 100 percent of a 0x80000-byte base,
 * joinable, default priority, ordinary scheduling; the POSIX attributes
 * start as pthread_attr_init makes them.
 *
 * Returns: 0; EINVAL for NULL; ENOMEM when the platform block cannot be
 * allocated; the host wrappers' error when they refuse the block (nothing
 * is then left allocated).
 */
ZIL_API int zil_thread_attr_init(zil_thread_attr *attr);

/*
 * Destroy attributes: the platform block is freed and the pointer cleared.
 * Returns: 0; EINVAL for NULL or no block; pthread_attr_destroy's error
 * (the block is then kept).
 */
ZIL_API int zil_thread_attr_destroy(zil_thread_attr *attr);

/* Returns: 0 and *out set to the detach state; EINVAL when either pointer is NULL. */
ZIL_API int zil_thread_attr_getdetachstate(const zil_thread_attr *attr, uint32_t *out);

/*
 * Set the detach state (ZIL_THREAD_JOINABLE or ZIL_THREAD_DETACHED).
 * Returns: pthread_attr_setdetachstate's result; EINVAL for NULL, no block
 * or another state.
 */
ZIL_API int zil_thread_attr_setdetachstate(zil_thread_attr *attr, uint32_t state);

/* Returns: 0 and *out set to the priority level; EINVAL when either pointer is NULL. */
ZIL_API int zil_thread_attr_getsched_priority(const zil_thread_attr *attr, uint32_t *out);

/*
 * Set the priority level, measured in the calling process's current
 * policy: ZIL_THREAD_PRIO_MIN its minimum, ZIL_THREAD_PRIO_MID the middle
 * of minimum and maximum, ZIL_THREAD_PRIO_HIGH two below the maximum (the
 * maximum when that is below the minimum). ZIL_THREAD_PRIO_DEFAULT only
 * records the level and leaves the POSIX attributes as they are.
 *
 * Returns: 0 for the default level; otherwise pthread_attr_setschedparam's
 * result; EINVAL for NULL, no block or a level above 3 (nothing changes).
 */
ZIL_API int zil_thread_attr_setsched_priority(zil_thread_attr *attr, uint32_t level);

/* Returns: 0 and *out set to the scheduling mode; EINVAL when either pointer is NULL. */
ZIL_API int zil_thread_attr_getsched_mode(const zil_thread_attr *attr, int32_t *out);

/*
 * Set the scheduling mode: ZIL_THREAD_SCHED_NON_PREEMPTIVE makes
 * zil_thread_create start threads of the host scheduling service.
 * Returns: 0; EINVAL for NULL or another mode.
 */
ZIL_API int zil_thread_attr_setsched_mode(zil_thread_attr *attr, int32_t mode);

/*
 * Read the stack size in bytes from the POSIX attributes (their default
 * until zil_thread_attr_setstacksize is called).
 * Returns: pthread_attr_getstacksize's result; EINVAL for NULL pointers or no block.
 */
ZIL_API int zil_thread_attr_getstacksize(const zil_thread_attr *attr, size_t *out);

/*
 * Set the stack size as a percentage of the stack base: bytes =
 * percent x base / 100 + 1024, rounded down to a multiple of 1024, at
 * least 16384 (100 percent of the default base gives 525312).
 *
 * Returns: pthread_attr_setstacksize's result; EINVAL for NULL, no block or
 * a percent outside 1..499 (nothing changes).
 */
ZIL_API int zil_thread_attr_setstacksize(zil_thread_attr *attr, int32_t percent);

/* ---- mutexes and condition variables ---- */

/* Returns: pthread_mutexattr_init's result; EINVAL for NULL. */
ZIL_API int zil_thread_mutexattr_init(pthread_mutexattr_t *attr);

/*
 * Set the mutex kind: PTHREAD_MUTEX_NORMAL (0) or PTHREAD_MUTEX_ERRORCHECK
 * (2); recursive mutexes are not offered.
 * Returns: pthread_mutexattr_settype's result; EINVAL for NULL or another kind.
 */
ZIL_API int zil_thread_mutexattr_settype(pthread_mutexattr_t *attr, int kind);

/* Returns: pthread_mutexattr_setpshared's result; EINVAL for NULL. */
ZIL_API int zil_thread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared);

/* Returns: pthread_mutex_init's result (attr may be NULL); EINVAL for a NULL mutex. */
ZIL_API int zil_thread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);

/*
 * Wait on a condition variable with mutex held. A non-preemptive caller
 * gives up the scheduling locks for the wait; once woken it lets the mutex
 * go, takes the scheduling locks back, then the mutex.
 *
 * Returns: pthread_cond_wait's result (the mutex is held again when it is
 * 0); EINVAL for a NULL pointer.
 */
ZIL_API int zil_thread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);

/*
 * As zil_thread_cond_wait, until the absolute deadline (CLOCK_REALTIME
 * unless the condition variable was made with another clock).
 * Returns: pthread_cond_timedwait's result, ETIMEDOUT (110) when the
 * deadline passed (the mutex is held again on 0 and ETIMEDOUT); EINVAL for
 * a NULL pointer.
 */
ZIL_API int zil_thread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      const struct timespec *deadline);

/* ---- threads ---- */

/*
 * Start a thread running fn(arg).
 *
 * With non-preemptive attributes the process first joins the host
 * scheduling service when it has not yet, and the host's thread wrappers
 * start the thread (no per-thread record, no create hook, user unused).
 * Otherwise the thread gets a per-thread record {fn, arg, user, mode, name}
 * and is started by the create hook when one is set, else by
 * pthread_create running zil_thread_start.
 *
 * out   receives the new thread
 * attr  attributes, or NULL for an ordinary joinable thread
 * name  the thread's name (kept by pointer), or NULL
 * user  a word kept in the record
 * Returns: 0; EINVAL for a NULL out or fn, or attributes without a block;
 * EFAULT when the process cannot join the scheduling service; ENOMEM; or the
 * error of the hook, of pthread_create or of the host's wrappers (no record
 * is then left allocated).
 */
ZIL_API int zil_thread_create(pthread_t *out, const zil_thread_attr *attr, zil_thread_fn fn,
                              void *arg, const char *name, uint32_t user);

/*
 * Start routine of the threads that zil_thread_create starts (and that a
 * create hook must run): stores the record as the thread's own, joins the
 * scheduling service for a non-preemptive record, then runs fn(arg).
 *
 * The record belongs to the thread from here on. When it cannot be stored
 * the record is freed, the exit hook is told NULL and the thread ends with
 * result NULL; when a non-preemptive thread cannot join, it returns NULL.
 * Returns: fn's result; NULL at once for a NULL record, or for a record
 * without a start function (which is freed).
 */
ZIL_API void *zil_thread_start(zil_thread_local_data *data);

/*
 * Give the calling thread (one not started here, such as the main thread)
 * a per-thread record {no function, name, mode}; a record it had before is
 * replaced and freed. A non-preemptive mode also makes the thread (and the
 * process, when needed) join the scheduling service: from then on it runs
 * holding the scheduling locks.
 *
 * Returns: 0; ENOMEM; EFAULT when the record cannot be stored (it is freed)
 * or the scheduling service refuses the process or the thread.
 */
ZIL_API int zil_thread_adopt(const char *name, int32_t mode);

/*
 * Allocate and fill a per-thread record (note the order: the name comes
 * third here, last in the record). Free it with zil_named_free unless it
 * is handed to zil_thread_start.
 * Returns: the record; NULL when out of memory.
 */
ZIL_API zil_thread_local_data *zil_thread_alloc_local_data(zil_thread_fn fn, void *arg,
                                                           const char *name, uint32_t user,
                                                           int32_t mode);

/* Tell the exit hook (when set) retval, then end the calling thread with it. */
ZIL_API void zil_thread_exit(void *retval) __attribute__((noreturn));

/* Returns: pthread_detach's result. */
ZIL_API int zil_thread_detach(pthread_t thread);

/* Set the create hook (NULL: pthread_create); it applies to threads created later. */
ZIL_API void zil_thread_set_create_fn(zil_thread_create_hook hook);

/* Set the exit hook (NULL: none); set it before threads are created. */
ZIL_API void zil_thread_set_exit_fn(zil_thread_exit_hook hook);

/* Returns: getpid(). */
ZIL_API pid_t zil_thread_get_pid(void);

/*
 * Returns: the name in the calling thread's record; without a record (or
 * without a name in it) the host's name of the thread when it has one;
 * else "". Never NULL.
 */
ZIL_API const char *zil_thread_get_name(void);

/*
 * CPU time used, user plus system, in nanoseconds below 1000000000.
 *
 * who  0 the calling process, -1 its ended and waited-for children
 * Returns: 0; EINVAL for a NULL out; EOPNOTSUPP for another who; the errno of
 * getrusage when it fails.
 */
ZIL_API int zil_thread_get_cputime(int who, struct timespec *out);

/* ---- non-preemptive scheduling (plain calls into the host service) ---- */

/* Returns: 1 when the calling thread is a non-preemptive thread; else 0. */
ZIL_API int zil_thread_is_non_preemptive(void);

/* Let other non-preemptive threads run before the caller blocks. */
ZIL_API void zil_thread_before_deschedule(void);

/* Take the scheduler back after blocking. */
ZIL_API void zil_thread_after_reschedule(void);

/* Returns: the scheduling service's answer to whether the caller should yield (1) or not (0). */
ZIL_API int zil_thread_may_yield(void);

/* Let waiting non-preemptive threads run. Returns: the scheduling service's result. */
ZIL_API int zil_thread_yield(void);

/* Returns: EOPNOTSUPP (95); does nothing. */
ZIL_API int zil_thread_check_and_suspend(void);

ZIL_END_DECLS

#endif /* ZIL_THREAD_H */
