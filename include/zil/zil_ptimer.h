/*
 * zil_ptimer.h - passive timers and timespec arithmetic.
 *
 * A passive timer is only the instant at which it expires, on the monotonic
 * clock of zil_time_get_timespec; nobody is called at expiry: its owner asks
 * whether it is running, whether it has expired and how long is left.
 * {0, 0} means not running; every call that starts or moves a timer turns a
 * result of exactly {0, 0} into {0, 1}, so that a started timer always runs.
 *
 * Delays and deltas are timespecs too. A delay is negative when its seconds
 * are below 0, or they are 0 and its nanoseconds are below 0; {1, -300000000}
 * is not negative and means 0.7 s. The arithmetic reads every operand as a
 * normalised copy (inputs are never modified; an output may be one of the
 * inputs) and normalises its result; a result beyond the range of the
 * platform's seconds is clamped to the nearest instant that fits.
 *
 * Nothing here allocates, locks or traces; pointers are not checked for
 * NULL except by zil_ptimer_compare. A timer shared between threads is
 * protected by its owner.
 */
#ifndef ZIL_PTIMER_H
#define ZIL_PTIMER_H

#include <time.h>

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* A passive timer: its expiry instant on the monotonic clock; {0, 0} = not running. */
typedef struct timespec zil_ptimer;

/* Operators of zil_ptimer_compare. */
#define ZIL_PTIMER_EQ 1
#define ZIL_PTIMER_NE 2
#define ZIL_PTIMER_GT 3
#define ZIL_PTIMER_GE 4
#define ZIL_PTIMER_LT 5
#define ZIL_PTIMER_LE 6

/* ---- state ---- */

/* Read the monotonic clock (zil_time_get_timespec). Returns: 0. */
ZIL_API int zil_ptimer_get_time(struct timespec *out);

/* Stop t: afterwards it is not running. */
ZIL_API void zil_ptimer_stop(zil_ptimer *t);

/* Returns: non-zero when t is running. */
ZIL_API int zil_ptimer_running(const zil_ptimer *t);

/* Returns: non-zero when t is running and its instant has not been reached. */
ZIL_API int zil_ptimer_running_and_sleeping(const zil_ptimer *t);

/* Returns: non-zero when t is running and its instant has been reached (expired). */
ZIL_API int zil_ptimer_running_and_awake(const zil_ptimer *t);

/* Returns: non-zero when the monotonic clock has reached instant. */
ZIL_API int zil_ptimer_awake(const struct timespec *instant);

/* ---- starting and moving ---- */

/*
 * Start t: it expires delay after now. A negative delay starts it at now
 * (already expired); so does a delay of {0, 0}.
 */
ZIL_API void zil_ptimer_start(zil_ptimer *t, const struct timespec *delay);

/*
 * Start t as zil_ptimer_start does, with the delay jittered by
 * zil_time_calculate_jitter (percent 0..99, mode 1 only shorter, 2 centred,
 * 3 only longer). A negative delay starts t at now, unjittered.
 */
ZIL_API void zil_ptimer_start_jitter(zil_ptimer *t, const struct timespec *delay, uint32_t percent,
                                     int32_t mode);

/*
 * Move t on by delay, counted from its previous instant rather than from
 * now (the next period of a periodic timer). A negative delay leaves t as
 * it is.
 */
ZIL_API void zil_ptimer_update(zil_ptimer *t, const struct timespec *delay);

/* As zil_ptimer_update, with the delay jittered only shorter (mode 1). */
ZIL_API void zil_ptimer_update_jitter(zil_ptimer *t, const struct timespec *delay, uint32_t percent);

/* As zil_ptimer_update, with the delay jittered in mode (see zil_ptimer_start_jitter). */
ZIL_API void zil_ptimer_update_jitter_with_type(zil_ptimer *t, const struct timespec *delay,
                                                uint32_t percent, int32_t mode);

/* ---- arithmetic and comparison ---- */

/* out = a + b; {0, 0} stays {0, 0}. */
ZIL_API void zil_ptimer_add_timespec(struct timespec *out, const struct timespec *a,
                                     const struct timespec *b);

/* out = a + b; a result of exactly {0, 0} becomes {0, 1}. */
ZIL_API void zil_ptimer_add_delta(struct timespec *out, const struct timespec *a,
                                  const struct timespec *b);

/*
 * out = b - a (the second operand minus the first); a result of exactly
 * {0, 0} becomes {0, 1}; a negative result stays negative (minus 1 ns is
 * {-1, 999999999}).
 */
ZIL_API void zil_ptimer_diff_timespec(struct timespec *out, const struct timespec *a,
                                      const struct timespec *b);

/*
 * Compare two instants (seconds as signed numbers, then nanoseconds).
 *
 * a, b  the instants
 * op    ZIL_PTIMER_EQ, _NE, _GT, _GE, _LT or _LE: the relation a op b
 *
 * Returns: 1 when a op b holds; 0 when it does not, when a or b is NULL or
 * op is not one of 1..6.
 */
ZIL_API int zil_ptimer_compare(const struct timespec *a, uint32_t op, const struct timespec *b);

/*
 * Returns: the earlier of two timers, ignoring one that is not running:
 * b when only a is {0, 0}; a when b is {0, 0}; otherwise a when a <= b,
 * else b.
 */
ZIL_API const struct timespec *zil_ptimer_soonest(const struct timespec *a,
                                                  const struct timespec *b);

/* Copy both words of from to to. */
ZIL_API void zil_ptimer_copy_timestamp(const struct timespec *from, struct timespec *to);

/* out = the time left until t expires: t - now, or {0, 0} once now is past t. */
ZIL_API void zil_ptimer_left_sleeping(struct timespec *out, const zil_ptimer *t);

/* out = now - since; negative when since lies in the future. */
ZIL_API void zil_ptimer_elapsed_time(struct timespec *out, const struct timespec *since);

/*
 * Returns: 1 when start <= now <= start + delta (both ends included), else 0.
 */
ZIL_API int zil_ptimer_in_interval(const struct timespec *start, const struct timespec *delta);

ZIL_END_DECLS

#endif /* ZIL_PTIMER_H */
