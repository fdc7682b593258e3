// Flow control: quotas, marks and the overflow pool as the producers
// change, and the exact allocations that close and reopen the flow.
#include <zil/zil_ipc.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conn_testing.h"

namespace {

using namespace zil::test;
using namespace zil::status;

// The dispatch handle pool, the trace buffers and the context table live as long as the process.
ZIL_TEST_SUITE_KEEPS(IpcFlow, mem_bit(ZIL_MEM_ZDT) | mem_bit(ZIL_MEM_IPC) | mem_bit(ZIL_MEM_UTILS));

// Opens a channel whose clients hold messages on purpose, so that a test can put a client at an
// exact number of allocations and read the resulting figures. Messages from alloc() are kept in
// held_ under their client's handle, and free_one() gives back the newest. The helpers assert,
// which ends only the helper itself, so tests call them through ASSERT_NO_FATAL_FAILURE.
class IpcFlow : public ::testing::Test {
 protected:
  // A server and n clients (application ids 1..n).
  void open(const char *name, zil_ipc_attr sa, uint32_t n) {
    ASSERT_EQ(zil_ipc_open(&s_, name, &sa, dispatch_.dm(), record_events, &server_), 0u);
    for (uint32_t i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(add_client(name, i + 1));
  }
  void add_client(const char *name, uint64_t app_id) {
    auto rec = std::make_unique<Recorder>();
    zil_ipc_attr ca = client_attr(app_id);
    ipch c = 0;
    ASSERT_EQ(zil_ipc_open(&c, name, &ca, dispatch_.dm(), record_events, rec.get()), 0u);
    // A client cannot allocate before it is ready, so the wait belongs here and not in the tests.
    ASSERT_TRUE(rec->wait_bits(ZIL_IPC_EV_READY));
    clients_.push_back(c);
    // Moving the unique_ptr leaves the Recorder at its address, which the open channel still uses
    // as its handler argument.
    recorders_.push_back(std::move(rec));
  }
  // Held messages go back first, then the clients close, then the server. One test also calls this
  // by hand between its rows and then zeroes s_ and empties clients_, so that the final call finds
  // nothing left to close.
  void TearDown() override {
    for (ipch &c : clients_) {
      for (zil_ipc_msg &m : held_[c]) zil_ipc_msg_free(&m);
      EXPECT_EQ(zil_ipc_close(&c), 0u);
    }
    if (s_) {
      EXPECT_EQ(zil_ipc_close(&s_), 0u);
    }
  }
  zil_ipc_stats stats(ipch h) {
    zil_ipc_stats st{};
    EXPECT_EQ(zil_ipc_get_stats(h, &st), 0u);
    return st;
  }
  uint32_t alloc(ipch c) {
    zil_ipc_msg m;
    // Eight bytes fit inline, so a refusal here comes from the quota and the pool and not from a
    // missing heap.
    const uint32_t rc = zil_ipc_msg_alloc(c, 8, &m, nullptr);
    if (rc == 0) held_[c].push_back(m);
    return rc;
  }
  void free_one(ipch c) {
    ASSERT_FALSE(held_[c].empty());
    ASSERT_EQ(zil_ipc_msg_free(&held_[c].back()), 0u);
    held_[c].pop_back();
  }

  // Handlers may still run until the dispatch instance is gone: it goes first.
  Recorder server_;
  std::vector<std::unique_ptr<Recorder>> recorders_, retired_;
  Dispatch dispatch_;
  ipch s_ = 0;
  std::vector<ipch> clients_;
  std::map<ipch, std::vector<zil_ipc_msg>> held_;
};

TEST_F(IpcFlow, FiguresFollowTheProducers) {
  // The quota is the slots less the overflow count, divided by the producers and rounded down:
  // (128 - 8) / 3 = 40. The marks are percentages of it, also rounded down: 70% of 128 is 89 and
  // 30% is 38. With quota 1 both would round to 0, so the high mark is raised to 1 to keep them
  // apart. What the quotas leave over is the pool: 16 - 9 * 0 = 16 in the last row.
  struct Case {
    const char *what;
    uint32_t total, overflow, clients, ext_cs, high, low;
    uint16_t producers, quota, high_mark, low_mark, ofp_quota;
  } cases[] = {
      {"one client", 128, 0, 1, 0, 70, 30, 1, 128, 89, 38, 0},
      {"three clients and an overflow pool", 128, 8, 3, 0, 70, 30, 3, 40, 28, 12, 8},
      {"four clients", 128, 8, 4, 0, 70, 30, 4, 30, 21, 9, 8},
      {"the server produces too", 128, 0, 3, 1, 70, 30, 4, 32, 22, 9, 0},
      {"quota 1: marks apart", 16, 8, 8, 0, 50, 49, 8, 1, 1, 0, 8},
      {"quota 0: both marks 0", 16, 8, 9, 0, 70, 30, 9, 0, 0, 0, 16},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "fig" + std::to_string(i++);
    zil_ipc_attr sa = server_attr();
    sa.max_msg_count = c.total;
    sa.overflow_count = c.overflow;
    sa.max_clients = c.clients;
    sa.ext_cs = c.ext_cs;
    sa.high_water_pct = static_cast<uint8_t>(c.high);
    sa.low_water_pct = static_cast<uint8_t>(c.low);
    ASSERT_NO_FATAL_FAILURE(open(name.c_str(), sa, c.clients));
    // The last client to join is asked, when the number of producers has reached its final value.
    const zil_ipc_stats st = stats(clients_.back());
    EXPECT_EQ(st.total_msgs, c.total);
    EXPECT_EQ(st.producers, c.producers);
    EXPECT_EQ(st.quota, c.quota);
    EXPECT_EQ(st.high_water, c.high_mark);
    EXPECT_EQ(st.low_water, c.low_mark);
    EXPECT_EQ(st.ofp_quota, c.ofp_quota);
    // Nothing is allocated yet, so the whole quota is still in reserve.
    EXPECT_EQ(st.rsv, c.quota);
    TearDown();
    clients_.clear();
    // The dispatch instance lives on to the next row and may still run a handler for a closed
    // client, so the recorders are set aside instead of destroyed.
    for (auto &r : recorders_) retired_.push_back(std::move(r));
    recorders_.clear();
    s_ = 0;
    server_.signal.update([&] { server_.all = 0; });
  }
}

TEST_F(IpcFlow, TheHighWaterAllocationClosesAndTheLowWaterFreeReopens) {
  ASSERT_NO_FATAL_FAILURE(open("marks", server_attr(), 1));
  const ipch c = clients_[0];
  // The quota is 128 and the high mark 89, so 88 allocations stop one short of it.
  for (int i = 0; i < 88; ++i) ASSERT_EQ(alloc(c), 0u);
  EXPECT_EQ(stats(c).restricted, 0u);
  ASSERT_EQ(alloc(c), 0u);  // the 89th
  EXPECT_EQ(stats(c).restricted, 1u);
  ASSERT_TRUE(recorders_[0]->wait_bits(ZIL_IPC_EV_FLOW_CLOSED));
  // With no reopening seen so far, the later wait for FLOW_OPEN cannot be satisfied by an old
  // event.
  EXPECT_EQ(recorders_[0]->all & ZIL_IPC_EV_FLOW_OPEN, 0u);
  // A closed flow only warns the producer: allocation goes on until the quota of 128 is used up.
  for (int i = 89; i < 128; ++i) ASSERT_EQ(alloc(c), 0u);
  EXPECT_EQ(alloc(c), kNoMemory) << "the 129th";
  while (held_[c].size() > 39) free_one(c);
  // At 39 held the count is still above the low mark of 38. The flow stays closed between the two
  // marks, so it does not flip with each message.
  EXPECT_EQ(stats(c).restricted, 1u);
  free_one(c);  // down to 38
  EXPECT_EQ(stats(c).restricted, 0u);
  ASSERT_TRUE(recorders_[0]->wait_bits(ZIL_IPC_EV_FLOW_OPEN));
  EXPECT_EQ(stats(c).alloc, 38u);
}

TEST_F(IpcFlow, AJoiningClientMovesAnExcessIntoTheOverflowPool) {
  zil_ipc_attr sa = server_attr();
  sa.overflow_count = 8;
  sa.max_clients = 4;
  ASSERT_NO_FATAL_FAILURE(open("overflow", sa, 3));
  const ipch c = clients_[0];
  // With three clients the quota is 120 / 3 = 40, so 35 messages are still within it.
  for (int i = 0; i < 35; ++i) ASSERT_EQ(alloc(c), 0u);
  ASSERT_NO_FATAL_FAILURE(add_client("overflow", 4));
  zil_ipc_stats st = stats(c);
  EXPECT_EQ(st.quota, 30u);
  // The fourth client cuts the quota to 120 / 4 = 30, and the 35 - 30 = 5 messages above it are
  // charged to the pool of 8.
  EXPECT_EQ(st.ofp_used, 5u);
  EXPECT_EQ(st.rsv, 0u);
  // Three more come from the pool, the next finds none.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(alloc(c), 0u);
  EXPECT_EQ(alloc(c), kNoMemory);
  // Frees above the quota give the pool back first.
  for (int i = 0; i < 8; ++i) free_one(c);
  // The client held 38 and now holds 30, exactly its quota: the pool has everything back, but the
  // reserve is still empty.
  st = stats(c);
  EXPECT_EQ(st.ofp_used, 0u);
  EXPECT_EQ(st.rsv, 0u);
  free_one(c);
  // Only the free that takes it to 29, below the quota, returns credit to the client's own
  // reserve.
  EXPECT_EQ(stats(c).rsv, 1u);
}

}  // namespace
