/*
 * Checks how jitter spreads a delay, first through zil_time_calculate_jitter and then through the
 * timer calls that start or move a zil_ptimer. A test collects the distinct results of many draws
 * in a set and compares it with the full interval expected, which catches both values outside the
 * range and values never reached. Where the range is too large to exhaust, only its bounds are
 * checked. The random generator is seeded before drawing, so a run can be repeated.
 */
#include <zil/zil_ptimer.h>
#include <zil/zil_random.h>
#include <zil/zil_time.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

// The casts need an instant that is not negative. A leftover fraction of a millisecond is
// reported, then dropped from the result.
uint64_t msec_of(const timespec &t) {
  EXPECT_EQ(t.tv_nsec % 1'000'000, 0) << "jitter leaves whole milliseconds";
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1'000'000;
}

// Every value mode can give for the delay, drawn enough times to see them all.
std::set<uint64_t> draws(timespec delay, uint32_t percent, int32_t mode, int count) {
  std::set<uint64_t> seen;
  for (int i = 0; i < count; ++i) {
    // Jitter is applied in place, so each draw starts from a fresh copy; otherwise the delay would
    // drift from one draw to the next.
    timespec t = delay;
    zil_time_calculate_jitter(&t, percent, mode);
    seen.insert(msec_of(t));
  }
  return seen;
}

std::set<uint64_t> interval(uint64_t first, uint64_t last) {
  std::set<uint64_t> all;
  for (uint64_t v = first; v <= last; ++v) all.insert(v);
  return all;
}

// The range is the delay in milliseconds times percent / 100, and a range of 0 or 1 leaves nothing
// to draw: 100 ms at 1 % gives 1. An unknown mode still cuts to whole milliseconds, while the
// other rows keep their nanoseconds. 5,000,000 s is 5,000,000,000 ms, more than 32 bits hold.
TEST(TimeJitter, ValuesThatAreNotJittered) {
  struct {
    const char *what;
    timespec in;
    uint32_t percent;
    int32_t mode;
    timespec out;
  } const cases[] = {
      {"percent 100 leaves the value as it is", {0, 1'100'000'123}, 100, 1, {0, 1'100'000'123}},
      {"percent above 100 likewise", {2, 5}, 250, 3, {2, 5}},
      {"range 1: only normalised, sub-milliseconds kept", {1, -899'999'877}, 1, 1, {0, 100'000'123}},
      {"percent 0", {3, 123}, 0, 2, {3, 123}},
      {"mode 0 cuts to whole milliseconds", {1, 234'567'891}, 50, 0, {1, 234'000'000}},
      {"mode 4 likewise", {1, 234'567'891}, 50, 4, {1, 234'000'000}},
      {"negative mode likewise", {1, 234'567'891}, 50, -1, {1, 234'000'000}},
      {"a negative delay is only normalised", {-1, 500}, 50, 3, {-1, 500}},
      {"a delay beyond 32-bit milliseconds is only normalised", {5'000'000, 7}, 50, 1, {5'000'000, 7}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    timespec t = c.in;
    zil_time_calculate_jitter(&t, c.percent, c.mode);
    EXPECT_EQ(t.tv_sec, c.out.tv_sec);
    EXPECT_EQ(t.tv_nsec, c.out.tv_nsec);
  }
}

// With a range of 10 the draw r runs from 0 to 9. Mode 1 gives 1000 - r, mode 2 gives 995 + r and
// mode 3 gives 1000 + r, so the upper end of the range itself is never reached. With 500 draws
// over ten values, missing one is practically impossible.
TEST(TimeJitter, ModesCoverExactlyTheirRange) {
  zil_random_set_seed(1);
  // 1000 ms at 1 %: range 10.
  const timespec delay{1, 0};
  struct {
    const char *what;
    int32_t mode;
    uint64_t first, last;
  } const cases[] = {
      {"mode 1 only shortens", 1, 991, 1000},
      {"mode 2 is centred", 2, 995, 1004},
      {"mode 3 only lengthens", 3, 1000, 1009},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(draws(delay, 1, c.mode, 500), interval(c.first, c.last));
  }
}

TEST(TimeJitter, SubMillisecondsAreDroppedBeforeTheDraw) {
  zil_random_set_seed(2);
  // 100.999999 ms is cut to 100, and 10 % of that is a range of 10. A fraction that was kept would
  // fail the check in msec_of.
  EXPECT_EQ(draws({0, 100'999'999}, 10, 3, 300), interval(100, 109));
}

TEST(TimeJitter, LongDelaysKeepTheirWholeRange) {
  zil_random_set_seed(3);
  // 50,000,000 ms x 99 would pass 32 bits; the range is 49,500,000 ms.
  const uint64_t ms = 50'000'000;
  // The range is far too wide to see every value, but 200 draws make it practically certain that
  // one lands well above the lower bound.
  const std::set<uint64_t> seen = draws({50'000, 0}, 99, 3, 200);
  EXPECT_GE(*seen.begin(), ms);
  EXPECT_LT(*seen.rbegin(), ms + 49'500'000);
  // A wrapped product would give a range of 6,550,327 ms.
  EXPECT_GT(*seen.rbegin(), ms + 6'550'327);
}

TEST(TimeJitter, LongerNeverWrapsToShorter) {
  zil_random_set_seed(4);
  // This is only 967,295 ms short of UINT32_MAX, while the range is 4,251,060,000 ms, so nearly
  // every draw passes 32 bits. A 32-bit sum would wrap to a shorter delay and fail the lower
  // bound.
  const uint64_t ms = 4'294'000'000;
  const std::set<uint64_t> seen = draws({4'294'000, 0}, 99, 3, 200);
  EXPECT_GE(*seen.begin(), ms);
  EXPECT_GT(*seen.rbegin(), uint64_t{UINT32_MAX}) << "lengthened past 32 bits";
}

class PtimerJitter : public testing::Test {
 protected:
  void SetUp() override {
    // Freezing the clock makes each start count from exactly 100 s; time passing between draws
    // would widen the set.
    host_timer_freeze(100, 0);
    zil_random_set_seed(5);
  }
  // Milliseconds of t after the frozen instant of 100 s.
  static uint64_t after_now(const zil_ptimer &t) { return msec_of(t) - 100'000; }
};

TEST_F(PtimerJitter, StartJittersTheDelayFromNow) {
  const timespec delay{1, 0};
  std::set<uint64_t> seen;
  for (int i = 0; i < 300; ++i) {
    zil_ptimer t;
    zil_ptimer_start_jitter(&t, &delay, 1, 2);
    seen.insert(after_now(t));
  }
  EXPECT_EQ(seen, interval(995, 1004));
  EXPECT_EQ(delay.tv_sec, 1) << "the caller's delay is not modified";

  // A negative delay is neither jittered nor subtracted: the timer is set to the frozen 100 s, not
  // to 5 ns before it.
  const timespec negative{0, -5};
  zil_ptimer t;
  zil_ptimer_start_jitter(&t, &negative, 50, 3);
  EXPECT_EQ(t.tv_sec, 100);
  EXPECT_EQ(t.tv_nsec, 0) << "a negative delay starts at now";
}

TEST_F(PtimerJitter, UpdatesJitterFromThePreviousInstant) {
  const timespec delay{1, 0};
  struct {
    const char *what;
    bool with_type;
    int32_t mode;
    uint64_t first, last;
  } const cases[] = {
      {"update_jitter only shortens", false, 0, 991, 1000},
      {"with type 3 only lengthens", true, 3, 1000, 1009},
      {"with type 2 is centred", true, 2, 995, 1004},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::set<uint64_t> seen;
    for (int i = 0; i < 300; ++i) {
      zil_ptimer t{50, 0};  // long past: the period counts from here, not from now
      // zil_ptimer_update_jitter takes no mode and covers the same values as mode 1, so the mode
      // in its row is not used.
      if (c.with_type)
        zil_ptimer_update_jitter_with_type(&t, &delay, 1, c.mode);
      else
        zil_ptimer_update_jitter(&t, &delay, 1);
      seen.insert(msec_of(t) - 50'000);
    }
    EXPECT_EQ(seen, interval(c.first, c.last));
  }
  // The timer stays at its own 50 s and does not jump to now, unlike a start with a negative
  // delay.
  zil_ptimer t{50, 0};
  const timespec negative{-1, 0};
  zil_ptimer_update_jitter(&t, &negative, 10);
  EXPECT_EQ(t.tv_sec, 50);
  EXPECT_EQ(t.tv_nsec, 0) << "a negative delay leaves the timer";
}

}  // namespace
