// Reading routes end to end through the MORV shim: a getter of a bound table
// asks for batches (zil_rtg_get_routes_async, the result on the client's
// side, the walk of the getter's list, zil_rtg_getter_next) from the host
// stand-in's tables. Tables larger than several batches in host order
// (IPv4 and IPv6), the getter's prefix and filter, the prefix-match modes,
// routes added and removed between batches, an early stop, a route and its
// next hops as the client sees them, and a client served by its own
// dispatch manager.
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../rtg_test_shim.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(MorvGetter, zil::test::mem_bit(ZIL_MEM_ZDT));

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

std::string text(zil_rtg_route *r) { return text(zil_rtg_downcast_l3_ucast_route(r)->prefix); }

zil_rtg_l3_ucast_prefix prefix(uint32_t afi, const char *addr, uint16_t len) {
  zil_rtg_l3_ucast_prefix p{};
  EXPECT_EQ(zil_rtg_l3_ucast_prefix_set(afi, addr, len, &p), 0u) << addr;
  return p;
}

std::vector<std::string> seq24(uint32_t first, uint32_t count) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < count; ++i) {
    const in_addr a{htonl(first + (i << 8))};
    char buf[32];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    v.push_back(std::string(buf) + "/24");
  }
  return v;
}

void add4(uint32_t addr, uint32_t len, const char *owner = "static", uint32_t type = 2) {
  host_kelt_path p{owner, type, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_add_path(kTable, addr, len, &p), 0);
}

class MorvGetter : public RtgTest {
 protected:
  void SetUp() override {
    RtgTest::SetUp();
    ASSERT_EQ(zil_rtg_register_shim_morv_kelt(), 0u);
    registered_.push_back(0);
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  void TearDown() override {
    zil_rtg_delete_getter(&getter_);
    zil_rtg_delete_filter(&filter_);
    if (client_ != 0) zil_rtg_unbind(&client_);
    RtgTest::TearDown();
  }
  // Bind a client of a family and its table kTable; a new getter for it.
  void bind(uint32_t afi, zdmh zdm = 0) {
    zil_rtg_bind_attr a = make_attr("reader", zdm);
    a.afi = afi;
    zil_async_req req = make_req(nullptr);
    future f{};
    ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &client_, &f), 0u);
    ASSERT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    ASSERT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    ASSERT_EQ(r.op_status, 0u);
    rtable_ = bind_table(client_, kTable);
    ASSERT_NE(rtable_, 0u);
    new_getter();
  }
  void new_getter() {
    zil_rtg_delete_getter(&getter_);
    ASSERT_EQ(zil_rtg_create_getter(rtable_, &getter_), 0u);
  }
  void start_at(const zil_rtg_l3_ucast_prefix &p) {
    zil_rtg_downcast_l3_ucast_getter(getter_)->prefix = p;
  }
  // One batch asked for and collected (the client waits for it).
  void get() {
    zil_async_req req = make_req(nullptr);
    future f{};
    ASSERT_EQ(zil_rtg_get_routes_async(getter_, &req, &f), 0u);
    ASSERT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_get_routes_result r{};
    ASSERT_EQ(zil_rtg_get_routes_get_result(&f, &r), 0u);
    ASSERT_EQ(r.op_status, 0u);
    ASSERT_EQ(r.getter, getter_);
  }
  zil_rtg_rlist *list() {
    zil_rtg_rlist *l = nullptr;
    EXPECT_EQ(zil_rtg_getter_get_rlist(getter_, &l), 0u);
    return l;
  }
  // The batch's routes, walked until the list ends or stop_after routes.
  void walk(std::vector<std::string> *into, uint32_t stop_after = 0) {
    zil_rtg_rlist *l = list();
    uint32_t n = 0;
    for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(l, nullptr); r != nullptr;
         r = zil_rtg_rlist_get_next_route(l, r)) {
      into->push_back(text(r));
      if (++n == stop_after) break;
    }
  }
  // The getter's whole read: batches until getter_next says done; between
  // runs after each batch that asks for another.
  std::vector<std::string> read_all(uint32_t max, uint32_t stop_after = 0,
                                    const std::function<void(uint32_t)> &between = nullptr) {
    std::vector<std::string> got;
    EXPECT_EQ(zil_rtg_getter_set_max_routes(getter_, max), 0u);
    for (uint32_t n = 0; n < 100000; ++n) {
      get();
      walk(&got, stop_after);
      if (zil_rtg_getter_next(getter_) != 1) break;
      if (between) between(n);
    }
    return got;
  }
  zil_rtg_clienth client_ = 0;
  uint32_t rtable_ = 0;
  zil_rtg_getter *getter_ = nullptr;
  zil_rtg_filter *filter_ = nullptr;
};

TEST_F(MorvGetter, AnIpv4TableOfSeveralBatchesComesWholeInHostOrder) {
  bind(ZIL_RTG_AFI_IPV4);
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 1000, &p), 0);
  add4(ip(9, 0, 0, 0), 8);
  add4(ip(20, 0, 0, 0), 16);  // before its more-specifics
  std::vector<std::string> want = {"9.0.0.0/8", "20.0.0.0/16"};
  for (const std::string &s : seq24(ip(20, 0, 0, 0), 1000)) want.push_back(s);
  for (uint32_t batch : {1u, 256u, 1002u, 0u}) {
    new_getter();
    EXPECT_EQ(read_all(batch), want) << "batch " << batch;
  }
}

TEST_F(MorvGetter, AnIpv6TableOfSeveralBatchesComesWholeInHostOrder) {
  bind(ZIL_RTG_AFI_IPV6);
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 600; ++i) {
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
    ASSERT_EQ(host_kelt6_add_path(kTable, a, 48, &p), 0);
    char buf[64];
    inet_ntop(AF_INET6, a, buf, sizeof buf);
    want.push_back(std::string(buf) + "/48");
  }
  for (uint32_t batch : {1u, 256u}) {
    new_getter();
    EXPECT_EQ(read_all(batch), want) << "batch " << batch;
  }
  // A start prefix without a filter bounds the read, over several batches.
  new_getter();
  start_at(prefix(ZIL_RTG_AFI_IPV6, "2001:db8:100::", 40));
  EXPECT_EQ(read_all(100), std::vector<std::string>(want.begin() + 256, want.begin() + 512));
}

// Without a filter the getter's first prefix bounds the whole read: later
// batches start from the last route read, which only positions the walk.
TEST_F(MorvGetter, TheStartPrefixBoundsEveryBatch) {
  bind(ZIL_RTG_AFI_IPV4);
  for (uint32_t a : {ip(9, 255, 0, 0), ip(10, 0, 0, 0), ip(10, 1, 0, 0), ip(10, 200, 3, 0),
                     ip(11, 0, 0, 0)})
    add4(a, 16);
  add4(ip(10, 1, 1, 0), 24);
  add4(ip(10, 0, 0, 0), 8);
  add4(ip(10, 0, 0, 0), 7);
  const std::vector<std::string> want = {"10.0.0.0/8", "10.0.0.0/16", "10.1.0.0/16",
                                         "10.1.1.0/24", "10.200.0.0/16"};
  for (uint32_t batch : {1u, 2u, 100u}) {
    new_getter();
    start_at(prefix(ZIL_RTG_AFI_IPV4, "10.0.0.0", 8));
    EXPECT_EQ(read_all(batch), want) << "batch " << batch;
  }
}

// The client's filter (owner and prefix) decides which routes come; a
// route filtered out never ends a batch early.
TEST_F(MorvGetter, TheClientsFilter) {
  bind(ZIL_RTG_AFI_IPV4);
  add4(ip(9, 0, 0, 0), 8, "bgp-65000", 5);
  add4(ip(10, 0, 0, 0), 8, "ospf-1", 8);
  add4(ip(10, 1, 0, 0), 16, "bgp-65000", 5);
  add4(ip(10, 2, 0, 0), 16, "bgp-65001", 5);
  add4(ip(10, 3, 0, 0), 16, "bgp-65000", 5);
  ASSERT_EQ(zil_rtg_create_filter(ZIL_RTG_ROUTE_L3_UCAST, &filter_), 0u);
  zil_rtg_l3_ucast_filter *f = zil_rtg_downcast_l3_ucast_filter(filter_);
  f->owner_protocol = 0x1000;
  f->owner_tag = "65000";
  ASSERT_EQ(zil_rtg_getter_set_filter(getter_, filter_), 0u);
  EXPECT_EQ(read_all(1), (std::vector<std::string>{"9.0.0.0/8", "10.1.0.0/16", "10.3.0.0/16"}));
  f->prefix = prefix(ZIL_RTG_AFI_IPV4, "10.0.0.0", 8);
  new_getter();
  ASSERT_EQ(zil_rtg_getter_set_filter(getter_, filter_), 0u);
  EXPECT_EQ(read_all(1), (std::vector<std::string>{"10.1.0.0/16", "10.3.0.0/16"}));
}

// Prefix match 0 lets the first batch begin with the start prefix's own
// route, 1 begins after it; a later batch never gives a route again.
TEST_F(MorvGetter, PrefixMatchModes) {
  bind(ZIL_RTG_AFI_IPV4);
  for (uint32_t i = 1; i <= 4; ++i) add4(ip(30, i, 0, 0), 16);
  struct Case {
    uint32_t mode;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {ZIL_RTG_PREFIX_MATCH_INCLUDE, {"30.2.0.0/16", "30.3.0.0/16", "30.4.0.0/16"}},
      {ZIL_RTG_PREFIX_MATCH_AFTER, {"30.3.0.0/16", "30.4.0.0/16"}},
  };
  for (const Case &c : cases) {
    new_getter();
    ASSERT_EQ(zil_rtg_getter_set_prefix_match(getter_, c.mode), 0u);
    start_at(prefix(ZIL_RTG_AFI_IPV4, "30.2.0.0", 16));
    // No bound from the prefix here: a filter of length 0 takes every route.
    zil_rtg_delete_filter(&filter_);
    ASSERT_EQ(zil_rtg_create_filter(ZIL_RTG_ROUTE_L3_UCAST, &filter_), 0u);
    ASSERT_EQ(zil_rtg_getter_set_filter(getter_, filter_), 0u);
    EXPECT_EQ(read_all(1), c.want) << "mode " << c.mode;
  }
}

TEST_F(MorvGetter, RoutesAddedAndRemovedBetweenBatches) {
  bind(ZIL_RTG_AFI_IPV4);
  for (uint32_t i = 1; i <= 6; ++i) add4(ip(30, i, 0, 0), 16);
  const auto change = [](uint32_t batch) {
    if (batch != 0) return;
    host_kelt_del_route(kTable, ip(30, 1, 0, 0), 16);  // read already
    host_kelt_del_route(kTable, ip(30, 2, 0, 0), 16);  // the resume point itself
    host_kelt_del_route(kTable, ip(30, 5, 0, 0), 16);  // not read yet
    add4(ip(30, 4, 7, 0), 24);                          // ahead of the read
    add4(ip(30, 0, 0, 0), 16);                          // behind it
  };
  EXPECT_EQ(read_all(2, 0, change),
            (std::vector<std::string>{"30.1.0.0/16", "30.2.0.0/16", "30.3.0.0/16", "30.4.0.0/16",
                                      "30.4.7.0/24", "30.6.0.0/16"}));
}

// A client that leaves a batch early goes on after the last route it was
// given: nothing is lost, nothing comes twice.
TEST_F(MorvGetter, ABatchLeftEarlyResumesAfterTheLastRouteGiven) {
  bind(ZIL_RTG_AFI_IPV4);
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 10, &p), 0);
  EXPECT_EQ(read_all(8, 3), seq24(ip(20, 0, 0, 0), 10));
}

// The list's count is the batch size until the host runs out, then the
// number read; getter_next asks for more after a full batch and moves the
// start prefix there, and says done once the host ran out.
TEST_F(MorvGetter, CountsAndTheEndOfTheRead) {
  bind(ZIL_RTG_AFI_IPV4);
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 5, &p), 0);
  EXPECT_EQ(zil_rtg_getter_next(getter_), 0u) << "a getter never run";
  const struct {
    uint32_t asked, counted;
  } sizes[] = {{0, 1000000}, {2000000, 1000000}, {3, 3}};
  for (const auto &s : sizes) {
    new_getter();
    ASSERT_EQ(zil_rtg_getter_set_max_routes(getter_, s.asked), 0u);
    get();
    uint32_t n = 0;
    ASSERT_EQ(zil_rtg_rlist_get_num_routes(list(), &n), 0u);
    EXPECT_EQ(n, s.counted) << "asked " << s.asked;
  }
  std::vector<std::string> got;
  walk(&got);
  EXPECT_EQ(got.size(), 3u);
  ASSERT_EQ(zil_rtg_getter_next(getter_), 1u);
  EXPECT_EQ(text(zil_rtg_downcast_l3_ucast_getter(getter_)->prefix), "20.0.2.0/24");
  get();
  walk(&got);
  uint32_t n = 0;
  ASSERT_EQ(zil_rtg_rlist_get_num_routes(list(), &n), 0u);
  EXPECT_EQ(n, 2u) << "what the host had left";
  EXPECT_EQ(zil_rtg_getter_next(getter_), 0u) << "the table was read to its end";
  EXPECT_EQ(got, seq24(ip(20, 0, 0, 0), 5));
}

// What the client sees of one route: prefix, metric, type, owner, the
// host's count of next hops, and each stored next hop with its interface.
TEST_F(MorvGetter, ARouteAndItsNextHopsAsTheClientSeesThem) {
  bind(ZIL_RTG_AFI_IPV4);
  std::vector<host_kelt_nh> nhs(40);
  for (uint32_t i = 0; i < 40; ++i)
    nhs[i] = host_kelt_nh{ip(192, 0, 2, i + 1), {}, 100 + i, 9, 500 + i, 1000 + i};
  ASSERT_EQ(host_qm_add_if(42, 500), 0);
  host_kelt_path p{"bgp-65000", 5, 20, 0, 8, nhs.data(), 40};
  ASSERT_EQ(host_kelt_add_path(kTable, ip(40, 0, 0, 0), 8, &p), 0);
  get();
  zil_rtg_route *r = zil_rtg_rlist_get_next_route(list(), nullptr);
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
  zil_rtg_next_hop *again = zil_rtg_route_get_next_hop(r, nullptr);
  ASSERT_NE(again, nullptr) << "the next-hop walk starts over when asked for the first";
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_next_hop(again)->shim_word, 1000u);
  EXPECT_EQ(zil_rtg_rlist_get_next_route(list(), r), nullptr);
}

// Every route is seen through the list's one route record: a route whose
// owner the host cannot tell shows none, not the owner of the route before.
TEST_F(MorvGetter, ARouteWithoutOwnerShowsNoneThroughTheSharedRecord) {
  bind(ZIL_RTG_AFI_IPV4);
  add4(ip(1, 0, 0, 0), 8, "bgp-65000", 5);
  add4(ip(2, 0, 0, 0), 8, "bgp-65000", 5);
  get();
  zil_rtg_route *r = zil_rtg_rlist_get_next_route(list(), nullptr);
  ASSERT_NE(r, nullptr);
  zil_rtg_route_owner owner{};
  ASSERT_EQ(zil_rtg_route_get_owner(r, &owner), 0u);
  EXPECT_EQ(owner.protocol, 0x1000u);
  host_kelt_fail_next(HOST_KELT_GET_CLIENT_TYPE, 1);
  r = zil_rtg_rlist_get_next_route(list(), r);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text(r), "2.0.0.0/8");
  ASSERT_EQ(zil_rtg_route_get_owner(r, &owner), 0u);
  EXPECT_EQ(owner.protocol, 0u);
  EXPECT_EQ(owner.tag, nullptr);
}

TEST_F(MorvGetter, AnIpv6RoutesNextHops) {
  bind(ZIL_RTG_AFI_IPV6);
  host_kelt_nh nh{};
  const uint8_t gw[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(nh.addr6, gw, 16);
  nh.word_a = 3;
  nh.table_id = 0x80000001u;
  nh.iod = 600;
  nh.tag = 77;
  ASSERT_EQ(host_qm_add_if(6, 600), 0);
  host_kelt_path p{"local", 0, 0, 0, 9, &nh, 1};
  uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
  ASSERT_EQ(host_kelt6_add_path(kTable, a, 32, &p), 0);
  get();
  zil_rtg_route *r = zil_rtg_rlist_get_next_route(list(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text(r), "2001:db8::/32");
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_route(r)->route_type, 3u) << "host type 9";
  zil_rtg_route_owner owner{};
  ASSERT_EQ(zil_rtg_route_get_owner(r, &owner), 0u);
  EXPECT_EQ(owner.protocol, 0x200000u) << "\"local\" whatever its type";
  EXPECT_EQ(owner.tag, nullptr);
  zil_rtg_next_hop *n = zil_rtg_route_get_next_hop(r, nullptr);
  ASSERT_NE(n, nullptr);
  const zil_rtg_l3_ucast_next_hop *v = zil_rtg_downcast_l3_ucast_next_hop(n);
  const auto &addr = reinterpret_cast<const sockaddr_in6 &>(v->addr);
  EXPECT_EQ(addr.sin6_family, AF_INET6);
  EXPECT_EQ(memcmp(&addr.sin6_addr, gw, 16), 0);
  EXPECT_EQ(v->ifh, 6u);
  EXPECT_EQ(v->shim_words[1], 3u);
  EXPECT_EQ(v->shim_words[2], 0x80000001u) << "the next hop's table ID";
  EXPECT_EQ(v->shim_word, 77u);
  EXPECT_EQ(zil_rtg_route_get_next_hop(r, n), nullptr);
}

// A client with a dispatch manager of its own: each batch's result comes on
// its thread, which walks the list there (reading the host) and asks for
// the next batch from there.
struct DispatchReader {
  zil_rtg_getter *getter = nullptr;
  std::vector<std::string> got;  // written on the client's thread only
  std::vector<pthread_t> threads;
  bool done = false;
  uint32_t failed = 0;
  zil::test::Signal signal;
};
DispatchReader *g_reader = nullptr;

int on_batch(const future *f) {
  DispatchReader &rd = *g_reader;
  zil_rtg_get_routes_result res{};
  uint32_t rc = zil_rtg_get_routes_get_result(f, &res);
  if (rc == 0) rc = res.op_status;
  std::vector<std::string> batch;
  if (rc == 0) {
    zil_rtg_rlist *l = nullptr;
    zil_rtg_getter_get_rlist(rd.getter, &l);
    for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(l, nullptr); r != nullptr;
         r = zil_rtg_rlist_get_next_route(l, r))
      batch.push_back(text(r));
  }
  bool more = rc == 0 && zil_rtg_getter_next(rd.getter) == 1;
  rd.signal.update([&] {
    rd.got.insert(rd.got.end(), batch.begin(), batch.end());
    rd.threads.push_back(pthread_self());
    rd.failed = rc;
  });
  if (more) {
    zil_async_req req = make_req(on_batch);
    future next{};
    rc = zil_rtg_get_routes_async(rd.getter, &req, &next);
    more = rc == 0;
  }
  if (!more)
    rd.signal.update([&] {
      rd.done = true;
      if (rc != 0) rd.failed = rc;
    });
  return 0;
}

TEST_F(MorvGetter, AClientReadsOnItsOwnDispatchThread) {
  bind(ZIL_RTG_AFI_IPV4, client_zdm());
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 300, &p), 0);
  ASSERT_EQ(zil_rtg_getter_set_max_routes(getter_, 64), 0u);
  DispatchReader reader;
  reader.getter = getter_;
  g_reader = &reader;
  zil_async_req req = make_req(on_batch);
  future f{};
  ASSERT_EQ(zil_rtg_get_routes_async(getter_, &req, &f), 0u);
  ASSERT_TRUE(reader.signal.wait([&] { return reader.done; }));
  EXPECT_EQ(reader.failed, 0u);
  EXPECT_EQ(reader.got, seq24(ip(20, 0, 0, 0), 300));
  EXPECT_EQ(reader.threads.size(), 5u) << "batches of 64";
  for (pthread_t t : reader.threads) EXPECT_FALSE(pthread_equal(t, pthread_self()));
  g_reader = nullptr;
}

}  // namespace
