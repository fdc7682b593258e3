// The clock-change watch: jumps reach every registration on its own
// instance, the check timer moves with the registration that holds it, and
// a timer lost with its instance is replaced by the next registration.
//
// The check interval is the key's minimum (2 s). A jump is a one-shot
// realtime offset (clock_set_time) that the next realtime read takes: every
// trace record the library writes reads that clock, so nothing traced runs
// between clock_set_time and the check (instances are made and destroyed
// before).
#include <zil/zil_clockwatch.h>
#include <zil/zil_dm.h>
#include <zil/zil_ppm.h>
#include <zil/zil_time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "../dm/dm_testing.h"

namespace {

using zil::dm_test::DmBalance;
using zil::dm_test::Signal;

struct Told {
  uint32_t id;
  zdmh dm;
  std::thread::id thread;
};

Signal g_signal;
std::vector<Told> g_told;

void told(uint32_t id, zdmh dm, void *) {
  g_signal.update([&] { g_told.push_back({id, dm, std::this_thread::get_id()}); });
}

// Instances, each served by a client thread of its own.
class ClockWatch : public DmBalance {
 protected:
  void SetUp() override {
    ASSERT_EQ(zil_ppm_set_integer("zil.time.clock-change-check-interval-sec", 1), 0u);
    DmBalance::SetUp();
  }
  void TearDown() override {
    for (size_t i = 0; i < dms_.size(); ++i) {
      if (dms_[i] != 0) {
        EXPECT_EQ(zil_dm_destroy(&dms_[i]), 0);
      }
      servers_[i]->join();
    }
    DmBalance::TearDown();
  }
  zdmh add_instance() {
    zdmh dm = 0;
    EXPECT_EQ(zil_dm_create(&dm, "clock", 0), 0);
    dms_.push_back(dm);
    servers_.push_back(std::make_unique<zil::dm_test::Server>(dm));
    return dm;
  }
  void destroy(size_t i) {
    ASSERT_EQ(zil_dm_destroy(&dms_[i]), 0);
    servers_[i]->join();
  }
  // Wait until n callbacks were made, then take them.
  std::vector<Told> wait_told(size_t n) {
    EXPECT_TRUE(g_signal.wait([&] { return g_told.size() >= n; }));
    std::vector<Told> got;
    g_signal.update([&] { got.swap(g_told); });
    return got;
  }
  std::vector<zdmh> dms_;
  std::vector<std::unique_ptr<zil::dm_test::Server>> servers_;
};

TEST_F(ClockWatch, AJumpReachesEveryRegistrationOnItsOwnInstance) {
  const zdmh a = add_instance(), b = add_instance(), c = add_instance();
  uint32_t ids[3] = {99, 99, 99};
  ASSERT_EQ(zil_time_clock_change_register(&ids[0], a, told, nullptr), 0);
  ASSERT_EQ(zil_time_clock_change_register(&ids[1], b, told, nullptr), 0);
  ASSERT_EQ(zil_time_clock_change_register(&ids[2], c, told, nullptr), 0);
  EXPECT_EQ(ids[0], 0u);  // the first of the process
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 2u);
  clock_set_time(5);
  const std::vector<Told> got = wait_told(3);
  ASSERT_EQ(got.size(), 3u);
  std::map<uint32_t, zdmh> by_id;
  for (const Told &t : got) by_id[t.id] = t.dm;
  EXPECT_EQ(by_id, (std::map<uint32_t, zdmh>{{0, a}, {1, b}, {2, c}}));
  // Each on a thread of its own instance: three different server threads.
  EXPECT_NE(got[0].thread, got[1].thread);
  EXPECT_NE(got[1].thread, got[2].thread);
  EXPECT_NE(got[0].thread, got[2].thread);
  for (uint32_t id : ids) EXPECT_EQ(zil_time_clock_change_deregister(id), 0);
}

TEST_F(ClockWatch, DeregisteringTheHolderMovesTheCheck) {
  const zdmh a = add_instance(), b = add_instance(), c = add_instance();
  (void)a;
  uint32_t first = 0, second = 0, third = 0;
  ASSERT_EQ(zil_time_clock_change_register(&first, dms_[0], told, nullptr), 0);
  ASSERT_EQ(zil_time_clock_change_register(&second, b, told, nullptr), 0);
  ASSERT_EQ(zil_time_clock_change_register(&third, c, told, nullptr), 0);
  ASSERT_EQ(zil_time_clock_change_deregister(first), 0);
  // The check no longer needs the first instance.
  destroy(0);
  clock_set_time(5);
  const std::vector<Told> got = wait_told(2);
  ASSERT_EQ(got.size(), 2u);
  for (const Told &t : got) EXPECT_TRUE(t.id == second || t.id == third);
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_EQ(zil_time_clock_change_deregister(second), 0);
  EXPECT_EQ(zil_time_clock_change_deregister(third), 0);
}

TEST_F(ClockWatch, ATimerLostWithItsInstanceIsReplacedAndStaysWithItsHolder) {
  add_instance();
  const zdmh b = add_instance(), c = add_instance();
  uint32_t first = 0, second = 0, third = 0;
  ASSERT_EQ(zil_time_clock_change_register(&first, dms_[0], told, nullptr), 0);
  ASSERT_EQ(zil_time_clock_change_register(&second, b, told, nullptr), 0);
  destroy(0);  // the check timer goes with its instance
  // The next registration gives the watch a timer again, on its instance.
  ASSERT_EQ(zil_time_clock_change_register(&third, c, told, nullptr), 0);
  // The oldest registration does not hold the timer: removing it, and then
  // the one after it with its instance, leaves the check where it is.
  ASSERT_EQ(zil_time_clock_change_deregister(first), 0);
  ASSERT_EQ(zil_time_clock_change_deregister(second), 0);
  destroy(1);
  clock_set_time(-5);
  const std::vector<Told> got = wait_told(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, third);
  EXPECT_EQ(got[0].dm, c);
  EXPECT_EQ(zil_time_clock_change_deregister(third), 0);
}

TEST_F(ClockWatch, RefusalsAndUnknownIdentifiers) {
  const zdmh a = add_instance();
  uint32_t id = 7;
  EXPECT_EQ(zil_time_clock_change_register(nullptr, a, told, nullptr), EINVAL);
  EXPECT_EQ(zil_time_clock_change_register(&id, 0, told, nullptr), EINVAL);
  EXPECT_EQ(zil_time_clock_change_register(&id, a, nullptr, nullptr), EINVAL);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(zil_time_clock_change_deregister(12345), 0);
  // A registration on an instance that cannot take the timer leaves nothing.
  EXPECT_EQ(zil_time_clock_change_register(&id, 0x4242, told, nullptr), EINVAL);
  ASSERT_EQ(zil_time_clock_change_register(&id, a, told, nullptr), 0);
  EXPECT_EQ(zil_time_clock_change_deregister(12345), 0);
  EXPECT_EQ(zil_time_clock_change_deregister(id), 0);
}

}  // namespace
