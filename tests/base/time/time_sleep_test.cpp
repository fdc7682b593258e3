// sleep, nanosleep and the scheduler hooks are replaced for this program by
// recorders (libzil's calls reach them too), so the test sees what a sleep
// does without waiting for it.
#include <zil/zil_thread.h>
#include <zil/zil_time.h>

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One list takes the sleeps and the scheduler hooks alike, so comparing it checks their order as
// well as their arguments.
std::vector<std::string> g_calls;

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
  g_calls.push_back("sleep " + std::to_string(seconds));
  // Zero means that no seconds were left unslept, so the caller sees a complete sleep.
  return 0;
}

// The nanoseconds are written without leading zeros, so 1 ms reads as 0.1000000. A non-null
// remaining pointer adds a suffix, which would fail each expected text here.
extern "C" int nanosleep(const struct timespec *duration, struct timespec *remaining) {
  g_calls.push_back("nanosleep " + std::to_string(duration->tv_sec) + "." +
                    std::to_string(duration->tv_nsec) + (remaining ? " with remaining" : ""));
  return 0;
}

void zil_thread_before_deschedule(void) { g_calls.push_back("deschedule"); }
void zil_thread_after_reschedule(void) { g_calls.push_back("reschedule"); }

namespace {

// The delay splits into ms / 1000 for sleep and the rest times 1,000,000 for nanosleep, and a part
// that is zero is not called. UINT32_MAX gives 4,294,967 s and 295 ms. One pair of hooks encloses
// both sleeps.
TEST(TimeSleep, SleepsWholeSecondsThenTheRest) {
  struct {
    const char *what;
    uint32_t ms;
    std::vector<std::string> calls;
  } const cases[] = {
      {"0 returns without touching the scheduler", 0, {}},
      {"below a second", 1, {"deschedule", "nanosleep 0.1000000", "reschedule"}},
      {"just below a second", 999, {"deschedule", "nanosleep 0.999000000", "reschedule"}},
      {"whole seconds need no nanosleep", 1000, {"deschedule", "sleep 1", "reschedule"}},
      {"a second and a half", 1500,
       {"deschedule", "sleep 1", "nanosleep 0.500000000", "reschedule"}},
      {"the largest value", UINT32_MAX,
       {"deschedule", "sleep 4294967", "nanosleep 0.295000000", "reschedule"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    zil_time_sleep(c.ms);
    EXPECT_EQ(g_calls, c.calls);
  }
}

}  // namespace
