// Helpers of the tests of messages, watched booleans, watched queues and
// host queues: run an instance's pending work on the test's own thread,
// and find the trace texts a refusal wrote.
#pragma once

#include <zil/zil_dm.h>
#include <zil/zil_dt.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zil::dm_test {

// Run every deferred call queued on dm so far (and those they queue), and
// the handlers of descriptors that are ready, on this thread. Explicit
// events the handlers set are returned in order. A marker call queued last
// tells when the earlier calls have run; a few more polls after it take
// what is still ready (each dispatch handles one event).
inline std::vector<std::pair<uint32_t, uint32_t>> pump(zdmh dm) {
  std::vector<std::pair<uint32_t, uint32_t>> events;
  bool ran = false;
  EXPECT_EQ(zil_dm_execute(
                dm, [](zdmh, void *data, uint64_t) { *static_cast<bool *>(data) = true; }, &ran,
                0),
            0);
  EXPECT_EQ(zil_dm_wait(dm), 0);
  int quiet = 0;
  for (int i = 0; i < 1000 && quiet < 4; ++i) {
    uint32_t code = 0, id = 0;
    const int rc = zil_dm_xdispatch(dm, &code, &id);
    if (rc == 0) {
      events.emplace_back(code, id);
      quiet = 0;
      continue;
    }
    EXPECT_EQ(rc, EAGAIN);
    if (ran) ++quiet;
  }
  EXPECT_TRUE(ran);
  return events;
}

// True when a trace call with exactly this format ran in this process.
inline bool traced(const char *format) {
  const zil_dt_tp_list *list = zil_dt_tp_list_get();
  if (!list) return false;
  for (uint32_t i = 0; i < list->completed && i < ZIL_DT_TP_CAPACITY; ++i)
    if (std::strcmp(list->defs[i].format, format) == 0) return true;
  return false;
}

}  // namespace zil::dm_test
