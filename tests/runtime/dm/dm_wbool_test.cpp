// Watched booleans: one report per false-to-true change, registration of a
// true boolean, one-shot and persistent registrations in both modes, and
// the refusals.
#include <zil/zil_dm.h>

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

struct Reports {
  std::atomic<int> count{0};
  zil_dm_watched_boolean *last = nullptr;
};

void report(zil_dm_watched_boolean *wb, void *ctx) {
  auto *r = static_cast<Reports *>(ctx);
  r->last = wb;
  r->count.fetch_add(1);
}

class DmWatchedBoolean : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    ASSERT_EQ(zil_dm_create(&dm_, "booleans", 0), 0);
    ASSERT_EQ(zil_dm_watched_boolean_create("flag", 42, &wb_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(zil_dm_watched_boolean_destroy(&wb_), 0);
    if (dm_ != 0) {
      EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    }
    DmBalance::TearDown();
  }
  zdmh dm_ = 0;
  zil_dm_watched_boolean *wb_ = nullptr;
};

TEST_F(DmWatchedBoolean, OneReportPerFalseToTrueChange) {
  Reports r;
  ASSERT_EQ(zil_dm_watched_boolean_register(dm_, wb_, report, &r), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 5), 0);  // true to true: nothing
  pump(dm_);
  EXPECT_EQ(r.count.load(), 1);
  EXPECT_EQ(r.last, wb_);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 0), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 2);
  uint32_t value = 0;
  ASSERT_EQ(zil_dm_watched_boolean_get(wb_, &value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
}

TEST_F(DmWatchedBoolean, RegisteringATrueBooleanReportsAtOnce) {
  Reports r;
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);  // unregistered: nothing posted
  EXPECT_TRUE(pump(dm_).empty());
  ASSERT_EQ(zil_dm_watched_boolean_register(dm_, wb_, report, &r), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 1);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
}

TEST_F(DmWatchedBoolean, OneShotReportsOnceThenIsUnregistered) {
  Reports r;
  ASSERT_EQ(zil_dm_watched_boolean_register_oneshot(dm_, wb_, report, &r), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 1);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 0), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 1);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), EINVAL);
  // It may be registered again.
  ASSERT_EQ(zil_dm_watched_boolean_register(dm_, wb_, report, &r), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 2);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
}

TEST_F(DmWatchedBoolean, ExplicitModeReportsTheEventId) {
  ASSERT_EQ(zil_dm_watched_boolean_xd_register(dm_, wb_), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  auto events = pump(dm_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, ZIL_DM_XD_WATCHED_BOOL);
  EXPECT_EQ(events[0].second, 42u);
  ASSERT_EQ(zil_dm_watched_boolean_set_id(wb_, 7), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 0), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  events = pump(dm_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, 7u);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
  // One-shot explicit: one event, then nothing.
  ASSERT_EQ(zil_dm_watched_boolean_xd_register_oneshot(dm_, wb_), 0);
  EXPECT_EQ(pump(dm_).size(), 1u);  // true already
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 0), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  EXPECT_TRUE(pump(dm_).empty());
}

TEST_F(DmWatchedBoolean, DeregisteredBeforeTheReportRanReportsNothing) {
  Reports r;
  ASSERT_EQ(zil_dm_watched_boolean_register(dm_, wb_, report, &r), 0);
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  ASSERT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 0);
}

TEST_F(DmWatchedBoolean, Refusals) {
  Reports r;
  zdmh other = 0;
  ASSERT_EQ(zil_dm_create(&other, "other", 0), 0);
  ASSERT_EQ(zil_dm_watched_boolean_register(dm_, wb_, report, &r), 0);
  EXPECT_EQ(zil_dm_watched_boolean_register(other, wb_, report, &r), EINVAL);
  EXPECT_TRUE(traced("ZDM ZDM wb reg: other zdm already registered"));
  EXPECT_EQ(zil_dm_watched_boolean_xd_register(dm_, wb_), EBUSY);
  EXPECT_TRUE(traced("ZDM ZDM wb reg: same zdm already registered"));
  EXPECT_EQ(zil_dm_watched_boolean_deregister(other, wb_), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(0, wb_), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_register(0, wb_, report, &r), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_register(dm_, wb_, nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_register_oneshot(dm_, wb_, nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_set(nullptr, 1), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_get(nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_create("x", 0, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_destroy(nullptr), EINVAL);
  zil_dm_watched_boolean *none = nullptr;
  EXPECT_EQ(zil_dm_watched_boolean_destroy(&none), EINVAL);
  EXPECT_EQ(zil_dm_watched_boolean_get_name(nullptr), nullptr);
  EXPECT_STREQ(zil_dm_watched_boolean_get_name(wb_), "flag");
  uint32_t id = 0;
  ASSERT_EQ(zil_dm_watched_boolean_get_id(wb_, &id), 0);
  EXPECT_EQ(id, 42u);
  // The refusals left the first registration in place.
  ASSERT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
  pump(dm_);
  EXPECT_EQ(r.count.load(), 1);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
  EXPECT_EQ(zil_dm_destroy(&other), 0);
}

TEST_F(DmWatchedBoolean, AFailedPostKeepsTheValue) {
  zdmh gone = 0;
  ASSERT_EQ(zil_dm_create(&gone, "gone", 0), 0);
  const zdmh stale = gone;
  Reports r;
  ASSERT_EQ(zil_dm_watched_boolean_register(stale, wb_, report, &r), 0);
  ASSERT_EQ(zil_dm_destroy(&gone), 0);
  EXPECT_EQ(zil_dm_watched_boolean_set(wb_, 1), EINVAL);
  uint32_t value = 0;
  ASSERT_EQ(zil_dm_watched_boolean_get(wb_, &value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(stale, wb_), 0);
}

// Producers on several threads race to set the flag; the consumer clears
// it after each report: every report follows a false-to-true change, and
// one change is never reported twice.
TEST_F(DmWatchedBoolean, ConcurrentSetsPostOncePerChange) {
  std::atomic<int> reports{0};
  struct Ctx {
    std::atomic<int> *reports;
  } ctx{&reports};
  ASSERT_EQ(zil_dm_watched_boolean_register(
                dm_, wb_,
                [](zil_dm_watched_boolean *wb, void *c) {
                  static_cast<Ctx *>(c)->reports->fetch_add(1);
                  zil_dm_watched_boolean_set(wb, 0);
                },
                &ctx),
            0);
  zil::dm_test::Server server(dm_);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([this] {
      for (int i = 0; i < 2000; ++i) EXPECT_EQ(zil_dm_watched_boolean_set(wb_, 1), 0);
    });
  for (auto &p : producers) p.join();
  // The last set is reported: the flag ends cleared by the handler.
  EXPECT_TRUE(zil::dm_test::eventually([&] {
    uint32_t v = 1;
    zil_dm_watched_boolean_get(wb_, &v);
    return v == 0;
  }));
  EXPECT_GE(reports.load(), 1);
  EXPECT_LE(reports.load(), 8000);
  EXPECT_EQ(zil_dm_watched_boolean_deregister(dm_, wb_), 0);
  EXPECT_EQ(zil_dm_destroy(&dm_), 0);
  server.join();
}

}  // namespace
