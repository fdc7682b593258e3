// The MORV shim's get-routes lists through the shim layer: a list made for a
// bound table, prepared for a batch and walked with the routing API's list
// calls, its routes, next hops and interfaces as the client sees them, and
// the resume point of each batch.
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "../rtg_test_shim.h"
#include "rtg_morv_int.h"
#include "rtg_route_int.h"

namespace {

using namespace rtgtest;
namespace morv = zil::rtg::morv;

ZIL_TEST_SUITE_KEEPS(MorvList, zil::test::mem_bit(ZIL_MEM_ZDT));

constexpr uint32_t kTable = 7;

uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

std::string text(const zil_rtg_l3_ucast_prefix &p) {
  char buf[64];
  if (p.addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(p.addr).sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(p.addr).sin6_addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(p.len);
}

class MorvList : public RtgTest {
 protected:
  void SetUp() override {
    RtgTest::SetUp();
    ASSERT_EQ(zil_rtg_register_shim_morv_kelt(), 0u);
    registered_.push_back(0);
    ASSERT_EQ(zil_netinfra_init(0), 0u);
    zil_rtg_bind_attr a = make_attr("reader");
    zil_async_req req = make_req(nullptr);
    future f{};
    ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &client_, &f), 0u);
    ASSERT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    ASSERT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    ASSERT_EQ(r.op_status, 0u);
    rtable_ = bind_table(client_, kTable);
    ASSERT_NE(rtable_, 0u);
  }
  void TearDown() override {
    if (list_ != nullptr) zil_rtg_delete_rlist(&list_);
    if (client_ != 0) zil_rtg_unbind(&client_);
    RtgTest::TearDown();
  }
  // Prepare a batch of the list (a new one when none): start, batch size, continuation.
  void prepare(const zil_rtg_l3_ucast_prefix &start, uint32_t max, uint32_t continuation) {
    if (list_ == nullptr) {
      ASSERT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_GET_ROUTES, 0, rtable_, &list_), 0u);
    }
    zil_rtg_shim_bind_ctx bind{};
    bind.afi = ZIL_RTG_AFI_IPV4;
    bind.shim_word = host_kelt_client_find(1, "ospf-reader");
    zil_rtg_shim_rtable_ctx table{};
    table.table_id = kTable;
    const morv::BatchRequest batch{start, max, nullptr, continuation};
    ASSERT_EQ(morv::get_routes_prepare(list_->shim_rlist, &bind, &table, batch), 0u);
  }
  // The routes of the list's prepared batch, walked to its end.
  uint32_t walk(std::vector<std::string> *into = nullptr) {
    uint32_t n = 0;
    for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(list_, nullptr); r != nullptr;
         r = zil_rtg_rlist_get_next_route(list_, r), ++n)
      if (into != nullptr) into->push_back(text(zil_rtg_downcast_l3_ucast_route(r)->prefix));
    return n;
  }
  // A getter's read: batches from start until the list gives no resume point.
  std::vector<std::string> read_all(zil_rtg_l3_ucast_prefix start, uint32_t max) {
    std::vector<std::string> got;
    if (list_ != nullptr) zil_rtg_delete_rlist(&list_);
    for (uint32_t n = 0; n < 100000; ++n) {
      prepare(start, max, n);
      walk(&got);
      zil_rtg_route *last = zil_rtg_shim_rlist_get_last_route(list_);
      if (last == nullptr) break;
      start = zil_rtg_downcast_l3_ucast_route(last)->prefix;
      EXPECT_EQ(zil_rtg_reset_rlist(list_), 0u);
    }
    return got;
  }
  zil_rtg_clienth client_ = 0;
  uint32_t rtable_ = 0;
  zil_rtg_rlist *list_ = nullptr;
};

zil_rtg_l3_ucast_prefix prefix4(uint32_t addr, uint16_t len) {
  zil_rtg_l3_ucast_prefix p{};
  auto &a = reinterpret_cast<sockaddr_in &>(p.addr);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  p.len = len;
  return p;
}

TEST_F(MorvList, ATableOfSeveralBatchesComesWholeInOrder) {
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 1000, &p), 0);
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 1000; ++i) want.push_back(text(prefix4(ip(20, 0, 0, 0) + (i << 8), 24)));
  for (uint32_t batch : {1u, 256u, 1000u, 0u})
    EXPECT_EQ(read_all(prefix4(0, 0), batch), want) << "batch " << batch;
}

// What the client sees of one route: prefix, metric, type, owner, the
// host's count of next hops, and each stored next hop with its interface.
TEST_F(MorvList, ARouteAndItsNextHopsAsTheClientSeesThem) {
  std::vector<host_kelt_nh> nhs(40);
  for (uint32_t i = 0; i < 40; ++i)
    nhs[i] = host_kelt_nh{ip(192, 0, 2, i + 1), {}, 100 + i, 9, 500 + i, 1000 + i};
  ASSERT_EQ(host_qm_add_if(42, 500), 0);
  host_kelt_path p{"bgp-65000", 5, 20, 0, 8, nhs.data(), 40};
  ASSERT_EQ(host_kelt_add_path(kTable, ip(40, 0, 0, 0), 8, &p), 0);
  prepare(prefix4(0, 0), 10, 0);
  zil_rtg_route *r = zil_rtg_rlist_get_next_route(list_, nullptr);
  ASSERT_NE(r, nullptr);
  const zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(r);
  EXPECT_EQ(text(v->prefix), "40.0.0.0/8");
  EXPECT_EQ(v->metric, 20u);
  EXPECT_EQ(v->route_type, 2u) << "host type 8";
  zil_rtg_route_owner owner{};
  ASSERT_EQ(zil_rtg_route_get_owner(r, &owner), 0u);
  EXPECT_EQ(owner.protocol, 0x1000u);
  EXPECT_STREQ(owner.tag, "65000");
  uint32_t count = 0;
  ASSERT_EQ(zil_rtg_route_get_num_next_hops(r, &count), 0u);
  EXPECT_EQ(count, 40u) << "the host's count, beyond the 32 kept";
  std::vector<zil_rtg_l3_ucast_next_hop> got;
  for (zil_rtg_next_hop *n = zil_rtg_route_get_next_hop(r, nullptr); n != nullptr;
       n = zil_rtg_route_get_next_hop(r, n))
    got.push_back(*zil_rtg_downcast_l3_ucast_next_hop(n));
  ASSERT_EQ(got.size(), 32u);
  const auto &first = reinterpret_cast<const sockaddr_in &>(got[0].addr);
  EXPECT_EQ(first.sin_family, AF_INET);
  EXPECT_EQ(ntohl(first.sin_addr.s_addr), ip(192, 0, 2, 1));
  EXPECT_EQ(got[0].ifh, 42u) << "descriptor 500 is interface 42";
  EXPECT_EQ(got[1].ifh, 0u) << "a descriptor of no interface";
  EXPECT_EQ(got[31].shim_words[0], 0u);
  EXPECT_EQ(got[31].shim_words[1], 131u) << "host word A";
  EXPECT_EQ(got[31].shim_words[2], 9u) << "the next hop's table ID";
  EXPECT_EQ(got[31].shim_word, 1031u) << "its tag";
  // The walk of next hops starts over when asked for the first again.
  zil_rtg_next_hop *again = zil_rtg_route_get_next_hop(r, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_next_hop(again)->shim_word, 1000u);
}

// The list's count is the batch size until the host runs out, then the
// number read; a batch that ran out gives no resume point, a full one does.
TEST_F(MorvList, CountAndResumePoint) {
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 5, &p), 0);
  prepare(prefix4(0, 0), 3, 0);
  uint32_t n = 0;
  ASSERT_EQ(zil_rtg_rlist_get_num_routes(list_, &n), 0u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(walk(), 3u);
  zil_rtg_route *last = zil_rtg_shim_rlist_get_last_route(list_);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(text(zil_rtg_downcast_l3_ucast_route(last)->prefix), "20.0.2.0/24");
  ASSERT_EQ(zil_rtg_reset_rlist(list_), 0u);
  prepare(zil_rtg_downcast_l3_ucast_route(last)->prefix, 3, 1);
  EXPECT_EQ(walk(), 2u);
  ASSERT_EQ(zil_rtg_rlist_get_num_routes(list_, &n), 0u);
  EXPECT_EQ(n, 2u) << "normalised to what the host had";
  EXPECT_EQ(zil_rtg_shim_rlist_get_last_route(list_), nullptr) << "the table was read to its end";
}

}  // namespace
