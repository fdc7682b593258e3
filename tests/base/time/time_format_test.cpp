/*
 * Checks the text made from durations and instants: the compact duration form, strftime-style
 * calendar text and the fixed default stamp. Results that depend on local time rest on the
 * process-wide TZ setting, so use_zone must run before the formatting call. The duration function
 * returns a status and cuts its text to fit, while the calendar and stamp functions return the
 * number of characters without the NUL, or 0 when they refuse.
 */
#include <zil/zil_time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// 2020-12-19 12:34:56.789 UTC, a Saturday.
constexpr timespec kStamp{1'608'381'296, 789'000'000};

void use_zone(const char *tz) {
  // The environment change alone need not reach the C library's zone data; tzset makes it take
  // effect.
  setenv("TZ", tz, 1);
  tzset();
}

// Below one day the text is a clock; from there on it shows two neighbouring units and hides the
// rest. 25 days are 3 weeks and 4 days. UINT64_MAX ms is 213,503,982,334 whole days, which makes
// 584,942,417 years of 365 days and 129 days over, shown as 18 weeks.
TEST(TimeFormat, DurationTextShowsTheTwoLargestUnits) {
  constexpr uint64_t kDay = 86'400'000;
  struct {
    const char *what;
    uint64_t ms;
    const char *text;
  } const cases[] = {
      {"zero", 0, "00:00:00"},
      {"a minute and five seconds", 65'000, "00:01:05"},
      {"milliseconds are dropped", 65'999, "00:01:05"},
      {"last moment of a day", kDay - 1, "23:59:59"},
      {"one day", kDay, "1d00h"},
      {"days and hours", 5 * kDay + 7 * 3'600'000, "5d07h"},
      {"one week", 7 * kDay, "1w0d"},
      {"weeks and days", 25 * kDay, "3w4d"},
      {"a year of 365 days", 365 * kDay, "1y0w"},
      {"years and weeks, leftover days hidden", (365 + 14 + 3) * kDay, "1y2w"},
      {"the largest value", UINT64_MAX, "584942417y18w"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[32];
    EXPECT_EQ(zil_time_msec64_to_string(c.ms, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(TimeFormat, DurationTextIsCutToTheBuffer) {
  char buf[8];
  // The fill shows where writing stops: a length of 4 leaves room for three characters and the
  // NUL, so buf[4] must stay as it was.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(zil_time_msec64_to_string(65'000, buf, 4), 0);
  EXPECT_STREQ(buf, "00:");
  EXPECT_EQ(buf[4], 'x') << "nothing written past len";
  EXPECT_EQ(zil_time_msec64_to_string(65'000, buf, 0), EINVAL);
  EXPECT_EQ(buf[0], '0') << "len 0 writes nothing";
  EXPECT_EQ(zil_time_msec64_to_string(65'000, nullptr, 8), EINVAL);
}

// The text has 19 characters and needs 20 bytes, so a length of 19 gives 0. EST5 lies five hours
// west of UTC, which turns 12:34:56 into 07:34:56.
TEST(TimeFormat, CalendarTextInUtcOrLocalTime) {
  use_zone("EST5");
  struct {
    const char *what;
    int32_t zone;
    uint32_t len;
    uint32_t result;
    const char *text;
  } const cases[] = {
      {"zone 1 is UTC", 1, 32, 19, "2020-12-19 12:34:56"},
      {"zone 2 is local time", 2, 32, 19, "2020-12-19 07:34:56"},
      {"no room for the NUL", 1, 19, 0, nullptr},
      {"zone 0", 0, 32, 0, nullptr},
      {"zone 3", 3, 32, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[32] = "";
    EXPECT_EQ(zil_time_format_timespec2(&kStamp, "%Y-%m-%d %H:%M:%S", c.zone, buf, c.len), c.result);
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
    }
  }
  char buf[32];
  // The same argument 1 selects UTC in zil_time_format_timespec2, yet here the hour is still the
  // local 07.
  EXPECT_EQ(zil_time_format_timespec(&kStamp, "%H:%M", 1, buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "07:34") << "always local time";
  EXPECT_EQ(zil_time_format_timespec2(nullptr, "%H", 1, buf, sizeof buf), 0u);
  EXPECT_EQ(zil_time_format_timespec2(&kStamp, nullptr, 1, buf, sizeof buf), 0u);
  EXPECT_EQ(zil_time_format_timespec2(&kStamp, "%H", 1, nullptr, sizeof buf), 0u);
  EXPECT_EQ(zil_time_format_timespec2(&kStamp, "%H", 1, buf, 0), 0u);
}

TEST(TimeFormat, DefaultStampText) {
  struct {
    const char *what;
    const char *tz;
    int32_t zone;
    timespec t;
    uint32_t result;
    const char *text;
  } const cases[] = {
      {"local time in UTC", "UTC0", 2, kStamp, 27, "Sat Dec 19 12:34:56.789 UTC"},
      {"zone 1 names GMT", "EST5", 1, kStamp, 27, "Sat Dec 19 12:34:56.789 GMT"},
      {"local time elsewhere", "EST5", 2, kStamp, 27, "Sat Dec 19 07:34:56.789 EST"},
      {"four letters do not fit: the text ends after the blank", "AEST-10", 2, kStamp, 24,
       "Sat Dec 19 22:34:56.789 "},
      {"milliseconds truncate to three digits", "UTC0", 1, {1'608'381'296, 5'999'999}, 27,
       "Sat Dec 19 12:34:56.005 GMT"},
      {"the instant is normalised first", "UTC0", 1, {1'608'381'297, -1}, 27,
       "Sat Dec 19 12:34:56.999 GMT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    use_zone(c.tz);
    // The function is given no length, so the caller must supply 28 bytes: 27 characters and the
    // NUL. A four-letter zone name would need 29, so it is left out whole and 24 characters
    // remain.
    char buf[28];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zil_time_format_system_default(&c.t, c.zone, buf), c.result);
    // strnlen keeps the read inside the buffer even if the NUL were missing, and the fill would
    // then show up in the comparison.
    EXPECT_EQ(std::string(buf, strnlen(buf, sizeof buf)), c.text);
  }
  char buf[28];
  EXPECT_EQ(zil_time_format_system_default(&kStamp, 3, buf), 0u);
  EXPECT_EQ(zil_time_format_system_default(nullptr, 1, buf), 0u);
  EXPECT_EQ(zil_time_format_system_default(&kStamp, 1, nullptr), 0u);
}

}  // namespace
