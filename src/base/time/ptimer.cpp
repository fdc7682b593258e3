// Passive timers: state tests on the host's timer primitives, starting and
// moving a timer, and its position against the monotonic clock.
#include <zil/zil_ptimer.h>
#include <zil/zil_time.h>

#include <cstdint>

#include "time_int.h"

namespace {

using zil::time::never_zero;
using zil::time::sum;

// zil_ptimer_update_jitter only ever shortens the period.
constexpr int32_t kOnlyShorter = 1;

// Judged on the raw words: {1, -300000000} is a positive delay of 0.7 s.
bool negative(const timespec &delay) {
  return delay.tv_sec < 0 || (delay.tv_sec == 0 && delay.tv_nsec < 0);
}

timespec now() {
  timespec t;
  // The result can be ignored, because this call fails only for a NULL pointer.
  zil_time_get_timespec(&t);
  return t;
}

// The timer holds the instant at which it falls due: at 100.8 s a delay of 0.3 s stores 101.1 s.
// Both stores go through never_zero because zil_ptimer_soonest passes over a zero instant.
void start(zil_ptimer *t, const timespec &delay, bool jitter, uint32_t percent, int32_t mode) {
  const timespec at = now();
  // A negative delay makes the timer due at the current instant, without jitter.
  if (negative(delay)) {
    *t = never_zero(at);
    return;
  }
  timespec d = delay;
  if (jitter) zil_time_calculate_jitter(&d, percent, mode);
  *t = never_zero(sum(at, d));
}

// Moves the timer from its own stored instant, not from now, so late calls do not make a periodic
// timer drift: one set for 50 s and moved by 2 s at 51.3 s lands on 52 s. It must therefore hold
// an instant already.
void update(zil_ptimer *t, const timespec &delay, bool jitter, uint32_t percent, int32_t mode) {
  // Unlike in start, a negative delay leaves the timer where it was.
  if (negative(delay)) return;
  timespec d = delay;
  if (jitter) zil_time_calculate_jitter(&d, percent, mode);
  *t = never_zero(sum(*t, d));
}

}  // namespace

int zil_ptimer_get_time(struct timespec *out) { return zil_time_get_timespec(out); }

void zil_ptimer_stop(zil_ptimer *t) { zil::time::host::timer_stop(t); }

int zil_ptimer_running(const zil_ptimer *t) { return zil::time::host::timer_running(t); }

int zil_ptimer_running_and_sleeping(const zil_ptimer *t) {
  return zil::time::host::timer_running_and_sleeping(t);
}

int zil_ptimer_running_and_awake(const zil_ptimer *t) {
  return zil::time::host::timer_running_and_awake(t);
}

int zil_ptimer_awake(const struct timespec *instant) {
  return zil::time::host::timestamp_awake(instant);
}

void zil_ptimer_start(zil_ptimer *t, const struct timespec *delay) { start(t, *delay, false, 0, 0); }

void zil_ptimer_start_jitter(zil_ptimer *t, const struct timespec *delay, uint32_t percent,
                             int32_t mode) {
  start(t, *delay, true, percent, mode);
}

void zil_ptimer_update(zil_ptimer *t, const struct timespec *delay) { update(t, *delay, false, 0, 0); }

void zil_ptimer_update_jitter(zil_ptimer *t, const struct timespec *delay, uint32_t percent) {
  update(t, *delay, true, percent, kOnlyShorter);
}

void zil_ptimer_update_jitter_with_type(zil_ptimer *t, const struct timespec *delay,
                                        uint32_t percent, int32_t mode) {
  update(t, *delay, true, percent, mode);
}

void zil_ptimer_left_sleeping(struct timespec *out, const zil_ptimer *t) {
  // One reading serves both the test and the subtraction; with two, the clock could pass the timer
  // in between. For a timer at 10 s, a clock at 7 s leaves 3 s and one at 12 s leaves 0.
  const timespec at = now();
  *out = zil::time::order(at, *t) > 0 ? timespec{0, 0} : zil::time::difference(*t, at);
}

// An instant still ahead is not clamped to zero, as it would be in zil_ptimer_left_sleeping.
void zil_ptimer_elapsed_time(struct timespec *out, const struct timespec *since) {
  *out = zil::time::difference(now(), *since);
}

int zil_ptimer_in_interval(const struct timespec *start, const struct timespec *delta) {
  const timespec at = now();
  timespec end;
  zil_ptimer_add_delta(&end, start, delta);
  // Both ends belong to the interval: from 10 s with a delta of 5 s, 10 and 15 are inside and 16
  // is not.
  return zil::time::order(*start, at) <= 0 && zil::time::order(at, end) <= 0;
}
