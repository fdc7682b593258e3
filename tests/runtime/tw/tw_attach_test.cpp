// A wheel attached to a dispatch manager instance: attach and detach
// refusals, driven ticking with catch-up after a late dispatch timer and
// drift correction (on the frozen host clock, polled by hand), and detach
// and destroy racing a handler that runs on a thread of the instance.
#include <sched.h>

#include <zil/zil_dm.h>
#include <zil/zil_tw.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "../dm/dm_testing.h"
#include "trace_formats.h"
#include "tw_int.h"

namespace {

using zil::dm_test::eventually;
using zil::test::kErrors;
using zil::test::traced;

constexpr uint64_t kMs = 1000000;

// The trace buffers of the wheel and the tracepoint list of traced() live
// as long as the process: made before the balance starts.
class TwBalance : public zil::dm_test::DmBalance {
 protected:
  void SetUp() override {
    zil_tw_wheel *w = nullptr;
    ASSERT_EQ(zil_tw_init_wheel(&w, 1, 63, 0, ZIL_TW_MODE_CALLBACK, nullptr, 0), 0);
    zil_tw_destroy_wheel(&w);
    traced(kErrors, "");
    DmBalance::SetUp();
  }
};

class TwAttach : public TwBalance {
 protected:
  void SetUp() override {
    TwBalance::SetUp();
    host_timer_freeze(700, 0);
    ASSERT_EQ(zil_dm_create(&dm_, "tw-test", 0), 0);
    // Polls need a thread that waited on the instance.
    ASSERT_EQ(zil_dm_execute(dm_, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
  }
  void TearDown() override {
    if (wheel_) zil_tw_destroy_wheel(&wheel_);
    EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    DmBalance::TearDown();
  }
  // Run every dispatch timer that is due, without blocking.
  void poll() {
    for (int i = 0; i < 4; ++i) zil_dm_xdispatch(dm_, nullptr, nullptr);
  }
  uint32_t ticks() const { return wheel_->tick; }

  zdmh dm_ = 0;
  zil_tw_wheel *wheel_ = nullptr;
};

TEST_F(TwAttach, AttachTwiceAndDetachUnattachedAreRefused) {
  ASSERT_EQ(zil_tw_init_wheel(&wheel_, 8, 400, 0, ZIL_TW_MODE_CALLBACK, nullptr, 0), 0);
  zil_dt_buffer_clear(zil_gen_error_buffer);
  EXPECT_EQ(zil_tw_attach_zdm(wheel_, 0), ENOENT);
  EXPECT_TRUE(traced(kErrors, "TW no zdm to detach"));
  EXPECT_EQ(zil_tw_attach_zdm(wheel_, 0xDEAD), EINVAL) << "no live instance";
  EXPECT_EQ(wheel_->zdm, 0u);
  ASSERT_EQ(zil_tw_attach_zdm(wheel_, dm_), 0);
  EXPECT_EQ(zil_tw_attach_zdm(wheel_, dm_), EBUSY);
  EXPECT_TRUE(traced(kErrors, "TW zdm already attached"));
  EXPECT_EQ(zil_tw_attach_zdm(wheel_, 0), 0);
  EXPECT_EQ(zil_tw_attach_zdm(wheel_, dm_), 0) << "attachable again after a detach";
  // Destroying an attached wheel detaches it (the balance checks the timer).
}

struct DriveCase {
  const char *what;
  int32_t catch_up;
  uint32_t ticks_when_late;    // ticks made by the late run
  uint64_t next_in_ms;         // when the run after it is due
};

constexpr DriveCase kDrive[] = {
    {"catch-up ticks the missed ticks and arms the rest of a granularity", 1, 4, 4},
    {"without catch-up one tick and a whole granularity", 0, 1, 8},
};

// The dispatch timer fires 3.5 granularities late (36 ms after the last
// tick, granularity 8).
TEST_F(TwAttach, LateDispatchTimerIsCaughtUpOnlyWithCatchUp) {
  for (const DriveCase &c : kDrive) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zil_tw_init_wheel(&wheel_, 8, 400, 0, ZIL_TW_MODE_CALLBACK, nullptr, c.catch_up), 0);
    ASSERT_EQ(zil_tw_attach_zdm(wheel_, dm_), 0);
    host_timer_advance(7 * kMs);
    poll();
    EXPECT_EQ(ticks(), 0u);
    host_timer_advance(1 * kMs);
    poll();
    EXPECT_EQ(ticks(), 1u) << "on time: one tick";
    host_timer_advance(36 * kMs);
    poll();
    EXPECT_EQ(ticks(), 1 + c.ticks_when_late);
    host_timer_advance((c.next_in_ms - 1) * kMs);
    poll();
    EXPECT_EQ(ticks(), 1 + c.ticks_when_late) << "not yet";
    host_timer_advance(1 * kMs);
    poll();
    EXPECT_EQ(ticks(), 2 + c.ticks_when_late);
    zil_tw_destroy_wheel(&wheel_);
  }
}

// Ticking that takes longer than a granularity (a callback moves the frozen
// clock on) cannot be corrected: the next tick is due at once, and traced.
TEST_F(TwAttach, DriftBeyondAGranularityArmsTheNextTickAtOnce) {
  ASSERT_EQ(zil_tw_init_wheel(&wheel_, 8, 400, 0, ZIL_TW_MODE_CALLBACK, nullptr, 1), 0);
  zil_tw_timer slow{};
  auto slow_cb = [](zil_tw_wheel *, zil_tw_timer *, void *) { host_timer_advance(20 * kMs); };
  ASSERT_EQ(zil_tw_timer_start(wheel_, &slow, 8, slow_cb, nullptr), 0);
  ASSERT_EQ(zil_tw_attach_zdm(wheel_, dm_), 0);
  zil_dt_buffer_clear(zil_gen_error_buffer);
  host_timer_advance(8 * kMs);
  zil_dm_xdispatch(dm_, nullptr, nullptr);
  EXPECT_EQ(ticks(), 1u);
  EXPECT_TRUE(traced(kErrors,
                     "TW Wheel drift is greater than the granularity of the wheel. wheel=%p "
                     "attached to ZDM %s"));
  zil_dm_xdispatch(dm_, nullptr, nullptr);
  EXPECT_GE(ticks(), 2u) << "the next run was due at once";
}

// A callback of the driven wheel detaches it: the handler does not re-arm.
TEST_F(TwAttach, CallbackMayDetachItsWheel) {
  ASSERT_EQ(zil_tw_init_wheel(&wheel_, 8, 400, 0, ZIL_TW_MODE_CALLBACK, nullptr, 1), 0);
  zil_tw_timer t{};
  auto detach = [](zil_tw_wheel *w, zil_tw_timer *, void *) { EXPECT_EQ(zil_tw_attach_zdm(w, 0), 0); };
  ASSERT_EQ(zil_tw_timer_start(wheel_, &t, 16, detach, nullptr), 0);
  ASSERT_EQ(zil_tw_attach_zdm(wheel_, dm_), 0);
  for (int i = 0; i < 5; ++i) {
    host_timer_advance(8 * kMs);
    poll();
  }
  EXPECT_EQ(ticks(), 2u);
  EXPECT_EQ(wheel_->zdm, 0u);
}

// Real clock from here: a client thread serves the instance.
class TwAttachThreads : public TwBalance {};

std::atomic<bool> g_entered, g_release, g_exited;

void slow_callback(zil_tw_wheel *, zil_tw_timer *, void *) {
  g_entered = true;
  while (!g_release) sched_yield();
  // Widen the window in which a destroy that did not wait would free the
  // wheel under the running handler.
  for (int i = 0; i < 2000; ++i) sched_yield();
  g_exited = true;
}

TEST_F(TwAttachThreads, DestroyWaitsForARunningHandler) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, "tw-race", 0), 0);
  {
    zil::dm_test::Server server(dm);
    for (int round = 0; round < 5; ++round) {
      g_entered = g_release = g_exited = false;
      zil_tw_wheel *w = nullptr;
      ASSERT_EQ(zil_tw_init_wheel(&w, 1, 63, 0, ZIL_TW_MODE_CALLBACK, nullptr, 1), 0);
      zil_tw_timer t{};
      ASSERT_EQ(zil_tw_timer_start(w, &t, 1, slow_callback, nullptr), 0);
      ASSERT_EQ(zil_tw_attach_zdm(w, dm), 0);
      ASSERT_TRUE(eventually([] { return g_entered.load(); }));
      g_release = true;
      zil_tw_destroy_wheel(&w);
      EXPECT_TRUE(g_exited) << "destroy returned while the handler still ran";
    }
    ASSERT_EQ(zil_dm_destroy(&dm), 0);
  }
}

// Attach, start, stop and detach from this thread while the instance's
// thread ticks the wheel (for tsan).
TEST_F(TwAttachThreads, DetachAndStopsRaceExpiry) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, "tw-race", 0), 0);
  zil::dm_test::Server server(dm);
  zil_tw_wheel *w = nullptr;
  ASSERT_EQ(zil_tw_init_wheel(&w, 1, 63, 0, ZIL_TW_MODE_CALLBACK, nullptr, 1), 0);
  static std::atomic<uint64_t> fired{0};
  auto count = [](zil_tw_wheel *, zil_tw_timer *, void *) { fired.fetch_add(1); };
  zil_tw_timer timers[16] = {};
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(zil_tw_attach_zdm(w, dm), 0);
    for (auto &t : timers) ASSERT_EQ(zil_tw_timer_start(w, &t, round % 3, count, nullptr), 0);
    for (size_t i = 0; i < 16; i += 2) zil_tw_timer_stop_r(w, &timers[i]);
    if (round % 10 == 0) {
      const uint64_t seen = fired.load();
      ASSERT_TRUE(eventually([&] { return fired.load() > seen; }));
    }
    ASSERT_EQ(zil_tw_attach_zdm(w, 0), 0);
  }
  for (auto &t : timers) zil_tw_timer_stop_r(w, &t);
  zil_tw_destroy_wheel(&w);
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

}  // namespace
