// Conversions between timespecs, milliseconds and NTP timestamps (those
// with the host's timestamp record are in time_clock.cpp).
#include <zil/zil_ptimer.h>
#include <zil/zil_time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "time_int.h"

// NTP timestamps have their two-word layout in both builds.
static_assert(sizeof(zil_ntp_ts) == 8 && offsetof(zil_ntp_ts, fraction) == 4);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(timespec) == 8 && offsetof(timespec, tv_nsec) == 4);
#endif

namespace {

using zil::time::Exact;

constexpr uint32_t kNsPerMs = 1'000'000;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr uint32_t kNtpEpochOffset = 2'208'988'800u;
// Nanoseconds per 2^-16 s, truncated: the factor NTP fractions are read with.
constexpr uint32_t kNsPerNtpUnit16 = 15'258;
// From 500 x 2^32 ms on, the seconds would not fit in 31 bits.
constexpr uint64_t kMsec64Limit = 500ull << 32;

// Seconds x 1000 plus the nanoseconds rounded half up to milliseconds. The
// arithmetic is modulo 2^64, so negative instants give two's complements.
uint64_t msec64_of(const timespec &t) {
  const Exact e = zil::time::exact(t);
  const uint32_t whole = static_cast<uint32_t>(e.nsec / kNsPerMs);
  const uint32_t rest = static_cast<uint32_t>(e.nsec % kNsPerMs);
  const uint32_t part = whole + (rest > kNsPerMs / 2 - 1 ? 1 : 0);
  return static_cast<uint64_t>(e.sec) * 1000u + part;
}

}  // namespace

int zil_time_timespec_to_msec64(const struct timespec *in, uint64_t *out) {
  if (!in || !out) return EINVAL;
  *out = msec64_of(*in);
  return 0;
}

uint64_t zil_timespec_to_msec64(const struct timespec *in) { return in ? msec64_of(*in) : 0; }

int zil_time_timespec_to_msec(const struct timespec *in, uint32_t *out) {
  if (!in || !out) return EINVAL;
  const uint64_t ms = msec64_of(*in);
  if (ms >> 32) return EFAULT;
  *out = static_cast<uint32_t>(ms);
  return 0;
}

uint32_t zil_timespec_to_msec(const struct timespec *in) {
  uint32_t ms = 0;
  return zil_time_timespec_to_msec(in, &ms) == 0 ? ms : 0;
}

int zil_time_msec_to_timespec(uint32_t ms, struct timespec *out) {
  return zil_time_msec64_to_timespec(ms, out);
}

int zil_time_msec64_to_timespec(uint64_t ms, struct timespec *out) {
  if (!out || ms >= kMsec64Limit) return EINVAL;
  out->tv_sec = static_cast<time_t>(ms / 1000);
  out->tv_nsec = static_cast<long>(ms % 1000 * kNsPerMs);
  return 0;
}

int zil_time_timespec_to_ntp_ts(const struct timespec *in, zil_ntp_ts *out) {
  if (!in || !out) return EINVAL;
  const Exact e = zil::time::exact(*in);
  out->seconds = static_cast<uint32_t>(e.sec) + kNtpEpochOffset;
  out->fraction = static_cast<uint32_t>((static_cast<uint64_t>(e.nsec) << 32) / zil::time::kNsPerSec);
  return 0;
}

int zil_time_ntp_ts_to_timespec(const zil_ntp_ts *in, struct timespec *out) {
  if (!in || !out) return EINVAL;
  // Read as signed 32 bits, so that both builds give the same instant.
  out->tv_sec = static_cast<int32_t>(in->seconds - kNtpEpochOffset);
  out->tv_nsec = static_cast<long>((in->fraction >> 16) * kNsPerNtpUnit16);
  return 0;
}

int zil_time_diff(const struct timespec *a, const struct timespec *b, struct timespec *out) {
  if (!a || !b || !out) return EINVAL;
  if (zil_ptimer_compare(a, ZIL_PTIMER_GE, b))
    zil_ptimer_diff_timespec(out, b, a);
  else
    zil_ptimer_diff_timespec(out, a, b);
  return 0;
}
