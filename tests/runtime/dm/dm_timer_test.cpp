// Dispatch timers against the frozen monotonic clock: order of expiry,
// re-arming, stopping, deregistering, reading what is left, and handlers
// that act on their own timer. Polls (zil_dm_xdispatch) fire at most one due
// timer each and never block.
#include <zil/zil_dm.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "dm_testing.h"

namespace {

// The trace buffers of a first trace, the main thread's decode buffer of
// the codes it traces and the dispatch manager's process-wide state live as
// long as the process.
ZIL_TEST_SUITE_KEEPS(DmTimerRunningClock, zil::test::mem_bit(ZIL_MEM_ZDT) | zil::test::mem_bit(ZIL_MEM_UTILS));

using zil::dm_test::DmBalance;

constexpr uint64_t kMs = 1000000;

timespec ns(uint64_t n) {
  return {static_cast<time_t>(n / 1000000000), static_cast<long>(n % 1000000000)};
}

class DmTimer : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    host_timer_freeze(500, 0);
    fired_.clear();
    ASSERT_EQ(zil_dm_create(&dm_, nullptr, 0), 0);
    // Polls need a thread that waited on the instance.
    ASSERT_EQ(zil_dm_execute(dm_, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    DmBalance::TearDown();
  }
  zil_dm_timer make(int index) {
    zil_dm_timer t = nullptr;
    EXPECT_EQ(zil_dm_timer_register(dm_, &t, note, reinterpret_cast<void *>(intptr_t{index})), 0);
    return t;
  }
  void arm(zil_dm_timer t, uint64_t delay_ns) {
    const timespec d = ns(delay_ns);
    ASSERT_EQ(zil_dm_timer_settime(dm_, t, &d), 0);
  }
  // Poll until a poll fires nothing; the indexes fired, in order.
  std::vector<int> fire_due() {
    fired_.clear();
    size_t before;
    do {
      before = fired_.size();
      EXPECT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), EAGAIN);
    } while (fired_.size() != before);
    return fired_;
  }
  static void note(zdmh, zil_dm_timer, void *index) {
    fired_.push_back(static_cast<int>(reinterpret_cast<intptr_t>(index)));
  }
  zdmh dm_ = 0;
  static std::vector<int> fired_;
};

std::vector<int> DmTimer::fired_;

// Random arms (many with equal expiries), re-arms, stops and
// deregistrations against a model: timers fire by expiry, and equal
// expiries in the order they were armed.
TEST_F(DmTimer, OrderOfExpiryMatchesAModel) {
  constexpr int kTimers = 300;
  std::vector<zil_dm_timer> timers;
  for (int i = 0; i < kTimers; ++i) timers.push_back(make(i));
  std::map<int, std::tuple<uint64_t, uint64_t>> armed;  // index -> (expiry, arming order)
  std::vector<bool> registered(kTimers, true);
  std::mt19937 random(7);
  uint64_t order = 0;
  for (int step = 0; step < 3000; ++step) {
    const int i = static_cast<int>(random() % kTimers);
    if (!registered[i]) continue;
    switch (random() % 10) {
      case 0:  // stop
        ASSERT_EQ(zil_dm_timer_settime(dm_, timers[i], nullptr), 0);
        armed.erase(i);
        break;
      case 1:  // deregister
        ASSERT_EQ(zil_dm_timer_register(dm_, &timers[i], nullptr, nullptr), 0);
        EXPECT_EQ(timers[i], nullptr);
        registered[i] = false;
        armed.erase(i);
        break;
      default: {  // arm or move; delays on a coarse grid, so that many tie
        const uint64_t delay = (random() % 40) * kMs;
        arm(timers[i], delay);
        armed[i] = {delay, ++order};
      }
    }
  }
  std::vector<std::pair<std::tuple<uint64_t, uint64_t>, int>> want;
  for (const auto &[i, key] : armed) want.push_back({key, i});
  std::sort(want.begin(), want.end());
  std::vector<int> want_order;
  for (const auto &w : want) want_order.push_back(w.second);

  // Those with delay 0 are due already; the rest come once time passes.
  host_timer_advance(40 * kMs);
  EXPECT_EQ(fire_due(), want_order);
  for (int i = 0; i < kTimers; ++i) {
    if (registered[i]) {
      ASSERT_EQ(zil_dm_timer_register(dm_, &timers[i], nullptr, nullptr), 0);
    }
  }
}

// A wait reports a timer up to 200 microseconds early, not earlier.
TEST_F(DmTimer, TimersFireOnTimeOrAtMost200MicrosecondsEarly) {
  zil_dm_timer t = make(1);
  arm(t, 10 * kMs);
  host_timer_advance(10 * kMs - 200001);
  EXPECT_TRUE(fire_due().empty());
  host_timer_advance(1);
  EXPECT_EQ(fire_due(), std::vector<int>{1});
  EXPECT_TRUE(fire_due().empty()) << "a timer fires once per arming";
  ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
}

TEST_F(DmTimer, ArmingAgainMovesAndStoppingCancels) {
  zil_dm_timer a = make(1), b = make(2);
  arm(a, 10 * kMs);
  arm(b, 20 * kMs);
  arm(a, 30 * kMs);  // the old expiry is forgotten
  host_timer_advance(25 * kMs);
  EXPECT_EQ(fire_due(), std::vector<int>{2});
  ASSERT_EQ(zil_dm_timer_settime(dm_, a, nullptr), 0);
  host_timer_advance(10 * kMs);
  EXPECT_TRUE(fire_due().empty()) << "a stopped timer does not fire";
  arm(a, 0);
  EXPECT_EQ(fire_due(), std::vector<int>{1}) << "a stopped timer can be armed again";
  for (zil_dm_timer *t : {&a, &b}) ASSERT_EQ(zil_dm_timer_register(dm_, t, nullptr, nullptr), 0);
}

TEST_F(DmTimer, TimeLeft) {
  zil_dm_timer t = make(1);
  timespec left{-1, -1};
  EXPECT_EQ(zil_dm_timer_gettime(dm_, t, &left), 1) << "idle";
  EXPECT_EQ(left.tv_sec, -1) << "left untouched";
  arm(t, 10000 * kMs);
  ASSERT_EQ(zil_dm_timer_gettime(dm_, t, &left), 0);
  EXPECT_EQ(left.tv_sec, 10);
  EXPECT_EQ(left.tv_nsec, 0);
  host_timer_advance(10000 * kMs);
  ASSERT_EQ(zil_dm_timer_gettime(dm_, t, &left), 0) << "armed, due, not yet taken";
  EXPECT_EQ(left.tv_sec, 0);
  EXPECT_EQ(left.tv_nsec, 0);
  // Taken by a wait, not yet dispatched.
  ASSERT_EQ(zil_dm_wait(dm_), 0);
  EXPECT_EQ(zil_dm_timer_gettime(dm_, t, &left), 1);
  ASSERT_EQ(zil_dm_dispatch(dm_), 0);
  EXPECT_EQ(fired_, std::vector<int>{1});
  EXPECT_EQ(zil_dm_timer_gettime(dm_, t, &left), 1) << "idle again after its dispatch";
  ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
}

// An expiry that a wait has taken is not dispatched once its timer is
// deregistered, nor once it is stopped.
TEST_F(DmTimer, ATakenExpiryOfARemovedTimerIsNotDispatched) {
  for (bool deregister : {true, false}) {
    SCOPED_TRACE(deregister ? "deregistered" : "stopped");
    fired_.clear();
    zil_dm_timer t = make(1);
    arm(t, 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    if (deregister) {
      ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
    } else {
      ASSERT_EQ(zil_dm_timer_settime(dm_, t, nullptr), 0);
    }
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    EXPECT_TRUE(fired_.empty());
    if (t) {
      ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
    }
  }
}

// Handlers may re-arm, stop or deregister their own timer.
TEST_F(DmTimer, HandlersActOnTheirOwnTimer) {
  struct Own {
    int left;       // re-arms still to do
    bool deregister;
    int runs = 0;
    zil_dm_timer timer = nullptr;
  };
  auto act = [](zdmh dm, zil_dm_timer t, void *ctx) {
    auto *own = static_cast<Own *>(ctx);
    ++own->runs;
    EXPECT_EQ(t, own->timer);
    const timespec soon{0, 1000000};
    if (own->left-- > 0) {
      EXPECT_EQ(zil_dm_timer_settime(dm, t, &soon), 0);
    } else if (own->deregister) {
      EXPECT_EQ(zil_dm_timer_register(dm, &own->timer, nullptr, nullptr), 0);
    } else {
      EXPECT_EQ(zil_dm_timer_settime(dm, t, &soon), 0);
      EXPECT_EQ(zil_dm_timer_settime(dm, t, nullptr), 0);
    }
  };
  Own rearming{3, true}, stopping{0, false};
  for (Own *own : {&rearming, &stopping}) {
    ASSERT_EQ(zil_dm_timer_register(dm_, &own->timer, act, own), 0);
    const timespec now{0, 0};
    ASSERT_EQ(zil_dm_timer_settime(dm_, own->timer, &now), 0);
  }
  for (int round = 0; round < 6; ++round) {
    fire_due();
    host_timer_advance(kMs);
  }
  EXPECT_EQ(rearming.runs, 4);
  EXPECT_EQ(rearming.timer, nullptr) << "deregistered by its handler";
  EXPECT_EQ(stopping.runs, 1);
  ASSERT_EQ(zil_dm_timer_register(dm_, &stopping.timer, nullptr, nullptr), 0);
}

TEST_F(DmTimer, Refusals) {
  zdmh other = 0;
  ASSERT_EQ(zil_dm_create(&other, nullptr, 0), 0);
  zil_dm_timer mine = make(1);
  zil_dm_timer none = nullptr;
  timespec left;
  const timespec delay{1, 0};
  struct Case {
    const char *what;
    int got;
  };
  const Case cases[] = {
      {"register into a NULL word", zil_dm_timer_register(dm_, nullptr, note, nullptr)},
      {"deregister a NULL timer word", zil_dm_timer_register(dm_, &none, nullptr, nullptr)},
      {"register on an unknown instance", zil_dm_timer_register(0x999, &none, note, nullptr)},
      {"arm a NULL timer", zil_dm_timer_settime(dm_, nullptr, &delay)},
      {"arm a timer of another instance", zil_dm_timer_settime(other, mine, &delay)},
      {"deregister a timer of another instance",
       zil_dm_timer_register(other, &mine, nullptr, nullptr)},
      {"read a NULL timer", zil_dm_timer_gettime(dm_, nullptr, &left)},
      {"read into a NULL left", zil_dm_timer_gettime(dm_, mine, nullptr)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, EINVAL);
  }
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(zil_dm_timer_gettime(dm_, mine, &left), 1) << "the refusals changed nothing";
  zdmh gone = other;
  ASSERT_EQ(zil_dm_destroy(&gone), 0);
  EXPECT_EQ(zil_dm_timer_register(other, &none, note, nullptr), EINVAL) << "a destroyed instance";
  ASSERT_EQ(zil_dm_timer_register(dm_, &mine, nullptr, nullptr), 0);
}

// A handle kept past the deregistration names no timer: every call on it is
// refused, also once its item serves a deferred call, and nothing changes.
TEST_F(DmTimer, CallsOnADeregisteredTimerAreRefused) {
  const timespec delay{1, 0};
  timespec left{7, 7};
  struct Call {
    const char *what;
    int (*call)(zdmh, zil_dm_timer, timespec *);
  };
  const Call calls[] = {
      {"arm it", [](zdmh dm, zil_dm_timer t, timespec *) {
         const timespec d{1, 0};
         return zil_dm_timer_settime(dm, t, &d);
       }},
      {"stop it", [](zdmh dm, zil_dm_timer t, timespec *) {
         return zil_dm_timer_settime(dm, t, nullptr);
       }},
      {"read it", [](zdmh dm, zil_dm_timer t, timespec *l) {
         return zil_dm_timer_gettime(dm, t, l);
       }},
      {"deregister it again", [](zdmh dm, zil_dm_timer t, timespec *) {
         return zil_dm_timer_register(dm, &t, nullptr, nullptr);
       }},
  };
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "its item serves a queued call" : "its item is free");
    zil_dm_timer t = make(1);
    ASSERT_EQ(zil_dm_timer_settime(dm_, t, &delay), 0);
    const zil_dm_timer kept = t;
    ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
    EXPECT_EQ(t, nullptr);
    if (reused) {
      ASSERT_EQ(zil_dm_execute(dm_, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
    }
    for (const Call &c : calls) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.call(dm_, kept, &left), EINVAL);
    }
    EXPECT_EQ(left.tv_sec, 7);
    // The queued call runs as queued, and no timer fires.
    host_timer_advance(2000 * kMs);
    EXPECT_TRUE(fire_due().empty());
  }
}

// A pool thread of an instance serving, on the running clock.
class DmTimerPool : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    ASSERT_EQ(zil_dm_create(&dm_, nullptr, 0), 0);
    zil_dm_threadpool_attr attr;
    ASSERT_EQ(zil_dm_threadpool_attr_init(&attr), 0);
    attr.min_wait = 2;
    attr.max_wait = 2;
    attr.max = 2;
    ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, nullptr), 0);
  }
  void TearDown() override {
    if (dm_ != 0) {
      EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    }
    DmBalance::TearDown();
  }
  zdmh dm_ = 0;
};

// Deregistered by another thread while its handler runs, the timer stays
// until the handler returns, and refuses the handler's calls meanwhile.
TEST_F(DmTimerPool, HandlerOfATimerDeregisteredMeanwhileIsRefused) {
  struct Run {
    zil::dm_test::Signal signal;
    bool started = false, gate = false, done = false;
    int settime_rc = -1, gettime_rc = -1;
  } run;
  auto handler = [](zdmh dm, zil_dm_timer t, void *ctx) {
    auto *r = static_cast<Run *>(ctx);
    r->signal.update([&] { r->started = true; });
    r->signal.wait([&] { return r->gate; });
    const timespec now{0, 0};
    timespec left;
    const int set = zil_dm_timer_settime(dm, t, &now);
    const int get = zil_dm_timer_gettime(dm, t, &left);
    r->signal.update([&] {
      r->settime_rc = set;
      r->gettime_rc = get;
      r->done = true;
    });
  };
  zil_dm_timer t = nullptr;
  ASSERT_EQ(zil_dm_timer_register(dm_, &t, handler, &run), 0);
  const timespec now{0, 0};
  ASSERT_EQ(zil_dm_timer_settime(dm_, t, &now), 0);
  ASSERT_TRUE(run.signal.wait([&] { return run.started; }));
  ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
  run.signal.update([&] { run.gate = true; });
  ASSERT_TRUE(run.signal.wait([&] { return run.done; }));
  EXPECT_EQ(run.settime_rc, EINVAL);
  EXPECT_EQ(run.gettime_rc, EINVAL);
  // The handler may still be signalling: its pool thread ends first.
  EXPECT_EQ(zil_dm_destroy(&dm_), 0);
}

// Handlers that re-arm their timer at once, on two pool threads, while this
// thread deregisters it at any moment and queues calls that reuse freed
// items; the instance stays sound, and its destroy returns.
TEST_F(DmTimerPool, DeregisteringWhileHandlersReArmManyRounds) {
  constexpr int kRounds = 300;
  struct Runs {
    std::atomic<int> runs{0};
    std::atomic<int> bad{0};
  } runs;
  auto rearm = [](zdmh dm, zil_dm_timer t, void *ctx) {
    auto *r = static_cast<Runs *>(ctx);
    r->runs.fetch_add(1);
    const timespec now{0, 0};
    timespec left;
    const int set = zil_dm_timer_settime(dm, t, &now);
    const int get = zil_dm_timer_gettime(dm, t, &left);
    if ((set != 0 && set != EINVAL) || (get != 0 && get != 1 && get != EINVAL)) r->bad.fetch_add(1);
  };
  for (int round = 0; round < kRounds; ++round) {
    zil_dm_timer t = nullptr;
    ASSERT_EQ(zil_dm_timer_register(dm_, &t, rearm, &runs), 0);
    const int before = runs.runs.load();
    const timespec now{0, 0};
    ASSERT_EQ(zil_dm_timer_settime(dm_, t, &now), 0);
    // Half the rounds deregister once the handler ran, half at once.
    if (round % 2 == 0) {
      ASSERT_TRUE(zil::dm_test::eventually([&] { return runs.runs.load() > before; }));
    }
    ASSERT_EQ(zil_dm_timer_register(dm_, &t, nullptr, nullptr), 0);
    ASSERT_EQ(zil_dm_execute(dm_, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
  }
  EXPECT_EQ(zil_dm_destroy(&dm_), 0);
  EXPECT_EQ(runs.bad.load(), 0);
}

// On the running clock, with a thread serving: timers fire, and those still
// armed when the instance goes are freed with it.
TEST(DmTimerRunningClock, TimersFireOnAServingThreadAndDieWithTheInstance) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  zil::dm_test::Signal signal;
  static int runs = 0;
  auto count = [](zdmh, zil_dm_timer, void *ctx) {
    static_cast<zil::dm_test::Signal *>(ctx)->update([] { ++runs; });
  };
  zil_dm_timer soon = nullptr, late = nullptr;
  ASSERT_EQ(zil_dm_timer_register(dm, &soon, count, &signal), 0);
  ASSERT_EQ(zil_dm_timer_register(dm, &late, count, &signal), 0);
  zil::dm_test::Server server(dm);
  const timespec one_ms{0, 1000000}, an_hour{3600, 0};
  ASSERT_EQ(zil_dm_timer_settime(dm, late, &an_hour), 0);
  ASSERT_EQ(zil_dm_timer_settime(dm, soon, &one_ms), 0);
  ASSERT_TRUE(signal.wait([] { return runs == 1; }));
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
  server.join();
}

}  // namespace
