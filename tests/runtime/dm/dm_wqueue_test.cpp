// Watched queues: one report per idle-to-busy transition in both modes,
// re-arming by the consumer, the bound, a destroyed queue that lives until
// its consumer emptied it, refusals, and producers on several threads.
#include <zil/zil_dm.h>
#include <zil/zil_ppm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "dm_testing.h"
#include "dm_watch_testing.h"

namespace {

using zil::dm_test::DmBalance;
using zil::dm_test::pump;
using zil::dm_test::traced;

// A caller item: the first word is the queue's link.
struct Item {
  void *link;
  int value;
};

struct Consumer {
  int reports = 0;
  uint32_t wq = 0;
  std::vector<int> got;
  int last_rc = 0;
};

// Drains until the queue says empty, as a consumer must.
void consume(uint32_t wq, void *ctx) {
  auto *c = static_cast<Consumer *>(ctx);
  ++c->reports;
  c->wq = wq;
  void *item = nullptr;
  while ((c->last_rc = zil_dm_watched_queue_dequeue(wq, &item)) == 0)
    c->got.push_back(static_cast<Item *>(item)->value);
}

class DmWatchedQueue : public DmBalance {
 protected:
  void SetUp() override {
    // The first creation makes the handle pool, which lives with the process.
    uint32_t warm = 0;
    ASSERT_EQ(zil_dm_watched_queue_create("warm-up", 0, nullptr, &warm), 0);
    ASSERT_EQ(zil_dm_watched_queue_destroy(&warm), 0);
    DmBalance::SetUp();
    ASSERT_EQ(zil_dm_create(&dm_, "queues", 0), 0);
    for (int i = 0; i < 8; ++i) items_[i].value = i;
  }
  void TearDown() override {
    if (wq_ != 0) {
      EXPECT_EQ(zil_dm_watched_queue_destroy(&wq_), 0);
    }
    if (dm_ != 0) {
      EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    }
    DmBalance::TearDown();
  }
  void make(uint32_t max_size, uint32_t use_mutex) {
    zil_dm_watched_queue_attr attr;
    zil_dm_watched_queue_attr_init(&attr);
    attr.max_size = max_size;
    attr.use_mutex = use_mutex;
    ASSERT_EQ(zil_dm_watched_queue_create("work", 9, &attr, &wq_), 0);
    ASSERT_NE(wq_, 0u);
  }
  zdmh dm_ = 0;
  uint32_t wq_ = 0;
  Item items_[8] = {};
};

TEST_F(DmWatchedQueue, FiveItemsOneReportThenEmptyRearms) {
  make(0, 1);
  Consumer c;
  ASSERT_EQ(zil_dm_watched_queue_register(dm_, wq_, consume, &c), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[i]), 0);
  pump(dm_);
  EXPECT_EQ(c.reports, 1);
  EXPECT_EQ(c.wq, wq_);
  EXPECT_EQ(c.got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(c.last_rc, EAGAIN);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[5]), 0);
  pump(dm_);
  EXPECT_EQ(c.reports, 2);
  EXPECT_EQ(c.got.size(), 6u);
  EXPECT_EQ(zil_dm_watched_queue_deregister(dm_, wq_), 0);
}

TEST_F(DmWatchedQueue, NoNewReportUntilTheConsumerSawItEmpty) {
  make(0, 0);
  ASSERT_EQ(zil_dm_watched_queue_xd_register(dm_, wq_), 0);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[0]), 0);
  auto events = pump(dm_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, ZIL_DM_XD_WATCHED_QUEUE);
  EXPECT_EQ(events[0].second, 9u);
  // Taken, but not seen empty: the next item posts nothing.
  void *out = nullptr;
  ASSERT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), 0);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[1]), 0);
  EXPECT_TRUE(pump(dm_).empty());
  // zil_dm_watched_queue_empty gives the armed flag its answer.
  EXPECT_EQ(zil_dm_watched_queue_empty(wq_), 0u);  // disarmed
  ASSERT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), 0);
  EXPECT_EQ(zil_dm_watched_queue_empty(wq_), 1u);  // armed again
  ASSERT_EQ(zil_dm_watched_queue_set_id(wq_, 33), 0);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[2]), 0);
  events = pump(dm_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, 33u);
  ASSERT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), 0);
  EXPECT_EQ(zil_dm_watched_queue_deregister(dm_, wq_), 0);
}

TEST_F(DmWatchedQueue, RegisteringAQueueThatHoldsItemsReportsAtOnce) {
  make(0, 1);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[0]), 0);  // unregistered: no post
  EXPECT_TRUE(pump(dm_).empty());
  Consumer c;
  ASSERT_EQ(zil_dm_watched_queue_register(dm_, wq_, consume, &c), 0);
  pump(dm_);
  EXPECT_EQ(c.reports, 1);
  EXPECT_EQ(c.got, (std::vector<int>{0}));
  EXPECT_EQ(zil_dm_watched_queue_deregister(dm_, wq_), 0);
}

TEST_F(DmWatchedQueue, AFullQueueRefusesAndKeepsItsItems) {
  make(2, 1);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[0]), 0);
  EXPECT_EQ(zil_dm_watched_queue_full(wq_), 0u);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[1]), 0);
  EXPECT_EQ(zil_dm_watched_queue_full(wq_), 1u);
  EXPECT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[2]), EINVAL);
  uint32_t size = 0;
  ASSERT_EQ(zil_dm_watched_queue_get_size(wq_, &size), 0);
  EXPECT_EQ(size, 2u);
  void *out = nullptr;
  ASSERT_EQ(zil_dm_watched_queue_peek_head(wq_, &out), 0);
  EXPECT_EQ(out, &items_[0]);
  ASSERT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), 0);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[2]), 0);  // room again
  ASSERT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), 0);
  EXPECT_EQ(out, &items_[1]);
  ASSERT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), 0);
  EXPECT_EQ(out, &items_[2]);
  EXPECT_EQ(zil_dm_watched_queue_dequeue(wq_, &out), EAGAIN);
  EXPECT_EQ(zil_dm_watched_queue_peek_head(wq_, &out), EAGAIN);
}

TEST_F(DmWatchedQueue, DestroyedAfterItsReportLivesUntilEmptied) {
  make(0, 1);
  ASSERT_EQ(zil_dm_watched_queue_xd_register(dm_, wq_), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[i]), 0);
  const uint32_t h = wq_;
  ASSERT_EQ(zil_dm_watched_queue_destroy(&wq_), 0);
  EXPECT_EQ(wq_, 0u);
  // The posted report still runs for the consumer.
  const auto events = pump(dm_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, ZIL_DM_XD_WATCHED_QUEUE);
  // Producers and registrations are refused; the consumer's side works.
  EXPECT_EQ(zil_dm_watched_queue_enqueue(h, &items_[3]), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_xd_register(dm_, h), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_set_id(h, 1), EINVAL);
  uint32_t copy = h;
  EXPECT_EQ(zil_dm_watched_queue_destroy(&copy), EINVAL);
  EXPECT_STREQ(zil_dm_watched_queue_get_name(h), "work");
  uint32_t size = 0;
  ASSERT_EQ(zil_dm_watched_queue_get_size(h, &size), 0);
  EXPECT_EQ(size, 3u);
  void *out = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zil_dm_watched_queue_dequeue(h, &out), 0);
    EXPECT_EQ(out, &items_[i]);
  }
  // The dequeue that emptied it freed the record: the handle is unknown.
  EXPECT_EQ(zil_dm_watched_queue_dequeue(h, &out), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_get_name(h), nullptr);
  EXPECT_EQ(zil_dm_watched_queue_empty(h), 1u);
}

TEST_F(DmWatchedQueue, DestroyedWhileArmedGoesAtOnce) {
  make(0, 0);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[0]), 0);  // never reported
  const uint32_t h = wq_;
  ASSERT_EQ(zil_dm_watched_queue_destroy(&wq_), 0);
  void *out = nullptr;
  EXPECT_EQ(zil_dm_watched_queue_dequeue(h, &out), EINVAL);
}

TEST_F(DmWatchedQueue, Refusals) {
  make(0, 1);
  Consumer c;
  zdmh other = 0;
  ASSERT_EQ(zil_dm_create(&other, "other", 0), 0);
  ASSERT_EQ(zil_dm_watched_queue_register(dm_, wq_, consume, &c), 0);
  EXPECT_EQ(zil_dm_watched_queue_register(other, wq_, consume, &c), EINVAL);
  EXPECT_TRUE(traced("ZDM ZDM wq reg: other zdm already registered"));
  EXPECT_EQ(zil_dm_watched_queue_register(dm_, wq_, consume, &c), EBUSY);
  EXPECT_TRUE(traced("ZDM ZDM wq reg: same zdm already registered"));
  EXPECT_EQ(zil_dm_watched_queue_xd_register(other, wq_), EINVAL);
  EXPECT_TRUE(traced("ZDM ZDM wq xd reg: other zdm already registered"));
  EXPECT_EQ(zil_dm_watched_queue_xd_register(dm_, wq_), EBUSY);
  EXPECT_TRUE(traced("ZDM ZDM wq xd reg: same zdm already registered"));
  EXPECT_EQ(zil_dm_watched_queue_register(dm_, wq_, nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_register(0, wq_, consume, &c), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_deregister(other, wq_), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_deregister(0, wq_), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_enqueue(wq_, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_dequeue(wq_, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_peek_head(wq_, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_get_size(wq_, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_get_id(wq_, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_create("x", 0, nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_destroy(nullptr), EINVAL);
  // Unknown handles.
  const uint32_t unknown = 0x12345;
  void *out = nullptr;
  EXPECT_EQ(zil_dm_watched_queue_empty(unknown), 1u);
  EXPECT_EQ(zil_dm_watched_queue_full(unknown), 0u);
  EXPECT_EQ(zil_dm_watched_queue_enqueue(unknown, &items_[0]), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_dequeue(unknown, &out), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_get_name(unknown), nullptr);
  uint32_t copy = unknown;
  EXPECT_EQ(zil_dm_watched_queue_destroy(&copy), EINVAL);
  // The first registration stands.
  uint32_t id = 0;
  ASSERT_EQ(zil_dm_watched_queue_get_id(wq_, &id), 0);
  EXPECT_EQ(id, 9u);
  ASSERT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[0]), 0);
  pump(dm_);
  EXPECT_EQ(c.reports, 1);
  EXPECT_EQ(zil_dm_watched_queue_deregister(dm_, wq_), 0);
  EXPECT_EQ(zil_dm_destroy(&other), 0);
}

TEST_F(DmWatchedQueue, AFailedPostTakesTheItemBackAndStaysArmed) {
  make(0, 1);
  zdmh gone = 0;
  ASSERT_EQ(zil_dm_create(&gone, "gone", 0), 0);
  const zdmh stale = gone;
  ASSERT_EQ(zil_dm_watched_queue_xd_register(stale, wq_), 0);
  ASSERT_EQ(zil_dm_destroy(&gone), 0);
  EXPECT_EQ(zil_dm_watched_queue_enqueue(wq_, &items_[0]), EINVAL);
  EXPECT_EQ(zil_dm_watched_queue_empty(wq_), 1u);
}

ZIL_TEST_SUITE_KEEPS(DmWatchedQueuePool, zil::test::mem_bit(ZIL_MEM_ZDT) | zil::test::mem_bit(ZIL_MEM_UTILS));

TEST(DmWatchedQueuePool, CapacityFromTheKey) {
  // The pool is made by the first creation of the process: this test's.
  ASSERT_EQ(zil_ppm_set_integer("zil.zdm.wq.max.instances", 2), 0u);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(zil_dm_watched_queue_create("a", 0, nullptr, &a), 0);
  ASSERT_EQ(zil_dm_watched_queue_create("b", 0, nullptr, &b), 0);
  EXPECT_EQ(zil_dm_watched_queue_create("c", 0, nullptr, &c), ENOMEM);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(zil_dm_watched_queue_destroy(&a), 0);
  EXPECT_EQ(zil_dm_watched_queue_destroy(&b), 0);
}

// Producers on four threads, one consumer on a pool of threads: every item
// arrives once, and each report follows an idle-to-busy transition.
TEST_F(DmWatchedQueue, ProducersOnSeveralThreads) {
  make(0, 1);
  constexpr int kPerThread = 5000, kThreads = 4;
  std::atomic<int> got{0};
  std::atomic<int> reports{0};
  struct Ctx {
    std::atomic<int> *got, *reports;
  } ctx{&got, &reports};
  ASSERT_EQ(zil_dm_watched_queue_register(
                dm_, wq_,
                [](uint32_t wq, void *p) {
                  auto *c = static_cast<Ctx *>(p);
                  c->reports->fetch_add(1);
                  void *item = nullptr;
                  while (zil_dm_watched_queue_dequeue(wq, &item) == 0) {
                    delete static_cast<Item *>(item);
                    c->got->fetch_add(1);
                  }
                },
                &ctx),
            0);
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, nullptr, nullptr), 0);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([this] {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_EQ(zil_dm_watched_queue_enqueue(wq_, new Item{nullptr, i}), 0);
    });
  for (auto &p : producers) p.join();
  EXPECT_TRUE(zil::dm_test::eventually([&] { return got.load() == kPerThread * kThreads; }));
  EXPECT_GE(reports.load(), 1);
  EXPECT_EQ(zil_dm_watched_queue_deregister(dm_, wq_), 0);
  EXPECT_EQ(zil_dm_destroy(&dm_), 0);
}

}  // namespace
