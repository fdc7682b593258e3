// Messages: inline and heap data, replies, synchronous round trips and
// their time-outs, server sends on an ext_cs channel, and a client in
// another process.
#include <zil/zil_ipc.h>
#include <zil/zil_ring.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "conn_testing.h"

namespace {

using namespace zil::test;
using namespace zil::status;

// The dispatch handle pool, the trace buffers, the context table and the
// heap table live as long as the process.
ZIL_TEST_SUITE_KEEPS(IpcMsg, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

// Works on one server s_ and one client c_, whose events go to the recorders server_ and client_.
// Tests follow a message from allocation through send, receive and reply to the free, and then use
// alloc_of() to show that its slot and credit came back.
class IpcMsg : public ChannelPairTest {
 protected:
  uint32_t alloc_of(ipch h) {
    zil_ipc_stats st{};
    EXPECT_EQ(zil_ipc_get_stats(h, &st), 0u);
    return st.alloc;
  }
  // The next message of an endpoint, waiting for it.
  zil_ipc_msg next(ipch h, uint32_t *type = nullptr) {
    zil_ipc_msg m{};
    // Delivery is asynchronous, so the receive is retried. If nothing comes, the failure is
    // recorded and the zeroed message is returned, which the caller's next check then trips over.
    EXPECT_TRUE(eventually([&] { return zil_ipc_receive(h, nullptr, &m, type) == 0; }));
    return m;
  }
};

TEST_F(IpcMsg, InlineAndHeapRequestsWithReplies) {
  zil_ipc_attr sa = server_attr(), ca = client_attr(1);
  sa.inline_size = 64;
  sa.heap_size = 64 * 1024;
  open("data", sa, ca);
  // With 64 bytes inline, lengths 1 and 64 stay in the slot, while 65 is the first that needs the
  // heap.
  for (uint32_t len : {1u, 64u, 65u, 8192u}) {
    zil_ipc_msg m;
    void *data;
    ASSERT_EQ(zil_ipc_msg_alloc(c_, len, &m, &data), 0u) << len;
    std::memset(data, 0x5A, len);
    // The context travels with the message, and the receiver compares it with the length it got.
    ASSERT_EQ(zil_ipc_msg_set_context(m, len), 0u);
    ASSERT_EQ(zil_ipc_async_send(c_, nullptr, m), 0u);
    EXPECT_EQ(zil_ipc_async_send(c_, nullptr, m), kBusyNow) << "sent twice";
    uint32_t type = 9;
    zil_ipc_msg in = next(s_, &type);
    EXPECT_EQ(type, ZIL_RING_ASYNC_REQ);
    void *got;
    uint32_t got_len, ctx;
    ASSERT_EQ(zil_ipc_msg_get_buffer(in, &got, &got_len), 0u);
    ASSERT_EQ(got_len, len);
    for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(static_cast<uint8_t *>(got)[i], 0x5A) << len << " " << i;
    ASSERT_EQ(zil_ipc_msg_get_context(in, &ctx), 0u);
    EXPECT_EQ(ctx, len);
    uint32_t sender;
    ASSERT_EQ(zil_ipc_msg_get_sender_ep(in, &sender), 0u);
    // The low 16 bits are the endpoint index. The server has index 0, so the first client gets 1.
    EXPECT_EQ(sender & 0xFFFF, 1u);
    // A reply of each size: inline while the request is inline is built in
    // the replier's memory and copied in when sent.
    const uint32_t reply_len = len == 8192 ? 100 : len;
    void *out;
    ASSERT_EQ(zil_ipc_msg_alloc_reply_buffer(in, reply_len, &out), 0u);
    void *again;
    // A message takes one reply buffer, and asking again is refused instead of replacing the
    // first.
    EXPECT_EQ(zil_ipc_msg_alloc_reply_buffer(in, reply_len, &again), kIncompatible);
    std::memset(out, 0xA5, reply_len);
    ASSERT_EQ(zil_ipc_reply(s_, nullptr, in, 7), 0u);
    zil_ipc_msg r = next(c_, &type);
    EXPECT_EQ(type, ZIL_RING_REPLY);
    uint32_t status;
    // The 7 given to zil_ipc_reply comes out here, apart from the reply data.
    ASSERT_EQ(zil_ipc_msg_get_status(r, &status), 0u);
    EXPECT_EQ(status, 7u);
    ASSERT_EQ(zil_ipc_msg_get_reply_buffer(r, &got, &got_len), 0u);
    ASSERT_EQ(got_len, reply_len);
    for (uint32_t i = 0; i < reply_len; ++i) ASSERT_EQ(static_cast<uint8_t *>(got)[i], 0xA5) << len << " " << i;
    EXPECT_EQ(zil_ipc_msg_free(&in), kIncompatible) << "the reply is the client's now";
    ASSERT_EQ(zil_ipc_msg_free(&r), 0u);
    // The free also clears the caller's handle, so the struct no longer names the slot.
    EXPECT_EQ(r.msgh, 0u);
  }
  // Four round trips have each returned their charge, heap blocks included.
  EXPECT_EQ(alloc_of(c_), 0u);
}

TEST_F(IpcMsg, WithoutHeapALongMessageGivesItsSlotAndCreditBack) {
  open("noheap", server_attr(), client_attr(1));
  zil_ipc_msg m;
  // 129 is the first length that no longer fits the 128 inline bytes, and this channel has no heap
  // to turn to.
  EXPECT_EQ(zil_ipc_msg_alloc(c_, 129, &m, nullptr), kNoMemory);
  EXPECT_EQ(alloc_of(c_), 0u);
  EXPECT_EQ(zil_ipc_msg_alloc(s_, 8, &m, nullptr), kIncompatible) << "a server without ext_cs";
  EXPECT_EQ(zil_ipc_msg_alloc(c_, 8, nullptr, nullptr), kInvalid);
  ASSERT_EQ(zil_ipc_msg_alloc(c_, 128, &m, nullptr), 0u);
  ASSERT_EQ(zil_ipc_msg_free(&m), 0u);
  EXPECT_EQ(alloc_of(c_), 0u);
  // The channel handle is a real one, so the refusal is about the message handle alone.
  zil_ipc_msg bogus{0x12345, c_};
  EXPECT_EQ(zil_ipc_msg_free(&bogus), kInvalid);
}

TEST_F(IpcMsg, ServerSendsToClientsOnExtCs) {
  zil_ipc_attr sa = server_attr();
  sa.ext_cs = 1;
  open("ecs", sa, client_attr(3));
  // The connection reaches the recorder through a handler, so its list has to be waited for before
  // the first entry is read.
  ASSERT_TRUE(server_.wait([](const Recorder &r) { return !r.conns.empty(); }));
  const uint32_t dest = server_.conns[0].second;
  zil_ipc_msg m;
  // One message serves all the sends below: a refused send leaves it with the sender, which the
  // successful one at the end confirms.
  ASSERT_EQ(zil_ipc_msg_alloc(s_, 16, &m, nullptr), 0u);
  zil_ipc_send_attr to;
  zil_ipc_send_attr_init(&to);
  // A client sends without attributes, but a server has to say which client it means.
  EXPECT_EQ(zil_ipc_async_send(s_, nullptr, m), kInvalid);
  // Clearing the low half leaves index 0, which is the server's own endpoint.
  to.dest = dest & 0xFFFF0000u;
  EXPECT_EQ(zil_ipc_async_send(s_, &to, m), kIncompatible) << "to itself";
  // Adding 0x10000 keeps the index and changes only the generation, as a handle from an earlier
  // connection would.
  to.dest = dest + 0x10000;
  EXPECT_EQ(zil_ipc_async_send(s_, &to, m), kGone) << "another generation";
  to.dest = 31;
  EXPECT_EQ(zil_ipc_async_send(s_, &to, m), kInvalid) << "beyond the endpoint count";
  to.dest = dest;
  to.priority = 1;
  EXPECT_EQ(zil_ipc_async_send(s_, &to, m), kInvalid);
  to.priority = 0;
  ASSERT_EQ(zil_ipc_async_send(s_, &to, m), 0u);
  ASSERT_TRUE(client_.wait_bits(ZIL_IPC_EV_MESSAGES));
  zil_ipc_msg in = next(c_);
  ASSERT_EQ(zil_ipc_reply(c_, nullptr, in, 0), 0u) << "clients reply on ext_cs";
  zil_ipc_msg r = next(s_);
  ASSERT_EQ(zil_ipc_msg_free(&r), 0u);
  zil_ipc_stats st;
  ASSERT_EQ(zil_ipc_get_stats(s_, &st), 0u);
  EXPECT_EQ(st.alloc, 0u);
  // On an ext_cs channel the server produces too, so it counts beside its one client.
  EXPECT_EQ(st.producers, 2u);
}

TEST_F(IpcMsg, AReplyNobodyCanTakeGivesItsSlotAndCreditBack) {
  open("orphan", server_attr(), client_attr(2));
  // The server knows the client before it goes.
  ASSERT_TRUE(server_.wait([](const Recorder &r) { return !r.conns.empty(); }));
  zil_ipc_msg m;
  ASSERT_EQ(zil_ipc_msg_alloc(c_, 8, &m, nullptr), 0u);
  ASSERT_EQ(zil_ipc_async_send(c_, nullptr, m), 0u);
  zil_ipc_msg in = next(s_);
  // The client closes while its request is in the server's hands, so its endpoint cannot be
  // released yet.
  ASSERT_EQ(zil_ipc_close(&c_), 0u);
  ASSERT_TRUE(server_.wait([](const Recorder &r) {
    for (const auto &c : r.conns)
      if (c.first == ZIL_IPC_CONN_CLOSED) return true;
    return false;
  }));
  // The reply still reports success though nobody can take it, and the message is disposed of on
  // the spot.
  EXPECT_EQ(zil_ipc_reply(s_, nullptr, in, 0), 0u);
  // The closed client's last message is back: its endpoint is released.
  zil_ipc_stats st;
  ASSERT_EQ(zil_ipc_get_stats(s_, &st), 0u);
  EXPECT_EQ(st.producers, 0u);
  EXPECT_EQ(zil_ipc_close(&s_), 0u) << "nothing outstanding";
}

TEST_F(IpcMsg, AClientLeavesTheHeapAndTheServerTakesItAway) {
  zil_ipc_attr sa = server_attr();
  sa.ext_cs = 1;
  sa.heap_size = 16 * 1024;
  open("heapowner", sa, client_attr(5));
  ASSERT_EQ(zil_ipc_close(&c_), 0u);
  // The server's heap still works after the client has gone.
  zil_ipc_msg held;
  // 1000 bytes do not fit inline, so this allocation has to come from the heap.
  ASSERT_EQ(zil_ipc_msg_alloc(s_, 1000, &held, nullptr), 0u);
  // Its destroying close removes the heap though a block is held.
  ASSERT_EQ(zil_ipc_close(&s_), 0u);
  ipch s = 0;
  // The same name is opened again with the same attributes, and the block held in the old heap
  // must not matter to the new one.
  ASSERT_EQ(zil_ipc_open(&s, "heapowner", &sa, dispatch_.dm(), record_events, &again_), 0u);
  zil_ipc_msg fresh;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(zil_ipc_msg_alloc(s, 1000, &fresh, nullptr), 0u) << "a fresh heap, " << i;
    ASSERT_EQ(zil_ipc_msg_free(&fresh), 0u);
  }
  EXPECT_EQ(zil_ipc_close(&s), 0u);
}

// A client thread that keeps receiving while another waits in a synchronous send.
class Receiver {
 public:
  explicit Receiver(ipch h) : thread_([this, h] {
      while (!stop_.load()) {
        zil_ipc_msg m;
        if (zil_ipc_receive(h, nullptr, &m, nullptr) == 0) zil_ipc_msg_free(&m);
        std::this_thread::yield();
      }
    }) {}
  // The flag ends the loop and the join waits for it. Destroying a std::thread that is still
  // joinable would terminate the process.
  ~Receiver() {
    stop_.store(true);
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in declaration order: the new thread
  // reads this flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(IpcMsg, SyncRoundTripAndALateReply) {
  zil_ipc_attr ca = client_attr(1);
  ca.mode = ZIL_IPC_MODE_SYNC;
  // The server replies from its handler, unless told to hold.
  std::atomic<bool> hold{false};
  std::atomic<uint32_t> held{0};
  // The handler is installed before the channel opens, so no event can arrive without it.
  server_.on = [&](ipch h, uint32_t events) {
    if (!(events & ZIL_IPC_EV_MESSAGES)) return;
    zil_ipc_msg in;
    // The queue is drained on each event, so the test does not depend on getting one event per
    // message.
    while (zil_ipc_receive(h, nullptr, &in, nullptr) == 0) {
      if (hold.load()) {
        // Only the handle is noted and no reply is sent, which leaves the sender to run into its
        // time-out.
        held.store(in.msgh);
        continue;
      }
      zil_ipc_reply(h, nullptr, in, 0x77);
    }
  };
  open("sync", server_attr(), ca);
  // Made after the open because it needs c_, and stopped when the test body ends, before the
  // fixture is torn down.
  Receiver receiver(c_);
  for (int i = 0; i < 20; ++i) {
    zil_ipc_msg m, r;
    uint32_t status = 0;
    ASSERT_EQ(zil_ipc_msg_alloc(c_, 8, &m, nullptr), 0u);
    ASSERT_EQ(zil_ipc_sync_send(c_, nullptr, m, &r, &status), 0u) << i;
    EXPECT_EQ(status, 0x77u);
    // The reply is the request's own message coming back, so freeing r also settles m.
    EXPECT_EQ(r.msgh, m.msgh);
    ASSERT_EQ(zil_ipc_msg_free(&r), 0u);
  }
  // No reply within the time-out: the reply out is cleared; the reply that
  // comes later is disposed, slot and credit given back.
  hold.store(true);
  // The reply starts out as nonzero values, so the check for zeroes below proves that the time-out
  // cleared it.
  zil_ipc_msg m, r{1, 1};
  ASSERT_EQ(zil_ipc_msg_alloc(c_, 8, &m, nullptr), 0u);
  zil_ipc_send_attr attr;
  zil_ipc_send_attr_init(&attr);
  attr.timeout_ms = 20;
  EXPECT_EQ(zil_ipc_sync_send(c_, &attr, m, &r, nullptr), kTimedOut);
  EXPECT_EQ(r.msgh | r.ipch, 0u);
  // The call returns 0 but gives nothing back: the server still holds the message, and its credit
  // returns only with the late reply.
  EXPECT_EQ(zil_ipc_msg_free(&m), 0u) << "a request in flight is left alone";
  ASSERT_TRUE(eventually([&] { return held.load() == m.msgh; }));
  // The server's view of the message is rebuilt from the noted message handle and the server's own
  // channel handle.
  ASSERT_EQ(zil_ipc_reply(s_, nullptr, zil_ipc_msg{held.load(), s_}, 0), 0u);
  ASSERT_TRUE(eventually([&] { return alloc_of(c_) == 0; }));
  // The late reply has used up the message, so its old handle is no longer accepted for sending.
  EXPECT_EQ(zil_ipc_sync_send(c_, nullptr, m, nullptr, nullptr), kInvalid);
}

TEST_F(IpcMsg, CloseWakesASyncSenderFirst) {
  zil_ipc_attr ca = client_attr(1);
  ca.mode = ZIL_IPC_MODE_SYNC;
  open("closing", server_attr(), ca);
  zil_ipc_msg m;
  ASSERT_EQ(zil_ipc_msg_alloc(c_, 8, &m, nullptr), 0u);
  std::atomic<uint32_t> result{0};
  std::thread sender([&] {
    zil_ipc_msg r;
    // The send has no attributes and thus no time-out of its own, and nobody replies, so only the
    // close can end it.
    result.store(zil_ipc_sync_send(c_, nullptr, m, &r, nullptr));
  });
  // The server's event proves that the request has gone out, so the close comes after the send and
  // not before it.
  ASSERT_TRUE(server_.wait_bits(ZIL_IPC_EV_MESSAGES));
  ASSERT_EQ(zil_ipc_close(&c_), 0u);
  sender.join();
  EXPECT_EQ(result.load(), kGone);
}

TEST_F(IpcMsg, ASyncSendToAClientThatClosesEndsWithGone) {
  zil_ipc_attr sa = server_attr();
  sa.ext_cs = 1;
  // Here the server is the synchronous sender, and the client's close has to end its wait.
  sa.mode = ZIL_IPC_MODE_SYNC;
  open("gone", sa, client_attr(4));
  ASSERT_TRUE(server_.wait([](const Recorder &r) { return !r.conns.empty(); }));
  zil_ipc_send_attr to;
  zil_ipc_send_attr_init(&to);
  to.dest = server_.conns[0].second;
  zil_ipc_msg m;
  ASSERT_EQ(zil_ipc_msg_alloc(s_, 8, &m, nullptr), 0u);
  std::atomic<uint32_t> result{0};
  std::thread sender([&] {
    zil_ipc_msg r;
    result.store(zil_ipc_sync_send(s_, &to, m, &r, nullptr));
  });
  // Once the client has been told of the message, its close leaves a request that will not be
  // answered.
  ASSERT_TRUE(client_.wait_bits(ZIL_IPC_EV_MESSAGES));
  ASSERT_EQ(zil_ipc_close(&c_), 0u);
  sender.join();
  EXPECT_EQ(result.load(), kGone);
}

TEST(IpcMsgProcess, ClientInAnotherProcess) {
  // Both sides start after the fork: no thread of the parent is needed in the child.
  const pid_t child = spawn([] {
    Recorder rec;
    Dispatch dispatch;
    zil_ipc_attr ca = client_attr(9);
    ipch c = 0;
    if (zil_ipc_open(&c, "forked", &ca, dispatch.dm(), record_events, &rec) != 0) return 1;
    if (!rec.wait_bits(ZIL_IPC_EV_READY)) return 2;
    for (uint32_t i = 0; i < 50; ++i) {
      zil_ipc_msg m;
      void *data;
      if (zil_ipc_msg_alloc(c, 4, &m, &data) != 0) return 3;
      std::memcpy(data, &i, 4);
      if (zil_ipc_async_send(c, nullptr, m) != 0) return 4;
      zil_ipc_msg r;
      if (!eventually([&] { return zil_ipc_receive(c, nullptr, &r, nullptr) == 0; })) return 5;
      uint32_t status;
      // The server answers with the value plus one: 0 comes back as 1 and 49 as 50. A reply to the
      // wrong request would not match.
      if (zil_ipc_msg_get_status(r, &status) != 0 || status != i + 1) return 6;
      if (zil_ipc_msg_free(&r) != 0) return 7;
    }
    return zil_ipc_close(&c) == 0 ? 0 : 8;
  });
  ASSERT_GT(child, 0);
  Recorder rec;
  Dispatch dispatch;
  rec.on = [](ipch h, uint32_t events) {
    if (!(events & ZIL_IPC_EV_MESSAGES)) return;
    zil_ipc_msg in;
    while (zil_ipc_receive(h, nullptr, &in, nullptr) == 0) {
      void *data;
      // The value stays 0 if the buffer cannot be read or is not 4 bytes long. The status is then
      // 1, which the child rejects in all rounds but the first.
      uint32_t len, value = 0;
      if (zil_ipc_msg_get_buffer(in, &data, &len) == 0 && len == 4) std::memcpy(&value, data, 4);
      zil_ipc_reply(h, nullptr, in, value + 1);
    }
  };
  zil_ipc_attr sa = server_attr();
  ipch s = 0;
  ASSERT_EQ(zil_ipc_open(&s, "forked", &sa, dispatch.dm(), record_events, &rec), 0u);
  EXPECT_EQ(verdict(child), 0);
  // The child's exit and the closed-connection event are separate, so the event is waited for
  // before the producers are counted.
  ASSERT_TRUE(rec.wait([](const Recorder &r) {
    for (const auto &c : r.conns)
      if (c.first == ZIL_IPC_CONN_CLOSED) return true;
    return false;
  }));
  zil_ipc_stats st;
  ASSERT_EQ(zil_ipc_get_stats(s, &st), 0u);
  EXPECT_EQ(st.producers, 0u) << "the closed client's endpoint is released";
  EXPECT_EQ(zil_ipc_close(&s), 0u);
}
ZIL_TEST_SUITE_KEEPS(IpcMsgProcess, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

}  // namespace
