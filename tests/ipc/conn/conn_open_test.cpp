// Opening and closing channels: refusals, a client before its server,
// connection events, the context table's bound, close refusals.
#include <zil/zil_ipc.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "conn_testing.h"

namespace {

using namespace zil::test;
using namespace zil::status;

// The dispatch handle pool, the trace buffers and the context table live as long as the process.
ZIL_TEST_SUITE_KEEPS(IpcOpen, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

// Leaves the opening to the tests, since the return codes and the order of opens are what they
// check. Each open gets a recorder of its own from rec(), so that the events of several endpoints
// in one process stay apart.
class IpcOpen : public ::testing::Test {
 protected:
  zdmh dm() const { return dispatch_.dm(); }
  // A recorder that outlives the dispatch instance, whose handlers may run until it is gone.
  Recorder &rec() { return recorders_.emplace_back(); }

  // A deque keeps references to its elements valid when it grows at the end, and the open channels
  // hold on to these addresses.
  std::deque<Recorder> recorders_;
  Dispatch dispatch_;
};

TEST_F(IpcOpen, RefusalsCarryTheirCodes) {
  // Each row breaks one limit, several by a single step: with 128 slots the overflow may be at
  // most 120, so 121 is refused, and a low mark of 70 equals the high mark where it has to be
  // below it.
  struct Case {
    const char *what;
    void (*set)(zil_ipc_attr *);
    uint32_t want;
  } cases[] = {
      {"heap too large", [](zil_ipc_attr *a) { a->heap_size = ZIL_IPC_HEAP_MAX + 1; }, kInvalid},
      {"0x10000 slots do not fit a ring", [](zil_ipc_attr *a) { a->max_msg_count = 0x10000; }, kInvalid},
      {"inline too large", [](zil_ipc_attr *a) { a->inline_size = 4097; }, kInvalid},
      {"7 slots", [](zil_ipc_attr *a) { a->max_msg_count = 7; }, kInvalid},
      {"overflow 7", [](zil_ipc_attr *a) { a->overflow_count = 7; }, kInvalid},
      {"low not below high", [](zil_ipc_attr *a) { a->low_water_pct = 70; }, kInvalid},
      {"high above 100", [](zil_ipc_attr *a) { a->high_water_pct = 101; }, kInvalid},
      {"32 clients", [](zil_ipc_attr *a) { a->max_clients = 32; }, kInvalid},
      {"overflow above slots - 8", [](zil_ipc_attr *a) { a->overflow_count = 121; }, kInvalid},
      {"mode 0", [](zil_ipc_attr *a) { a->mode = 0; }, kInvalid},
  };
  for (const Case &c : cases) {
    zil_ipc_attr a = server_attr();
    c.set(&a);
    Recorder &r = rec();
    // The handle starts as 7 to show that a refused open clears it.
    ipch h = 7;
    EXPECT_EQ(zil_ipc_open(&h, "refused", &a, dm(), record_events, &r), c.want) << c.what;
    EXPECT_EQ(h, 0u) << c.what;
  }
  zil_ipc_attr a = server_attr();
  Recorder &r = rec();
  ipch h;
  // 31 characters are the longest name accepted, so 32 is the first length refused.
  const std::string longest(31, 'n'), too_long(32, 'n');
  EXPECT_EQ(zil_ipc_open(&h, too_long.c_str(), &a, dm(), record_events, &r), kInvalid);
  EXPECT_EQ(zil_ipc_open(&h, "", &a, dm(), record_events, &r), kInvalid);
  EXPECT_EQ(zil_ipc_open(&h, nullptr, &a, dm(), record_events, &r), kInvalid);
  EXPECT_EQ(zil_ipc_open(nullptr, "x", &a, dm(), record_events, &r), kInvalid);
  EXPECT_EQ(zil_ipc_open(&h, "x", nullptr, dm(), record_events, &r), kInvalid);
  EXPECT_EQ(zil_ipc_open(&h, "x", &a, dm(), nullptr, &r), kInvalid);
  ASSERT_EQ(zil_dm_get_handle(), 0u) << "the test's instance is private";
  // A dispatch handle of 0 leaves the choice to the process-wide instance, and the line above has
  // made sure there is none.
  EXPECT_EQ(zil_ipc_open(&h, "x", &a, 0, record_events, &r), kInvalid) << "no instance to run the handler";
  // The largest ring that fits, and a 31-character name.
  a.max_msg_count = 0xFFFF;
  ASSERT_EQ(zil_ipc_open(&h, longest.c_str(), &a, dm(), record_events, &r), 0u);
  ASSERT_TRUE(r.wait_bits(ZIL_IPC_EV_READY));
  EXPECT_EQ(zil_ipc_close(&h), 0u);
  EXPECT_EQ(h, 0u);
  // A null pointer gives the plain code 22, unlike a handle that does not resolve.
  EXPECT_EQ(zil_ipc_close(nullptr), 22u);
  ipch stale = 0x10000;
  EXPECT_EQ(zil_ipc_close(&stale), kInvalid);
}

TEST_F(IpcOpen, ClientBeforeServerGetsReadyWhenTheServerComes) {
  Recorder &client = rec(), &server = rec();
  zil_ipc_attr ca = client_attr(0x51), sa = server_attr();
  sa.max_clients = 2;
  ipch c = 0, s = 0;
  // The client's open succeeds with no server there, but the channel cannot be used until the
  // server comes.
  ASSERT_EQ(zil_ipc_open(&c, "early", &ca, dm(), record_events, &client), 0u);
  EXPECT_NE(c, 0u);
  zil_ipc_msg m;
  EXPECT_EQ(zil_ipc_msg_alloc(c, 8, &m, nullptr), kBusyNow) << "not ready before the server";
  ASSERT_EQ(zil_ipc_open(&s, "early", &sa, dm(), record_events, &server), 0u);
  ASSERT_TRUE(client.wait_bits(ZIL_IPC_EV_READY));
  ASSERT_TRUE(server.wait_bits(ZIL_IPC_EV_READY));
  // The server's list holds the early client; its app id is readable.
  uint32_t eps[4], n = 0;
  ASSERT_EQ(zil_ipc_ep_get_list(s, eps, 4, &n), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(eps[0] & 0xFFFF, 1u);
  uint32_t record[4];
  ASSERT_EQ(zil_ipc_ep_get_app_id(s, eps[0], record), 0u);
  EXPECT_EQ(record[0] | record[1], 0u);
  EXPECT_EQ(record[2], 0x51u);
  // The XOR flips one generation bit and keeps the index, so the endpoint exists but the handle is
  // not its own.
  EXPECT_EQ(zil_ipc_ep_get_app_id(s, eps[0] ^ 0x10000, record), kNotFound);
  EXPECT_EQ(zil_ipc_ep_get_app_id(s, 5, record), kInvalid) << "beyond the endpoint count";
  EXPECT_EQ(zil_ipc_ep_get_list(c, eps, 4, &n), kIncompatible);

  // A second client is announced to the server's handler as a connection.
  Recorder &late = rec();
  zil_ipc_attr la = client_attr(0x52);
  ipch l = 0;
  ASSERT_EQ(zil_ipc_open(&l, "early", &la, dm(), record_events, &late), 0u);
  ASSERT_TRUE(late.wait_bits(ZIL_IPC_EV_READY));
  ASSERT_TRUE(server.wait([](const Recorder &r) {
    for (size_t i = 0; i < r.conns.size(); ++i)
      if (r.conns[i].first == ZIL_IPC_CONN_OPEN && r.app_ids[i] == 0x52) return true;
    return false;
  }));
  // The same application id again in this process is refused.
  Recorder &twin = rec();
  ipch t = 0;
  // The id 0x52 is still connected from this process, and the refusal comes although the name and
  // attributes are fine.
  EXPECT_EQ(zil_ipc_open(&t, "early", &la, dm(), record_events, &twin), kIncompatible);
  // No endpoint left for a third application.
  zil_ipc_attr xa = client_attr(0x53);
  // The limit of two clients is reached by 0x51 and 0x52.
  EXPECT_EQ(zil_ipc_open(&t, "early", &xa, dm(), record_events, &twin), kNoRoom);

  // Its close reaches the server as a closed connection with its handle.
  uint32_t late_handle = 0;
  ASSERT_EQ(zil_ipc_ep_get_list(s, eps, 4, &n), 0u);
  ASSERT_EQ(n, 2u);
  // The handle is noted before the close, because the closed-connection event is matched against
  // it afterwards.
  late_handle = eps[1];
  ASSERT_EQ(zil_ipc_close(&l), 0u);
  ASSERT_TRUE(server.wait([&](const Recorder &r) {
    for (const auto &c2 : r.conns)
      if (c2.first == ZIL_IPC_CONN_CLOSED && c2.second == late_handle) return true;
    return false;
  }));
  // Connection events can be read only from within the handler they were raised for.
  EXPECT_EQ(zil_ipc_get_connection_event(s, &n, eps), kBusyNow) << "outside a handler";
  // The server's close tells the remaining client.
  ASSERT_EQ(zil_ipc_close(&s), 0u);
  ASSERT_TRUE(client.wait_bits(ZIL_IPC_EV_CLOSING));
  EXPECT_EQ(zil_ipc_msg_alloc(c, 8, &m, nullptr), kGone);
  // The server's close ends the channel's use, but the client still has to close its own handle.
  EXPECT_EQ(zil_ipc_close(&c), 0u);
}

TEST_F(IpcOpen, AnEarlyClientUsesTheHeapBeforeItsFirstContactEvent) {
  // The client's instance is never dispatched: its handler does not run.
  zdmh idle = 0;
  ASSERT_EQ(zil_dm_create(&idle, "idle", ZIL_DM_FLAG_PRIVATE), 0);
  Recorder &client = rec(), &server = rec();
  zil_ipc_attr ca = client_attr(0x61), sa = server_attr();
  sa.heap_size = 64 * 1024;
  ipch c = 0, s = 0;
  ASSERT_EQ(zil_ipc_open(&c, "earlyheap", &ca, idle, record_events, &client), 0u);
  ASSERT_EQ(zil_ipc_open(&s, "earlyheap", &sa, dm(), record_events, &server), 0u);
  zil_ipc_msg m;
  void *data;
  // 4000 bytes need the heap, which did not exist when this client opened. As its handler does not
  // run, the allocation itself has to find the heap.
  ASSERT_EQ(zil_ipc_msg_alloc(c, 4000, &m, &data), 0u);
  std::memset(data, 0x33, 4000);
  ASSERT_EQ(zil_ipc_async_send(c, nullptr, m), 0u);
  zil_ipc_msg in;
  ASSERT_TRUE(eventually([&] { return zil_ipc_receive(s, nullptr, &in, nullptr) == 0; }));
  uint32_t len;
  ASSERT_EQ(zil_ipc_msg_get_buffer(in, &data, &len), 0u);
  ASSERT_EQ(len, 4000u);
  // The last byte is checked, so the data has to be there over its full length and not just at the
  // start.
  EXPECT_EQ(static_cast<uint8_t *>(data)[3999], 0x33);
  ASSERT_EQ(zil_ipc_msg_free(&in), 0u);
  EXPECT_EQ(zil_ipc_close(&c), 0u);
  EXPECT_EQ(zil_ipc_close(&s), 0u);
  // The idle instance goes last, after the channel opened on it has been closed.
  EXPECT_EQ(zil_dm_destroy(&idle), 0);
}

TEST_F(IpcOpen, FortyEightContexts) {
  std::vector<ipch> open;
  std::vector<Recorder *> recorders;
  // One recorder more than there are contexts, for the open that is refused at first and succeeds
  // later.
  for (int i = 0; i < 49; ++i) recorders.push_back(&rec());
  zil_ipc_attr a = server_attr();
  // Eight slots are the fewest an open accepts, which keeps the 48 rings small.
  a.max_msg_count = 8;
  for (int i = 0; i < 48; ++i) {
    ipch h = 0;
    const std::string name = "ctx" + std::to_string(i);
    ASSERT_EQ(zil_ipc_open(&h, name.c_str(), &a, dm(), record_events, recorders[i]), 0u) << i;
    open.push_back(h);
  }
  ipch h = 0;
  EXPECT_EQ(zil_ipc_open(&h, "ctx48", &a, dm(), record_events, recorders[48]), kNoRoom);
  for (ipch &o : open) ASSERT_EQ(zil_ipc_close(&o), 0u);
  // The open refused above now succeeds, so closing gave the contexts back to the table.
  ASSERT_EQ(zil_ipc_open(&h, "ctx48", &a, dm(), record_events, recorders[48]), 0u);
  EXPECT_EQ(zil_ipc_close(&h), 0u);
}

TEST_F(IpcOpen, CloseWithOutstandingMessagesIsRefusedWhenAsked) {
  Recorder &client = rec(), &server = rec();
  zil_ipc_attr sa = server_attr(), ca = client_attr(1);
  ca.close_flags = ZIL_IPC_CLOSE_REFUSE_OUTSTANDING;
  ipch s = 0, c = 0;
  ASSERT_EQ(zil_ipc_open(&s, "refuse", &sa, dm(), record_events, &server), 0u);
  ASSERT_EQ(zil_ipc_open(&c, "refuse", &ca, dm(), record_events, &client), 0u);
  ASSERT_TRUE(client.wait_bits(ZIL_IPC_EV_READY));
  zil_ipc_msg m;
  // The message counts as outstanding from its allocation on, though it has not been sent.
  ASSERT_EQ(zil_ipc_msg_alloc(c, 4, &m, nullptr), 0u);
  const ipch kept = c;
  // The refusal changes nothing: the handle keeps its value and the channel keeps working.
  EXPECT_EQ(zil_ipc_close(&c), 0x40000010u);
  EXPECT_EQ(c, kept);
  ASSERT_EQ(zil_ipc_async_send(c, nullptr, m), 0u) << "still usable";
  ASSERT_TRUE(server.wait_bits(ZIL_IPC_EV_MESSAGES));
  // The message is now with the server, so it no longer stands in the way of the client's close.
  EXPECT_EQ(zil_ipc_close(&c), 0u);
  // The server frees the message of the gone client; the endpoint is released.
  zil_ipc_msg in;
  ASSERT_EQ(zil_ipc_receive(s, nullptr, &in, nullptr), 0u);
  ASSERT_EQ(zil_ipc_msg_free(&in), 0u);
  zil_ipc_stats st;
  ASSERT_EQ(zil_ipc_get_stats(s, &st), 0u);
  // The endpoint outlives its client until the last message is freed, and only then drops out of
  // the count.
  EXPECT_EQ(st.producers, 0u);
  EXPECT_EQ(zil_ipc_close(&s), 0u);
}

}  // namespace
