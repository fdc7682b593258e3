// Time as text: compact durations, calendar formatting and the default
// trace time stamp.
#include <zil/zil_time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "time_int.h"

namespace {

constexpr int32_t kZoneUtc = 1;
constexpr int32_t kZoneLocal = 2;

// Layout of the default stamp "Sat Dec 19 12:34:56.789 UTC": the date part,
// then ".789 " from kMsAt, then at most three letters of zone from kZoneAt.
constexpr uint32_t kDateLen = 19;
constexpr uint32_t kMsAt = kDateLen;
constexpr uint32_t kMsLen = 5;
constexpr uint32_t kZoneAt = kMsAt + kMsLen;
constexpr uint32_t kZoneSize = 4;

}  // namespace

int zil_time_msec64_to_string(uint64_t ms, char *buf, uint32_t len) {
  if (!buf || len == 0) return EINVAL;
  using ull = unsigned long long;
  const ull s = ms / 1000;
  const ull m = s / 60;
  const ull h = m / 60;
  const ull d = h / 24;
  const ull y = d / 365;
  const ull w = d % 365 / 7;
  const ull dd = d % 365 % 7;
  // Only the two largest units are shown.
  if (y > 0)
    snprintf(buf, len, "%lluy%lluw", y, w);
  else if (w > 0)
    snprintf(buf, len, "%lluw%llud", w, dd);
  else if (dd > 0)
    snprintf(buf, len, "%llud%02lluh", dd, h % 24);
  else
    snprintf(buf, len, "%02llu:%02llu:%02llu", h % 24, m % 60, s % 60);
  return 0;
}

uint32_t zil_time_format_timespec2(const struct timespec *t, const char *fmt, int32_t zone, char *buf,
                                   uint32_t len) {
  if (!t || !fmt || !buf || len == 0) return 0;
  tm broken;
  const time_t seconds = t->tv_sec;
  if (zone == kZoneUtc) {
    if (!gmtime_r(&seconds, &broken)) return 0;
  } else if (zone == kZoneLocal) {
    if (!localtime_r(&seconds, &broken)) return 0;
  } else {
    return 0;
  }
  // The format is the caller's by design of this call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return static_cast<uint32_t>(strftime(buf, len, fmt, &broken));
#pragma GCC diagnostic pop
}

uint32_t zil_time_format_timespec(const struct timespec *t, const char *fmt, uint32_t, char *buf,
                                  uint32_t len) {
  return zil_time_format_timespec2(t, fmt, kZoneLocal, buf, len);
}

uint32_t zil_time_format_system_default(const struct timespec *t, int32_t zone, char *buf) {
  if (!t) return 0;
  // Normalised, the milliseconds always take three digits and the text its
  // fixed layout.
  const timespec at = zil::time::normalised(*t);
  const uint32_t n = zil_time_format_timespec2(&at, "%a %b %d %T", zone, buf, kDateLen + 1);
  if (n != kDateLen) return n;
  const int k = snprintf(buf + kMsAt, kMsLen + 1, ".%.3lu ",
                         static_cast<unsigned long>(at.tv_nsec / 1'000'000));
  if (k != static_cast<int>(kMsLen)) return k < 0 ? kDateLen : kDateLen + static_cast<uint32_t>(k);
  const uint32_t z = zil_time_format_timespec2(&at, "%Z", zone, buf + kZoneAt, kZoneSize);
  // A longer zone name does not fit its four bytes: leave it out.
  if (z == 0) buf[kZoneAt] = '\0';
  return kZoneAt + z;
}
