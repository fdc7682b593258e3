// Behind the library's trace macros (dt_log_int.h): a family's buffer made
// once on first use, and the level rule of a trace call.
#include <zil/zil_dt.h>
#include <zil/zil_ppm.h>

#include <time.h>

#include <atomic>
#include <cstdarg>

#include "dt_log_int.h"

namespace zil::dt {
namespace {

// A global whose buffer could not be made is not tried again for a while:
// a making that fails can cost a second of waiting (an object that its
// creator never sized), which no trace call should pay each time.
constexpr uint64_t kRetryAfterNs = 10'000'000'000ull;
constexpr uint32_t kBackoffSlots = 16;

// Slots are taken in order and never given back, so a global that has one
// is found before the first free slot.
struct Backoff {
  std::atomic<zil_dt_buffer_hdl **> global{nullptr};
  std::atomic<uint64_t> retry_at{0};  // monotonic ns; 0: nothing failed
};
Backoff g_backoff[kBackoffSlots];

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The slot of global; with take, one is taken for it when it has none.
// NULL when it has none (or all are taken: the global is then tried on
// every call, as without a slot).
Backoff *backoff_of(zil_dt_buffer_hdl **global, bool take) {
  for (Backoff &b : g_backoff) {
    zil_dt_buffer_hdl **held = b.global.load(std::memory_order_acquire);
    if (held == nullptr) {
      if (!take) return nullptr;
      if (b.global.compare_exchange_strong(held, global, std::memory_order_acq_rel)) return &b;
    }
    if (held == global) return &b;
  }
  return nullptr;
}

}  // namespace

zil_dt_buffer_hdl *buffer_get(zil_dt_buffer_hdl **global, const char *name,
                              const char *size_key, uint32_t size) {
  zil_dt_buffer_hdl *h = __atomic_load_n(global, __ATOMIC_ACQUIRE);
  if (h) return h;
  if (const Backoff *b = backoff_of(global, false);
      b && monotonic_ns() < b->retry_at.load(std::memory_order_relaxed))
    return nullptr;
  if (size_key) {
    int32_t configured = static_cast<int32_t>(size);
    zil_ppm_get_integer(size_key, static_cast<int32_t>(size), &configured);
    if (configured > 0) size = static_cast<uint32_t>(configured);
  }
  zil_dt_buffer_hdl *made = nullptr;
  if (zil_dt_buffer_init(&made, name, 0, size) != 0) {
    if (Backoff *b = backoff_of(global, true))
      b->retry_at.store(monotonic_ns() + kRetryAfterNs, std::memory_order_relaxed);
    return nullptr;
  }
  // Threads that raced to make it: the first one publishes, the others let
  // their own handle go and use the published one.
  zil_dt_buffer_hdl *expected = nullptr;
  if (__atomic_compare_exchange_n(global, &expected, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return made;
  zil_dt_buffer_close(&made);
  return expected;
}

void trace_site(zil_dt_flag *flag, zil_dt_buffer_hdl **global, const char *name,
                const char *size_key, uint32_t size, uint32_t level, zil_dt_tp_id *site,
                const char *format, ...) {
  zil_dt_buffer_hdl *buffer = __atomic_load_n(global, __ATOMIC_ACQUIRE);
  if (!flag && level > ZIL_DT_LEVEL_ERR) {
    // An event: the level comes first, and a buffer that does not exist is
    // not enabled (its family makes it).
    if (!buffer || !zil_dt_trace_enabled(buffer, level)) return;
  } else if (!buffer) {
    buffer = buffer_get(global, name, size_key, size);
    if (!buffer && !flag) return;
  }
  va_list args;
  va_start(args, format);
  _zil_dt_vlog_filter_adv(flag, buffer, 0, 0, 0, 0, 0, site, format, args);
  va_end(args);
}

}  // namespace zil::dt
