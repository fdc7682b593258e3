// Registered descriptors: one-shot delivery, updates, removal and the
// generation tags that drop stale events.
#include <sys/socket.h>
#include <unistd.h>

#include <zil/zil_dm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "dm_testing.h"

namespace {

using zil::dm_test::DmBalance;

struct Call {
  zdmh dm;
  int fd;
  uint32_t cond;
  int tag;
};

std::vector<Call> g_calls;

void record(zdmh dm, int fd, uint32_t cond, void *ctx) {
  g_calls.push_back({dm, fd, cond, static_cast<int>(reinterpret_cast<intptr_t>(ctx))});
}

void *tag(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

// An instance served on the test's thread, and a pipe to watch.
class DmFd : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    g_calls.clear();
    ASSERT_EQ(zil_dm_create(&dm_, nullptr, 0), 0);
    ASSERT_EQ(pipe(ends_), 0);
    ASSERT_EQ(write(ends_[1], "x", 1), 1);  // readable from now on
  }
  void TearDown() override {
    EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    close(ends_[0]);
    close(ends_[1]);
    DmBalance::TearDown();
  }
  // Handle whatever is ready without blocking: a queued call makes sure the
  // wait returns; a poll after it takes the other event that is ready, if any.
  void turn() {
    ASSERT_EQ(zil_dm_execute(dm_, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    ASSERT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), EAGAIN);
  }
  zdmh dm_ = 0;
  int ends_[2] = {-1, -1};
};

TEST_F(DmFd, ARegistrationReportsOneEventUntilRegisteredAgain) {
  ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, record, tag(1)), 0);
  ASSERT_EQ(zil_dm_wait(dm_), 0);
  ASSERT_EQ(zil_dm_dispatch(dm_), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].dm, dm_);
  EXPECT_EQ(g_calls[0].fd, ends_[0]);
  EXPECT_EQ(g_calls[0].cond, ZIL_DM_COND_READABLE);
  EXPECT_EQ(g_calls[0].tag, 1);
  // Still readable, but not registered again: polls find nothing.
  EXPECT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), EAGAIN);
  EXPECT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), EAGAIN);
  EXPECT_EQ(g_calls.size(), 1u);
  // Registering again (an update: new handler slot and context) re-arms it.
  ASSERT_EQ(zil_dm_io_register(dm_, static_cast<uint16_t>(ends_[0]), ZIL_DM_COND_READABLE, record,
                               tag(2)),
            0);
  EXPECT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), EAGAIN);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].tag, 2);
}

TEST_F(DmFd, ConditionsReported) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct Case {
    const char *what;
    uint32_t cond;
    bool peer_closed;
    uint32_t want;
  };
  const Case cases[] = {
      {"writable when asked for", ZIL_DM_COND_WRITABLE, false, ZIL_DM_COND_WRITABLE},
      {"readable and writable together", ZIL_DM_COND_READABLE | ZIL_DM_COND_WRITABLE, false,
       ZIL_DM_COND_WRITABLE | ZIL_DM_COND_READABLE},
      {"hang-up comes without asking", ZIL_DM_COND_READABLE, true,
       ZIL_DM_COND_READABLE | ZIL_DM_COND_HANGUP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    if (c.peer_closed) {
      close(pair[1]);
      pair[1] = -1;
    } else if (c.cond & ZIL_DM_COND_READABLE) {
      ASSERT_EQ(write(pair[1], "y", 1), 1);
    }
    ASSERT_EQ(zil_dm_fd_register(dm_, pair[0], c.cond, record, nullptr), 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].cond, c.want);
  }
  EXPECT_EQ(zil_dm_fd_register(dm_, pair[0], 0, record, nullptr), 0);
  close(pair[0]);
}

// An event taken by a wait and dispatched only after the descriptor was
// removed, or removed and registered again, belongs to the old
// registration and is dropped.
TEST_F(DmFd, StaleEventsAreDropped) {
  struct Case {
    const char *what;
    bool register_again;
  };
  for (const Case &c : {Case{"removed", false}, Case{"removed and registered again", true}}) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, record, tag(1)), 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);  // takes the descriptor's event
    ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], 0, nullptr, nullptr), 0);
    if (c.register_again) {
      ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, record, tag(2)), 0);
    }
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    EXPECT_TRUE(g_calls.empty()) << "the old registration's event ran a handler";
    if (c.register_again) {
      turn();
      ASSERT_EQ(g_calls.size(), 1u) << "the new registration reports its own event";
      EXPECT_EQ(g_calls[0].tag, 2);
      ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], 0, nullptr, nullptr), 0);
    }
  }
}

// An update keeps the registration's tag: an event taken before it is
// delivered, to the new handler and context.
TEST_F(DmFd, AnUpdateKeepsTheGeneration) {
  ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, record, tag(1)), 0);
  ASSERT_EQ(zil_dm_wait(dm_), 0);
  ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, record, tag(3)), 0);
  ASSERT_EQ(zil_dm_dispatch(dm_), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].tag, 3);
}

// Only conditions asked for are delivered: a writable-only registration
// of a read end never fires, a later one for readability does.
TEST_F(DmFd, ConditionsNotAskedForAreNotDelivered) {
  ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_WRITABLE, record, nullptr), 0);
  EXPECT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), ENOENT) << "no wait on this thread yet";
  turn();
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, record, nullptr), 0);
  EXPECT_EQ(zil_dm_xdispatch(dm_, nullptr, nullptr), EAGAIN);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(DmFd, Refusals) {
  struct Case {
    const char *what;
    zdmh dm;
    int fd;
    uint32_t cond;
    int want;
  };
  const Case cases[] = {
      {"descriptor 65536", dm_, 65536, ZIL_DM_COND_READABLE, EINVAL},
      {"a negative descriptor", dm_, -1, ZIL_DM_COND_READABLE, EINVAL},
      {"cond 16", dm_, ends_[0], 16, EINVAL},
      {"removing a descriptor that is not registered", dm_, ends_[0], 0, EINVAL},
      {"an unknown instance", 0x4242, ends_[0], ZIL_DM_COND_READABLE, EINVAL},
      {"a descriptor that is not open", dm_, 65535, ZIL_DM_COND_READABLE, EBADF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_dm_fd_register(c.dm, c.fd, c.cond, record, nullptr), c.want);
  }
  // Handle 0 stands for the public instance.
  EXPECT_EQ(zil_dm_fd_register(0, ends_[0], ZIL_DM_COND_READABLE, record, nullptr), 0);
  EXPECT_EQ(zil_dm_fd_register(dm_, ends_[0], 0, record, nullptr), 0);
}

// A descriptor closed without removal and its number reused is registered
// anew instead of being refused for ever.
TEST_F(DmFd, AReusedNumberCanBeRegisteredAgain) {
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  ASSERT_EQ(zil_dm_fd_register(dm_, other[0], ZIL_DM_COND_READABLE, record, tag(1)), 0);
  const int number = other[0];
  close(other[0]);
  ASSERT_EQ(dup2(ends_[0], number), number);
  ASSERT_EQ(zil_dm_fd_register(dm_, number, ZIL_DM_COND_READABLE, record, tag(2)), 0);
  turn();
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].tag, 2);
  ASSERT_EQ(zil_dm_fd_register(dm_, number, 0, nullptr, nullptr), 0);
  close(number);
  close(other[1]);
}

// The events of one epoll set are spread over the threads that wait: two
// descriptors whose handlers block until both run need two threads.
TEST_F(DmFd, EventsAreSpreadOverWaitingThreads) {
  int second[2];
  ASSERT_EQ(pipe(second), 0);
  ASSERT_EQ(write(second[1], "z", 1), 1);
  static std::atomic<int> running{0};
  zil::dm_test::Signal both;
  auto meet = [](zdmh, int, uint32_t, void *ctx) {
    auto *signal = static_cast<zil::dm_test::Signal *>(ctx);
    signal->update([] { running.fetch_add(1); });
    EXPECT_TRUE(signal->wait([] { return running.load() == 2; }));
  };
  ASSERT_EQ(zil_dm_fd_register(dm_, ends_[0], ZIL_DM_COND_READABLE, meet, &both), 0);
  ASSERT_EQ(zil_dm_fd_register(dm_, second[0], ZIL_DM_COND_READABLE, meet, &both), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([this] {
      ASSERT_EQ(zil_dm_wait(dm_), 0);
      ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(running.load(), 2);
  close(second[0]);
  close(second[1]);
}

}  // namespace
