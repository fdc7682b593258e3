// Random jitter of a delay, in whole milliseconds.
#include <zil/zil_random.h>
#include <zil/zil_time.h>

#include <atomic>
#include <cstdint>

#include "time_int.h"

namespace {

constexpr uint32_t kNsPerMs = 1'000'000;
// Above this many milliseconds, ms x percent could pass 32 bits: divide first.
constexpr uint32_t kDirectProductLimit = 42'949'672;

// Shared by every caller without a lock: interleaved updates only change
// which random value a caller gets.
std::atomic<uint32_t> g_mixing_word{0};

uint32_t next_draw() {
  const uint32_t mixed =
      (g_mixing_word.load(std::memory_order_relaxed) << 4) ^ zil_random_uint32();
  g_mixing_word.store(mixed, std::memory_order_relaxed);
  return mixed;
}

}  // namespace

void zil_time_calculate_jitter(struct timespec *t, uint32_t percent, int32_t mode) {
  if (!t || percent > 99) return;
  *t = zil::time::normalised(*t);
  // The draw works on 32-bit milliseconds; a negative delay or one that does
  // not fit would wrap into an unrelated one, so it keeps its value instead.
  if (t->tv_sec < 0 || t->tv_sec > time_t{UINT32_MAX / 1000}) return;
  const uint64_t ms64 =
      static_cast<uint64_t>(t->tv_sec) * 1000 + static_cast<uint64_t>(t->tv_nsec) / kNsPerMs;
  if (ms64 > UINT32_MAX) return;
  const uint32_t ms = static_cast<uint32_t>(ms64);
  const uint32_t range = ms <= kDirectProductLimit ? ms * percent / 100 : ms / 100 * percent;
  if (range <= 1) return;
  const uint32_t r = next_draw() % range;
  // 64 bits: a longer delay near the top of the 32-bit range must not wrap
  // round to a short one.
  uint64_t jittered = ms;
  switch (mode) {
    case 1: jittered = ms - r; break;
    case 2: jittered = ms - range / 2 + r; break;
    case 3: jittered = uint64_t{ms} + r; break;
    default: break;
  }
  t->tv_sec = static_cast<time_t>(jittered / 1000);
  t->tv_nsec = static_cast<long>(jittered % 1000 * kNsPerMs);
}
