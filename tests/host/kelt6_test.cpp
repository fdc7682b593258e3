// The IPv6 routing information base stand-in: the twin of kelt with 16-byte
// addresses. What differs is tested here: the host's order over 16 bytes
// and lengths to 128, the next hop's table ID read, the notification's
// count at offset 36 and 32-byte entries, and a read lock of its own.
#include <morv/kbq.h>
#include <morv/kelt.h>
#include <morv/kelt6.h>
#include <morv/kelt6_ctl.h>
#include <morv/kelt_ctl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Routes are put into an IPv6 table from the host side and read back by an ordered walk, by prefix
// lookup with next-hop iteration, and from change messages on a queue. The fixture binds that
// queue first, because the client's registration carries its number, and the resulting client id
// is then used for walks, redistribution and notification requests. Route and next-hop pointers
// are read under a lock that must be released as often as it was taken; the fixture checks at the
// end that no reader remains.
constexpr uint32_t kTable = 0x80000001u;
constexpr kbq_bind_attr kAttr = {{1, 0, 0x400, 0, 0, 15}};

using A6 = std::array<uint8_t, 16>;

// Sets bytes 0, 1, 2 and 15 and leaves the rest zero: a6(0x20, 0x01, 0, 1) is 2001::1 and a6(0x20,
// 0x01, 0x80) is 2001:8000::.
A6 a6(uint8_t b0, uint8_t b1, uint8_t b2 = 0, uint8_t b15 = 0) {
  A6 a{};
  a[0] = b0;
  a[1] = b1;
  a[2] = b2;
  a[15] = b15;
  return a;
}

class Kelt6 : public testing::Test {
 protected:
  void SetUp() override {
    q_ = kbq_bind(4, -1, &kAttr, "kelt6 test");
    ASSERT_GE(q_, 0);
    kelt6_reg_info r{};
    std::strcpy(r.pib_name, "ospfv3");
    r.queue = q_;
    r.flags = 4;
    r.client_type = 8;
    client_ = kelt6_register(r);
    ASSERT_NE(client_, 0u);
  }
  void TearDown() override {
    kbq_msg_handle h{};
    // Takes what waits without blocking, so the loop ends at the first empty receive.
    const kbq_recv_opts take{{1, 1}};
    while (kbq_recv(q_, &h, &take) == 0) kbq_drop(q_, &h);
    EXPECT_EQ(kbq_unbind(q_, 0), 0);
    EXPECT_EQ(host_kelt6_readers(), 0u);
  }
  // Adds one path whose next hops can be told apart by index: number 32 gets last address byte 33,
  // iod 92 and tag 32. Their table ID differs from kTable, so a reader that returned the route's
  // own table would be noticed. The last byte repeats beyond 256 next hops.
  int add(const A6 &a, uint32_t len, uint32_t nhs = 1) {
    std::vector<host_kelt_nh> v(nhs);
    for (uint32_t i = 0; i < nhs; ++i) {
      v[i].addr6[0] = 0xfe;
      v[i].addr6[15] = static_cast<uint8_t>(i + 1);
      v[i].table_id = 0x80000002u;
      v[i].iod = 60 + i;
      v[i].tag = i;
    }
    const host_kelt_path p{"ospfv3", 8, 1, 0, 7, v.data(), nhs};
    return host_kelt6_add_path(kTable, a.data(), len, &p);
  }
  int q_ = -1;
  uint32_t client_ = 0;
};

TEST_F(Kelt6, RoutesComeInTheHostsOrderOverSixteenBytes) {
  const std::vector<std::pair<A6, uint32_t>> loaded = {
      {a6(0x20, 0x02), 16}, {a6(0x20, 0x01, 0, 1), 128}, {a6(0x20, 0x01), 32},
      {a6(0x20, 0x01), 16}, {a6(0x20, 0x01, 0x80), 17}};
  for (const auto &[a, len] : loaded) ASSERT_EQ(add(a, len), 0);
  // Addresses are compared byte by byte first, and the shorter length comes first among equal
  // addresses. So 2001::/16 precedes 2001::/32, and 2001:8000::/17 follows 2001::1/128 although
  // its length is smaller.
  const std::vector<std::pair<A6, uint32_t>> want = {
      {a6(0x20, 0x01), 16}, {a6(0x20, 0x01), 32}, {a6(0x20, 0x01, 0, 1), 128},
      {a6(0x20, 0x01, 0x80), 17}, {a6(0x20, 0x02), 16}};
  std::vector<std::pair<A6, uint32_t>> got;
  A6 last{};
  uint32_t last_len = 0;
  // Returning 1 stops the walk after one route, so each call adds one entry. The address is copied
  // out instead of keeping the pointer.
  auto take = [](const kelt6_route *, const uint8_t *a, uint32_t len, void *arg) {
    auto *out = static_cast<std::vector<std::pair<A6, uint32_t>> *>(arg);
    A6 copy;
    std::memcpy(copy.data(), a, 16);
    out->emplace_back(copy, len);
    return 1;
  };
  // The walk resumes after the key passed in, which is excluded; otherwise the same route would
  // come back without end. The first key is the zero address with length 0.
  while (kelt6_get_next_route(client_, kTable, 0, last.data(), last_len, take, &got)) {
    last = got.back().first;
    last_len = got.back().second;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(kelt6_get_route(kTable, a6(0x20, 0x01).data(), 129), nullptr);
  EXPECT_NE(kelt6_get_route(kTable, a6(0x20, 0x01, 0x12, 0x34).data(), 16), nullptr);  // masked
}

TEST_F(Kelt6, NextHopsPastThirtyTwoGiveTheirAddressesAndTableIds) {
  const A6 p = a6(0x20, 0x01, 0x0d);
  // With 33 next hops, a limit of 32 anywhere in the count or the iteration would show.
  ASSERT_EQ(add(p, 48, 33), 0);
  ASSERT_EQ(kelt6_acquire_rdlock(), 1u);
  ASSERT_EQ(kelt6_acquire_rdlock(), 1u);  // a reader takes it again
  const kelt6_route *r = kelt6_get_route(kTable, p.data(), 48);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(kelt6_get_best_count(r), 33u);
  // Null starts the iteration. Each call moves it on, and the table ID and tag are then read from
  // the same position.
  const kelt6_nh *it = nullptr;
  uint8_t addr[16];
  uint32_t a, b, iod, table = 0, tag = 0, n = 0;
  while (kelt6_get_each_nh_data(r, &it, addr, &a, &b, &iod)) {
    ASSERT_EQ(kelt6_get_nh_tableid(it, &table), 1u);
    ASSERT_EQ(kelt6_nh_get_tag(it, &tag), 1u);
    EXPECT_EQ(addr[0], 0xfe);
    EXPECT_EQ(addr[15], n + 1);
    EXPECT_EQ(b, 0x80000002u);
    EXPECT_EQ(table, 0x80000002u);
    EXPECT_EQ(iod, 60 + n);
    EXPECT_EQ(tag, n);
    ++n;
  }
  EXPECT_EQ(n, 33u);
  char name[KELT_PIB_NAME_SIZE];
  ASSERT_EQ(kelt6_get_pib_name(r, name), 1u);
  EXPECT_STREQ(name, "ospfv3");
  // kelt's lock is another: its route data can change meanwhile.
  host_kelt_nh nh{};
  const host_kelt_path v4{"static", 2, 1, 0, 0, &nh, 1};
  EXPECT_EQ(host_kelt_add_path(1, 0x0A000000u, 8, &v4), 0);
  EXPECT_EQ(host_kelt_readers(), 0u);
  // Two acquisitions by the same thread count as one reader, yet they need two releases. The third
  // release below finds nothing held and returns 0.
  EXPECT_EQ(host_kelt6_readers(), 1u);
  EXPECT_EQ(kelt6_release_rdlock(), 1u);
  EXPECT_EQ(kelt6_release_rdlock(), 1u);
  EXPECT_EQ(kelt6_release_rdlock(), 0u);
  EXPECT_EQ(host_kelt_del_route(1, 0x0A000000u, 8), 0);
  // Redistribution of the same prefix.
  kelt6_redist_info rec{};
  // Starts at 1 so that the zero checked below proves the call wrote it.
  uint32_t stale = 1;
  EXPECT_NE(kelt6_do_redist_route(client_, kTable, p.data(), 48, &rec, &stale), nullptr);
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(rec.nh_table_id, 0x80000002u);
  ASSERT_EQ(kelt6_pib_name_get(rec.pib_ref, name), 1u);
  EXPECT_STREQ(name, "ospfv3");
}

TEST_F(Kelt6, NotificationsCountAtOffset36WithThirtyTwoByteEntries) {
  ASSERT_EQ(kelt6_notify_request(client_, kTable, "", 0), 1u);
  EXPECT_EQ(host_kelt_subscribed(client_, kTable, "all"), 1);
  const A6 p = a6(0x20, 0x01, 0x0d, 0x99);
  ASSERT_EQ(add(p, 128), 0);
  kbq_msg_handle h{};
  const kbq_recv_opts take{{1, 1}};
  ASSERT_EQ(kbq_recv(q_, &h, &take), 0);
  EXPECT_EQ(kbq_opc_get(&h), KELT6_OPCODE);
  const auto *msg = static_cast<const unsigned char *>(kbq_payload_get(&h));
  kelt6_notify_hdr hdr;
  // Header and entry are copied out of the raw payload, so their alignment in the message does not
  // matter.
  std::memcpy(&hdr, msg, sizeof hdr);
  EXPECT_EQ(hdr.kind, KELT6_MSG_NOTIFY);
  EXPECT_EQ(hdr.client_id, client_);
  ASSERT_EQ(hdr.count, 1u);
  // The length is checked before the entry is read, so the copy below stays within the payload.
  ASSERT_EQ(kbq_payload_len_get(&h), hdr.entries_offset + sizeof(kelt6_notify_entry));
  kelt6_notify_entry e;
  std::memcpy(&e, msg + hdr.entries_offset, sizeof e);
  EXPECT_EQ(e.table_id, kTable);
  EXPECT_EQ(std::memcmp(e.addr, p.data(), 16), 0);
  // Only the low byte is compared as the prefix length; the higher bits are left out of the check.
  EXPECT_EQ(e.len & 0xFF, 128u);
  EXPECT_EQ(kelt_send_notify_ack(msg, 1), 0u);  // not kelt's
  // The acknowledgement reads the message itself, so it has to come before the drop. It is counted
  // under the notification's id.
  EXPECT_EQ(kelt6_send_notify_ack(msg, 1), 1u);
  EXPECT_EQ(host_kelt_notify_acks(hdr.notify_id), 1u);
  kbq_drop(q_, &h);
  // A route gone is notified too; withdrawn, no more.
  ASSERT_EQ(host_kelt6_del_route(kTable, p.data(), 128), 0);
  ASSERT_EQ(kbq_recv(q_, &h, &take), 0);
  kbq_drop(q_, &h);
  EXPECT_EQ(kelt6_denotify_request(client_, kTable, ""), 1u);
  // The route was deleted above, so this add is a real change, and the queue was emptied before
  // it. A message found now could only come from a subscription still active.
  ASSERT_EQ(add(p, 128), 0);
  EXPECT_NE(kbq_recv(q_, &h, &take), 0);
}

}  // namespace
