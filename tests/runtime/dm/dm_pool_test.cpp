// Thread pools: how many threads start, growth and shrinking between the
// limits, many producers, failed starts, and the end of every pool thread
// with the instance. Thread starts and ends are counted through the thread
// wrappers' hooks.
#include <pthread.h>

#include <zil/zil_dm.h>
#include <zil/zil_ppm.h>
#include <zil/zil_thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "dm_testing.h"

namespace {

using zil::dm_test::DmBalance;
using zil::dm_test::eventually;
using zil::dm_test::Signal;

std::atomic<int> g_started{0};
std::atomic<int> g_ended{0};
std::atomic<int> g_fail_start{-1};  // the start (counted from 0) to refuse
std::atomic<uint32_t> g_stack_percent{0};

int counting_create(pthread_t *out, const char *, const zil_thread_attr *attr,
                    zil_thread_local_data *data) {
  static std::atomic<int> attempts{0};
  if (attempts.fetch_add(1) == g_fail_start) return EAGAIN;
  if (attr) g_stack_percent = attr->stack_percent;
  const int rc = pthread_create(
      out, nullptr,
      [](void *d) { return zil_thread_start(static_cast<zil_thread_local_data *>(d)); }, data);
  if (rc == 0) g_started.fetch_add(1);
  return rc;
}

void counting_exit(void *) { g_ended.fetch_add(1); }

class DmPool : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    zil_thread_set_create_fn(counting_create);
    zil_thread_set_exit_fn(counting_exit);
    ASSERT_EQ(zil_dm_create(&dm_, "pool", 0), 0);
  }
  void TearDown() override {
    if (dm_) {
      EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    }
    EXPECT_TRUE(eventually([] { return g_ended == g_started; })) << "a pool thread outlived it";
    DmBalance::TearDown();
  }
  zdmh dm_ = 0;
};

// Blocks handlers until opened, and counts those inside.
struct Gate {
  Signal signal;
  int inside = 0;
  bool open = false;
  static void call(zdmh, void *data, uint64_t) {
    auto *gate = static_cast<Gate *>(data);
    gate->signal.update([gate] { ++gate->inside; });
    EXPECT_TRUE(gate->signal.wait([gate] { return gate->open; }));
    gate->signal.update([gate] { --gate->inside; });
  }
};

TEST_F(DmPool, ThreadsStartedAtCreation) {
  struct Case {
    const char *what;
    zil_dm_threadpool_attr attr;
    int enforce_max;  // "zil.dm.threads.enforce.max"; 0: not set
    int want_started;
    uint16_t want_min_wait, want_max_wait, want_max;  // the record afterwards
  };
  const Case cases[] = {
      {"zeros take the keys' defaults: min_wait 2, plus one below max_wait 4",
       {0, 0, 0, nullptr, nullptr}, 0, 3, 2, 4, 10},
      {"1, 1, 1 starts exactly one", {1, 1, 1, nullptr, nullptr}, 0, 1, 1, 1, 1},
      {"5, 2, 1 is raised to 5, 5, 5", {5, 2, 1, nullptr, nullptr}, 0, 5, 5, 2, 1},
      {"enforce.max 3 caps 2, 4, 10 at 2, 3, 3", {2, 4, 10, nullptr, nullptr}, 3, 3, 2, 3, 3},
      {"limits above 32767 stay large instead of wrapping negative",
       {1, 40000, 40000, nullptr, nullptr}, 0, 2, 1, 40000, 40000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.enforce_max) {
      ASSERT_EQ(zil_ppm_set_integer("zil.dm.threads.enforce.max", c.enforce_max), 0u);
    }
    zdmh dm = 0;
    ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
    zil_dm_threadpool_attr attr = c.attr;
    const int before = g_started;
    ASSERT_EQ(zil_dm_threadpool_create(dm, 0, &attr, nullptr), 0);
    EXPECT_EQ(g_started - before, c.want_started);
    EXPECT_EQ(attr.min_wait, c.want_min_wait);
    EXPECT_EQ(attr.max_wait, c.want_max_wait);
    EXPECT_EQ(attr.max, c.want_max);
    EXPECT_EQ(zil_dm_threadpool_create(dm, 0, &attr, nullptr), EBUSY) << "a second pool";
    ASSERT_EQ(zil_dm_destroy(&dm), 0);
    zil_ppm_remove("zil.dm.threads.enforce.max");
  }
  // Without a record, the keys' defaults.
  const int before = g_started;
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, nullptr, nullptr), 0);
  EXPECT_EQ(g_started - before, 3);
}

TEST_F(DmPool, AttributeRecordsAndRefusals) {
  EXPECT_EQ(zil_dm_threadpool_attr_init(nullptr), EINVAL);
  ASSERT_EQ(zil_ppm_set_integer("zil.dm.threads.max", 7), 0u);
  zil_dm_threadpool_attr attr{9, 9, 9, zil_dm_wait, zil_dm_dispatch};
  ASSERT_EQ(zil_dm_threadpool_attr_init(&attr), 0);
  EXPECT_EQ(attr.min_wait, 2);
  EXPECT_EQ(attr.max_wait, 4);
  EXPECT_EQ(attr.max, 7);
  EXPECT_EQ(attr.wait_fn, nullptr);
  EXPECT_EQ(attr.dispatch_fn, nullptr);
  zil_ppm_remove("zil.dm.threads.max");
  EXPECT_EQ(zil_dm_threadpool_create(0x777, 0, nullptr, nullptr), EINVAL);
}

// A thread-attribute record whose stack percent is 0 gets 1 percent, and
// the pool's threads start with the attributes.
TEST_F(DmPool, PoolThreadsUseTheThreadAttributes) {
  zil_thread_attr tattr;
  ASSERT_EQ(zil_thread_attr_init(&tattr), 0);
  tattr.stack_percent = 0;
  zil_dm_threadpool_attr attr{1, 1, 1, nullptr, nullptr};
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, &tattr), 0);
  EXPECT_EQ(tattr.stack_percent, 1u);
  EXPECT_EQ(g_stack_percent, 1u);
  ASSERT_EQ(zil_dm_destroy(&dm_), 0);
  ASSERT_TRUE(eventually([] { return g_ended == g_started; }));
  zil_thread_attr_destroy(&tattr);
}

// 1, 2, 3: two threads at first; a third once both are busy, never a
// fourth; when the work is done, the one idle thread too many ends.
TEST_F(DmPool, GrowsToMaxAndShrinksToMaxWait) {
  zil_dm_threadpool_attr attr{1, 2, 3, nullptr, nullptr};
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, nullptr), 0);
  EXPECT_EQ(g_started, 2);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(zil_dm_execute(dm_, Gate::call, &gate, 0), 0);
  ASSERT_TRUE(gate.signal.wait([&] { return gate.inside == 3; }));
  // Each thread decided on growth before its handler ran.
  EXPECT_EQ(g_started, 3);
  gate.signal.update([&] { gate.open = true; });
  ASSERT_TRUE(gate.signal.wait([&] { return gate.inside == 0; }));
  ASSERT_TRUE(eventually([] { return g_ended == 1; }));
  EXPECT_EQ(g_started, 3);
}

// The calling thread joins the pool: with 1, 1, 1 no thread is started and
// the caller serves the instance until it is destroyed, then ends.
TEST_F(DmPool, TheCallerCanJoinThePool) {
  static zdmh dm;
  dm = dm_;
  pthread_t caller;
  ASSERT_EQ(pthread_create(
                &caller, nullptr,
                [](void *) -> void * {
                  zil_dm_threadpool_attr attr{1, 1, 1, nullptr, nullptr};
                  // Returns only when it fails.
                  return reinterpret_cast<void *>(
                      static_cast<intptr_t>(zil_dm_threadpool_create(dm, 1, &attr, nullptr)));
                },
                nullptr),
            0);
  static std::atomic<pthread_t> served_by;
  Signal ran;
  ASSERT_EQ(zil_dm_execute(
                dm_,
                [](zdmh, void *signal, uint64_t) {
                  static_cast<Signal *>(signal)->update([] { served_by = pthread_self(); });
                },
                &ran, 0),
            0);
  ASSERT_TRUE(ran.wait([&] { return pthread_equal(served_by.load(), caller); }));
  EXPECT_EQ(g_started, 0);
  ASSERT_EQ(zil_dm_destroy(&dm_), 0);
  void *result = reinterpret_cast<void *>(1);
  ASSERT_EQ(pthread_join(caller, &result), 0);
  EXPECT_EQ(result, nullptr) << "the caller ended as a pool thread";
  g_started.fetch_add(1);  // the caller's own end was counted too
}

// A thread that fails to start ends the creation: the threads started are
// joined, the instance has no pool, and a new creation may follow.
TEST_F(DmPool, AFailedStartLeavesNoPool) {
  g_fail_start = 1;
  zil_dm_threadpool_attr attr{2, 4, 10, nullptr, nullptr};
  EXPECT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, nullptr), EAGAIN);
  EXPECT_EQ(g_started, 1);
  EXPECT_EQ(g_ended, 0) << "the started thread was joined, not run as a pool thread";
  g_started = 0;
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, nullptr), 0);
  EXPECT_EQ(g_started, 3);
}

// A wait function that fails ends its thread.
TEST_F(DmPool, AFailingWaitFunctionEndsItsThread) {
  zil_dm_threadpool_attr attr{2, 2, 2, [](zdmh) { return EIO; }, nullptr};
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, nullptr), 0);
  EXPECT_TRUE(eventually([] { return g_ended == 2; }));
  EXPECT_EQ(g_started, 2);
}

// Every call of every producer runs; one pool thread runs them in order,
// four run at most four at a time.
TEST_F(DmPool, ManyProducers) {
  struct Case {
    const char *what;
    uint16_t threads;
    int producers;
  };
  const Case cases[] = {
      {"one producer, one thread", 1, 1},
      {"four producers, one thread", 1, 4},
      {"one producer, four threads", 4, 1},
      {"four producers, four threads", 4, 4},
  };
  constexpr uint64_t kCalls = 3000;
  struct Tally {
    std::atomic<uint64_t> done{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    uint64_t next[4] = {};
    bool in_order = true;
    Signal finished;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zdmh dm = 0;
    ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
    zil_dm_threadpool_attr attr{c.threads, c.threads, c.threads, nullptr, nullptr};
    ASSERT_EQ(zil_dm_threadpool_create(dm, 0, &attr, nullptr), 0);
    Tally tally;
    const bool ordered = c.threads == 1;
    auto run = [](zdmh, void *data, uint64_t m) {
      auto *t = static_cast<Tally *>(data);
      const int now = t->inside.fetch_add(1) + 1;
      int most = t->most_inside.load();
      while (now > most && !t->most_inside.compare_exchange_weak(most, now)) {
      }
      const uint64_t producer = m >> 32 & 0x7FFF, n = m & 0xFFFFFFFF;
      if (m >> 63) {  // the pool has one thread: check the order
        if (t->next[producer] != n) t->in_order = false;
        t->next[producer] = n + 1;
      }
      t->inside.fetch_sub(1);
      t->finished.update([t] { t->done.fetch_add(1); });
    };
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < static_cast<uint64_t>(c.producers); ++p)
      producers.emplace_back([&, p] {
        for (uint64_t i = 0; i < kCalls; ++i)
          ASSERT_EQ(zil_dm_execute(dm, run, &tally,
                                   (uint64_t{ordered} << 63) | (p << 32) | i),
                    0);
      });
    for (auto &t : producers) t.join();
    ASSERT_TRUE(tally.finished.wait([&] { return tally.done == kCalls * c.producers; }));
    EXPECT_TRUE(tally.in_order);
    EXPECT_LE(tally.most_inside.load(), c.threads);
    ASSERT_EQ(zil_dm_destroy(&dm), 0);
  }
}

// Destroying the instance ends every pool thread, busy ones after their
// handler returns.
TEST_F(DmPool, DestroyEndsEveryPoolThread) {
  zil_dm_threadpool_attr attr{3, 6, 8, nullptr, nullptr};
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, &attr, nullptr), 0);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(zil_dm_execute(dm_, Gate::call, &gate, 0), 0);
  ASSERT_TRUE(gate.signal.wait([&] { return gate.inside == 5; }));
  std::thread destroyer([this] { EXPECT_EQ(zil_dm_destroy(&dm_), 0); });
  gate.signal.update([&] { gate.open = true; });
  destroyer.join();
  EXPECT_EQ(gate.inside, 0) << "destroy returned before the pool threads left";
  EXPECT_TRUE(eventually([] { return g_ended == g_started; }));
}

}  // namespace
