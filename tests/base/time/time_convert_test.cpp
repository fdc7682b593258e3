/*
 * Checks the arithmetic that turns a timespec into milliseconds, NTP timestamps and sys_timestamp
 * records and back, and the absolute difference of two instants. Most conversions run through
 * tables, with SCOPED_TRACE naming the row that fails. Functions that return a status write
 * through a pointer, and where a row expects a failure the output is preset to a filler that must
 * survive. The short forms return the value itself, so they can only answer 0 when they fail.
 */
#include <zil/zil_time.h>

#include <morv/timer.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace {

constexpr time_t kSecMax = std::numeric_limits<time_t>::max();

struct MsecCase {
  const char *what;
  timespec in;
  uint64_t msec64;
};

// The input is normalised first, then half a millisecond is added before the division. So {1,
// -300'000'000} becomes 0 s and 700,000,000 ns, which is 700, and 499,999,900 ns rounds to 500 ms
// and gives 1500. A negative instant wraps in the unsigned result: -1 s gives 2^64 - 1000.
TEST(TimeConvert, TimespecToMsec64RoundsHalfUp) {
  const MsecCase cases[] = {
      {"zero", {0, 0}, 0},
      {"just below half a millisecond rounds down", {1, 499'999}, 1000},
      {"half a millisecond rounds up", {1, 500'000}, 1001},
      {"1.4999999 s", {1, 499'999'900}, 1500},
      {"rounding carries into the next second", {0, 999'500'000}, 1000},
      {"1 ns is no millisecond", {0, 1}, 0},
      {"{2, 499999}", {2, 499'999}, 2000},
      {"negative seconds give the two's complement", {-1, 0}, uint64_t{0} - 1000},
      {"negative nanoseconds borrow from the seconds", {1, -300'000'000}, 700},
      {"nanoseconds beyond a second carry", {0, 2'000'500'000}, 2001},
      {"largest 32-bit seconds", {INT32_MAX, 999'999'999}, 2'147'483'648'000ull},
  };
  for (const MsecCase &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t out = 7;
    EXPECT_EQ(zil_time_timespec_to_msec64(&c.in, &out), 0);
    EXPECT_EQ(out, c.msec64);
    EXPECT_EQ(zil_timespec_to_msec64(&c.in), c.msec64);
  }
}

// UINT32_MAX milliseconds are 4,294,967 s and 295 ms. Half a millisecond more rounds up to 2^32,
// so the range has to be checked after rounding. A negative instant is refused here, although the
// 64-bit form returns its two's complement.
TEST(TimeConvert, TimespecToMsecRefusesWhatDoesNotFit) {
  struct {
    const char *what;
    timespec in;
    int rc;
    uint32_t msec;
  } const cases[] = {
      {"largest value that fits", {4'294'967, 295'000'000}, 0, UINT32_MAX},
      {"rounding up past 32 bits", {4'294'967, 295'500'000}, EFAULT, 0},
      {"one millisecond too many", {4'294'967, 296'000'000}, EFAULT, 0},
      {"negative instant", {-1, 0}, EFAULT, 0},
      {"ordinary value", {12, 345'600'000}, 0, 12'346},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t out = 7;
    EXPECT_EQ(zil_time_timespec_to_msec(&c.in, &out), c.rc);
    EXPECT_EQ(out, c.rc == 0 ? c.msec : 7u) << "untouched on failure";
    // The short form gives 0 for a value that does not fit, so its caller cannot tell that from a
    // true zero.
    EXPECT_EQ(zil_timespec_to_msec(&c.in), c.msec);
  }
}

// The limit lies in the seconds, which must not exceed INT32_MAX. 500 << 32 is 2,147,483,648,000
// ms, or 2^31 s, just one millisecond above the largest accepted value.
TEST(TimeConvert, MsecToTimespecIsExact) {
  struct {
    const char *what;
    uint64_t ms;
    int rc;
    timespec out;
  } const cases[] = {
      {"zero", 0, 0, {0, 0}},
      {"below a second", 999, 0, {0, 999'000'000}},
      {"largest u32", UINT32_MAX, 0, {4'294'967, 295'000'000}},
      {"largest accepted 64-bit value", 2'147'483'647'999ull, 0, {INT32_MAX, 999'000'000}},
      {"seconds would need 32 bits", 500ull << 32, EINVAL, {-5, -5}},
      {"far beyond", UINT64_MAX, EINVAL, {-5, -5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    timespec out{-5, -5};
    EXPECT_EQ(zil_time_msec64_to_timespec(c.ms, &out), c.rc);
    EXPECT_EQ(out.tv_sec, c.out.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.out.tv_nsec);
    // Any 32-bit count stays below 4,294,968 s, so the narrow function cannot hit that limit and
    // must agree with the wide one.
    if (c.ms <= UINT32_MAX) {
      timespec out32{-5, -5};
      EXPECT_EQ(zil_time_msec_to_timespec(static_cast<uint32_t>(c.ms), &out32), 0);
      EXPECT_EQ(out32.tv_sec, c.out.tv_sec);
      EXPECT_EQ(out32.tv_nsec, c.out.tv_nsec);
    }
  }
}

// NTP counts seconds from 1900, which puts 1970 at 2,208,988,800, and its fraction is in units of
// 2^-32 s. 2,085,978,496 plus that constant is exactly 2^32, so the seconds wrap to 0. For
// 999,999,999 ns the exact fraction is about 4,294,967,291.7, which is cut, not rounded.
TEST(TimeConvert, NtpTimestampsBothWays) {
  struct {
    const char *what;
    timespec ts;
    zil_ntp_ts ntp;
  } const to_ntp[] = {
      {"the 1970 epoch", {0, 0}, {2'208'988'800u, 0}},
      {"half a second is 2^31", {0, 500'000'000}, {2'208'988'800u, 0x80000000u}},
      {"the fraction truncates", {0, 999'999'999}, {2'208'988'800u, 4'294'967'291u}},
      {"seconds wrap modulo 2^32", {2'085'978'496, 0}, {0, 0}},
      {"before 1970", {-1, 0}, {2'208'988'799u, 0}},
  };
  for (const auto &c : to_ntp) {
    SCOPED_TRACE(c.what);
    zil_ntp_ts out{1, 1};
    EXPECT_EQ(zil_time_timespec_to_ntp_ts(&c.ts, &out), 0);
    EXPECT_EQ(out.seconds, c.ntp.seconds);
    EXPECT_EQ(out.fraction, c.ntp.fraction);
  }

  // The way back keeps the upper 16 bits of the fraction and multiplies them by 15258, so the
  // largest result is 65,535 x 15258 = 999,933,030 ns. The seconds match the distance from 1970
  // read as a signed 32-bit number: 2,208,988,799 gives -1, while 0 gives +2,085,978,496.
  struct {
    const char *what;
    zil_ntp_ts ntp;
    timespec ts;
  } const from_ntp[] = {
      {"2^31 drops to 32768 x 15258", {2'208'988'800u, 0x80000000u}, {0, 499'974'144}},
      {"the low 16 bits are dropped", {2'208'988'800u, 0xFFFFu}, {0, 0}},
      {"largest fraction stays below 999934000", {2'208'988'800u, UINT32_MAX}, {0, 999'933'030}},
      {"the second before 1970", {2'208'988'799u, 0}, {-1, 0}},
      {"NTP second 0 wraps forward", {0, 0}, {2'085'978'496, 0}},
  };
  for (const auto &c : from_ntp) {
    SCOPED_TRACE(c.what);
    timespec out{1, 1};
    EXPECT_EQ(zil_time_ntp_ts_to_timespec(&c.ntp, &out), 0);
    EXPECT_EQ(out.tv_sec, c.ts.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.ts.tv_nsec);
  }
}

TEST(TimeConvert, NtpRoundTripLosesLessThan67Microseconds) {
  for (long ns = 0; ns < 1'000'000'000; ns += 7'777'777) {
    const timespec in{1'600'000'000, ns};
    zil_ntp_ts ntp;
    timespec back;
    ASSERT_EQ(zil_time_timespec_to_ntp_ts(&in, &ntp), 0);
    ASSERT_EQ(zil_time_ntp_ts_to_timespec(&ntp, &back), 0);
    ASSERT_EQ(back.tv_sec, in.tv_sec);
    ASSERT_LE(back.tv_nsec, ns) << "never later than the original";
    ASSERT_LT(ns - back.tv_nsec, 67'000) << ns;
  }
}

TEST(TimeConvert, SysTimestampCopiesBothWords) {
  const timespec in{123'456, 789};
  sys_timestamp record{};
  zil_timespec_to_sys_timestamp(&in, &record);
  EXPECT_EQ(record.sec, 123'456);
  EXPECT_EQ(record.nsec, 789);
  timespec back{};
  zil_sys_timestamp_to_timespec(&record, &back);
  EXPECT_EQ(back.tv_sec, in.tv_sec);
  EXPECT_EQ(back.tv_nsec, in.tv_nsec);
}

// Both instants are normalised and the earlier one is taken from the later, so the argument order
// does not matter. Equal instants give 1 ns in place of zero. The last row's distance is twice the
// largest time_t and is cut to the largest timespec.
TEST(TimeConvert, DiffIsAbsoluteAndNeverZero) {
  struct {
    const char *what;
    timespec a, b, out;
  } const cases[] = {
      {"equal values give 1 ns", {5, 0}, {5, 0}, {0, 1}},
      {"values equal once normalised", {1, 1'500'000'000}, {2, 500'000'000}, {0, 1}},
      {"a after b", {5, 0}, {3, 500'000'000}, {1, 500'000'000}},
      {"a before b", {3, 500'000'000}, {5, 0}, {1, 500'000'000}},
      {"across zero", {-1, 0}, {1, 0}, {2, 0}},
      {"too far apart to fit is clamped", {-kSecMax, 0}, {kSecMax, 0}, {kSecMax, 999'999'999}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    timespec out{-9, -9};
    EXPECT_EQ(zil_time_diff(&c.a, &c.b, &out), 0);
    EXPECT_EQ(out.tv_sec, c.out.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.out.tv_nsec);
  }
}

// Each pointer is null in turn while the others are valid, so every argument's own check is
// exercised. The two short forms have no status and return 0.
TEST(TimeConvert, NullArgumentsAreRefused) {
  timespec ts{1, 0};
  uint64_t ms64 = 0;
  uint32_t ms = 0;
  zil_ntp_ts ntp{};
  EXPECT_EQ(zil_time_timespec_to_msec64(nullptr, &ms64), EINVAL);
  EXPECT_EQ(zil_time_timespec_to_msec64(&ts, nullptr), EINVAL);
  EXPECT_EQ(zil_timespec_to_msec64(nullptr), 0u);
  EXPECT_EQ(zil_time_timespec_to_msec(nullptr, &ms), EINVAL);
  EXPECT_EQ(zil_time_timespec_to_msec(&ts, nullptr), EINVAL);
  EXPECT_EQ(zil_timespec_to_msec(nullptr), 0u);
  EXPECT_EQ(zil_time_msec_to_timespec(1, nullptr), EINVAL);
  EXPECT_EQ(zil_time_msec64_to_timespec(1, nullptr), EINVAL);
  EXPECT_EQ(zil_time_timespec_to_ntp_ts(nullptr, &ntp), EINVAL);
  EXPECT_EQ(zil_time_timespec_to_ntp_ts(&ts, nullptr), EINVAL);
  EXPECT_EQ(zil_time_ntp_ts_to_timespec(nullptr, &ts), EINVAL);
  EXPECT_EQ(zil_time_ntp_ts_to_timespec(&ntp, nullptr), EINVAL);
  EXPECT_EQ(zil_time_diff(nullptr, &ts, &ts), EINVAL);
  EXPECT_EQ(zil_time_diff(&ts, nullptr, &ts), EINVAL);
  EXPECT_EQ(zil_time_diff(&ts, &ts, nullptr), EINVAL);
}

}  // namespace
