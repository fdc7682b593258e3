// The system clocks are replaced for this program: clock_gettime below takes
// the place of the C library's for libzil too, so that realtime instants are
// exact and a failing read can be staged.
#include <zil/zil_ptimer.h>
#include <zil/zil_time.h>

#include <morv/host_ctl.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// A pending failure is served before the fixed instant, so a clock can fail once and then answer
// with its staged value. In its default state the struct stages nothing and reads reach the
// kernel.
struct StagedClock {
  bool fixed = false;
  timespec now{};
  int failures = 0;  // reads still to fail
};

StagedClock g_realtime;
StagedClock g_monotonic;

// A clock id other than these two gives null, which clock_gettime takes as a request for the real
// clock.
StagedClock *staged(clockid_t clock) {
  if (clock == CLOCK_REALTIME) return &g_realtime;
  if (clock == CLOCK_MONOTONIC) return &g_monotonic;
  return nullptr;
}

}  // namespace

// Staged failures come first, then a fixed instant, then the kernel. A failure uses up one count
// and leaves the output untouched, which lets tests check that their filler values survive.
extern "C" int clock_gettime(clockid_t clock, struct timespec *out) noexcept {
  if (StagedClock *s = staged(clock)) {
    if (s->failures > 0) {
      --s->failures;
      errno = EINVAL;
      return -1;
    }
    if (s->fixed) {
      *out = s->now;
      return 0;
    }
  }
  // The raw system call is needed because a call to clock_gettime by name would come straight back
  // here. It returns -1 and sets errno by itself on failure.
  return static_cast<int>(syscall(SYS_clock_gettime, clock, out));
}

namespace {

// The staged clocks last for one test; gtest times its tests on them too.
class TimeClock : public testing::Test {
 protected:
  void TearDown() override {
    g_realtime = {};
    g_monotonic = {};
  }
};

// This also resets the failure count to 0, so a test must stage its failures after this call.
void set_realtime(time_t sec, long nsec) { g_realtime = {true, {sec, nsec}, 0}; }

timespec realtime() {
  // The filler -7 makes a read that returns 0 without writing anything show up in the comparison
  // that follows.
  timespec t{-7, -7};
  EXPECT_EQ(zil_time_get_timespec_realtime(&t), 0);
  return t;
}

testing::AssertionResult at(const timespec &t, time_t sec, long nsec) {
  if (t.tv_sec == sec && t.tv_nsec == nsec) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "{" << t.tv_sec << ", " << t.tv_nsec << "}, expected {"
                                     << sec << ", " << nsec << "}";
}

TEST_F(TimeClock, MonotonicReadsTheHostTimestamp) {
  host_timer_freeze(100, 250);
  timespec t{};
  EXPECT_EQ(zil_time_get_timespec(&t), 0);
  EXPECT_TRUE(at(t, 100, 250));
  // From 100 s and 250 ns, 1.5 s more passes the second boundary and gives 101 s and 500,000,250
  // ns.
  host_timer_advance(1'500'000'000);
  EXPECT_EQ(zil_ptimer_get_time(&t), 0);
  EXPECT_TRUE(at(t, 101, 500'000'250));
  EXPECT_EQ(zil_time_get_timespec(nullptr), EINVAL);
}

TEST_F(TimeClock, OffsetShiftsExactlyOneRealtimeRead) {
  set_realtime(1'000, 5);
  EXPECT_TRUE(at(realtime(), 1'000, 5));
  clock_set_time(3600);
  EXPECT_TRUE(at(realtime(), 4'600, 5));
  EXPECT_TRUE(at(realtime(), 1'000, 5)) << "the offset is used up";

  clock_set_time(10);
  // Had the two offsets been added up, the next read would give 990; only the last one counts, so
  // it gives 1,000 - 20 = 980.
  clock_set_time(-20);
  timespec t{};
  // zil_get_time draws on the same one-shot offset as zil_time_get_timespec_realtime: its first
  // read is shifted and its second is not.
  EXPECT_EQ(zil_get_time(&t), 0);
  EXPECT_TRUE(at(t, 980, 5)) << "a second offset replaces the first";
  EXPECT_EQ(zil_get_time(&t), 0);
  EXPECT_TRUE(at(t, 1'000, 5));
  EXPECT_EQ(zil_time_get_timespec_realtime(nullptr), EINVAL);
  EXPECT_EQ(zil_get_time(nullptr), EINVAL);
}

TEST_F(TimeClock, FailedRealtimeReadKeepsTheOffset) {
  set_realtime(1'000, 0);
  clock_set_time(3600);
  g_realtime.failures = 1;
  timespec t{-7, -7};
  errno = 0;
  EXPECT_EQ(zil_time_get_timespec_realtime(&t), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(at(t, -7, -7)) << "nothing written on failure";
  EXPECT_TRUE(at(realtime(), 4'600, 0)) << "the offset waits for a read that succeeds";
  EXPECT_TRUE(at(realtime(), 1'000, 0));
}

TEST_F(TimeClock, OffsetNearTheEndOfTimeIsClamped) {
  const time_t max = std::numeric_limits<time_t>::max();
  set_realtime(max - 10, 7);
  // Adding the offset to a second count 10 below the maximum would overflow. The result is the
  // largest timespec, so the staged 7 ns gives way to 999,999,999.
  clock_set_time(INT32_MAX);
  EXPECT_TRUE(at(realtime(), max, 999'999'999));
}

// This needs a boot instant that has not been computed yet: one kept from an earlier call would be
// returned in place of 989. 1,000 s 100 ns minus 10 s 200 ns borrows a second and leaves 989 s
// 999,999,900 ns.
TEST_F(TimeClock, BootInstantIsComputedOnceAndKept) {
  set_realtime(1'000, 100);
  g_monotonic = {true, {10, 200}, 0};
  clock_set_time(50);
  timespec boot{};
  EXPECT_EQ(zil_time_get_boot_timespec(&boot), 0);
  EXPECT_TRUE(at(boot, 989, 999'999'900)) << "realtime minus monotonic, with a borrow";
  EXPECT_TRUE(at(realtime(), 1'050, 100)) << "the boot instant neither uses nor takes the offset";

  set_realtime(5'000, 0);
  EXPECT_EQ(zil_time_get_boot_timespec(&boot), 0);
  EXPECT_TRUE(at(boot, 989, 999'999'900)) << "later clock changes do not move it";
  EXPECT_EQ(zil_time_get_boot_timespec(nullptr), EINVAL);
}

// The monotonic read fails on the first try and the realtime read on the second. The monotonic
// clock then moves to 20, so the good read gives 1,000 - 20 = 980; 990 would betray a value kept
// from a failed try.
TEST_F(TimeClock, FailedBootReadIsNotCached) {
  set_realtime(1'000, 0);
  g_monotonic = {true, {10, 0}, 1};
  timespec boot{-7, -7};
  EXPECT_EQ(zil_time_get_boot_timespec(&boot), -1);
  EXPECT_TRUE(at(boot, -7, -7));
  g_realtime.failures = 1;
  EXPECT_EQ(zil_time_get_boot_timespec(&boot), -1);
  g_monotonic.now = {20, 0};
  EXPECT_EQ(zil_time_get_boot_timespec(&boot), 0);
  EXPECT_TRUE(at(boot, 980, 0));
}

// Boot is fixed at 1,000 - 10 = 990 s. The reads then give 1,005.5 - 990 = 15.5 s, the same plus
// the 60 s offset, and 900 - 990 = -90 s, so the result has to be signed.
TEST_F(TimeClock, BootTimeFollowsTheRealtimeClock) {
  set_realtime(1'000, 0);
  g_monotonic = {true, {10, 0}, 0};
  timespec boot{};
  ASSERT_EQ(zil_time_get_boot_timespec(&boot), 0);
  set_realtime(1'005, 500'000'000);
  EXPECT_EQ(zil_time_get_boot_time(), 15'500);
  clock_set_time(60);
  EXPECT_EQ(zil_time_get_boot_time(), 75'500) << "the realtime read is offset-aware";
  set_realtime(900, 0);
  EXPECT_EQ(zil_time_get_boot_time(), -90'000) << "a clock set back before boot";
}

TEST_F(TimeClock, IcmpTimeIsMillisecondsSinceMidnight) {
  // 12 h 34 min 56 s is 45,296 s, and the 0.4 ms beyond the 789 is dropped.
  set_realtime(1'608'381'296, 789'400'000);  // 2020-12-19 12:34:56.7894 UTC
  EXPECT_EQ(zil_time_get_icmp_time(), 45'296'789u);
  set_realtime(1'608'336'000, 0);  // midnight
  EXPECT_EQ(zil_time_get_icmp_time(), 0u);
}

// POSIX zone strings count hours west of UTC as positive, so AEST-10 lies ten hours east and gives
// +36,000. None of these zones has a daylight saving rule, so the staged date does not affect the
// offset.
TEST_F(TimeClock, ZoneOffsetEastOfUtc) {
  set_realtime(1'608'381'296, 0);
  struct {
    const char *tz;
    int32_t offset;
  } const cases[] = {{"UTC0", 0}, {"AEST-10", 36'000}, {"EST5", -18'000}, {"IST-5:30", 19'800}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    int32_t out = 7;
    EXPECT_EQ(zil_time_get_tzone_offset(&out), 0);
    EXPECT_EQ(out, c.offset);
  }
  int32_t out = 7;
  // The offset is worked out for the current realtime instant, so a failed clock read fails the
  // whole call and leaves the output at 7.
  g_realtime.failures = 1;
  EXPECT_EQ(zil_time_get_tzone_offset(&out), -1);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(zil_time_get_tzone_offset(nullptr), EINVAL);
}

}  // namespace
