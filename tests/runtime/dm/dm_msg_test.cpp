// Messages of an instance: one delivery per empty-to-non-empty transition,
// oldest first, in callback and explicit mode; refusals; deregistration
// with and without cleanup.
#include <zil/zil_dm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "dm_testing.h"
#include "dm_watch_testing.h"

namespace {

using zil::dm_test::DmBalance;
using zil::dm_test::pump;
using zil::dm_test::traced;

// One message as zil_dm_message_receive hands it out; the pointer is stored as sent, so tests can
// compare it with what went in.
struct Received {
  int32_t type;
  uint32_t arg;
  void *message;
};

// Counts handler calls apart from messages, because one call may drain several: three sends before
// a pump give deliveries 1 and three entries in got.
struct Sink {
  int deliveries = 0;
  std::vector<Received> got;
};

// The handler drains the queue, as every receiver must.
void drain(zdmh dm, void *ctx, uint64_t modifier) {
  auto *sink = static_cast<Sink *>(ctx);
  EXPECT_EQ(modifier, 0u);
  ++sink->deliveries;
  // One record serves the whole loop: each successful receive fills its three fields and push_back
  // copies them. The loop ends at the first non-zero result, which is EAGAIN once the queue is
  // empty.
  Received r{};
  while (zil_dm_message_receive(dm, &r.type, &r.arg, &r.message) == 0) sink->got.push_back(r);
}

// Turns a small number into a distinct pointer value. The tests only compare these pointers and
// must not dereference them.
void *msg(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

// The order of the nested calls matters: the base takes its baseline before the instance exists
// and compares after it is destroyed, so anything a test leaves in the instance has to be released
// by the destroy.
class DmMessage : public DmBalance {
 protected:
  void SetUp() override {
    DmBalance::SetUp();
    ASSERT_EQ(zil_dm_create(&dm_, "messages", 0), 0);
  }
  void TearDown() override {
    EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    DmBalance::TearDown();
  }
  zdmh dm_ = 0;
};

TEST_F(DmMessage, ThreeSendsOneDeliveryOldestFirst) {
  Sink sink;
  ASSERT_EQ(zil_dm_message_register(dm_, drain, &sink), 0);
  // The three values differ per message, so a swapped field or a wrong order shows: i = 1 sends
  // type 11, arg 101 and msg(1).
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(zil_dm_message_send(dm_, 10 + i, 100u + i, msg(i)), 0);
  EXPECT_TRUE(pump(dm_).empty());
  EXPECT_EQ(sink.deliveries, 1);
  ASSERT_EQ(sink.got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.got[i].type, 11 + i);
    EXPECT_EQ(sink.got[i].arg, 101u + i);
    EXPECT_EQ(sink.got[i].message, msg(i + 1));
  }
  // All three outputs may be null. EAGAIN means an empty queue, unlike the EINVAL that handle 0
  // gets.
  EXPECT_EQ(zil_dm_message_receive(dm_, nullptr, nullptr, nullptr), EAGAIN);
  // The drained queue posts again for the next message.
  ASSERT_EQ(zil_dm_message_send(dm_, 7, 0, nullptr), 0);
  pump(dm_);
  EXPECT_EQ(sink.deliveries, 2);
  EXPECT_EQ(sink.got.size(), 4u);
  EXPECT_EQ(zil_dm_message_deregister(dm_, nullptr), 0);
}

TEST_F(DmMessage, ExplicitModeReportsTheOldestType) {
  ASSERT_EQ(zil_dm_message_xd_register(dm_), 0);
  ASSERT_EQ(zil_dm_message_send(dm_, 5, 0, nullptr), 0);
  ASSERT_EQ(zil_dm_message_send(dm_, 6, 0, nullptr), 0);
  const auto events = pump(dm_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, ZIL_DM_XD_MESSAGE);
  EXPECT_EQ(events[0].second, 5u);
  int32_t type = 0;
  ASSERT_EQ(zil_dm_message_receive(dm_, &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, 5);
  // The second message raised no event of its own, so a receiver that stopped after one receive
  // would leave it queued.
  ASSERT_EQ(zil_dm_message_receive(dm_, &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(zil_dm_message_receive(dm_, &type, nullptr, nullptr), EAGAIN);
  EXPECT_EQ(zil_dm_message_deregister(dm_, nullptr), 0);
}

TEST_F(DmMessage, RefusalsChangeNothing) {
  Sink sink;
  EXPECT_EQ(zil_dm_message_send(dm_, 1, 0, nullptr), EINVAL);  // nothing registered
  EXPECT_EQ(zil_dm_message_register(dm_, nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_message_register(0, drain, &sink), EINVAL);
  EXPECT_EQ(zil_dm_message_xd_register(0), EINVAL);
  EXPECT_EQ(zil_dm_message_receive(0, nullptr, nullptr, nullptr), EINVAL);
  EXPECT_EQ(zil_dm_message_deregister(dm_, nullptr), EINVAL);
  EXPECT_TRUE(traced("ZDM ZDM message deregister: was not registered"));
  ASSERT_EQ(zil_dm_message_register(dm_, drain, &sink), 0);
  EXPECT_EQ(zil_dm_message_register(dm_, drain, &sink), EBUSY);
  EXPECT_TRUE(traced("ZDM ZDM message handler already registered"));
  // Both modes share one registration, so a callback handler blocks the explicit mode too.
  EXPECT_EQ(zil_dm_message_xd_register(dm_), EBUSY);
  EXPECT_TRUE(traced("ZDM ZDM explicit message handler already registered"));
  // The first registration stands.
  ASSERT_EQ(zil_dm_message_send(dm_, 1, 0, nullptr), 0);
  pump(dm_);
  EXPECT_EQ(sink.deliveries, 1);
  EXPECT_EQ(zil_dm_message_deregister(dm_, nullptr), 0);
  EXPECT_EQ(zil_dm_message_send(dm_, 1, 0, nullptr), EINVAL);
}

struct Cleaned {
  std::vector<Received> got;
  zdmh dm = 0;
};
Cleaned g_cleaned;

// Has no context argument, hence the global record. The send is refused with EINVAL because the
// registration is already gone when cleanup runs.
void cleanup(zdmh dm, int32_t type, uint32_t arg, void *message) {
  g_cleaned.dm = dm;
  g_cleaned.got.push_back({type, arg, message});
  // Called without the instance's lock: the instance's calls work here.
  EXPECT_EQ(zil_dm_message_send(dm, 1, 0, nullptr), EINVAL);
}

TEST_F(DmMessage, DeregisterCleansUpOldestFirst) {
  ASSERT_EQ(zil_dm_message_xd_register(dm_), 0);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(zil_dm_message_send(dm_, i, 0, msg(i)), 0);
  ASSERT_EQ(zil_dm_message_deregister(dm_, cleanup), 0);
  ASSERT_EQ(g_cleaned.got.size(), 3u);
  EXPECT_EQ(g_cleaned.dm, dm_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_cleaned.got[i].message, msg(i + 1));
  // The delivery posted by the first send finds nothing registered.
  EXPECT_TRUE(pump(dm_).empty());
  // Receiving needs no registration: the deregistered instance reports an empty queue, not EINVAL.
  EXPECT_EQ(zil_dm_message_receive(dm_, nullptr, nullptr, nullptr), EAGAIN);
}

TEST_F(DmMessage, MessagesStillQueuedAtDestroyAreDropped) {
  // Without a registration both sends would be refused and nothing would be queued at the destroy.
  ASSERT_EQ(zil_dm_message_xd_register(dm_), 0);
  ASSERT_EQ(zil_dm_message_send(dm_, 1, 0, nullptr), 0);
  ASSERT_EQ(zil_dm_message_send(dm_, 2, 0, nullptr), 0);
  // TearDown destroys the instance; the balance shows the items went back.
}

}  // namespace
