// Private to the time and passive-timer family: exact timespec arithmetic,
// and the family's calls into the host timer service.
//
// Seconds and nanoseconds are widened before any sum, so that no value the
// platform's timespec can hold overflows on the way (nanoseconds near the
// ends of their range, seconds that carry past the end of time_t); only the
// final narrowing back to a timespec clamps.
#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

namespace zil::time {

#ifdef __SIZEOF_INT128__
using Wide = __int128;
#else
using Wide = int64_t;
#endif
static_assert(sizeof(Wide) > sizeof(time_t) && sizeof(Wide) > sizeof(long),
              "sums of two timespec fields must fit the wide type");

constexpr int64_t kNsPerSec = 1'000'000'000;

// An instant normalised without loss: nsec in 0..999,999,999.
struct Exact {
  Wide sec;
  int64_t nsec;
};

constexpr Exact exact(Wide sec, Wide nsec) {
  Wide carry = nsec / kNsPerSec;
  Wide rest = nsec % kNsPerSec;
  if (rest < 0) {
    rest += kNsPerSec;
    --carry;
  }
  return {sec + carry, static_cast<int64_t>(rest)};
}

constexpr Exact exact(const timespec &t) { return exact(t.tv_sec, t.tv_nsec); }

// Beyond time_t's range the result is the nearest instant that fits: a far
// future stays in the future instead of wrapping into the past.
constexpr timespec narrow(const Exact &e) {
  constexpr time_t kMax = std::numeric_limits<time_t>::max();
  constexpr time_t kMin = std::numeric_limits<time_t>::min();
  if (e.sec > kMax) return timespec{kMax, static_cast<long>(kNsPerSec - 1)};
  if (e.sec < kMin) return timespec{kMin, 0};
  return timespec{static_cast<time_t>(e.sec), static_cast<long>(e.nsec)};
}

constexpr timespec normalised(const timespec &t) { return narrow(exact(t)); }

constexpr timespec sum(const timespec &a, const timespec &b) {
  return narrow(exact(Wide{a.tv_sec} + b.tv_sec, Wide{a.tv_nsec} + b.tv_nsec));
}

// x - y.
constexpr timespec difference(const timespec &x, const timespec &y) {
  return narrow(exact(Wide{x.tv_sec} - y.tv_sec, Wide{x.tv_nsec} - y.tv_nsec));
}

// -1, 0 or 1 as a is before, at or after b, on their normalised values.
constexpr int order(const timespec &a, const timespec &b) {
  const Exact x = exact(a);
  const Exact y = exact(b);
  if (x.sec != y.sec) return x.sec < y.sec ? -1 : 1;
  if (x.nsec != y.nsec) return x.nsec < y.nsec ? -1 : 1;
  return 0;
}

constexpr bool is_zero(const timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// {0, 0} reads as "not running": a timer instant computed to be exactly
// that is moved on by one nanosecond.
constexpr timespec never_zero(timespec t) {
  if (is_zero(t)) t.tv_nsec = 1;
  return t;
}

// The host's timer primitives (morv/timer.h), reached only through
// time_clock.cpp; each answers as the primitive of the same name.
namespace host {
void timer_stop(timespec *t);
int timer_running(const timespec *t);
int timer_running_and_sleeping(const timespec *t);
int timer_running_and_awake(const timespec *t);
int timestamp_awake(const timespec *instant);
}  // namespace host

}  // namespace zil::time
