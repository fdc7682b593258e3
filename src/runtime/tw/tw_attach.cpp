// Attaching a wheel to a dispatch manager instance, and the dispatch
// timer's handler that ticks it, catching up missed ticks and correcting
// its drift.
#include <zil/zil_dm.h>
#include <zil/zil_ptimer.h>
#include <zil/zil_time.h>
#include <zil/zil_tw.h>

#include "lock_int.h"
#include "tw_int.h"

namespace {

using namespace zil::tw;

uint64_t msec64(const timespec &t) {
  uint64_t ms = 0;
  zil_time_timespec_to_msec64(&t, &ms);
  return ms;
}

// The dispatch timer's handler; its context is the wheel's guard key, so a
// run that begins after the wheel was destroyed finds nothing.
void zdm_timer_handler(zdmh, zil_dm_timer, void *ctx) {
  zil::hguard::Visit visit(ctx);
  zil_tw_wheel *w = visit.owner<zil_tw_wheel>();
  if (!w) return;
  zil::ScopedLock hold(&w->mutex);
  if (w->zdm == 0) return;
  const uint64_t g = w->granularity;
  timespec now{};
  zil_time_get_timespec(&now);
  timespec elapsed{};
  zil_ptimer_diff_timespec(&elapsed, &w->last_tick_time, &now);  // now - last
  const uint64_t e = msec64(elapsed);
  const uint64_t drift = e > g ? e - g : 0;
  const bool catch_up = (w->flags & kCatchUp) != 0;
  const uint64_t missed = catch_up && drift != 0 ? drift / g : 0;
  hold.unlock();
  zil_tw_tick(w);
  for (uint64_t i = 0; i < missed; ++i) zil_tw_tick(w);
  hold.lock();
  if (w->zdm == 0) return;  // detached while it ticked
  uint64_t interval = g;
  if (catch_up) {
    timespec after{};
    zil_time_get_timespec(&after);
    timespec spent{};
    zil_ptimer_diff_timespec(&spent, &now, &after);
    const uint64_t x = msec64(spent) + drift - missed * g;
    if (x <= g) {
      interval = g - x;
    } else {
      TW_ERROR(
          "TW Wheel drift is greater than the granularity of the wheel. wheel=%p attached to ZDM "
          "%s",
          static_cast<void *>(w), zil_dm_get_name(w->zdm));
      interval = 0;
    }
  }
  zil_time_msec64_to_timespec(interval, &w->interval);
  zil_dm_timer_settime(w->zdm, w->zdm_timer, &w->interval);
  zil_time_get_timespec(&w->last_tick_time);
}

}  // namespace

int zil_tw_attach_zdm(zil_tw_wheel *w, zdmh zdm) {
  if (!w) {
    TW_INVALID("TW050", "wheel");
    return EINVAL;
  }
  zil::ScopedLock hold(&w->mutex);
  if (zdm == 0) {
    if (w->zdm == 0) {
      hold.unlock();
      TW_ERROR("TW no zdm to detach");
      return ENOENT;
    }
    const int rc = zil_dm_timer_register(w->zdm, &w->zdm_timer, nullptr, nullptr);
    w->zdm = 0;
    w->zdm_timer = nullptr;
    return rc;
  }
  if (w->zdm != 0) {
    hold.unlock();
    TW_ERROR("TW zdm already attached");
    return EBUSY;
  }
  zil_time_msec_to_timespec(w->granularity, &w->interval);
  const int rc =
      zil_dm_timer_register(zdm, &w->zdm_timer, zdm_timer_handler, zil::hguard::ctx_of(w->guard_key));
  if (rc != 0) return rc;
  w->zdm = zdm;
  zil_dm_timer_settime(zdm, w->zdm_timer, &w->interval);
  zil_time_get_timespec(&w->last_tick_time);
  return 0;
}
