// The two clocks: the host's monotonic timestamp and the realtime clock with
// its one-shot offset; the boot instant and the values derived from them.
// The family's one file that calls the host timer service (morv/timer.h).
#include <zil/zil_time.h>

#include <morv/timer.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "time_int.h"

namespace {

using zil::time::Wide;

// Seconds added to the next successful realtime read; 0 when none is pending.
std::atomic<int32_t> g_pending_offset{0};

// Filled once by whichever thread gets there first (all compute the same
// value): the words are stored before the flag that publishes them.
std::atomic<int64_t> g_boot_sec{0};
std::atomic<int64_t> g_boot_nsec{0};
std::atomic<bool> g_boot_valid{false};

constexpr uint64_t kMsPerDay = 86'400'000;

}  // namespace

// The host's record has its two-word layout in both builds.
static_assert(sizeof(sys_timestamp) == 8 && offsetof(sys_timestamp, nsec) == 4);

namespace zil::time::host {

void timer_stop(timespec *t) { ::timer_stop(t); }
int timer_running(const timespec *t) { return ::timer_running(t); }
int timer_running_and_sleeping(const timespec *t) { return ::timer_running_and_sleeping(t); }
int timer_running_and_awake(const timespec *t) { return ::timer_running_and_awake(t); }
int timestamp_awake(const timespec *instant) { return ::timestamp_awake(instant); }

}  // namespace zil::time::host

void zil_timespec_to_sys_timestamp(const struct timespec *in, struct sys_timestamp *out) {
  out->sec = static_cast<int32_t>(in->tv_sec);
  out->nsec = static_cast<int32_t>(in->tv_nsec);
}

void zil_sys_timestamp_to_timespec(const struct sys_timestamp *in, struct timespec *out) {
  out->tv_sec = in->sec;
  out->tv_nsec = in->nsec;
}

int zil_time_get_timespec(struct timespec *out) {
  if (!out) return EINVAL;
  sys_timestamp now;
  get_timestamp(&now);
  zil_sys_timestamp_to_timespec(&now, out);
  return 0;
}

int zil_time_get_timespec_realtime(struct timespec *out) {
  if (!out) return EINVAL;
  const int rc = clock_gettime(CLOCK_REALTIME, out);
  // A failed read must not consume the offset: it belongs to the next
  // instant actually read.
  if (rc != 0) return rc;
  // Most reads find nothing pending; only then pay for the exchange.
  if (g_pending_offset.load(std::memory_order_relaxed) != 0) {
    const int32_t offset = g_pending_offset.exchange(0, std::memory_order_acq_rel);
    *out = zil::time::narrow(zil::time::exact(Wide{out->tv_sec} + offset, out->tv_nsec));
  }
  return 0;
}

int zil_get_time(struct timespec *out) { return zil_time_get_timespec_realtime(out); }

void clock_set_time(int32_t seconds) { g_pending_offset.store(seconds, std::memory_order_release); }

int zil_time_get_boot_timespec(struct timespec *out) {
  if (!out) return EINVAL;
  if (!g_boot_valid.load(std::memory_order_acquire)) {
    timespec rt;
    timespec mono;
    int rc = clock_gettime(CLOCK_REALTIME, &rt);
    if (rc != 0) return rc;
    rc = clock_gettime(CLOCK_MONOTONIC, &mono);
    if (rc != 0) return rc;
    const timespec boot = zil::time::difference(rt, mono);
    g_boot_sec.store(boot.tv_sec, std::memory_order_relaxed);
    g_boot_nsec.store(boot.tv_nsec, std::memory_order_relaxed);
    g_boot_valid.store(true, std::memory_order_release);
  }
  out->tv_sec = static_cast<time_t>(g_boot_sec.load(std::memory_order_relaxed));
  out->tv_nsec = static_cast<long>(g_boot_nsec.load(std::memory_order_relaxed));
  return 0;
}

int64_t zil_time_get_boot_time(void) {
  timespec now{};
  timespec boot{};
  zil_time_get_timespec_realtime(&now);
  zil_time_get_boot_timespec(&boot);
  return static_cast<int64_t>(zil_timespec_to_msec64(&now) - zil_timespec_to_msec64(&boot));
}

uint64_t zil_time_get_icmp_time(void) {
  timespec now{};
  zil_time_get_timespec_realtime(&now);
  return zil_timespec_to_msec64(&now) % kMsPerDay;
}

int zil_time_get_tzone_offset(int32_t *out) {
  if (!out) return EINVAL;
  timespec now;
  const int rc = zil_time_get_timespec_realtime(&now);
  if (rc != 0) return rc;
  tm local;
  if (!localtime_r(&now.tv_sec, &local)) return EFAULT;
  *out = static_cast<int32_t>(local.tm_gmtoff);
  return 0;
}
