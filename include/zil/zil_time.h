/*
 * zil_time.h - time values and conversions.
 *
 * Two clocks: the host's monotonic timestamp (what passive timers and
 * dispatch timers run on) and the realtime clock, whose next read can be
 * shifted once by clock_set_time. Times are the platform's struct timespec;
 * a normalised value has nanoseconds 0..999,999,999, and every function here
 * reads its timespec arguments as normalised copies (seconds taken as signed),
 * so {1, -300000000} means 0.7 s. Results that do not fit the platform's
 * seconds are clamped to the nearest instant that does.
 *
 * Functions that can fail return 0 or a bare errno value: 22 (EINVAL) for an
 * invalid argument, 14 (EFAULT) when a value does not fit or a conversion
 * fails; a failing clock read returns what clock_gettime returned (-1, with
 * errno set). Nothing here traces, allocates or takes a lock; every function
 * may be called from any thread. Output records are untouched on failure.
 */
#ifndef ZIL_TIME_H
#define ZIL_TIME_H

#include <time.h>

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* NTP timestamp, host byte order. */
typedef struct zil_ntp_ts {
  uint32_t seconds;  /* since 1900-01-01 00:00 UTC, modulo 2^32 */
  uint32_t fraction; /* of a second, in units of 2^-32 s */
} zil_ntp_ts;

/* The host's timestamp record (seconds, nanoseconds), declared by the host. */
struct sys_timestamp;

/* ---- clocks ---- */

/*
 * Read the host's monotonic timestamp.
 *
 * out  receives the instant
 *
 * Returns: 0; 22 when out is NULL.
 */
ZIL_API int zil_time_get_timespec(struct timespec *out);

/*
 * Read the realtime clock, shifted by the pending offset of clock_set_time.
 *
 * A successful read takes the pending offset (if any) and adds it to the
 * seconds: exactly one read applies each offset. A failed read leaves the
 * offset pending for the next one.
 *
 * out  receives the instant
 *
 * Returns: 0; 22 when out is NULL; clock_gettime's result when it fails.
 */
ZIL_API int zil_time_get_timespec_realtime(struct timespec *out);

/* The same as zil_time_get_timespec_realtime. */
ZIL_API int zil_get_time(struct timespec *out);

/*
 * Shift the next successful realtime read by seconds (replacing an offset
 * still pending). The system clock itself is not changed.
 */
ZIL_API void clock_set_time(int32_t seconds);

/*
 * The realtime instant at which the monotonic clock started.
 *
 * The first successful call computes it from one read of each system clock
 * (without the pending offset) and caches it for the life of the process;
 * later realtime clock changes do not move it.
 *
 * out  receives the instant
 *
 * Returns: 0; 22 when out is NULL; clock_gettime's result when a read fails
 * (nothing is cached then).
 */
ZIL_API int zil_time_get_boot_timespec(struct timespec *out);

/*
 * Returns: milliseconds since boot: the realtime clock (offset-aware read)
 * minus the boot instant, both in whole milliseconds; errors are not reported.
 */
ZIL_API int64_t zil_time_get_boot_time(void);

/*
 * Returns: milliseconds since midnight UT of the realtime clock (the ICMP
 * timestamp value), 0..86,399,999.
 */
ZIL_API uint64_t zil_time_get_icmp_time(void);

/*
 * The local time zone's offset east of UTC at the current realtime instant.
 *
 * out  receives the offset in seconds
 *
 * Returns: 0; 22 when out is NULL; the realtime read's error; 14 when the
 * local time conversion fails.
 */
ZIL_API int zil_time_get_tzone_offset(int32_t *out);

/* ---- conversions ---- */

/*
 * Convert to whole milliseconds: seconds x 1000 plus the nanoseconds rounded
 * half up to milliseconds (1.0004999 s gives 1000, 1.0005 s gives 1001).
 * Negative instants give the two's complement of their magnitude.
 *
 * Returns: 0; 22 when in or out is NULL.
 */
ZIL_API int zil_time_timespec_to_msec64(const struct timespec *in, uint64_t *out);

/* Returns: the milliseconds of zil_time_timespec_to_msec64; 0 when in is NULL. */
ZIL_API uint64_t zil_timespec_to_msec64(const struct timespec *in);

/*
 * Convert to whole milliseconds in 32 bits, rounded as above.
 *
 * Returns: 0; 22 when in or out is NULL; 14 when the value does not fit in
 * 32 bits (negative instants included).
 */
ZIL_API int zil_time_timespec_to_msec(const struct timespec *in, uint32_t *out);

/* Returns: the milliseconds of zil_time_timespec_to_msec; 0 when in is NULL or they do not fit. */
ZIL_API uint32_t zil_timespec_to_msec(const struct timespec *in);

/* Convert milliseconds exactly. Returns: 0; 22 when out is NULL. */
ZIL_API int zil_time_msec_to_timespec(uint32_t ms, struct timespec *out);

/*
 * Convert 64-bit milliseconds exactly.
 *
 * Returns: 0; 22 when out is NULL or ms >= 500 x 2^32 (seconds that would
 * not fit in 31 bits).
 */
ZIL_API int zil_time_msec64_to_timespec(uint64_t ms, struct timespec *out);

/*
 * Convert to an NTP timestamp: seconds moved to the 1900 epoch modulo 2^32,
 * the fraction truncated.
 *
 * Returns: 0; 22 when in or out is NULL.
 */
ZIL_API int zil_time_timespec_to_ntp_ts(const struct timespec *in, zil_ntp_ts *out);

/*
 * Convert an NTP timestamp: seconds moved to the 1970 epoch modulo 2^32 and
 * read as a signed 32-bit number; nanoseconds (fraction >> 16) x 15258, so
 * below 999,934,000 and up to about 67 microseconds short of the exact value.
 *
 * Returns: 0; 22 when in or out is NULL.
 */
ZIL_API int zil_time_ntp_ts_to_timespec(const zil_ntp_ts *in, struct timespec *out);

/* Copy seconds and nanoseconds into the host's timestamp record; no checks. */
ZIL_API void zil_timespec_to_sys_timestamp(const struct timespec *in, struct sys_timestamp *out);

/* Copy the host's timestamp record into a timespec; no checks. */
ZIL_API void zil_sys_timestamp_to_timespec(const struct sys_timestamp *in, struct timespec *out);

/*
 * The absolute difference |a - b|, normalised; equal values give {0, 1}
 * (as zil_ptimer_diff_timespec does).
 *
 * Returns: 0; 22 when a, b or out is NULL.
 */
ZIL_API int zil_time_diff(const struct timespec *a, const struct timespec *b, struct timespec *out);

/*
 * Jitter a delay at random, in whole milliseconds.
 *
 * With ms the delay in whole milliseconds (truncated, 32 bits) and
 * range = ms x percent / 100, a random r in 0..range-1 is drawn and the delay
 * becomes ms - r (mode 1, only shorter), ms - range / 2 + r (mode 2,
 * centred), ms + r (mode 3, only longer) or ms (any other mode). The result
 * has whole milliseconds. When percent > 99, t is left as it is; when range
 * <= 1, t is only normalised. Nothing happens when t is NULL.
 *
 * t        the delay, replaced by the jittered delay
 * percent  the range as a percentage of the delay, 0..99
 * mode     1, 2 or 3 as above
 */
ZIL_API void zil_time_calculate_jitter(struct timespec *t, uint32_t percent, int32_t mode);

/*
 * Write a duration as compact text: "1y2w" (years of 365 days and weeks),
 * "3w4d" (weeks and days), "5d07h" (days and hours) or "00:01:05" (hours,
 * minutes and seconds below a day), cut to len.
 *
 * ms   the duration in milliseconds
 * buf  receives the text (NUL-terminated)
 * len  size of buf
 *
 * Returns: 0; 22 when buf is NULL or len is 0.
 */
ZIL_API int zil_time_msec64_to_string(uint64_t ms, char *buf, uint32_t len);

/* ---- formatting ---- */

/*
 * Format the seconds of t with strftime, as UTC or local time.
 *
 * t     the realtime instant
 * fmt   the strftime format
 * zone  1 for UTC (gmtime_r), 2 for local time (localtime_r)
 * buf   receives the text
 * len   size of buf
 *
 * Returns: the number of characters written (without the NUL), as strftime
 * gives it; 0 for another zone, a NULL t, fmt or buf, len 0, a failed
 * conversion or a text that does not fit.
 */
ZIL_API uint32_t zil_time_format_timespec2(const struct timespec *t, const char *fmt, int32_t zone,
                                           char *buf, uint32_t len);

/* As zil_time_format_timespec2 in local time; unused is not looked at. */
ZIL_API uint32_t zil_time_format_timespec(const struct timespec *t, const char *fmt, uint32_t unused,
                                          char *buf, uint32_t len);

/*
 * Write the default trace time stamp, "Sat Dec 19 12:34:56.789 UTC":
 * date and time, milliseconds (truncated) and the zone's abbreviation. A
 * zone whose abbreviation is longer than three characters is left out, and
 * the text ends after the milliseconds and their blank.
 *
 * t     the realtime instant
 * zone  1 for UTC, 2 for local time
 * buf   receives the text; must hold 28 bytes
 *
 * Returns: the length of the text, 24 to 27; 0 when t or buf is NULL, zone
 * is neither 1 nor 2 or the date cannot be written.
 */
ZIL_API uint32_t zil_time_format_system_default(const struct timespec *t, int32_t zone, char *buf);

/* ---- sleeping ---- */

/*
 * Sleep for ms milliseconds, letting the host's other non-preemptive threads
 * run meanwhile. A signal may end the sleep early. 0 returns at once without
 * giving up the scheduler.
 */
ZIL_API void zil_time_sleep(uint32_t ms);

ZIL_END_DECLS

#endif /* ZIL_TIME_H */
