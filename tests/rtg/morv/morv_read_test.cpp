// The MORV shim's route reads against the host's routing information bases:
// batches over tables larger than a batch in the host's order (IPv4 and
// IPv6), the getter's prefix without a filter, every kind of filter, routes
// added and removed between batches, an early stop, next hops with their
// interfaces, and the host's failing reads.
#include <gtest/gtest.h>

#include <morv/host_ctl.h>
#include <morv/kbq.h>
#include <morv/kelt.h>
#include <morv/kelt6.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtg_morv_int.h"
#include "zil_testing.h"
#include "zil_trace_texts.h"

namespace {

using namespace zil::rtg::morv;

// Every route and read in these tests uses this table id. The 7 inside the path initializers is
// something else: the host's route type, which comes back as 1.
constexpr uint32_t kTable = 7;

// Builds a host-order address: ip(10, 1, 0, 0) is 0x0A010000. Octets are not masked, so each must
// stay at or below 255.
uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

std::string text(const ReadRoute &r) {
  char buf[64];
  if (r.prefix.v4.sin_family == AF_INET)
    inet_ntop(AF_INET, &r.prefix.v4.sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &r.prefix.v6.sin6_addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(r.prefix_len);
}

// Gives each test its own bound queue, one registered client per address family and a read list.
// The base's SetUp runs first and its TearDown last, so everything the fixture creates is also
// released between those two calls.
class MorvRead : public zil::test::FamilyMemoryBalance {
 protected:
  void SetUp() override {
    FamilyMemoryBalance::SetUp();
    queue_ = kbq_bind(4, -1, nullptr, "morv read test");
    ASSERT_GE(queue_, 0);
    kelt_reg_info r4{};
    // TearDown deregisters by this name, so the two must stay equal. IPv4 and IPv6 have separate
    // registrations and can share it.
    strcpy(r4.pib_name, "ospf-reader");
    r4.queue = queue_;
    client4_ = kelt_register(r4);
    kelt6_reg_info r6{};
    strcpy(r6.pib_name, "ospf-reader");
    r6.queue = queue_;
    client6_ = kelt6_register(r6);
    // A client id of 0 counts as a failed registration.
    ASSERT_NE(client4_, 0u);
    ASSERT_NE(client6_, 0u);
    ctx_ = read_ctx_create();
    ASSERT_NE(ctx_, nullptr);
  }
  // Releases in the reverse order of SetUp: the list first, then the clients, and last the queue
  // that both registrations carry.
  void TearDown() override {
    read_ctx_delete(ctx_);
    kelt_deregister("ospf-reader");
    kelt6_deregister("ospf-reader");
    kbq_unbind(queue_, 0);
    FamilyMemoryBalance::TearDown();
  }
  // The defaults add a static route without next hops. type is the host's client type, from which
  // the shim derives the owner's protocol: 5 gives 0x1000 and 8 gives 0x400. The assertion returns
  // from this helper only, so a test goes on after a failed add.
  void add4(uint32_t addr, uint32_t len, const char *owner = "static", uint32_t type = 2,
            const host_kelt_nh *nhs = nullptr, uint32_t n = 0) {
    host_kelt_path p{owner, type, 1, 0, 7, nhs, n};
    ASSERT_EQ(host_kelt_add_path(kTable, addr, len, &p), 0);
  }
  // A getter's life: batches until the list gives no last route. between
  // runs after each batch; stop_after ends a batch early.
  std::vector<std::string> read_all(uint32_t afi, const uint8_t key[16], uint8_t len,
                                    uint32_t batch, const ReadFilter *filter = nullptr,
                                    void (*between)(uint32_t) = nullptr,
                                    uint32_t stop_after = 0) {
    std::vector<std::string> got;
    // Callers that use ctx_ after read_all work on the list left here, not on the one SetUp made.
    read_ctx_delete(ctx_);  // a new getter's list
    ctx_ = read_ctx_create();
    // The key is copied because it moves forward with each batch, while callers pass the same
    // array again for other batch sizes.
    uint8_t k[16];
    memcpy(k, key, 16);
    uint8_t l = len;
    const uint32_t client = afi == kAfiIpv4 ? client4_ : client6_;
    // The bound only ends a read whose resume key never reaches the end of the table. n also
    // serves as the batch number, 0 for the first batch.
    for (uint32_t n = 0; n < 100000; ++n) {
      // In batch 0, k and l are the getter's own prefix. In later batches they name the last route
      // given, so the list itself has to remember the original bound.
      read_prepare(ctx_, afi, client, kTable, k, l, batch, n, filter);
      ReadRoute r;
      uint32_t in_batch = 0;
      for (int ok = read_first_route(ctx_, &r); ok; ok = read_next_route(ctx_, &r)) {
        got.push_back(text(r));
        // Counts within one batch, so each batch stops after the same number of routes. With
        // stop_after 0 the counter is never touched.
        if (stop_after != 0 && ++in_batch == stop_after) break;
      }
      ReadRoute last;
      // A batch that was filled still gives a last route, even when the table ends there. One more
      // batch then comes back empty and ends the loop.
      if (read_last_route(ctx_, &last) == 0) break;
      if (afi == kAfiIpv4) {
        // The IPv4 key is in host order, but the route holds its address in network order, hence
        // ntohl. The IPv6 key is the 16 address bytes unchanged.
        const uint32_t a = ntohl(last.prefix.v4.sin_addr.s_addr);
        memcpy(k, &a, 4);
      } else {
        memcpy(k, &last.prefix.v6.sin6_addr, 16);
      }
      l = last.prefix_len;
      read_ctx_reset(ctx_);
      // Runs after the reset and before the next prepare, so table changes made here fall between
      // two batches.
      if (between != nullptr) between(n);
    }
    return got;
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp. TearDown then sees these initial
  // values for whatever was not reached.
  int queue_ = -1;
  uint32_t client4_ = 0, client6_ = 0;
  ReadCtx *ctx_ = nullptr;
};

const uint8_t kZero[16] = {};

// The key of an IPv4 prefix as the core takes it (host order).
const uint8_t *key4(uint32_t addr) {
  // The buffer is shared by all calls, so a returned key holds only until the next key4 call.
  static uint8_t k[16];
  memset(k, 0, sizeof k);
  memcpy(k, &addr, 4);
  return k;
}

// One error trace "ERROR: <tag>: <text>" in the library's error buffer.
bool has_error(const std::string &tag, const std::string &text) {
  // Searches the whole buffer for a substring, so a trace left by an earlier step matches too.
  // Cases that share a buffer need distinct pairs of tag and text.
  for (const std::string &t : zil::test::trace_texts("zil.gen.buffer.errors"))
    if (t.find("ERROR: " + tag + ": " + text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> expected_v4(uint32_t first, uint32_t count) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < count; ++i) {
    in_addr a{htonl(first + (i << 8))};
    char buf[32];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    v.push_back(std::string(buf) + "/24");
  }
  return v;
}

// Without a filter the resume key only positions the walk: a table of
// several batches comes whole, in the host's order, once each.
TEST_F(MorvRead, ATableOfSeveralBatchesComesWholeInOrder) {
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 700, &p), 0);
  // 1 resumes after every route, 256 splits the table into 256, 256 and 188, 700 fills one batch
  // exactly and so needs an empty one after it, and 1000 is never filled.
  for (uint32_t batch : {1u, 256u, 700u, 1000u})
    EXPECT_EQ(read_all(kAfiIpv4, kZero, 0, batch), expected_v4(ip(20, 0, 0, 0), 700))
        << "batch " << batch;
}

TEST_F(MorvRead, TheGettersPrefixBoundsEveryBatch) {
  for (uint32_t a : {ip(9, 255, 0, 0), ip(10, 0, 0, 0), ip(10, 1, 0, 0), ip(10, 200, 3, 0),
                     ip(11, 0, 0, 0)})
    add4(a, 16);
  add4(ip(10, 0, 0, 0), 8);
  add4(ip(10, 0, 0, 0), 7);  // shorter than the getter's prefix
  uint8_t key[16] = {};
  const uint32_t k = ip(10, 0, 0, 0);
  memcpy(key, &k, 4);
  const std::vector<std::string> want = {"10.0.0.0/8", "10.0.0.0/16", "10.1.0.0/16",
                                         "10.200.0.0/16"};
  for (uint32_t batch : {1u, 2u, 10u})
    EXPECT_EQ(read_all(kAfiIpv4, key, 8, batch), want) << "batch " << batch;
}

TEST_F(MorvRead, OwnerFiltersAskTheHost) {
  add4(ip(1, 0, 0, 0), 8, "bgp-65000", 5);
  add4(ip(2, 0, 0, 0), 8, "ospf-1", 8);
  add4(ip(3, 0, 0, 0), 8, "bgp-65000", 5);
  add4(ip(4, 0, 0, 0), 8, "bgp-65001", 5);
  ReadFilter f{};
  // Protocol 0x1000 with tag "65000" stands for the host owner "bgp-65000". The filter's length
  // stays 0, so only the owner selects.
  f.protocol = 0x1000;
  f.tag = "65000";
  EXPECT_EQ(read_all(kAfiIpv4, kZero, 0, 1, &f),
            (std::vector<std::string>{"1.0.0.0/8", "3.0.0.0/8"}));
  // The owner as the route reports it.
  read_prepare(ctx_, kAfiIpv4, client4_, kTable, kZero, 0, 10, 0, nullptr);
  ReadRoute r;
  ASSERT_EQ(read_first_route(ctx_, &r), 1);
  EXPECT_TRUE(r.has_owner);
  EXPECT_EQ(r.owner_protocol, 0x1000u);
  EXPECT_STREQ(r.owner_tag, "65000");
  EXPECT_EQ(r.route_type, 1u) << "host type 7";
  EXPECT_EQ(r.metric, 1u);
}

TEST_F(MorvRead, OwnerAndRouteTypeMaps) {
  // Starts non-null so that the null check below shows that an owner name without a tag clears the
  // pointer.
  const char *tag = "x";
  EXPECT_EQ(owner_from_pib(5, "bgp-65000", &tag), 0x1000u);
  EXPECT_STREQ(tag, "65000");
  EXPECT_EQ(owner_from_pib(8, "bgp-65000", &tag), 0x400u) << "the type decides, not the name";
  EXPECT_EQ(owner_from_pib(2, "local", &tag), 0x200000u);
  EXPECT_EQ(tag, nullptr);
  // An unknown client type gives 0, and the tag pointer may be null when the caller does not want
  // the tag.
  EXPECT_EQ(owner_from_pib(99, "x", nullptr), 0u);
  // Pairs of host type and expected result. 0 and 13 have no counterpart and give 0.
  const uint32_t types[][2] = {{5, 12}, {6, 13}, {7, 1},   {8, 2},   {9, 3},   {10, 4}, {11, 5},
                               {12, 6}, {19, 7}, {20, 8},  {24, 15}, {25, 16}, {0, 0},  {13, 0}};
  for (const auto &t : types) EXPECT_EQ(route_type_to_zil(t[0]), t[1]) << t[0];
}

TEST_F(MorvRead, RoutesAddedAndRemovedBetweenBatches) {
  for (uint32_t i = 1; i <= 6; ++i) add4(ip(30, i, 0, 0), 16);
  // It captures nothing, which lets it convert to the plain function pointer that read_all takes.
  const auto change = [](uint32_t batch) {
    if (batch != 0) return;
    host_kelt_del_route(kTable, ip(30, 1, 0, 0), 16);  // already read
    host_kelt_del_route(kTable, ip(30, 5, 0, 0), 16);  // not yet read
    host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
    host_kelt_add_path(kTable, ip(30, 4, 7, 0), 24, &p);  // ahead of the walk
    host_kelt_add_path(kTable, ip(30, 0, 0, 0), 16, &p);  // behind it
  };
  EXPECT_EQ(read_all(kAfiIpv4, kZero, 0, 2, nullptr, change),
            (std::vector<std::string>{"30.1.0.0/16", "30.2.0.0/16", "30.3.0.0/16",
                                      "30.4.0.0/16", "30.4.7.0/24", "30.6.0.0/16"}));
}

TEST_F(MorvRead, ABatchLeftEarlyResumesAfterTheLastRouteGiven) {
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 10, &p), 0);
  // Batches of 8 left after 3 routes give 3, 3, 3 and 1. Resuming by batch size instead of by the
  // last route given would skip five routes after each stop.
  EXPECT_EQ(read_all(kAfiIpv4, kZero, 0, 8, nullptr, nullptr, 3),
            expected_v4(ip(20, 0, 0, 0), 10));
}

TEST_F(MorvRead, BatchSizesAreClamped) {
  // Both ends are covered: 0 and a size over the limit each become kMaxBatch.
  for (uint32_t asked : {0u, 2000000u}) {
    read_prepare(ctx_, kAfiIpv4, client4_, kTable, kZero, 0, asked, 0, nullptr);
    EXPECT_EQ(ctx_->num_routes, kMaxBatch);
    read_ctx_reset(ctx_);
  }
}

TEST_F(MorvRead, NextHopsUpToThirtyTwoWithTheirInterfaces) {
  std::vector<host_kelt_nh> nhs(40);
  // Each field grows with i from its own base, so a value tells which next hop it came from: i =
  // 31 has 131, descriptor 531 and tag 1031. The constant 9 is the exception.
  for (uint32_t i = 0; i < 40; ++i)
    nhs[i] = host_kelt_nh{ip(192, 0, 2, i + 1), {}, 100 + i, 9, 500 + i, 1000 + i};
  // Only descriptor 500 gets an interface, so the second next hop, with 501, tests the lookup that
  // finds nothing.
  ASSERT_EQ(host_qm_add_if(42, 500), 0);
  add4(ip(40, 0, 0, 0), 8, "static", 2, nhs.data(), 40);
  read_prepare(ctx_, kAfiIpv4, client4_, kTable, kZero, 0, 10, 0, nullptr);
  ReadRoute r;
  ASSERT_EQ(read_first_route(ctx_, &r), 1);
  // This is the host's own count. It stays 40 although the walk below delivers no more than 32.
  EXPECT_EQ(r.num_next_hops, 40u);
  std::vector<ReadNextHop> got;
  ReadNextHop nh;
  for (int ok = read_first_next_hop(ctx_, &nh); ok; ok = read_next_next_hop(ctx_, &nh))
    got.push_back(nh);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(ntohl(got[0].addr.v4.sin_addr.s_addr), ip(192, 0, 2, 1));
  EXPECT_EQ(got[0].addr.v4.sin_family, AF_INET);
  EXPECT_EQ(got[0].if_handle, 42u) << "descriptor 500 is interface 42";
  EXPECT_EQ(got[1].if_handle, 0u) << "an unknown descriptor";
  EXPECT_EQ(got[31].word_a, 131u);
  EXPECT_EQ(got[31].word_b, 9u);
  EXPECT_EQ(got[31].tag, 1031u);
}

TEST_F(MorvRead, AnIpv6TableOfSeveralBatchesComesWholeInOrder) {
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 300; ++i) {
    // i fills the third address group, high byte first, so insertion order is also the host's
    // order: 2001:db8::/48 up to 2001:db8:12b::/48.
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, static_cast<uint8_t>(i >> 8),
                     static_cast<uint8_t>(i)};
    host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
    ASSERT_EQ(host_kelt6_add_path(kTable, a, 48, &p), 0);
    char buf[64];
    inet_ntop(AF_INET6, a, buf, sizeof buf);
    want.push_back(std::string(buf) + "/48");
  }
  for (uint32_t batch : {1u, 128u})
    EXPECT_EQ(read_all(kAfiIpv6, kZero, 0, batch), want) << "batch " << batch;
  // The fifth byte is 1, so the /40 holds i from 256 to 299. Those 44 routes take six full batches
  // of 7 and one of 2.
  uint8_t key[16] = {0x20, 0x01, 0x0d, 0xb8, 0x01};
  const std::vector<std::string> tail(want.begin() + 256, want.end());
  EXPECT_EQ(read_all(kAfiIpv6, key, 40, 7), tail) << "inside 2001:db8:100::/40";
}

// Every kind of filter, over batches of one and of three: the filter decides
// which routes come, the batch size never does.
TEST_F(MorvRead, EveryKindOfFilter) {
  add4(ip(9, 0, 0, 0), 8, "bgp-65000", 5);
  add4(ip(10, 0, 0, 0), 8, "ospf-1", 8);
  add4(ip(10, 1, 0, 0), 16, "bgp-65000", 5);
  add4(ip(10, 1, 2, 0), 24, "bgp-65001", 5);
  add4(ip(10, 128, 0, 0), 9, "bgp", 5);
  add4(ip(11, 0, 0, 0), 8, "bgp-65000", 5);
  add4(ip(12, 0, 0, 0), 8, "local", 0);
  // addr is in host order, like the IPv4 key, and is copied into the filter unchanged.
  struct Case {
    const char *what;
    uint32_t protocol;
    const char *tag;
    uint32_t addr, len;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"length 0 takes every route", 0, nullptr, ip(99, 0, 0, 0), 0,
       {"9.0.0.0/8", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.128.0.0/9", "11.0.0.0/8",
        "12.0.0.0/8"}},
      {"a /8 takes the routes inside it of length 8 or more", 0, nullptr, ip(10, 0, 0, 0), 8,
       {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.128.0.0/9"}},
      {"a /16", 0, nullptr, ip(10, 1, 0, 0), 16, {"10.1.0.0/16", "10.1.2.0/24"}},
      {"a length off the byte edges", 0, nullptr, ip(10, 200, 0, 0), 9, {"10.128.0.0/9"}},
      {"a /32 takes no shorter route", 0, nullptr, ip(10, 1, 2, 0), 32, {}},
      {"protocol and tag ask the host for that owner", 0x1000, "65000", 0, 0,
       {"9.0.0.0/8", "10.1.0.0/16", "11.0.0.0/8"}},
      {"protocol without tag is the owner of the bare name", 0x1000, nullptr, 0, 0,
       {"10.128.0.0/9"}},
      {"owner and prefix together", 0x1000, "65000", ip(10, 0, 0, 0), 8, {"10.1.0.0/16"}},
      {"every protocol is any owner", 0xFFFFFFFFu, nullptr, ip(10, 0, 0, 0), 8,
       {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.128.0.0/9"}},
      {"an owner that has no route", 0x400, "2", 0, 0, {}},
  };
  for (const Case &c : cases) {
    ReadFilter f{};
    f.protocol = c.protocol;
    f.tag = c.tag;
    memcpy(f.addr, &c.addr, 4);
    f.len = static_cast<uint8_t>(c.len);
    // Batches of 1 pass a new resume key after every route, which shows that the key neither
    // widens nor replaces the filter.
    for (uint32_t batch : {1u, 3u})
      EXPECT_EQ(read_all(kAfiIpv4, kZero, 0, batch, &f), c.want) << c.what << ", batch " << batch;
  }
}

TEST_F(MorvRead, Ipv6PrefixAndOwnerFilters) {
  // b2 and b3 are the fourth and fifth address bytes: 0xb8 and 0x10 give 2001:db8:1000::.
  const auto add6 = [](uint8_t b2, uint8_t b3, uint32_t len, const char *owner) {
    uint8_t a[16] = {0x20, 0x01, 0x0d, b2, b3};
    host_kelt_path p{owner, 5, 1, 0, 7, nullptr, 0};
    ASSERT_EQ(host_kelt6_add_path(kTable, a, len, &p), 0);
  };
  add6(0xb7, 0, 32, "bgp-1");
  add6(0xb8, 0, 32, "bgp-1");
  add6(0xb8, 0x10, 40, "bgp-2");
  add6(0xb8, 0xf0, 40, "bgp-1");
  add6(0xb9, 0, 32, "bgp-2");
  struct Case {
    const char *what;
    uint32_t protocol;
    const char *tag;
    uint8_t b2, b3;
    uint32_t len;
    std::vector<std::string> want;
  };
  // For the /33 the deciding bit is the top bit of the fifth byte: 0xf0 has it and 0x10 does not.
  // 2001:db8::/32 is left out because it is shorter than the filter.
  const Case cases[] = {
      {"a /32", 0, nullptr, 0xb8, 0, 32, {"2001:db8::/32", "2001:db8:1000::/40", "2001:db8:f000::/40"}},
      {"a length off the byte edges", 0, nullptr, 0xb8, 0x80, 33, {"2001:db8:f000::/40"}},
      {"an owner", 0x1000, "2", 0, 0, 0, {"2001:db8:1000::/40", "2001:db9::/32"}},
      {"an owner inside a prefix", 0x1000, "1", 0xb8, 0, 32, {"2001:db8::/32", "2001:db8:f000::/40"}},
  };
  for (const Case &c : cases) {
    ReadFilter f{};
    f.protocol = c.protocol;
    f.tag = c.tag;
    const uint8_t a[16] = {0x20, 0x01, 0x0d, c.b2, c.b3};
    memcpy(f.addr, a, 16);
    f.len = static_cast<uint8_t>(c.len);
    for (uint32_t batch : {1u, 2u})
      EXPECT_EQ(read_all(kAfiIpv6, kZero, 0, batch, &f), c.want) << c.what << ", batch " << batch;
  }
}

// A list read to its end and read again (no reset between, as a getter
// that finished and was given a new start): the new start bounds the read.
TEST_F(MorvRead, ANewReadOnTheSameListTakesItsOwnPrefix) {
  for (uint32_t a : {ip(10, 0, 0, 0), ip(20, 0, 0, 0), ip(20, 1, 0, 0)}) add4(a, 16);
  read_prepare(ctx_, kAfiIpv4, client4_, kTable, key4(ip(10, 0, 0, 0)), 8, 10, 0, nullptr);
  ReadRoute r;
  ASSERT_EQ(read_first_route(ctx_, &r), 1);
  EXPECT_EQ(text(r), "10.0.0.0/16");
  EXPECT_EQ(read_next_route(ctx_, &r), 0);
  read_prepare(ctx_, kAfiIpv4, client4_, kTable, key4(ip(20, 0, 0, 0)), 8, 10, 0, nullptr);
  std::vector<std::string> got;
  for (int ok = read_first_route(ctx_, &r); ok; ok = read_next_route(ctx_, &r))
    got.push_back(text(r));
  EXPECT_EQ(got, (std::vector<std::string>{"20.0.0.0/16", "20.1.0.0/16"}));
}

// A failing read of one route's data is traced with its tag and costs only
// that datum: the route still comes, and so does the route after it.
TEST_F(MorvRead, TheHostsFailingReadsAreTracedAndTheWalkGoesOn) {
  const host_kelt_nh nhs[2] = {{ip(192, 0, 2, 1), {}, 1, 2, 3, 4}, {ip(192, 0, 2, 2), {}, 1, 2, 3, 4}};
  host_kelt_path p{"bgp-65000", 5, 1, 0, 7, nhs, 2};
  ASSERT_EQ(host_kelt_add_path(kTable, ip(1, 0, 0, 0), 8, &p), 0);
  ASSERT_EQ(host_kelt_add_path(kTable, ip(2, 0, 0, 0), 8, &p), 0);
  uint8_t a6[16] = {0x20, 0x01};
  ASSERT_EQ(host_kelt6_add_path(kTable, a6, 16, &p), 0);
  a6[1] = 0x02;
  ASSERT_EQ(host_kelt6_add_path(kTable, a6, 16, &p), 0);
  // owner, route_type and next_hops are what the first route must show after the failure. The
  // second route must come whole again.
  struct Case {
    const char *what;
    uint32_t afi;
    host_kelt_call call;
    const char *tag;
    const char *text;
    bool owner;
    uint32_t route_type;
    uint32_t next_hops;  // walked
  };
  // Each failure changes only its own expectation: a lost owner keeps type 1 and both next hops, a
  // lost route type becomes 0, and a next-hop failure leaves none to walk.
  const Case cases[] = {
      {"client type", kAfiIpv4, HOST_KELT_GET_CLIENT_TYPE, "RTGMORV030", "No Owner information - ipv4", false, 1, 2},
      {"pib name", kAfiIpv6, HOST_KELT_GET_PIB_NAME, "RTGMORV030", "No Owner information - ipv6", false, 1, 2},
      {"route type", kAfiIpv4, HOST_KELT_GET_ROUTE_TYPE, "RTGMORV031", "Could not retrieve ipv4 route type", true, 0, 2},
      {"route type", kAfiIpv6, HOST_KELT_GET_ROUTE_TYPE, "RTGMORV034", "Could not retrieve ipv6 route type", true, 0, 2},
      {"next-hop tag", kAfiIpv4, HOST_KELT_NH_GET_TAG, "RTGMORV032", "Failed to get kelt tag", true, 1, 0},
      {"next-hop tag", kAfiIpv6, HOST_KELT_NH_GET_TAG, "RTGMORV035", "Failed to get kelt6 tag", true, 1, 0},
      {"next hops end early", kAfiIpv4, HOST_KELT_GET_EACH_NH_DATA, "RTGMORV033", "Expected nhs 2 got 0", true, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.afi == kAfiIpv4 ? " ipv4" : " ipv6"));
    // The previous case stops partway through a batch of 10, so the list is cleared before it is
    // prepared again.
    read_ctx_reset(ctx_);
    read_prepare(ctx_, c.afi, c.afi == kAfiIpv4 ? client4_ : client6_, kTable, kZero, 0, 10, 0,
                 nullptr);
    // Armed after the prepare and for one call only, so the first route meets the failure and the
    // second reads normally.
    if (c.afi == kAfiIpv4)
      host_kelt_fail_next(c.call, 1);
    else
      host_kelt6_fail_next(c.call, 1);
    ReadRoute r;
    ASSERT_EQ(read_first_route(ctx_, &r), 1);
    // The next-hop errors are expected here too, before any next hop is walked: the host's next
    // hops are read while the route is taken, and the walk below goes over what was kept.
    EXPECT_TRUE(has_error(c.tag, c.text));
    EXPECT_EQ(r.has_owner, c.owner);
    EXPECT_EQ(r.route_type, c.route_type);
    EXPECT_EQ(r.num_next_hops, 2u) << "the host's count stands";
    uint32_t walked = 0;
    ReadNextHop nh;
    for (int ok = read_first_next_hop(ctx_, &nh); ok; ok = read_next_next_hop(ctx_, &nh)) ++walked;
    EXPECT_EQ(walked, c.next_hops);
    ASSERT_EQ(read_next_route(ctx_, &r), 1) << "the walk goes on";
    EXPECT_EQ(text(r), c.afi == kAfiIpv4 ? "2.0.0.0/8" : "2002::/16");
    EXPECT_TRUE(r.has_owner);
  }
}

// The route callback stops the host's walk at the route it takes: each walk
// step reads exactly the next route, none is offered twice or passed over.
TEST_F(MorvRead, EachStepTakesExactlyTheNextRoute) {
  host_kelt_path p{"static", 2, 1, 0, 7, nullptr, 0};
  ASSERT_EQ(host_kelt_load_seq(kTable, ip(20, 0, 0, 0), 24, 5, &p), 0);
  // A batch of 3 over 5 routes, so the batch size ends the loop and not the end of the table.
  read_prepare(ctx_, kAfiIpv4, client4_, kTable, kZero, 0, 3, 0, nullptr);
  ReadRoute r;
  std::vector<std::string> got;
  for (int ok = read_first_route(ctx_, &r); ok; ok = read_next_route(ctx_, &r)) {
    got.push_back(text(r));
    // The two counters move together with each route: after the second, num_retrieved is 2 and
    // remaining is 1.
    EXPECT_EQ(ctx_->num_retrieved, got.size());
    EXPECT_EQ(ctx_->remaining, 3 - got.size());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"20.0.0.0/24", "20.0.1.0/24", "20.0.2.0/24"}));
  ReadRoute last;
  ASSERT_EQ(read_last_route(ctx_, &last), 1) << "a full batch resumes: the host may hold more";
  EXPECT_EQ(text(last), "20.0.2.0/24");
  // Checked with no reset after the batch, so the walk itself must have given back each lock it
  // took.
  EXPECT_EQ(host_kelt_readers(), 0u) << "no read lock is left taken";
}

}  // namespace
