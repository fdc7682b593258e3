// The dispatch manager against staged system calls. epoll_create, pipe,
// epoll_ctl, epoll_wait and write below take the place of the C library's
// for libzil too: they pass through to the kernel unless a test stages a
// failure, and they count what the library asked for (wake-up bytes, the
// time-outs of its waits).
#include <limits.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zil/zil_dm.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "dm_testing.h"

namespace {

struct Staged {
  // errno of the next call to fail; 0: none.
  std::atomic<int> epoll_create_error{0};
  std::atomic<int> pipe_error{0};
  std::atomic<int> epoll_ctl_error{0};
  std::atomic<int> wake_error{0};  // a write to the newest pipe's write end
  std::atomic<int> pipe_rd{-1}, pipe_wr{-1};
  std::atomic<int> wake_writes{0};
  std::atomic<int> waits{0};
  std::atomic<int> waiting_timed{0}, waiting_untimed{0};
  std::atomic<int> first_timeout{-2};  // of the first wait since reset; -2: none yet
  // With the monotonic clock frozen, a timed wait that finds nothing ready
  // moves the clock on by its time-out instead of sleeping.
  std::atomic<bool> advance_clock{false};
};

Staged g;

int take(std::atomic<int> &error) { return error.exchange(0); }

long fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" int epoll_create(int size) noexcept {
  if (int e = take(g.epoll_create_error)) return static_cast<int>(fail(e));
  return static_cast<int>(syscall(SYS_epoll_create, size));
}

extern "C" int pipe(int fds[2]) noexcept {
  if (int e = take(g.pipe_error)) return static_cast<int>(fail(e));
  const int rc = static_cast<int>(syscall(SYS_pipe, fds));
  if (rc == 0) {
    g.pipe_rd = fds[0];
    g.pipe_wr = fds[1];
  }
  return rc;
}

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev) noexcept {
  if (int e = take(g.epoll_ctl_error)) return static_cast<int>(fail(e));
  return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, ev));
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  if (fd == g.pipe_wr.load() && n == 1) {
    g.wake_writes.fetch_add(1);
    if (int e = take(g.wake_error)) {
      // A full pipe is readable: the byte is there all the same.
      if (e == EAGAIN) syscall(SYS_write, fd, buf, n);
      return fail(e);
    }
  }
  return syscall(SYS_write, fd, buf, n);
}

extern "C" int epoll_wait(int epfd, struct epoll_event *events, int max, int timeout) {
  g.waits.fetch_add(1);
  int expected = -2;
  g.first_timeout.compare_exchange_strong(expected, timeout);
  if (g.advance_clock && timeout > 0) {
    const long n = syscall(SYS_epoll_wait, epfd, events, max, 0);
    if (n != 0) return static_cast<int>(n);
    host_timer_advance(static_cast<uint64_t>(timeout) * 1000000u);
    return 0;
  }
  std::atomic<int> &gauge = timeout < 0 ? g.waiting_untimed : g.waiting_timed;
  gauge.fetch_add(1);
  const long n = syscall(SYS_epoll_wait, epfd, events, max, timeout);
  const int error = errno;
  gauge.fetch_sub(1);
  errno = error;
  return static_cast<int>(n);
}

namespace {

using zil::dm_test::DmBalance;
using zil::dm_test::eventually;

void noop(zdmh, void *, uint64_t) {}

class DmSyscall : public DmBalance {};

// A creation whose epoll layer fails leaves no handle, no descriptor and
// no allocation behind, and returns the failure's errno.
TEST_F(DmSyscall, AFailedCreationLeavesNothingBehind) {
  struct Case {
    const char *what;
    std::atomic<int> *stage;
    int error;
  };
  const Case cases[] = {
      {"epoll_create fails", &g.epoll_create_error, ENFILE},
      {"pipe fails", &g.pipe_error, EMFILE},
      {"registering the pipe fails", &g.epoll_ctl_error, ENOMEM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto blocks = zil::test::library_blocks();
    const uint32_t slabs = host_slab_live_pools();
    const int fds = zil::dm_test::open_descriptors();
    c.stage->store(c.error);
    zdmh dm = 99;
    EXPECT_EQ(zil_dm_create(&dm, nullptr, 0), c.error);
    EXPECT_EQ(dm, 0u);
    EXPECT_EQ(zil::test::library_blocks(), blocks);
    EXPECT_EQ(host_slab_live_pools(), slabs);
    EXPECT_EQ(zil::dm_test::open_descriptors(), fds);
    EXPECT_EQ(zil_dm_get_handle(), 0u) << "no instance is left listed";
  }
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0) << "and creation works again";
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

TEST_F(DmSyscall, ABurstOfCallsCostsOneWakeUp) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  const int before = g.wake_writes;
  ASSERT_EQ(zil_dm_execute(dm, noop, nullptr, 0), 0);
  ASSERT_EQ(zil_dm_execute(dm, noop, nullptr, 0), 0);
  EXPECT_EQ(g.wake_writes - before, 1);
  ASSERT_EQ(zil_dm_wait(dm), 0);
  ASSERT_EQ(zil_dm_dispatch(dm), 0);
  int unread = -1;
  ASSERT_EQ(ioctl(g.pipe_rd, FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0) << "the pipe is empty once the queue is";
  ASSERT_EQ(zil_dm_execute(dm, noop, nullptr, 0), 0);
  EXPECT_EQ(g.wake_writes - before, 2) << "the queue was empty again";
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

// Producers that queue while the server empties the queue: every byte
// written is read again once the last call was taken, however the pushes
// and the server's steps interleave.
TEST_F(DmSyscall, ProducersRacingTheServerLeaveThePipeEmpty) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  const int pipe_rd = g.pipe_rd, pipe_wr = g.pipe_wr;
  constexpr int kProducers = 4;
  constexpr int kCalls = 5000;
  struct Count {
    std::atomic<int> ran{0};
    zil::dm_test::Signal done;
  } count;
  auto run = [](zdmh, void *c, uint64_t) {
    auto *k = static_cast<Count *>(c);
    k->done.update([k] { k->ran.fetch_add(1); });
  };
  const int before = g.wake_writes;
  std::atomic<int> refused{0};
  zil::dm_test::Server server(dm);
  // A thread's start may make pipes of its own (the sanitizers' do): the
  // counted write end is the instance's.
  g.pipe_rd = pipe_rd;
  g.pipe_wr = pipe_wr;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (zil_dm_execute(dm, run, &count, 0) != 0) refused.fetch_add(1);
    });
  for (auto &t : producers) t.join();
  const bool all_ran = count.done.wait([&] { return count.ran.load() == kProducers * kCalls; });
  int unread = -1;
  const int ioctl_rc = ioctl(pipe_rd, FIONREAD, &unread);
  const int writes = g.wake_writes - before;
  // The server leaves its loop once the destroy begins.
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
  server.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(all_ran);
  ASSERT_EQ(ioctl_rc, 0) << strerror(errno);
  EXPECT_EQ(unread, 0);
  EXPECT_LE(writes, kProducers * kCalls);
}

TEST_F(DmSyscall, AFailedWakeUpQueuesNothing) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, nullptr, 0), 0);
  static int ran = 0;
  auto count = [](zdmh, void *, uint64_t n) { ran += static_cast<int>(n); };
  g.wake_error = EIO;
  EXPECT_EQ(zil_dm_execute(dm, count, nullptr, 1), EIO);
  // A full pipe counts as woken.
  g.wake_error = EAGAIN;
  EXPECT_EQ(zil_dm_execute(dm, count, nullptr, 10), 0);
  ASSERT_EQ(zil_dm_wait(dm), 0);
  ASSERT_EQ(zil_dm_dispatch(dm), 0);
  EXPECT_EQ(ran, 10) << "the refused call was not queued";
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

// ---- timers against the frozen clock ----

class DmFrozenClock : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    host_timer_freeze(1000, 0);
    ASSERT_EQ(zil_dm_create(&dm_, nullptr, 0), 0);
    ASSERT_EQ(zil_dm_timer_register(dm_, &timer_, fired, this), 0);
  }
  void TearDown() override {
    g.advance_clock = false;
    EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    DmBalance::TearDown();
  }
  static void fired(zdmh, zil_dm_timer, void *self) {
    static_cast<DmFrozenClock *>(self)->fired_.fetch_add(1);
  }
  zdmh dm_ = 0;
  zil_dm_timer timer_ = nullptr;
  std::atomic<int> fired_{0};
};

// What a timer has left decides whether a wait reports it at once (at most
// 200 microseconds) or waits for it, with the time-out in milliseconds
// rounded up and kept within an int.
TEST_F(DmFrozenClock, TheWaitsTimeOutFollowsTheFirstTimer) {
  constexpr int kAtOnce = -2;  // no epoll_wait at all
  struct Case {
    const char *what;
    timespec delay;
    int want_timeout;
  };
  const Case cases[] = {
      {"150 microseconds fire at once", {0, 150000}, kAtOnce},
      {"200 microseconds fire at once", {0, 200000}, kAtOnce},
      {"a zero delay fires at once", {0, 0}, kAtOnce},
      {"a negative delay fires at once", {-3, 0}, kAtOnce},
      {"200.001 microseconds wait 1 ms", {0, 200001}, 1},
      {"2.5 ms wait 3 ms", {0, 2500000}, 3},
      {"one second waits 1000 ms", {1, 0}, 1000},
      {"30 days wait INT_MAX ms, not a wrapped time-out", {30 * 86400, 0}, INT_MAX},
  };
  g.advance_clock = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fired_ = 0;
    ASSERT_EQ(zil_dm_timer_settime(dm_, timer_, &c.delay), 0);
    g.first_timeout = -2;
    // Waits that find nothing loop until the timer is due.
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    EXPECT_EQ(g.first_timeout, c.want_timeout);
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    EXPECT_EQ(fired_, 1);
  }
}

// One timed waiter at a time: a second thread waits without a time-out,
// and takes the timed wait over when the first leaves after its timer.
TEST_F(DmFrozenClock, TheTimedWaitIsHandedOver) {
  static std::atomic<zil_dm_timer> last{nullptr};
  static std::atomic<std::thread::id> fired_on[2];
  zil_dm_timer x = nullptr, y = nullptr;
  auto note = [](zdmh, zil_dm_timer t, void *index) {
    fired_on[reinterpret_cast<intptr_t>(index)] = std::this_thread::get_id();
    last = t;
  };
  ASSERT_EQ(zil_dm_timer_register(dm_, &x, note, reinterpret_cast<void *>(0)), 0);
  ASSERT_EQ(zil_dm_timer_register(dm_, &y, note, reinterpret_cast<void *>(1)), 0);
  // Each thread serves until a timer fired on it.
  auto serve = [this] {
    const auto me = std::this_thread::get_id();
    while (fired_on[0].load() != me && fired_on[1].load() != me) {
      if (zil_dm_wait(dm_) != 0) return;
      zil_dm_dispatch(dm_);
    }
  };
  std::thread a(serve);
  ASSERT_TRUE(eventually([] { return g.waiting_untimed == 1; }));
  // A new first timer wakes the thread that waits without a time-out,
  // which then waits with the timer's.
  const timespec five_ms{0, 5000000}, ten_ms{0, 10000000};
  ASSERT_EQ(zil_dm_timer_settime(dm_, x, &five_ms), 0);
  ASSERT_TRUE(eventually([] { return g.waiting_timed == 1 && g.waiting_untimed == 0; }));
  ASSERT_EQ(zil_dm_timer_settime(dm_, y, &ten_ms), 0);
  std::thread b(serve);
  ASSERT_TRUE(eventually([] { return g.waiting_timed == 1 && g.waiting_untimed == 1; }));
  const auto a_id = a.get_id(), b_id = b.get_id();
  host_timer_advance(5000000);
  a.join();
  EXPECT_EQ(fired_on[0].load(), a_id);
  // The thread left waits untimed unless the timed wait was handed to it.
  ASSERT_TRUE(eventually([] { return g.waiting_timed == 1; }));
  host_timer_advance(5000000);
  b.join();
  EXPECT_EQ(fired_on[1].load(), b_id);
  EXPECT_EQ(last.load(), y);
}

}  // namespace
