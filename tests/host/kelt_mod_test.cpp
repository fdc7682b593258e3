// Route-modification buffers of the routing information base stand-in:
// what a client's buffer does to the host's tables when sent, the
// acknowledgement with the transaction id on the client's queue, the room
// left, and the refusals.
#include <morv/kbq.h>
#include <morv/kelt.h>
#include <morv/kelt6.h>
#include <morv/kelt6_ctl.h>
#include <morv/kelt_ctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kTable = 1;
constexpr kbq_bind_attr kAttr = {{1, 0, 0x400, 0, 0, 15}};

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class KeltMod : public testing::Test {
 protected:
  void SetUp() override {
    q_ = kbq_bind(4, -1, &kAttr, "kelt mod test");
    ASSERT_GE(q_, 0);
    kelt_reg_info r{};
    std::strcpy(r.pib_name, "static");
    r.queue = q_;
    r.client_type = 2;
    client_ = kelt_register(r);
    ASSERT_NE(client_, 0u);
    buf_.assign(kelt_rt_mod_max_size_get() + 1, 0);
    ASSERT_EQ(kelt_rt_mod_init(1, client_, 0, buf()), 1u);
  }
  void TearDown() override {
    kbq_msg_handle h{};
    while (kbq_recv(q_, &h, &take_) == 0) kbq_drop(q_, &h);
    EXPECT_EQ(kbq_unbind(q_, 0), 0);
  }
  // The buffer at an odd address: the host makes no alignment demand.
  void *buf() { return buf_.data() + 1; }

  uint32_t add_route(uint32_t addr, uint8_t len) {
    const kelt_prefix p{addr, len};
    return kelt_rt_mod_add(buf(), kTable, &p);
  }
  uint32_t add_nh(uint32_t addr, uint32_t iod, uint32_t tag) {
    return kelt_rt_mod_nh_add(buf(), &addr, iod, kTable, 5, 3, 8, 0, tag, 0);
  }
  uint32_t del_nh(uint32_t addr, uint32_t iod) {
    return kelt_rt_mod_nh_del(buf(), &addr, iod, kTable);
  }
  // Next hops of the route's best path as {address, tag}; empty when the route is absent.
  std::vector<std::pair<uint32_t, uint32_t>> nhs_of(uint32_t addr, uint32_t len) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    kelt_acquire_shm_rdlock();
    const kelt_route *r = kelt_get_route(kTable, addr, len);
    const kelt_nh *it = nullptr;
    uint32_t a, tag;
    while (r && kelt_get_each_nh_data(kTable, r, &it, &a, nullptr, nullptr, nullptr)) {
      kelt_nh_get_tag(it, &tag);
      out.emplace_back(a, tag);
    }
    kelt_release_rdlock();
    return out;
  }
  // The acknowledgement waiting on the queue, or one with xid 0 and kind 0.
  kelt_mod_ack take_ack(uint32_t *opcode) {
    kelt_mod_ack ack{};
    kbq_msg_handle h{};
    if (kbq_recv(q_, &h, &take_) != 0) return ack;
    *opcode = kbq_opc_get(&h);
    EXPECT_EQ(kbq_payload_len_get(&h), sizeof ack);
    std::memcpy(&ack, kbq_payload_get(&h), sizeof ack);
    kbq_drop(q_, &h);
    return ack;
  }

  const kbq_recv_opts take_ = {{1, 1}};
  int q_ = -1;
  uint32_t client_ = 0;
  std::vector<unsigned char> buf_;
};

TEST_F(KeltMod, ASentBufferBecomesTheClientsPathAndIsAcknowledgedWithItsXid) {
  ASSERT_EQ(add_route(ip(10, 1, 2, 3), 16), 1u);  // host bits cleared
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 2), 51, 8), 1u);
  EXPECT_EQ(kelt_rt_mod_get_rt_count(buf()), 1u);
  ASSERT_EQ(kelt_rt_mod_buf_set_xid(buf(), 0x1234), 1u);
  ASSERT_EQ(kelt_rt_mod_send(buf()), 1u);
  uint32_t opcode = 0;
  const kelt_mod_ack ack = take_ack(&opcode);
  EXPECT_EQ(opcode, KELT_OPCODE);
  EXPECT_EQ(ack.kind, KELT_MSG_MOD_ACK);
  EXPECT_EQ(ack.xid, 0x1234u);
  EXPECT_EQ(ack.client_id, client_);
  EXPECT_EQ(nhs_of(ip(10, 1, 0, 0), 16),
            (std::vector<std::pair<uint32_t, uint32_t>>{{ip(192, 0, 2, 1), 7},
                                                        {ip(192, 0, 2, 2), 8}}));
  // Owner and metric are the client's.
  EXPECT_EQ(kelt_match_route_owner(kTable, ip(10, 1, 0, 0), 16, "static"), 1u);
  kelt_acquire_shm_rdlock();
  const kelt_route *r = kelt_get_route(kTable, ip(10, 1, 0, 0), 16);
  uint32_t type = 0;
  uint8_t metric = 0, route_type = 0;
  EXPECT_EQ(kelt_get_client_type(r, &type), 1u);
  EXPECT_EQ(kelt_get_metric(r, &metric, nullptr), 1u);
  EXPECT_EQ(kelt_get_route_type(r, &route_type), 1u);
  kelt_release_rdlock();
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(metric, 5);
  EXPECT_EQ(route_type, 8);
  host_kelt_mod_info info{};
  ASSERT_EQ(host_kelt_last_mod(&info), 0);
  EXPECT_EQ(info.family, 1u);
  EXPECT_EQ(info.xid, 0x1234u);
  EXPECT_EQ(info.routes, 1u);
  EXPECT_EQ(info.nh_adds, 2u);
  EXPECT_EQ(host_kelt_mods_sent(), 1u);
}

TEST_F(KeltMod, NextHopsAreChangedInPlaceDeletedAndTakeTheirRouteWithTheLast) {
  ASSERT_EQ(add_route(ip(10, 0, 0, 0), 8), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 2), 51, 8), 1u);
  ASSERT_EQ(kelt_rt_mod_send(buf()), 1u);
  // A second buffer: the first next hop changed, the second deleted, one not there deleted.
  ASSERT_EQ(kelt_rt_mod_init(1, client_, 0, buf()), 1u);
  ASSERT_EQ(add_route(ip(10, 0, 0, 0), 8), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 70), 1u);
  ASSERT_EQ(del_nh(ip(192, 0, 2, 2), 51), 1u);
  ASSERT_EQ(del_nh(ip(192, 0, 2, 9), 51), 1u);
  ASSERT_EQ(kelt_rt_mod_send(buf()), 1u);
  EXPECT_EQ(nhs_of(ip(10, 0, 0, 0), 8),
            (std::vector<std::pair<uint32_t, uint32_t>>{{ip(192, 0, 2, 1), 70}}));
  host_kelt_mod_info info{};
  ASSERT_EQ(host_kelt_last_mod(&info), 0);
  EXPECT_EQ(info.nh_dels, 1u);
  EXPECT_EQ(info.refused, 1u);
  // Another owner's path stays when the client's goes.
  host_kelt_nh nh{};
  nh.addr = ip(198, 51, 100, 1);
  host_kelt_path ospf{"ospf", 8, 110, 0, 8, &nh, 1};
  ASSERT_EQ(host_kelt_add_path(kTable, ip(10, 0, 0, 0), 8, &ospf), 0);
  ASSERT_EQ(kelt_rt_mod_init(1, client_, 0, buf()), 1u);
  ASSERT_EQ(add_route(ip(10, 0, 0, 0), 8), 1u);
  ASSERT_EQ(del_nh(ip(192, 0, 2, 1), 50), 1u);
  ASSERT_EQ(kelt_rt_mod_send(buf()), 1u);
  EXPECT_EQ(kelt_match_route_owner(kTable, ip(10, 0, 0, 0), 8, "static"), 0u);
  EXPECT_EQ(nhs_of(ip(10, 0, 0, 0), 8),
            (std::vector<std::pair<uint32_t, uint32_t>>{{ip(198, 51, 100, 1), 0}}));
  ASSERT_EQ(host_kelt_del_path(kTable, ip(10, 0, 0, 0), 8, "ospf"), 0);
  EXPECT_EQ(host_kelt_route_count(kTable), 0u);
}

TEST_F(KeltMod, TheRoomLeftIsCountedInRecordsAndABufferRefusesPastIt) {
  host_kelt_set_rt_mod_max_size(256);  // a header and four records
  ASSERT_EQ(kelt_rt_mod_init(1, client_, 0, buf()), 1u);
  EXPECT_EQ(kelt_rt_mod_is_full_no_ecmp_max(buf(), 3), 0u);
  EXPECT_EQ(kelt_rt_mod_is_full_no_ecmp_max(buf(), 4), 1u);
  EXPECT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 0u);  // no route yet
  ASSERT_EQ(add_route(ip(10, 0, 0, 0), 8), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 1u);
  ASSERT_EQ(add_route(ip(11, 0, 0, 0), 8), 1u);
  EXPECT_EQ(kelt_rt_mod_is_full_no_ecmp_max(buf(), 0), 0u);
  EXPECT_EQ(kelt_rt_mod_is_full_no_ecmp_max(buf(), 1), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 1u);
  EXPECT_EQ(add_route(ip(12, 0, 0, 0), 8), 0u);
  EXPECT_EQ(kelt_rt_mod_get_rt_count(buf()), 2u);
  EXPECT_EQ(kelt_rt_mod_is_full_no_ecmp_max(buf(), 0), 1u);
}

TEST_F(KeltMod, RefusalsLeaveTheHostUnchanged) {
  const kelt_prefix too_long{ip(10, 0, 0, 0), 33};
  EXPECT_EQ(kelt_rt_mod_add(buf(), kTable, &too_long), 0u);
  EXPECT_EQ(kelt_rt_mod_init(3, client_, 0, buf()), 0u);
  EXPECT_EQ(kelt_rt_mod_init(2, client_, 0, buf()), 0u);  // not a kelt6 client
  EXPECT_EQ(kelt_rt_mod_init(1, client_ + 1000, 0, buf()), 0u);
  // A buffer that kelt did not make answers nothing.
  std::vector<unsigned char> junk(kelt_rt_mod_max_size_get(), 0xA5);
  EXPECT_EQ(kelt_rt_mod_get_rt_count(junk.data()), 0u);
  EXPECT_EQ(kelt_rt_mod_is_full_no_ecmp_max(junk.data(), 0), 1u);
  EXPECT_EQ(kelt_rt_mod_buf_set_xid(junk.data(), 1), 0u);
  EXPECT_EQ(kelt_rt_mod_send(junk.data()), 0u);
  // A client gone before the send: nothing applied, nothing acknowledged.
  ASSERT_EQ(add_route(ip(10, 0, 0, 0), 8), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 1u);
  ASSERT_EQ(kelt_deregister("static"), 1u);
  EXPECT_EQ(kelt_rt_mod_send(buf()), 0u);
  EXPECT_EQ(host_kelt_route_count(kTable), 0u);
  EXPECT_EQ(host_kelt_mods_sent(), 0u);
  // An injected failure of a send.
  host_kelt_fail_next(HOST_KELT_RT_MOD_INIT, 1);
  EXPECT_EQ(kelt_rt_mod_init(1, client_, 0, buf()), 0u);
}

TEST_F(KeltMod, HeldAcknowledgementsArriveInOrderWhenReleased) {
  host_kelt_hold_acks(1);
  ASSERT_EQ(add_route(ip(10, 0, 0, 0), 8), 1u);
  ASSERT_EQ(add_nh(ip(192, 0, 2, 1), 50, 7), 1u);
  for (uint32_t xid : {11u, 12u}) {
    ASSERT_EQ(kelt_rt_mod_buf_set_xid(buf(), xid), 1u);
    ASSERT_EQ(kelt_rt_mod_send(buf()), 1u);  // sent again: applied again, the same route
  }
  EXPECT_EQ(host_kelt_route_count(kTable), 1u);
  uint32_t opcode = 0;
  EXPECT_EQ(take_ack(&opcode).xid, 0u);  // nothing yet
  host_kelt_hold_acks(0);
  EXPECT_EQ(take_ack(&opcode).xid, 11u);
  EXPECT_EQ(take_ack(&opcode).xid, 12u);
}

TEST_F(KeltMod, AnIpv6BufferChangesKelt6AndIsAcknowledgedAsKelt6) {
  kelt6_reg_info r{};
  std::strcpy(r.pib_name, "static");
  r.queue = q_;
  r.client_type = 2;
  const uint32_t id6 = kelt6_register(r);
  ASSERT_NE(id6, 0u);
  ASSERT_EQ(kelt_rt_mod_init(2, id6, 0, buf()), 1u);
  kelt6_prefix p{{0x20, 0x01, 0x0d, 0xb8, 0xff}, 32};  // 0xff is beyond the length
  ASSERT_EQ(kelt_rt_mod_add(buf(), 0x80000001u, &p), 1u);
  const uint8_t nh[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(kelt_rt_mod_nh_add(buf(), nh, 50, 0x80000001u, 1, 0, 8, 0, 3, 0), 1u);
  ASSERT_EQ(kelt_rt_mod_buf_set_xid(buf(), 99), 1u);
  ASSERT_EQ(kelt_rt_mod_send(buf()), 1u);
  uint32_t opcode = 0;
  const kelt_mod_ack ack = take_ack(&opcode);
  EXPECT_EQ(opcode, KELT6_OPCODE);
  EXPECT_EQ(ack.kind, KELT6_MSG_MOD_ACK);
  EXPECT_EQ(ack.xid, 99u);
  const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(host_kelt6_route_count(0x80000001u), 1u);
  EXPECT_EQ(kelt6_match_route_owner(0x80000001u, prefix, 32, "static"), 1u);
  EXPECT_EQ(host_kelt_route_count(0x80000001u), 0u);
  EXPECT_EQ(kelt6_deregister("static"), 1u);
}

// The buffer lives in the caller's memory: whatever its records and counts
// have become, the calls read only within it and the host stays whole.
TEST_F(KeltMod, MangledBuffersNeverTakeTheHostOutsideThem) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(kelt_rt_mod_init(1, client_, 0, buf()), 1u);
    for (uint32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(add_route(ip(10, i, 0, 0), 16), 1u);
      ASSERT_EQ(add_nh(ip(192, 0, 2, i), 50, i), 1u);
    }
    // Bytes of the records and of the header's counts (bytes 20..27), never its capacity.
    const size_t used = 32 + 8 * 48;
    for (int flips = 1 + static_cast<int>(rng() % 8); flips > 0; --flips) {
      size_t at = 20 + rng() % (used - 20);
      if (at >= 28 && at < 32) at = 20;
      static_cast<unsigned char *>(buf())[at] = static_cast<unsigned char>(rng());
    }
    kelt_rt_mod_get_rt_count(buf());
    kelt_rt_mod_is_full_no_ecmp_max(buf(), rng());
    add_nh(ip(192, 0, 2, 9), 1, 1);
    kelt_rt_mod_send(buf());
  }
  // Every route the host holds is one a buffer could name.
  uint32_t seen = 0;
  auto check = [](const kelt_route *, uint32_t, uint32_t len, void *arg) {
    EXPECT_LE(len, 32u);
    ++*static_cast<uint32_t *>(arg);
    return 0;
  };
  kelt_get_next_route(client_, kTable, 0, 0, 0, check, &seen);
  EXPECT_EQ(seen, host_kelt_route_count(kTable) - (kelt_get_route(kTable, 0, 0) ? 1 : 0));
}

}  // namespace
