// Timestamp and timer stand-in over CLOCK_MONOTONIC. The clock can be frozen
// at an instant and moved by hand from the control header; it then stays
// exactly where the test put it. Instants are compared seconds first, as
// the library keeps them normalised.
#include <morv/timer.h>
#include <morv/timer_ctl.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kRunning = std::numeric_limits<int64_t>::min();

// Nanoseconds of the frozen clock, or kRunning while it follows the system.
std::atomic<int64_t> g_frozen_ns{kRunning};

struct Now {
  int64_t sec;
  int64_t nsec;
};

Now now() {
  const int64_t frozen = g_frozen_ns.load(std::memory_order_acquire);
  if (frozen != kRunning) return {frozen / kNsPerSec, frozen % kNsPerSec};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

bool reached(const Now &n, const timespec *instant) {
  if (n.sec != instant->tv_sec) return n.sec > instant->tv_sec;
  return n.nsec >= instant->tv_nsec;
}

}  // namespace

void get_timestamp(sys_timestamp *out) {
  const Now n = now();
  out->sec = static_cast<int32_t>(n.sec);
  out->nsec = static_cast<int32_t>(n.nsec);
}

void timer_stop(struct timespec *t) {
  t->tv_sec = 0;
  t->tv_nsec = 0;
}

int timer_running(const struct timespec *t) {
  return (t->tv_sec != 0 || t->tv_nsec != 0) && t->tv_nsec <= kNsPerSec - 1;
}

int timer_running_and_sleeping(const struct timespec *t) { return timer_running(t) && !reached(now(), t); }

int timer_running_and_awake(const struct timespec *t) { return timer_running(t) && reached(now(), t); }

int timestamp_awake(const struct timespec *instant) { return reached(now(), instant); }

uint64_t time_left_sleeping64(const struct timespec *instant) {
  const Now n = now();
  if (reached(n, instant)) return 0;
  // Not reached, so the difference is positive; borrow a second when needed.
  int64_t sec = instant->tv_sec - n.sec;
  int64_t nsec = instant->tv_nsec - n.nsec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    --sec;
  }
  return static_cast<uint64_t>(sec) * 1000 + static_cast<uint64_t>(nsec + 999'999) / 1'000'000;
}

void host_timer_freeze(int32_t sec, int32_t nsec) {
  g_frozen_ns.store(int64_t{sec} * kNsPerSec + nsec, std::memory_order_release);
}

void host_timer_advance(uint64_t nsec) {
  int64_t frozen = g_frozen_ns.load(std::memory_order_acquire);
  while (frozen != kRunning &&
         !g_frozen_ns.compare_exchange_weak(frozen, frozen + static_cast<int64_t>(nsec),
                                            std::memory_order_acq_rel))
    ;
}
