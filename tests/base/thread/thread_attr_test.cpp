/*
 * Checks that the thread attribute calls keep two places in step: the fields of zil_thread_attr
 * and the POSIX attributes behind its platform pointer. Tests hold an Attr, which initialises the
 * block and releases it again, and use posix() to read what pthread would really get. Setters are
 * tried with good and bad values, and a refused value must leave the earlier setting alone. The
 * last test passes null pointers and expects EINVAL.
 */
#include <zil/zil_thread.h>

#include <morv/halvo.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sched.h>

namespace {

// Attributes that are initialised for the test and destroyed after it.
struct Attr {
  // Zeroed first, so platform is null if init fails before setting it, and the destructor then has
  // nothing to release.
  zil_thread_attr a{};
  Attr() { EXPECT_EQ(zil_thread_attr_init(&a), 0); }
  ~Attr() {
    // Destroy sets platform to null and refuses a second call, so a test that has destroyed the
    // attributes itself must not be followed by another destroy here.
    if (a.platform) zil_thread_attr_destroy(&a);
  }
  // Valid only between init and destroy, while platform points to a block.
  pthread_attr_t *posix() { return &static_cast<halvo_pthread_attr *>(a.platform)->posix; }
  size_t posix_stack() {
    size_t bytes = 0;
    pthread_attr_getstacksize(posix(), &bytes);
    return bytes;
  }
};

// Measured rather than written down, because the default depends on the system, for example on the
// stack limit of the process.
size_t default_posix_stack() {
  pthread_attr_t fresh;
  pthread_attr_init(&fresh);
  size_t bytes = 0;
  pthread_attr_getstacksize(&fresh, &bytes);
  pthread_attr_destroy(&fresh);
  return bytes;
}

}  // namespace

TEST(ThreadAttr, InitSetsDefaultsAndDestroyReleasesTheBlock) {
  Attr attr;
  EXPECT_EQ(attr.a.stack_percent, 100u);
  EXPECT_EQ(attr.a.detach_state, ZIL_THREAD_JOINABLE);
  EXPECT_EQ(attr.a.priority_level, ZIL_THREAD_PRIO_DEFAULT);
  // 0x80000 is 524288 bytes, or 512 KiB: the amount that 100 percent refers to.
  EXPECT_EQ(attr.a.stack_base, 0x80000u);
  ASSERT_NE(attr.a.platform, nullptr);
  EXPECT_EQ(static_cast<halvo_pthread_attr *>(attr.a.platform)->halvo_word, HALVO_ATTR_MAGIC);

  // Starts at 7 so that a getter that reports success without writing is caught.
  int32_t mode = 7;
  EXPECT_EQ(zil_thread_attr_getsched_mode(&attr.a, &mode), 0);
  EXPECT_EQ(mode, ZIL_THREAD_SCHED_ORDINARY);
  size_t stack = 0;
  EXPECT_EQ(zil_thread_attr_getstacksize(&attr.a, &stack), 0);
  // The field already says 100 percent, yet nothing has been computed from it. Setting 100
  // explicitly gives 525312 bytes instead.
  EXPECT_EQ(stack, default_posix_stack()) << "the POSIX default until a percent is set";

  EXPECT_EQ(zil_thread_attr_destroy(&attr.a), 0);
  EXPECT_EQ(attr.a.platform, nullptr);
  // The block is gone, so this call and those after it have to notice the null platform pointer
  // and not follow it.
  EXPECT_EQ(zil_thread_attr_destroy(&attr.a), EINVAL);
  EXPECT_EQ(zil_thread_attr_getstacksize(&attr.a, &stack), EINVAL);
  EXPECT_EQ(zil_thread_attr_setstacksize(&attr.a, 100), EINVAL);
  EXPECT_EQ(zil_thread_attr_setdetachstate(&attr.a, ZIL_THREAD_DETACHED), EINVAL);
  EXPECT_EQ(zil_thread_attr_setsched_priority(&attr.a, ZIL_THREAD_PRIO_MIN), EINVAL);
}

TEST(ThreadAttr, StackPercentBecomesBytesInThePosixAttributes) {
  struct Case {
    const char *what;
    int32_t percent;
    int want_rc;
    size_t want_bytes;  // 0: the earlier size stays
  };
  // The size is the percentage of 524288 plus 1024, rounded down to a whole KiB. For 31 percent:
  // 162529 + 1024 = 163553, which rounds down to 159 KiB = 162816. For 1 percent the result is
  // 6144, below the minimum, so 16384 is used.
  const Case cases[] = {
      {"0 percent is refused", 0, EINVAL, 0},
      {"500 percent is refused", 500, EINVAL, 0},
      {"a negative percent is refused", -1, EINVAL, 0},
      {"499 percent, the largest", 499, 0, 2616320},
      {"31 percent rounds down to a whole KiB", 31, 0, 162816},
      {"100 percent is the base plus one KiB", 100, 0, 525312},
      {"1 percent is raised to the smallest stack", 1, 0, 16384},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Attr attr;
    // Taken before the call, as a refused percentage must leave the POSIX size untouched as well
    // as the field.
    const size_t before = attr.posix_stack();
    EXPECT_EQ(zil_thread_attr_setstacksize(&attr.a, c.percent), c.want_rc);
    if (c.want_rc == 0) {
      EXPECT_EQ(attr.a.stack_percent, static_cast<uint32_t>(c.percent));
      EXPECT_EQ(attr.posix_stack(), c.want_bytes);
      size_t got = 0;
      EXPECT_EQ(zil_thread_attr_getstacksize(&attr.a, &got), 0);
      EXPECT_EQ(got, c.want_bytes);
    } else {
      EXPECT_EQ(attr.a.stack_percent, 100u);
      EXPECT_EQ(attr.posix_stack(), before);
    }
  }
}

TEST(ThreadAttr, PriorityLevelsMapIntoTheProcessPolicy) {
  // The range is asked for at run time, so the expectations follow whatever policy the tests run
  // under.
  const int policy = sched_getscheduler(0);
  const int lo = sched_get_priority_min(policy);
  const int hi = sched_get_priority_max(policy);
  struct Case {
    const char *what;
    uint32_t level;
    int want_priority;
  };
  // With SCHED_FIFO on Linux, 1 to 99, the rows expect 1, 50 and 97. With the ordinary policy lo
  // and hi are both 0; hi - 2 would be below the range, so high falls back to hi.
  const Case cases[] = {
      {"minimum", ZIL_THREAD_PRIO_MIN, lo},
      {"middle", ZIL_THREAD_PRIO_MID, (lo + hi) / 2},
      {"high stays within the policy", ZIL_THREAD_PRIO_HIGH, lo > hi - 2 ? hi : hi - 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Attr attr;
    EXPECT_EQ(zil_thread_attr_setsched_priority(&attr.a, c.level), 0);
    uint32_t level = 99;
    EXPECT_EQ(zil_thread_attr_getsched_priority(&attr.a, &level), 0);
    EXPECT_EQ(level, c.level);
    sched_param param{};
    pthread_attr_getschedparam(attr.posix(), &param);
    EXPECT_EQ(param.sched_priority, c.want_priority);

    // 4 is not a level. The getter is asked again because the refusal must not have overwritten
    // the stored one.
    EXPECT_EQ(zil_thread_attr_setsched_priority(&attr.a, 4), EINVAL);
    EXPECT_EQ(zil_thread_attr_getsched_priority(&attr.a, &level), 0);
    EXPECT_EQ(level, c.level) << "a refused level leaves the earlier one";

    // Default must be accepted after another level was set, not just as the state after init.
    EXPECT_EQ(zil_thread_attr_setsched_priority(&attr.a, ZIL_THREAD_PRIO_DEFAULT), 0);
    EXPECT_EQ(attr.a.priority_level, ZIL_THREAD_PRIO_DEFAULT);
  }
}

TEST(ThreadAttr, ModeAndDetachStateAcceptOnlyTheirValues) {
  Attr attr;
  for (int32_t bad : {-2, 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(zil_thread_attr_setsched_mode(&attr.a, bad), EINVAL);
    // Still the mode from init, as neither bad value may be stored.
    EXPECT_EQ(attr.a.sched_mode, ZIL_THREAD_SCHED_ORDINARY);
  }
  EXPECT_EQ(zil_thread_attr_setsched_mode(&attr.a, ZIL_THREAD_SCHED_NON_PREEMPTIVE), 0);
  int32_t mode = 0;
  EXPECT_EQ(zil_thread_attr_getsched_mode(&attr.a, &mode), 0);
  EXPECT_EQ(mode, ZIL_THREAD_SCHED_NON_PREEMPTIVE);

  struct Case {
    uint32_t state;
    int posix_state;
  };
  // Detached comes first because new attributes are joinable already, so this row proves a real
  // change. Joinable comes last and is what the check after the loop relies on.
  for (const Case c : {Case{ZIL_THREAD_DETACHED, PTHREAD_CREATE_DETACHED},
                       Case{ZIL_THREAD_JOINABLE, PTHREAD_CREATE_JOINABLE}}) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(zil_thread_attr_setdetachstate(&attr.a, c.state), 0);
    uint32_t state = 9;
    EXPECT_EQ(zil_thread_attr_getdetachstate(&attr.a, &state), 0);
    EXPECT_EQ(state, c.state);
    int posix_state = -1;
    // Read from pthread directly; the getter alone could return the stored field while the POSIX
    // side was never changed.
    pthread_attr_getdetachstate(attr.posix(), &posix_state);
    EXPECT_EQ(posix_state, c.posix_state);
  }
  EXPECT_EQ(zil_thread_attr_setdetachstate(&attr.a, 2), EINVAL);
  EXPECT_EQ(attr.a.detach_state, ZIL_THREAD_JOINABLE);
}

TEST(ThreadAttr, NullPointersAreRefused) {
  // Initialised properly, so in the rows that pass it the null output pointer is the only reason
  // to refuse.
  Attr attr;
  uint32_t u = 0;
  int32_t i = 0;
  size_t z = 0;
  struct Case {
    const char *what;
    // std::function lets calls with different parameters and captures share one table. They run
    // only in the loop below, while the captured locals still exist.
    std::function<int()> call;
  };
  const Case cases[] = {
      {"init", [] { return zil_thread_attr_init(nullptr); }},
      {"destroy", [] { return zil_thread_attr_destroy(nullptr); }},
      {"getdetachstate attr", [&] { return zil_thread_attr_getdetachstate(nullptr, &u); }},
      {"getdetachstate out", [&] { return zil_thread_attr_getdetachstate(&attr.a, nullptr); }},
      {"setdetachstate", [] { return zil_thread_attr_setdetachstate(nullptr, 0); }},
      {"getsched_priority out",
       [&] { return zil_thread_attr_getsched_priority(&attr.a, nullptr); }},
      {"setsched_priority", [] { return zil_thread_attr_setsched_priority(nullptr, 1); }},
      {"getsched_mode out", [&] { return zil_thread_attr_getsched_mode(&attr.a, nullptr); }},
      {"getsched_mode attr", [&] { return zil_thread_attr_getsched_mode(nullptr, &i); }},
      {"setsched_mode", [] { return zil_thread_attr_setsched_mode(nullptr, 0); }},
      {"getstacksize attr", [&] { return zil_thread_attr_getstacksize(nullptr, &z); }},
      {"getstacksize out", [&] { return zil_thread_attr_getstacksize(&attr.a, nullptr); }},
      {"setstacksize", [] { return zil_thread_attr_setstacksize(nullptr, 100); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), EINVAL);
  }
}
