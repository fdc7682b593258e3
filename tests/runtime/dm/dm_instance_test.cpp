// Instances and deferred calls: creation, names, lookup, destruction, the
// order of deferred calls, and destroy racing every state of the threads.
#include <zil/zil_cerr.h>
#include <zil/zil_dm.h>
#include <zil/zil_ppm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dm_testing.h"

namespace {

// The trace buffers of a first trace, the main thread's decode buffer of
// the codes it traces and the dispatch manager's process-wide state live as
// long as the process.
ZIL_TEST_SUITE_KEEPS(DmInstancePool, zil::test::mem_bit(ZIL_MEM_ZDT) | zil::test::mem_bit(ZIL_MEM_UTILS));

using zil::dm_test::DmBalance;
using zil::dm_test::eventually;
using zil::dm_test::Server;
using zil::dm_test::Signal;

class DmInstance : public DmBalance {};

TEST_F(DmInstance, NamesAndThePublicHandle) {
  static const char kMine[] = "mine";
  struct Case {
    const char *what;
    const char *name;
    uint32_t flags;
    const char *want_name;
    bool is_public;
  };
  const Case cases[] = {
      {"a private instance without a name", nullptr, ZIL_DM_FLAG_PRIVATE, "PRIVATE ZDM", false},
      {"a public instance without a name", nullptr, 0, "PUBLIC ZDM", true},
      {"a given name is kept as given", kMine, 0, kMine, true},
  };
  EXPECT_EQ(zil_dm_get_handle(), 0u);
  std::vector<zdmh> made;
  zdmh first_public = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zdmh dm = 0;
    ASSERT_EQ(zil_dm_create(&dm, c.name, c.flags), 0);
    ASSERT_NE(dm, 0u);
    EXPECT_STREQ(zil_dm_get_name(dm), c.want_name);
    if (c.name) {
      EXPECT_EQ(zil_dm_get_name(dm), c.name) << "kept, not copied";
    }
    EXPECT_EQ(zil_dm_is_handle(dm), dm);
    if (c.is_public && first_public == 0) first_public = dm;
    EXPECT_EQ(zil_dm_get_handle(), first_public) << "the first public instance in creation order";
    made.push_back(dm);
  }
  // Destroying the cached public instance gives the next one.
  zdmh gone = first_public;
  ASSERT_EQ(zil_dm_destroy(&gone), 0);
  EXPECT_EQ(gone, 0u);
  EXPECT_EQ(zil_dm_get_handle(), made[2]);
  EXPECT_EQ(zil_dm_is_handle(first_public), 0u);
  EXPECT_STREQ(zil_dm_get_name(first_public), "Invalid ZDM");
  EXPECT_STREQ(zil_dm_get_name(0), "Invalid ZDM");
  EXPECT_EQ(zil_dm_get_native_evm(), nullptr);
  for (zdmh dm : {made[0], made[2]}) ASSERT_EQ(zil_dm_destroy(&dm), 0);
  EXPECT_EQ(zil_dm_get_handle(), 0u);
}

TEST_F(DmInstance, RefusalsLeaveNothingBehind) {
  zdmh dm = 77;
  EXPECT_EQ(zil_dm_create_from_native_dm(&dm, nullptr, 0, 1), EOPNOTSUPP);
  EXPECT_EQ(dm, 0u) << "a failed creation leaves no handle in *out";
  EXPECT_EQ(zil_dm_create(nullptr, nullptr, 0), EINVAL);
  EXPECT_EQ(zil_dm_destroy(nullptr), EINVAL);
  zdmh unknown = 0x12345;
  EXPECT_EQ(zil_dm_destroy(&unknown), EINVAL);

  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  EXPECT_EQ(zil_dm_execute(dm, nullptr, nullptr, 0), EINVAL);
  zdmh copy = dm;
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
  EXPECT_EQ(zil_dm_destroy(&copy), EINVAL) << "a second destroy of the same handle";
  EXPECT_EQ(zil_dm_execute(copy, [](zdmh, void *, uint64_t) {}, nullptr, 0), EINVAL);
  EXPECT_EQ(zil_dm_wait(copy), EINVAL);
  EXPECT_EQ(zil_dm_dispatch(copy), EINVAL);
}

TEST_F(DmInstance, DisconnectHandlersAreNotSupported) {
  EXPECT_EQ(zil_dm_disconnect_register(0, 0, nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(zil_dm_disconnect_deregister(0, 0), EOPNOTSUPP);
}

struct Log {
  std::vector<uint64_t> ran;
  std::vector<zdmh> on;
};

void log_call(zdmh dm, void *data, uint64_t modifier) {
  auto *log = static_cast<Log *>(data);
  log->ran.push_back(modifier);
  log->on.push_back(dm);
}

TEST_F(DmInstance, DeferredCallsRunOldestFirstOnOneThread) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  Log log;
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(zil_dm_execute(dm, log_call, &log, i), 0);
  // One wake-up runs the whole batch queued before it.
  ASSERT_EQ(zil_dm_wait(dm), 0);
  ASSERT_EQ(zil_dm_dispatch(dm), 0);
  EXPECT_EQ(log.ran, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(log.on, std::vector<zdmh>(5, dm)) << "handlers get the instance's handle";
  // Nothing is left: a poll finds no event.
  EXPECT_EQ(zil_dm_xdispatch(dm, nullptr, nullptr), EAGAIN);
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

// A handler may queue on its own instance; the new call runs after the
// ones queued before it.
TEST_F(DmInstance, HandlersMayQueueOnTheirOwnInstance) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  static Log log;
  log = {};
  auto requeue = [](zdmh self, void *, uint64_t n) {
    log.ran.push_back(n);
    if (n < 3) {
      EXPECT_EQ(zil_dm_execute(self, log_call, &log, n + 10), 0);
    }
  };
  ASSERT_EQ(zil_dm_execute(dm, requeue, nullptr, 1), 0);
  ASSERT_EQ(zil_dm_execute(dm, requeue, nullptr, 2), 0);
  while (log.ran.size() < 4) {
    ASSERT_EQ(zil_dm_wait(dm), 0);
    ASSERT_EQ(zil_dm_dispatch(dm), 0);
  }
  EXPECT_EQ(log.ran, (std::vector<uint64_t>{1, 2, 11, 12}));
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

TEST_F(DmInstance, AnExplicitEventEndsTheBatch) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  static Log log;
  log = {};
  auto sets_event = [](zdmh, void *, uint64_t n) {
    log.ran.push_back(n);
    zil_dm_xd_set(ZIL_DM_XD_WATCHED_BOOL, 41);
  };
  ASSERT_EQ(zil_dm_execute(dm, log_call, &log, 1), 0);
  ASSERT_EQ(zil_dm_execute(dm, sets_event, nullptr, 2), 0);
  ASSERT_EQ(zil_dm_execute(dm, log_call, &log, 3), 0);
  ASSERT_EQ(zil_dm_wait(dm), 0);
  uint32_t code = 0, id = 0;
  ASSERT_EQ(zil_dm_xdispatch(dm, &code, &id), 0);
  EXPECT_EQ(code, ZIL_DM_XD_WATCHED_BOOL);
  EXPECT_EQ(id, 41u);
  EXPECT_EQ(log.ran, (std::vector<uint64_t>{1, 2})) << "the call behind waits for the next wake-up";
  // The pipe still holds its byte and is armed: the next poll runs the rest.
  EXPECT_EQ(zil_dm_xdispatch(dm, &code, &id), EAGAIN);
  EXPECT_EQ(log.ran, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(zil_dm_xdispatch(dm, nullptr, nullptr), EAGAIN);

  // Plain dispatch does not deliver an explicit event.
  ASSERT_EQ(zil_dm_execute(dm, sets_event, nullptr, 4), 0);
  ASSERT_EQ(zil_dm_wait(dm), 0);
  EXPECT_EQ(zil_dm_dispatch(dm), EOPNOTSUPP);
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

TEST_F(DmInstance, DispatchNeedsAThreadThatWaitedOnTheInstance) {
  zdmh a = 0, b = 0;
  ASSERT_EQ(zil_dm_create(&a, nullptr, 0), 0);
  ASSERT_EQ(zil_dm_create(&b, nullptr, 0), 0);
  std::thread([a] {
    EXPECT_EQ(zil_dm_dispatch(a), ENOENT) << "a thread that never waited";
    EXPECT_EQ(zil_dm_xdispatch(a, nullptr, nullptr), ENOENT);
  }).join();
  ASSERT_EQ(zil_dm_execute(a, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
  ASSERT_EQ(zil_dm_wait(a), 0);
  EXPECT_EQ(zil_dm_dispatch(b), ENOENT) << "this thread last waited on another instance";
  EXPECT_EQ(zil_dm_dispatch(a), 0);
  ASSERT_EQ(zil_dm_destroy(&a), 0);
  ASSERT_EQ(zil_dm_destroy(&b), 0);
}

// Calls from many producers all run, each producer's in its order.
TEST_F(DmInstance, ManyProducersOneServer) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  constexpr int kProducers = 4;
  constexpr uint64_t kCalls = 2000;
  struct Seen {
    uint64_t next[kProducers] = {};
    bool in_order = true;
    std::atomic<uint64_t> total{0};
    Signal done;
  } seen;
  auto record = [](zdmh, void *data, uint64_t m) {
    auto *s = static_cast<Seen *>(data);
    const uint64_t producer = m >> 32, n = m & 0xFFFFFFFF;
    if (s->next[producer] != n) s->in_order = false;
    s->next[producer] = n + 1;
    s->done.update([s] { s->total.fetch_add(1); });
  };
  Server server(dm);
  std::vector<std::thread> producers;
  for (uint64_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kCalls; ++i)
        ASSERT_EQ(zil_dm_execute(dm, record, &seen, (p << 32) | i), 0);
    });
  for (auto &t : producers) t.join();
  ASSERT_TRUE(seen.done.wait([&] { return seen.total.load() == kProducers * kCalls; }));
  EXPECT_TRUE(seen.in_order);
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

// The handle pool holds "zil.zdm.max.instances" instances; a creation
// beyond it fails with 12 and leaves nothing behind.
TEST(DmInstancePool, AFullHandlePoolRefusesWithNoMemory) {
  ASSERT_EQ(zil_ppm_set_integer("zil.zdm.max.instances", 2), 0u);
  zdmh a = 0, b = 0, c = 5;
  ASSERT_EQ(zil_dm_create(&a, nullptr, 0), 0);
  ASSERT_EQ(zil_dm_create(&b, nullptr, 0), 0);
  // The refusal's trace decodes the pool's code into the error buffer: the
  // thread's decode buffer and the trace buffer are made on first use and kept.
  cerr_strerror(0);
  EXPECT_EQ(zil_dm_execute(0, nullptr, nullptr, 0), EINVAL);
  const auto blocks = zil::test::library_blocks();
  const uint32_t slabs = host_slab_live_pools();
  const int fds = zil::dm_test::open_descriptors();
  EXPECT_EQ(zil_dm_create(&c, nullptr, 0), ENOMEM);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(zil::test::library_blocks(), blocks);
  EXPECT_EQ(host_slab_live_pools(), slabs);
  EXPECT_EQ(zil::dm_test::open_descriptors(), fds);
  ASSERT_EQ(zil_dm_destroy(&a), 0);
  EXPECT_EQ(zil_dm_create(&c, nullptr, 0), 0) << "a destroyed instance's handle is free again";
  ASSERT_EQ(zil_dm_destroy(&b), 0);
  ASSERT_EQ(zil_dm_destroy(&c), 0);
}

// ---- destroy racing every state of the threads ----

struct RaceCase {
  const char *id;     // the test's name
  const char *what;
  int servers;        // client threads serving with wait and dispatch
  int producers;      // threads queueing calls until the destroy refuses them
  bool slow_handlers; // handlers that take a while, so destroy meets them running
  bool pool;          // a growing pool (1 idle, up to 8)
  bool timers;        // timers that keep re-arming
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.what; }

const RaceCase kRaceCases[] = {
    {"Idle", "idle: threads blocked in their wait", 3, 0, false, false, false},
    {"Dispatching", "dispatching: handlers running on client threads", 3, 2, true, false, false},
    {"Busy", "busy: a stream of short calls", 2, 3, false, false, false},
    {"PoolGrowing", "pool threads growing under blocking handlers", 0, 2, true, true, false},
    {"PoolClientsTimers", "pool and client threads with timers", 2, 1, false, true, true},
    {"Timers", "timers only, one waiting thread", 1, 0, false, false, true},
    {"Unserved", "nobody serving at all", 0, 2, false, false, false},
};

void slow_call(zdmh, void *, uint64_t) {
  for (int i = 0; i < 50; ++i) sched_yield();
}
void quick_call(zdmh, void *, uint64_t) {}

void rearm(zdmh dm, zil_dm_timer timer, void *) {
  const timespec soon{0, 100000};
  zil_dm_timer_settime(dm, timer, &soon);
}

class DmDestroyRace : public DmBalance, public testing::WithParamInterface<RaceCase> {};

TEST_P(DmDestroyRace, DestroyAlwaysReturns) {
  const RaceCase &c = GetParam();
  SCOPED_TRACE(c.what);
  std::mt19937 random(12345);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    zdmh dm = 0;
    ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
    if (c.pool) {
      zil_dm_threadpool_attr attr{1, 2, 8, nullptr, nullptr};
      ASSERT_EQ(zil_dm_threadpool_create(dm, 0, &attr, nullptr), 0);
    }
    if (c.timers) {
      for (int i = 0; i < 4; ++i) {
        zil_dm_timer t = nullptr;
        ASSERT_EQ(zil_dm_timer_register(dm, &t, rearm, nullptr), 0);
        const timespec delay{0, 50000L * i};
        ASSERT_EQ(zil_dm_timer_settime(dm, t, &delay), 0);
      }
    }
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < c.servers; ++i) servers.push_back(std::make_unique<Server>(dm));
    std::atomic<uint64_t> queued{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < c.producers; ++i)
      producers.emplace_back([&] {
        while (zil_dm_execute(dm, c.slow_handlers ? slow_call : quick_call, nullptr, 0) == 0)
          queued.fetch_add(1, std::memory_order_relaxed);
      });
    // Let the threads get going for a random stretch of work.
    const uint64_t until = random() % 64;
    if (c.producers > 0) {
      ASSERT_TRUE(eventually([&] { return queued.load() >= until; }));
    }
    zdmh victim = dm;
    ASSERT_EQ(zil_dm_destroy(&victim), 0);
    for (auto &t : producers) t.join();
    for (auto &s : servers) s->join();
    EXPECT_EQ(zil_dm_execute(dm, quick_call, nullptr, 0), EINVAL);
  }
}

INSTANTIATE_TEST_SUITE_P(States, DmDestroyRace, testing::ValuesIn(kRaceCases),
                         [](const testing::TestParamInfo<RaceCase> &row) {
                           return std::string(row.param.id);
                         });

}  // namespace
