/*
 * Checks timers that are nothing more than a timespec holding the instant of expiry, with {0, 0}
 * meaning stopped. The arithmetic and comparison tests feed tables of values, many of them not
 * normalised or at the limits of time_t, to functions that need no clock. The fixture's tests
 * freeze the host clock and move it by hand, so instants can be checked to the nanosecond.
 * Starting a timer reads that clock, while updating one builds on the instant already stored.
 */
#include <zil/zil_ptimer.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr time_t kSecMax = std::numeric_limits<time_t>::max();
constexpr time_t kSecMin = std::numeric_limits<time_t>::min();

// Compares both fields as they stand, without normalising: {1, 1500000000} does not match {2,
// 500000000}. This lets the tests check the form of a result as well as its value.
testing::AssertionResult at(const timespec &t, time_t sec, long nsec) {
  if (t.tv_sec == sec && t.tv_nsec == nsec) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "{" << t.tv_sec << ", " << t.tv_nsec << "}, expected {"
                                     << sec << ", " << nsec << "}";
}

using Arith = void (*)(struct timespec *, const struct timespec *, const struct timespec *);

// A normalised result has nanoseconds from 0 to 999999999 and leaves the sign to the seconds, so
// minus 1 ns is {-1, 999999999}. Results beyond time_t stop at {kSecMax, 999999999} or {kSecMin,
// 0}.
TEST(PtimerArith, SumsAndDifferencesAreNormalised) {
  // For INT32_MIN, adding three seconds' worth to -2147483648 gives 852516352, so 5 s becomes 2 s.
  // INT32_MAX twice is 4294967294 ns, or 4 s and 294967294 ns.
  struct {
    const char *what;
    Arith op;
    timespec a, b, out;
  } const cases[] = {
      {"add carries one second", zil_ptimer_add_timespec, {1, 600'000'000}, {2, 700'000'000}, {4, 300'000'000}},
      {"add keeps {0, 0}", zil_ptimer_add_timespec, {0, 0}, {0, 0}, {0, 0}},
      {"add_delta turns {0, 0} into {0, 1}", zil_ptimer_add_delta, {0, 0}, {0, 0}, {0, 1}},
      {"add_delta of a sum that is exactly zero", zil_ptimer_add_delta, {-1, 999'999'999}, {0, 1}, {0, 1}},
      {"a positive delay with negative nanoseconds", zil_ptimer_add_timespec, {1, -300'000'000}, {0, 0}, {0, 700'000'000}},
      {"nanoseconds at INT32_MIN borrow three seconds", zil_ptimer_add_timespec, {5, INT32_MIN}, {0, 0}, {2, 852'516'352}},
      {"nanoseconds at INT32_MAX twice", zil_ptimer_add_timespec, {0, INT32_MAX}, {0, INT32_MAX}, {4, 294'967'294}},
      {"opposite extremes cancel", zil_ptimer_add_timespec, {kSecMax, 0}, {kSecMin, 0}, {-1, 0}},
      {"past the last second clamps", zil_ptimer_add_delta, {kSecMax, 999'999'999}, {0, 1}, {kSecMax, 999'999'999}},
      {"seconds that overflow clamp", zil_ptimer_add_timespec, {kSecMax, 0}, {kSecMax, 0}, {kSecMax, 999'999'999}},
      {"before the first second clamps", zil_ptimer_add_timespec, {kSecMin, 0}, {0, -1}, {kSecMin, 0}},
      {"diff is the second minus the first", zil_ptimer_diff_timespec, {5, 0}, {3, 0}, {-2, 0}},
      {"diff of equal values is {0, 1}", zil_ptimer_diff_timespec, {5, 0}, {5, 0}, {0, 1}},
      {"diff of values equal once normalised", zil_ptimer_diff_timespec, {1, 1'500'000'000}, {2, 500'000'000}, {0, 1}},
      {"diff of minus 1 ns", zil_ptimer_diff_timespec, {0, 1}, {0, 0}, {-1, 999'999'999}},
      {"diff with a borrow", zil_ptimer_diff_timespec, {1, 900'000'000}, {3, 100'000'000}, {1, 200'000'000}},
      {"diff too large clamps", zil_ptimer_diff_timespec, {kSecMin, 0}, {kSecMax, 0}, {kSecMax, 999'999'999}},
      {"diff too small clamps", zil_ptimer_diff_timespec, {kSecMax, 0}, {kSecMin, 0}, {kSecMin, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Negative nanoseconds are not a normalised result, so an output that was never written fails
    // in every row.
    timespec out{-9, -9};
    const timespec a = c.a;
    const timespec b = c.b;
    c.op(&out, &a, &b);
    EXPECT_TRUE(at(out, c.out.tv_sec, c.out.tv_nsec));
    EXPECT_TRUE(at(a, c.a.tv_sec, c.a.tv_nsec)) << "inputs are not modified";
    EXPECT_TRUE(at(b, c.b.tv_sec, c.b.tv_nsec));
  }
}

TEST(PtimerArith, OutputMayBeAnInput) {
  timespec t{1, 700'000'000};
  zil_ptimer_add_timespec(&t, &t, &t);
  EXPECT_TRUE(at(t, 3, 400'000'000));
  const timespec later{5, 0};
  zil_ptimer_diff_timespec(&t, &t, &later);
  EXPECT_TRUE(at(t, 1, 600'000'000));
}

TEST(PtimerCompare, AllSixOperators) {
  struct {
    const char *what;
    timespec a, b;
    int expected[6];  // ==, !=, >, >=, <, <=
  } const cases[] = {
      {"less by seconds", {1, 999'999'999}, {2, 0}, {0, 1, 0, 0, 1, 1}},
      {"less by nanoseconds", {2, 1}, {2, 2}, {0, 1, 0, 0, 1, 1}},
      {"equal", {2, 5}, {2, 5}, {1, 0, 0, 1, 0, 1}},
      {"equal once normalised", {1, 1'500'000'000}, {2, 500'000'000}, {1, 0, 0, 1, 0, 1}},
      {"greater", {3, 0}, {2, 999'999'999}, {0, 1, 1, 1, 0, 0}},
      {"seconds are signed", {-1, 0}, {0, 0}, {0, 1, 0, 0, 1, 1}},
      {"extremes", {kSecMax, 999'999'999}, {kSecMin, 0}, {0, 1, 1, 1, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Operator codes run from 1 to 6 in the order of the columns, hence the index op - 1. The
    // codes 0 and 7, just outside, answer 0.
    for (uint32_t op = 1; op <= 6; ++op) {
      SCOPED_TRACE(op);
      EXPECT_EQ(zil_ptimer_compare(&c.a, op, &c.b), c.expected[op - 1]);
    }
    EXPECT_EQ(zil_ptimer_compare(&c.a, 0, &c.b), 0);
    EXPECT_EQ(zil_ptimer_compare(&c.a, 7, &c.b), 0);
  }
  const timespec t{1, 0};
  // A null operand gives 0 even for the inequality operator.
  EXPECT_EQ(zil_ptimer_compare(nullptr, ZIL_PTIMER_NE, &t), 0);
  EXPECT_EQ(zil_ptimer_compare(&t, ZIL_PTIMER_NE, nullptr), 0);
}

// The result is one of the two pointers passed in, not a copy, so the test compares addresses. A
// stopped timer loses to a running one although {0, 0} is the smaller value.
TEST(PtimerCompare, SoonestIgnoresStoppedTimers) {
  struct {
    const char *what;
    timespec a, b;
    bool first;
  } const cases[] = {
      {"both stopped: the first", {0, 0}, {0, 0}, true},
      {"first stopped", {0, 0}, {5, 0}, false},
      {"second stopped", {5, 0}, {0, 0}, true},
      {"earlier first", {4, 0}, {5, 0}, true},
      {"earlier second", {5, 1}, {5, 0}, false},
      {"tie: the first", {5, 0}, {5, 0}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_ptimer_soonest(&c.a, &c.b), c.first ? &c.a : &c.b);
  }
  timespec copy{};
  zil_ptimer_copy_timestamp(&cases[3].a, &copy);
  EXPECT_TRUE(at(copy, 4, 0));
}

// Every test starts with the monotonic clock frozen at 100 s.
class Ptimer : public testing::Test {
 protected:
  void SetUp() override { host_timer_freeze(100, 0); }
  // Time left until expiry. The odd starting value shows up in a failure if the call writes
  // nothing.
  static timespec left(const zil_ptimer &t) {
    timespec out{-9, -9};
    zil_ptimer_left_sleeping(&out, &t);
    return out;
  }
};

TEST_F(Ptimer, RunsSleepsAndExpiresWithTheClock) {
  zil_ptimer t;
  const timespec delay{2, 0};
  zil_ptimer_start(&t, &delay);
  EXPECT_TRUE(at(t, 102, 0));
  EXPECT_TRUE(zil_ptimer_running(&t));
  EXPECT_TRUE(zil_ptimer_running_and_sleeping(&t));
  EXPECT_FALSE(zil_ptimer_running_and_awake(&t));
  EXPECT_FALSE(zil_ptimer_awake(&t));
  EXPECT_TRUE(at(left(t), 2, 0));

  // The clock moves in nanoseconds: one short of 2 s leaves the timer asleep with exactly 1 ns to
  // go.
  host_timer_advance(1'999'999'999);
  EXPECT_TRUE(zil_ptimer_running_and_sleeping(&t));
  EXPECT_TRUE(at(left(t), 0, 1));

  host_timer_advance(1);
  EXPECT_FALSE(zil_ptimer_running_and_sleeping(&t));
  // Reaching the instant already counts as awake, and an expired timer goes on running until it is
  // stopped.
  EXPECT_TRUE(zil_ptimer_running_and_awake(&t));
  EXPECT_TRUE(zil_ptimer_awake(&t));
  EXPECT_TRUE(at(left(t), 0, 0)) << "exactly at the instant";

  host_timer_advance(500'000'000);
  EXPECT_TRUE(at(left(t), 0, 0)) << "past the instant";
  timespec elapsed;
  // The time left stops at zero, but the elapsed time goes on counting: 102.5 - 102 is 0.5 s.
  zil_ptimer_elapsed_time(&elapsed, &t);
  EXPECT_TRUE(at(elapsed, 0, 500'000'000));

  zil_ptimer_stop(&t);
  EXPECT_TRUE(at(t, 0, 0));
  EXPECT_FALSE(zil_ptimer_running(&t));
  EXPECT_FALSE(zil_ptimer_running_and_sleeping(&t));
  EXPECT_FALSE(zil_ptimer_running_and_awake(&t));
}

TEST_F(Ptimer, StartFromNow) {
  // The sign is judged on the delay as given, before normalising. {-1, 2000000000} would add up to
  // 1 s but counts as negative and starts at 100, while {1, -300000000} has positive seconds and
  // ends at 100.7.
  struct {
    const char *what;
    timespec frozen, delay, at;
  } const cases[] = {
      {"delay {0, 0} runs at now", {100, 0}, {0, 0}, {100, 0}},
      {"negative nanoseconds start at now", {100, 0}, {0, -5}, {100, 0}},
      {"negative seconds start at now", {100, 0}, {-1, 999'999'999}, {100, 0}},
      {"{1, -300000000} is 0.7 s", {100, 0}, {1, -300'000'000}, {100, 700'000'000}},
      {"negative seconds with carrying nanoseconds still count as negative", {100, 0}, {-1, 2'000'000'000}, {100, 0}},
      {"a start at {0, 0} is moved to {0, 1}", {0, 0}, {0, 0}, {0, 1}},
      {"a negative delay at {0, 0} likewise", {0, 0}, {0, -1}, {0, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host_timer_freeze(static_cast<int32_t>(c.frozen.tv_sec), static_cast<int32_t>(c.frozen.tv_nsec));
    // Start must overwrite whatever the timer held, so it begins with an invalid value.
    zil_ptimer t{-9, -9};
    zil_ptimer_start(&t, &c.delay);
    EXPECT_TRUE(at(t, c.at.tv_sec, c.at.tv_nsec));
    EXPECT_TRUE(zil_ptimer_running(&t));
  }
}

TEST_F(Ptimer, UpdateCountsFromThePreviousInstant) {
  // The clock stands at 100 s in each row, so 50 + 10 = 60 shows that it is not consulted. A
  // negative delay leaves the instant alone here, whereas start falls back to now.
  struct {
    const char *what;
    timespec t, delay, out;
  } const cases[] = {
      {"next period from the old instant, not from now", {50, 0}, {10, 0}, {60, 0}},
      {"{0, 0} plus {0, 0} gives {0, 1}", {0, 0}, {0, 0}, {0, 1}},
      {"a negative delay changes nothing", {50, 0}, {-1, 500}, {50, 0}},
      {"negative nanoseconds change nothing", {50, 0}, {0, -1}, {50, 0}},
      {"{1, -300000000} is 0.7 s", {50, 0}, {1, -300'000'000}, {50, 700'000'000}},
      {"an instant past the end of time clamps", {kSecMax, 0}, {kSecMax, 0}, {kSecMax, 999'999'999}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zil_ptimer t = c.t;
    zil_ptimer_update(&t, &c.delay);
    EXPECT_TRUE(at(t, c.out.tv_sec, c.out.tv_nsec));
  }
}

TEST_F(Ptimer, RunningMeansNotZeroAndNanosecondsInRange) {
  struct {
    const char *what;
    zil_ptimer t;
    int running;
  } const cases[] = {
      {"stopped", {0, 0}, 0},
      {"1 ns", {0, 1}, 1},
      {"nanoseconds out of range", {5, 1'000'000'000}, 0},
      {"last nanosecond of a second", {5, 999'999'999}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Only zero or non-zero is compared, so the call may return any non-zero value for a running
    // timer.
    EXPECT_EQ(zil_ptimer_running(&c.t) != 0, c.running != 0);
  }
}

TEST_F(Ptimer, ElapsedIsNegativeForAFutureInstant) {
  const timespec since{101, 250'000'000};
  timespec out;
  zil_ptimer_elapsed_time(&out, &since);
  // 100 - 101.25 is -1.25 s, which in normalised form is -2 s plus 750000000 ns.
  EXPECT_TRUE(at(out, -2, 750'000'000));
}

TEST_F(Ptimer, IntervalIncludesBothEnds) {
  const timespec start{100, 0};
  const timespec delta{5, 0};
  struct {
    const char *what;
    int32_t sec, nsec;
    int inside;
  } const cases[] = {
      {"just before the start", 99, 999'999'999, 0},
      {"at the start", 100, 0, 1},
      {"inside", 102, 500'000'000, 1},
      {"at the end", 105, 0, 1},
      {"just after the end", 105, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The interval stays at 100 s to 105 s and the clock moves across it; 1 ns past 105 s is
    // already outside.
    host_timer_freeze(c.sec, c.nsec);
    EXPECT_EQ(zil_ptimer_in_interval(&start, &delta), c.inside);
  }
}

}  // namespace
