/*
 * timer.h - host timestamps and timer primitives on the monotonic clock.
 *
 * A timer here is nothing but its expiry instant, a timespec of the clock
 * that get_timestamp reads; {0, 0} means not running. Every call may be made
 * from any thread; none locks, allocates or fails.
 */
#ifndef MORV_TIMER_H
#define MORV_TIMER_H

#include <stdint.h>
#include <time.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* The host's timestamp record: seconds then nanoseconds of the monotonic clock. */
typedef struct sys_timestamp {
  int32_t sec;
  int32_t nsec;
} sys_timestamp;

/* Fill out with the monotonic clock's current instant (nanoseconds 0..999,999,999). */
MORV_API void get_timestamp(sys_timestamp *out);

/* Stop the timer t: afterwards it holds {0, 0}. */
MORV_API void timer_stop(struct timespec *t);

/* Returns: non-zero when t runs: not {0, 0} and nanoseconds at most 999,999,999. */
MORV_API int timer_running(const struct timespec *t);

/* Returns: non-zero when t runs and the clock has not reached its instant yet. */
MORV_API int timer_running_and_sleeping(const struct timespec *t);

/* Returns: non-zero when t runs and the clock has reached its instant (expired). */
MORV_API int timer_running_and_awake(const struct timespec *t);

/* Returns: non-zero when the clock has reached instant. */
MORV_API int timestamp_awake(const struct timespec *instant);

/*
 * Returns: the milliseconds left until instant, rounded up, so that the
 * answer is 0 only once the instant is reached.
 */
MORV_API uint64_t time_left_sleeping64(const struct timespec *instant);

MORV_END_DECLS

#endif /* MORV_TIMER_H */
