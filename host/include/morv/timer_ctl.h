/*
 * timer_ctl.h - control of the timestamps and timers in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_TIMER_CTL_H
#define MORV_TIMER_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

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

#endif /* MORV_TIMER_CTL_H */
