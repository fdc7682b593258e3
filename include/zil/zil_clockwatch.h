/*
 * zil_clockwatch.h - the clock-change watch: tells clients when the
 * realtime clock jumps.
 *
 * One check timer of the process, on a dispatch instance, compares the
 * realtime clock (zil_time_get_timespec_realtime) with where it should be
 * after each interval of "zil.time.clock-change-check-interval-sec"
 * seconds (61; values below 2 are taken as 2, read at every arming). When
 * the two differ by a second or more, in either direction (a check that
 * runs a second late counts too), every registration is told on its own
 * instance, newest registration first.
 *
 * Results are bare errno values. Every call may be made from any thread;
 * callbacks run as deferred calls on the registration's instance, without
 * any lock of the watch, and a registration removed before its delivery
 * ran is not called.
 */
#ifndef ZIL_CLOCKWATCH_H
#define ZIL_CLOCKWATCH_H

#include <zil/zil_defs.h>
#include <zil/zil_dm.h>

ZIL_BEGIN_DECLS

/* Called once per detected jump, with the registration's id, instance and context. */
typedef void (*zil_time_clock_change_callback)(uint32_t id, zdmh dm, void *ctx);

/*
 * Register for clock jumps. The first registration (or the first one after
 * the watch lost its timer) puts the check timer on dm.
 *
 * id  receives the registration's identifier (the first one of a process
 *     is 0, each later one the next, wrapping)
 * Returns: 0; 22 for a NULL id, dm 0 or a NULL callback; 12 no memory; the
 * error of the check timer's registration or arming (nothing is
 * registered then).
 */
ZIL_API int zil_time_clock_change_register(uint32_t *id, zdmh dm,
                                           zil_time_clock_change_callback callback, void *ctx);

/*
 * Remove a registration. When it held the check timer, the timer moves to
 * the instance of the oldest remaining registration; registrations whose
 * instance cannot take the timer (it was destroyed) are removed on the way.
 *
 * Returns: 0, also for an identifier that is not registered.
 */
ZIL_API int zil_time_clock_change_deregister(uint32_t id);

ZIL_END_DECLS

#endif /* ZIL_CLOCKWATCH_H */
