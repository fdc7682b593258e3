// The message-transport stand-in: what the library relies on (a bound
// queue is its own descriptor and SAP, readable exactly while a message
// waits; handles stay valid across copies and threads until dropped;
// receives that take what waits or wait for a token's reply) and the
// controls the tests use.
#include <poll.h>

#include <morv/kbq.h>
#include <morv/kbq_ctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Real poll, threads and errno are used against queues that a fixture binds afresh for each test.
// Messages enter through host_kbq_deliver, or through kbq_send to an address where a registered
// responder may answer, and leave through kbq_recv with options built by one of two helpers.
// Handles gained on the way have to be dropped, because the fixture compares the number of live
// messages before and after. Responders and opcode names live outside the queue, so the tests that
// set them clear them again.
bool readable(int q) {
  pollfd p{q, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Options for taking whatever is first in the queue. With nothing waiting, the receive fails
// instead of blocking.
kbq_recv_opts take_opts() {
  kbq_recv_opts o{};
  o.words[0] = 1;
  o.words[1] = 1;
  return o;
}

// Options for waiting for one reply. Word 1 stays zero, which sets this apart from take_opts. The
// bound is counted in the unit that host_kbq_set_wait_unit_ns sets, so a bound of 2 with a unit of
// 1000000 ns gives up after about 2 ms.
kbq_recv_opts reply_opts(uint32_t bound, uint32_t token) {
  kbq_recv_opts o{};
  o.words[0] = 1;
  o.words[2] = bound;
  o.words[3] = token;
  return o;
}

constexpr kbq_bind_attr kAttr = {{1, 0, 0x400, 0, 0, 15}};

class Kbq : public testing::Test {
 protected:
  // The live count is read before the bind, so messages left from earlier are not charged to this
  // test. If the bind fails, the test body is skipped but TearDown still runs, which is why it
  // checks q_.
  void SetUp() override {
    messages_ = host_kbq_live_messages();
    q_ = kbq_bind(4, -1, &kAttr, "test");
    ASSERT_GE(q_, 0);
  }
  void TearDown() override {
    if (q_ >= 0) {
      EXPECT_EQ(kbq_unbind(q_, 0), 0);
    }
    // Compared after the unbind, since unbinding also drops messages still waiting in the queue. A
    // difference here means that a test kept a handle it should have dropped.
    EXPECT_EQ(host_kbq_live_messages(), messages_);
    EXPECT_EQ(host_kbq_bound_count(), 0u);
  }
  // Negative while no queue is bound, and set back to -1 by a test that unbinds the queue itself.
  int q_ = -1;
  uint32_t messages_ = 0;
};

TEST_F(Kbq, AQueueIsReadableExactlyWhileAMessageWaits) {
  EXPECT_EQ(kbq_sap_get(q_), q_);
  EXPECT_FALSE(readable(q_));
  kbq_msg_handle h{};
  const kbq_recv_opts opts = take_opts();
  errno = 0;
  EXPECT_EQ(kbq_recv(q_, &h, &opts), -1);
  EXPECT_EQ(errno, 42);
  ASSERT_EQ(host_kbq_deliver(q_, 7, 8, 0xCC01, "ab", 2, 0), 0);
  // Two messages are needed to show that readability follows the queue's content and not the last
  // receive: one receive leaves it readable, the second clears it.
  ASSERT_EQ(host_kbq_deliver(q_, 7, 8, 0xD001, nullptr, 0, 0), 0);
  EXPECT_TRUE(readable(q_));
  EXPECT_EQ(host_kbq_waiting(q_), 2u);
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);
  EXPECT_TRUE(readable(q_));  // the second still waits
  EXPECT_EQ(kbq_opc_get(&h), 0xCC01u);
  ASSERT_NE(kbq_payload_get(&h), nullptr);
  EXPECT_EQ(std::memcmp(kbq_payload_get(&h), "ab", 2), 0);
  EXPECT_EQ(kbq_payload_len_get(&h), 2u);
  kbq_addr src{}, dst{};
  ASSERT_EQ(kbq_saddr_get(&h, &src), 0);
  ASSERT_EQ(kbq_daddr_get(&h, &dst), 0);
  EXPECT_EQ(src.node, 7u);
  EXPECT_EQ(src.sap, 8u);
  // The delivery named just the source, node 7 and SAP 8. The destination is filled in from the
  // queue itself.
  EXPECT_EQ(dst.node, KBQ_LOCAL_NODE);
  EXPECT_EQ(dst.sap, static_cast<uint32_t>(q_));
  EXPECT_EQ(kbq_drop(q_, &h), 0);
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);
  EXPECT_FALSE(readable(q_));
  EXPECT_EQ(kbq_payload_get(&h), nullptr);  // an empty payload
  EXPECT_EQ(kbq_drop(q_, &h), 0);
}

TEST_F(Kbq, HandleCopiesStayValidAcrossThreadsUntilDropped) {
  // The length 8 counts the terminating zero after the seven letters, so the thread below can
  // build its string from the pointer alone.
  ASSERT_EQ(host_kbq_deliver(q_, 1, 2, 5, "payload", 8, 0), 0);
  kbq_msg_handle h{};
  const kbq_recv_opts opts = take_opts();
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);
  kbq_msg_handle copy;
  std::memcpy(&copy, &h, sizeof copy);
  // The queue may even go first: the message outlives it.
  ASSERT_EQ(kbq_unbind(q_, 0), 0);
  // Keeps TearDown from unbinding a second time, which would return -1 and fail the test.
  q_ = -1;
  std::string seen;
  std::thread([&] { seen = static_cast<const char *>(kbq_payload_get(&copy)); }).join();
  EXPECT_EQ(seen, "payload");
  EXPECT_EQ(kbq_drop(-1, &h), 0);
  // Every copy is bad now, and answers without touching freed memory.
  EXPECT_EQ(kbq_opc_get(&copy), 0u);
  EXPECT_EQ(kbq_payload_get(&copy), nullptr);
  EXPECT_EQ(kbq_drop(-1, &copy), -1);
  kbq_msg_handle zero{};
  EXPECT_EQ(kbq_rr_token_get(&zero), 0u);
}

// Replies with the request's opcode plus one and its payload plus a suffix: opcode 3612 with "req"
// gives 3613 with "req-reply". The payload is read by length because requests are sent without a
// terminating zero, and it must not be null.
void answer(const kbq_msg_handle *request, void *) {
  const auto *p = static_cast<const char *>(kbq_payload_get(request));
  std::string reply = std::string(p, kbq_payload_len_get(request)) + "-reply";
  EXPECT_EQ(host_kbq_reply(request, kbq_opc_get(request) + 1, reply.data(),
                           static_cast<uint32_t>(reply.size())),
            0);
}

TEST_F(Kbq, ARequestsReplyIsFoundByItsToken) {
  host_kbq_set_responder(0xFE000000, 91, answer, nullptr);
  ASSERT_EQ(host_kbq_deliver(q_, 1, 1, 99, nullptr, 0, 0), 0);  // unrelated, waits first
  kbq_send_opts send{};
  send.words[0] = 1;
  kbq_msg_handle sent{};
  ASSERT_EQ(kbq_send(q_, 0xFE000000, 91, 3612, "req", 3, &sent, 0, &send), 0);
  // The token is read before the sent handle is dropped, since a dropped handle no longer answers.
  // The number alone is enough to find the reply afterwards.
  const uint32_t token = kbq_rr_token_get(&sent);
  EXPECT_NE(token, 0u);
  kbq_addr dst{};
  ASSERT_EQ(kbq_daddr_get(&sent, &dst), 0);
  EXPECT_EQ(dst.node, 0xFE000000u);
  EXPECT_EQ(dst.sap, 91u);
  EXPECT_EQ(kbq_drop(q_, &sent), 0);
  kbq_msg_handle reply{};
  const kbq_recv_opts opts = reply_opts(3, token);
  // The unrelated message is ahead in the queue, so a receive that ignored the token would return
  // opcode 99 here.
  ASSERT_EQ(kbq_recv(q_, &reply, &opts), 0);
  EXPECT_EQ(kbq_opc_get(&reply), 3613u);
  EXPECT_EQ(kbq_rr_token_get(&reply), token);
  EXPECT_EQ(std::string(static_cast<const char *>(kbq_payload_get(&reply)),
                        kbq_payload_len_get(&reply)),
            "req-reply");
  EXPECT_EQ(kbq_drop(q_, &reply), 0);
  EXPECT_EQ(host_kbq_waiting(q_), 1u);  // the unrelated message stayed
  host_kbq_set_responder(0xFE000000, 91, nullptr, nullptr);
  const kbq_recv_opts take = take_opts();
  ASSERT_EQ(kbq_recv(q_, &reply, &take), 0);
  EXPECT_EQ(kbq_drop(q_, &reply), 0);
}

// Counts its calls in the int behind ctx and sends no reply, so the sender's queue stays as it
// was.
void silent(const kbq_msg_handle *, void *ctx) { ++*static_cast<int *>(ctx); }

TEST_F(Kbq, AnOpcodeResponderComesBeforeTheAddressOne) {
  int silent_calls = 0;
  host_kbq_set_responder(0xFE000000, 91, answer, nullptr);
  host_kbq_set_op_responder(0xFE000000, 91, 3621, silent, &silent_calls);
  kbq_msg_handle sent{};
  ASSERT_EQ(kbq_send(q_, 0xFE000000, 91, 3621, "k", 1, &sent, 0, nullptr), 0);
  EXPECT_EQ(kbq_drop(q_, &sent), 0);
  EXPECT_EQ(silent_calls, 1);
  // One silent call and an empty queue together show that the address responder was not run as
  // well; it would have left a reply.
  EXPECT_EQ(host_kbq_waiting(q_), 0u);
  ASSERT_EQ(kbq_send(q_, 0xFE000000, 91, 3612, "s", 1, &sent, 0, nullptr), 0);  // another opcode
  EXPECT_EQ(kbq_drop(q_, &sent), 0);
  EXPECT_EQ(host_kbq_waiting(q_), 1u);
  kbq_msg_handle reply{};
  const kbq_recv_opts take = take_opts();
  ASSERT_EQ(kbq_recv(q_, &reply, &take), 0);
  EXPECT_EQ(kbq_drop(q_, &reply), 0);
  // The responder holds a pointer to the local counter, so it has to be removed before the test
  // returns.
  host_kbq_set_op_responder(0xFE000000, 91, 3621, nullptr, nullptr);
  host_kbq_set_responder(0xFE000000, 91, nullptr, nullptr);
}

TEST_F(Kbq, ZeroTokensAndBindCounters) {
  int calls = 0;
  host_kbq_set_responder(0xFE000000, 91, silent, &calls);
  host_kbq_zero_token_next(1);
  kbq_msg_handle sent{};
  ASSERT_EQ(kbq_send(q_, 0xFE000000, 91, 1, nullptr, 0, &sent, 0, nullptr), 0);
  EXPECT_EQ(kbq_rr_token_get(&sent), 0u);
  EXPECT_EQ(kbq_drop(q_, &sent), 0);
  ASSERT_EQ(kbq_send(q_, 0xFE000000, 91, 1, nullptr, 0, &sent, 0, nullptr), 0);
  EXPECT_NE(kbq_rr_token_get(&sent), 0u);  // the switch was for one send
  EXPECT_EQ(kbq_drop(q_, &sent), 0);
  host_kbq_set_responder(0xFE000000, 91, nullptr, nullptr);
  // The totals run on across tests, so only the differences from these starting values are
  // checked.
  const uint64_t binds = host_kbq_bind_total(), unbinds = host_kbq_unbind_total();
  const int other = kbq_bind(4, -1, &kAttr, "counted");
  ASSERT_GE(other, 0);
  // The first unbind fails and leaves the queue bound, so the second can succeed. Two calls thus
  // add one to the unbind total.
  host_kbq_fail_next(HOST_KBQ_UNBIND, 1, EIO);
  EXPECT_EQ(kbq_unbind(other, 0), -1);  // a failed unbind is not counted
  EXPECT_EQ(kbq_unbind(other, 0), 0);
  EXPECT_EQ(host_kbq_bind_total(), binds + 1);
  EXPECT_EQ(host_kbq_unbind_total(), unbinds + 1);
}

TEST_F(Kbq, AWaitedReplyThatNeverComesTimesOut) {
  host_kbq_set_wait_unit_ns(1000000);  // a "second" of 1 ms
  kbq_msg_handle h{};
  // No request in this test has this token, so nothing can satisfy the wait.
  const kbq_recv_opts opts = reply_opts(2, 12345);
  errno = 0;
  EXPECT_EQ(kbq_recv(q_, &h, &opts), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(Kbq, SendsReachALocalQueueOrAreKept) {
  const int other = kbq_bind(1, -1, &kAttr, "other");
  ASSERT_GE(other, 0);
  ASSERT_EQ(kbq_send(q_, KBQ_LOCAL_NODE, static_cast<uint32_t>(other), 1, "x", 1, nullptr, 0,
                     nullptr),
            0);
  EXPECT_EQ(host_kbq_waiting(other), 1u);
  // This address has neither a bound queue nor a responder, so the message is set aside for
  // host_kbq_sent_take. The taker then owns the handle and must drop it.
  ASSERT_EQ(kbq_send(q_, 0xFE000001, 39, 1026, "entity", 6, nullptr, 0, nullptr), 0);
  kbq_msg_handle kept{};
  ASSERT_EQ(host_kbq_sent_take(&kept), 0);
  EXPECT_EQ(kbq_opc_get(&kept), 1026u);
  kbq_addr src{};
  ASSERT_EQ(kbq_saddr_get(&kept, &src), 0);
  EXPECT_EQ(src.sap, static_cast<uint32_t>(q_));
  EXPECT_EQ(kbq_drop(q_, &kept), 0);
  // Nothing more was kept, so the earlier local send went to its queue alone.
  EXPECT_EQ(host_kbq_sent_take(&kept), -1);
  // Unbinding drops what still waits.
  EXPECT_EQ(kbq_unbind(other, 0xFFFF), 0);
  // After the unbind the old number is refused by the SAP lookup, a second unbind and a send
  // alike.
  EXPECT_EQ(kbq_sap_get(other), -1);
  EXPECT_EQ(kbq_unbind(other, 0), -1);
  EXPECT_EQ(kbq_send(other, KBQ_LOCAL_NODE, 1, 1, nullptr, 0, nullptr, 0, nullptr), -1);
}

TEST_F(Kbq, OptionsAndOpcodeNames) {
  EXPECT_EQ(kbq_options_get(static_cast<uint32_t>(q_), 0xF403), 0u);
  EXPECT_EQ(kbq_options_set(static_cast<uint32_t>(q_), 0xF403, 0x11), 0u);
  EXPECT_EQ(kbq_options_get(static_cast<uint32_t>(q_), 0xF403), 0x11u);
  // The return type is unsigned, so failure shows as all bits set and not as a negative number.
  EXPECT_EQ(kbq_options_set(0xFFFFFFFFu, 0xF403, 0x11), 0xFFFFFFFFu);
  EXPECT_STREQ(kbq_opc_name_get(0xF403), "UNKNOWN");
  host_kbq_set_opc_name(0xF403, "IF_CREATED");
  EXPECT_STREQ(kbq_opc_name_get(0xF403), "IF_CREATED");
  host_kbq_set_opc_name(0xF403, nullptr);
}

TEST_F(Kbq, InjectedFailures) {
  // An injected receive failure must not consume the message: the same one is still there for the
  // next call.
  host_kbq_fail_next(HOST_KBQ_RECV, 1, EINTR);
  ASSERT_EQ(host_kbq_deliver(q_, 1, 1, 1, nullptr, 0, 0), 0);
  kbq_msg_handle h{};
  const kbq_recv_opts opts = take_opts();
  errno = 0;
  EXPECT_EQ(kbq_recv(q_, &h, &opts), -1);
  EXPECT_EQ(errno, EINTR);
  ASSERT_EQ(kbq_recv(q_, &h, &opts), 0);  // the next call goes through
  EXPECT_EQ(kbq_drop(q_, &h), 0);
  host_kbq_fail_next(HOST_KBQ_BIND, 1, ENOSPC);
  EXPECT_EQ(kbq_bind(4, -1, &kAttr, "x"), -1);
  EXPECT_EQ(errno, ENOSPC);
  host_kbq_fail_next(HOST_KBQ_SEND, 1, ENOBUFS);
  EXPECT_EQ(kbq_send(q_, 1, 1, 1, nullptr, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ENOBUFS);
  host_kbq_fail_next(HOST_KBQ_OPTIONS_SET, 1, EIO);
  EXPECT_EQ(kbq_options_set(static_cast<uint32_t>(q_), 1, 1), 0xFFFFFFFFu);
  // The injected bind failure is already used up, so this refusal comes from the null name itself.
  EXPECT_EQ(kbq_bind(4, -1, &kAttr, nullptr), -1);
  // Kept messages of the failed-free sends above: none.
  EXPECT_EQ(host_kbq_sent_take(&h), -1);
}

}  // namespace
