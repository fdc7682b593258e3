// Host message-transport queues on an instance: one call per readiness,
// registration again from the receive function, refusals, and the
// registration records that every path frees (replaced, deregistered,
// destroyed with the instance); a pool of threads draining one queue.
#include <poll.h>
#include <unistd.h>

#include <zil/zil_dm.h>

#include <morv/kbq.h>
#include <morv/kbq_ctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "dm_testing.h"
#include "dm_watch_testing.h"

namespace {

using zil::dm_test::DmBalance;
using zil::dm_test::pump;
using zil::dm_test::traced;

constexpr uint32_t kInvalid = 0xA0000016u;
constexpr kbq_bind_attr kAttr = {{1, 0, 0x400, 0, 0, 15}};

struct Receiver {
  std::atomic<int> calls{0};
  std::atomic<int> messages{0};
  bool reregister = false;
  // Set when the test begins to take the queue off: a call still running
  // may then find the instance going.
  std::atomic<bool> stopping{false};
};

// Receive everything that waits, dropping each message.
void drain_queue(int fd, Receiver *r) {
  kbq_recv_opts opts{};
  opts.words[0] = opts.words[1] = 1;
  kbq_msg_handle h{};
  while (kbq_recv(fd, &h, &opts) >= 0) {
    r->messages.fetch_add(1);
    kbq_drop(fd, &h);
  }
  EXPECT_EQ(errno, 42);
}

void receive(zdmh dm, int fd, void *ctx);

void receive(zdmh dm, int fd, void *ctx) {
  auto *r = static_cast<Receiver *>(ctx);
  r->calls.fetch_add(1);
  if (r->reregister) {
    const uint32_t rc = zil_dm_register_kbq_q(dm, fd, receive, ctx);
    if (!r->stopping.load()) {
      EXPECT_EQ(rc, 0u);
    }
  }
  drain_queue(fd, r);
}

void never(zdmh, int, void *) { ADD_FAILURE() << "called"; }

class DmKbq : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    ASSERT_EQ(zil_dm_create(&dm_, "kbq", 0), 0);
    q_ = kbq_bind(4, -1, &kAttr, "zil_test");
    ASSERT_GE(q_, 0);
  }
  void TearDown() override {
    if (dm_ != 0) {
      EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    }
    EXPECT_EQ(kbq_unbind(q_, 0), 0);
    EXPECT_EQ(host_kbq_live_messages(), 0u);
    DmBalance::TearDown();
  }
  void send() { ASSERT_EQ(host_kbq_deliver(q_, 1, 2, 0xCC01, "m", 1, 0), 0); }
  zdmh dm_ = 0;
  int q_ = -1;
};

TEST_F(DmKbq, TwoMessagesBeforeTheCallMakeOneCall) {
  Receiver r;
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, receive, &r), 0u);
  send();
  send();
  pump(dm_);
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_EQ(r.messages.load(), 2);
  // Not registered again: a new message makes no call.
  send();
  pump(dm_);
  pump(dm_);
  EXPECT_EQ(r.calls.load(), 1);
  // Registering again reports the message that waits.
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, receive, &r), 0u);
  pump(dm_);
  EXPECT_EQ(r.calls.load(), 2);
  EXPECT_EQ(r.messages.load(), 3);
}

TEST_F(DmKbq, AReceiveFunctionThatRegistersAgainGetsEveryReadiness) {
  Receiver r;
  r.reregister = true;
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, receive, &r), 0u);
  for (int round = 1; round <= 3; ++round) {
    send();
    pump(dm_);
    EXPECT_EQ(r.calls.load(), round);
  }
  EXPECT_EQ(r.messages.load(), 3);
  EXPECT_EQ(zil_dm_deregister_kbq_q(dm_, q_), 0u);
}

TEST_F(DmKbq, Refusals) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(zil_dm_register_kbq_q(dm_, ends[0], never, nullptr), kInvalid);
  EXPECT_TRUE(traced("ZDM zdmh=%p no kbq sap for fd=%d for func=%p %s"));
  // Nothing was registered: removing the descriptor is refused.
  EXPECT_EQ(zil_dm_fd_register(dm_, ends[0], 0, nullptr, nullptr), EINVAL);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(zil_dm_register_kbq_q(dm_, q_, nullptr, nullptr), kInvalid);
  EXPECT_EQ(zil_dm_register_kbq_q(0, q_, never, nullptr), kInvalid);
  EXPECT_EQ(zil_dm_register_kbq_q(0x7777, q_, never, nullptr), kInvalid);
  EXPECT_EQ(zil_dm_deregister_kbq_q(0, q_), kInvalid);
  // A queue never registered is removed without complaint.
  EXPECT_EQ(zil_dm_deregister_kbq_q(dm_, q_), 0u);
  send();
  pump(dm_);
  EXPECT_EQ(host_kbq_waiting(q_), 1u);
  kbq_recv_opts opts{};
  opts.words[0] = opts.words[1] = 1;
  kbq_msg_handle h{};
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);
  EXPECT_EQ(kbq_drop(q_, &h), 0);
}

// Each row leaves a registration record that used to be freed only by a
// call that never comes; the fixture's balance catches one left behind.
TEST_F(DmKbq, RecordsOfRegistrationsThatNeverFireAreFreed) {
  Receiver r;
  // Replaced while armed, twice.
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, never, nullptr), 0u);
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, never, nullptr), 0u);
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, receive, &r), 0u);
  send();
  pump(dm_);
  EXPECT_EQ(r.calls.load(), 1);
  // Deregistered while armed.
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, never, nullptr), 0u);
  EXPECT_EQ(zil_dm_deregister_kbq_q(dm_, q_), 0u);
  send();
  pump(dm_);
  // Armed when the instance goes (TearDown destroys it).
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, never, nullptr), 0u);
  kbq_recv_opts opts{};
  opts.words[0] = opts.words[1] = 1;
  kbq_msg_handle h{};
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);
  EXPECT_EQ(kbq_drop(q_, &h), 0);
}

TEST_F(DmKbq, DeregisteredAfterTheEventWasTakenCallsNothing) {
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, never, nullptr), 0u);
  send();
  ASSERT_EQ(zil_dm_wait(dm_), 0);  // takes the queue's readiness
  EXPECT_EQ(zil_dm_deregister_kbq_q(dm_, q_), 0u);
  EXPECT_EQ(zil_dm_dispatch(dm_), 0);
  kbq_recv_opts opts{};
  opts.words[0] = opts.words[1] = 1;
  kbq_msg_handle h{};
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);
  EXPECT_EQ(kbq_drop(q_, &h), 0);
}

// A pool of threads serves the instance; producers deliver from two
// threads. Calls may overlap (each registers again first), and every
// message is received exactly once.
TEST_F(DmKbq, SeveralThreadsDrainOneQueue) {
  constexpr int kPerThread = 2000;
  Receiver r;
  r.reregister = true;
  ASSERT_EQ(zil_dm_threadpool_create(dm_, 0, nullptr, nullptr), 0);
  ASSERT_EQ(zil_dm_register_kbq_q(dm_, q_, receive, &r), 0u);
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t)
    producers.emplace_back([this] {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_EQ(host_kbq_deliver(q_, 1, 2, 0xCC01, &i, sizeof i, 0), 0);
    });
  for (auto &p : producers) p.join();
  EXPECT_TRUE(zil::dm_test::eventually([&] { return r.messages.load() == 2 * kPerThread; }));
  r.stopping = true;
  // A call still running registers again after this; the destroy frees
  // what it leaves.
  EXPECT_EQ(zil_dm_deregister_kbq_q(dm_, q_), 0u);
  EXPECT_EQ(zil_dm_destroy(&dm_), 0);
  EXPECT_GE(r.calls.load(), 1);
}

}  // namespace
