// Helpers of the dispatch manager tests.
#pragma once

#include <dirent.h>
#include <sched.h>

#include <zil/zil_dm.h>

#include <morv/host_ctl.h>

#include <atomic>
#include <functional>
#include <thread>

#include "zil_testing.h"

namespace zil::dm_test {

// The kit's bounded waits, under the names these tests use.
using zil::test::eventually;
using zil::test::Signal;

// A client thread that serves an instance: wait, then dispatch, until the
// wait fails (the instance is destroyed).
class Server {
 public:
  std::atomic<uint64_t> rounds{0};

  explicit Server(zdmh dm) : thread_([dm, this] {
      while (zil_dm_wait(dm) == 0) {
        zil_dm_dispatch(dm);
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    }) {}
  ~Server() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

inline int open_descriptors() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

// Leaves nothing behind: memory by type, slab pools and descriptors are the
// same at the end as after the process-wide state was made (one instance
// created and destroyed, the main thread's dispatch context allocated).
// Pool threads give their last reference back as they end, after the
// destroy returned, so the end is waited for.
class DmBalance : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    // The error trace buffer is made by the first refusal.
    EXPECT_EQ(zil_dm_execute(0, nullptr, nullptr, 0), EINVAL);
    zdmh dm = 0;
    ASSERT_EQ(zil_dm_create(&dm, "warm-up", 0), 0);
    ASSERT_EQ(zil_dm_execute(dm, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
    ASSERT_EQ(zil_dm_wait(dm), 0);
    ASSERT_EQ(zil_dm_dispatch(dm), 0);
    ASSERT_EQ(zil_dm_destroy(&dm), 0);
    blocks_ = zil::test::library_blocks();
    slabs_ = host_slab_live_pools();
    fds_ = open_descriptors();
    MemoryBalance::SetUp();
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([&] {
      return zil::test::library_blocks() == blocks_ && host_slab_live_pools() == slabs_;
    }));
    EXPECT_EQ(open_descriptors(), fds_);
    MemoryBalance::TearDown();
  }

 private:
  std::array<int64_t, ZIL_MEM_TYPE_COUNT> blocks_{};
  uint32_t slabs_ = 0;
  int fds_ = 0;
};

}  // namespace zil::dm_test
