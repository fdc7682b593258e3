// Routes and next hops on their own: creation by type, every accessor with
// its refusals and the address setters from text (the next-hop action rule
// needs a route in a list: rtg_rlist_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <zil/zil_rtg.h>

#include <cstring>

#include "zil_testing.h"

namespace {

namespace st = zil::test::status;
constexpr uint32_t kNoData = 0xA000003Du;
constexpr uint32_t kNotSupported = 0xA000005Fu;
constexpr uint32_t kHostFailed = 0xA000000Eu;
constexpr uint32_t kTooBig = 0xA0000007u;

ZIL_TEST_SUITE_KEEPS(RtgRoute, zil::test::mem_bit(ZIL_MEM_ZDT));

class RtgRoute : public zil::test::FamilyMemoryBalance {};

TEST_F(RtgRoute, OnlyRouteTypeZeroHasRoutesAndNextHops) {
  // A refused create leaves the out pointers NULL, so the loop has nothing to free.
  for (uint32_t type = 1; type <= 5; ++type) {
    zil_rtg_route *r = nullptr;
    zil_rtg_next_hop *n = nullptr;
    EXPECT_EQ(zil_rtg_create_route(type, &r), kNotSupported) << type;
    EXPECT_EQ(zil_rtg_create_next_hop(type, &n), kNotSupported) << type;
    EXPECT_EQ(r, nullptr);
    uint32_t nh_type = 0;
    EXPECT_EQ(zil_rtg_route_type_to_nh_type(type, &nh_type), st::kInvalid);
  }
  EXPECT_EQ(zil_rtg_create_route(0, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_create_next_hop(0, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_delete_route(nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_delete_next_hop(nullptr), st::kInvalid);
  zil_rtg_route *none = nullptr;
  // The address of a NULL pointer is accepted, unlike the missing address refused above.
  EXPECT_EQ(zil_rtg_delete_route(&none), 0u) << "a NULL record is nothing to free";
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_route(nullptr), nullptr);
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_next_hop(nullptr), nullptr);
}

TEST_F(RtgRoute, AFreshRouteHasNothingSetButNoNextHops) {
  zil_rtg_route *r = nullptr;
  ASSERT_EQ(zil_rtg_create_route(0, &r), 0u);
  uint32_t v = 7;
  // The action getter writes 255 even as it reports no data, so callers that skip the return code
  // see the unset value. The status getter below differs: it leaves its output alone.
  EXPECT_EQ(zil_rtg_route_get_action(r, &v), kNoData);
  EXPECT_EQ(v, 255u);
  zil_rtg_route_status s{1, 2};
  EXPECT_EQ(zil_rtg_route_get_status(r, &s), kNoData);
  EXPECT_EQ(s.status, 1u) << "a refused get writes nothing";
  // A new route has a known count of 0, which is not the same as the unset count further down.
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &v), 0u);
  EXPECT_EQ(v, 0u);
  zil_rtg_route_type type = 9;
  EXPECT_EQ(zil_rtg_route_get_type(r, &type), 0u);
  EXPECT_EQ(type, 0u);

  // Route actions run from 0 to 3, so 4 is the first value refused.
  EXPECT_EQ(zil_rtg_route_set_action(r, 4), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_set_action(r, ZIL_RTG_ROUTE_DELETE), 0u);
  EXPECT_EQ(zil_rtg_route_get_action(r, &v), 0u);
  EXPECT_EQ(v, ZIL_RTG_ROUTE_DELETE);

  // 0x1FE needs nine bits. Only the low eight are kept, which gives 0xFE, while the code beside it
  // keeps its full 32 bits.
  const zil_rtg_route_status set{0x1FE, 0xA0000005u};
  EXPECT_EQ(zil_rtg_route_set_status(r, &set), 0u);
  EXPECT_EQ(zil_rtg_route_get_status(r, &s), 0u);
  EXPECT_EQ(s.status, 0xFEu) << "the status is kept as 8 bits";
  EXPECT_EQ(s.code, 0xA0000005u);

  // The route stores the pointer only, so the text must live at least as long as the route. The
  // check below compares addresses, not characters.
  static const char kTag[] = "owner";
  const zil_rtg_route_owner owner{0x400, kTag};
  EXPECT_EQ(zil_rtg_route_set_owner(r, &owner), 0u);
  zil_rtg_route_owner got{};
  EXPECT_EQ(zil_rtg_route_get_owner(r, &got), 0u);
  EXPECT_EQ(got.protocol, 0x400u);
  EXPECT_EQ(got.tag, kTag) << "the tag pointer is kept, not copied";

  // Every accessor refuses a missing record or out pointer.
  EXPECT_EQ(zil_rtg_route_get_action(nullptr, &v), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_get_action(r, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_set_action(nullptr, 0), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_get_status(r, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_set_status(r, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_get_owner(r, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_set_owner(nullptr, &owner), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_route_get_type(nullptr, &type), st::kInvalid);

  // The back end's count: unset reads as no data; above 65535 refused.
  EXPECT_EQ(zil_rtg_shim_route_set_num_next_hops(r, 65535), 0u);
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &v), kNoData);
  EXPECT_EQ(zil_rtg_shim_route_set_num_next_hops(r, 65536), kTooBig);
  EXPECT_EQ(zil_rtg_shim_route_set_num_next_hops(r, 3), 0u);
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &v), 0u);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(zil_rtg_shim_route_set_num_next_hops(nullptr, 1), st::kInvalid);

  // A reset to another type takes the L3 view away.
  EXPECT_NE(zil_rtg_downcast_l3_ucast_route(r), nullptr);
  // A reset accepts type 1 although a route can't be created with it. The record stays allocated,
  // and its action is cleared along with the L3 view.
  EXPECT_EQ(zil_rtg_reset_route(1, r), 0u);
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_route(r), nullptr);
  EXPECT_EQ(zil_rtg_route_get_action(r, &v), kNoData);
  EXPECT_EQ(zil_rtg_reset_route(0, nullptr), st::kInvalid);

  // The route is free-standing: no list to append its next hops to.
  zil_rtg_next_hop *n = nullptr;
  EXPECT_EQ(zil_rtg_route_append_next_hop(r, &n), st::kIncompatible);
  EXPECT_EQ(zil_rtg_route_get_next_hop(r, nullptr), nullptr);
  // Delete still frees the record after its type was changed, and sets the caller's pointer to
  // NULL.
  EXPECT_EQ(zil_rtg_delete_route(&r), 0u);
  EXPECT_EQ(r, nullptr);
}

TEST_F(RtgRoute, NextHopAccessors) {
  zil_rtg_next_hop *n = nullptr;
  ASSERT_EQ(zil_rtg_create_next_hop(0, &n), 0u);
  uint32_t v = 0;
  EXPECT_EQ(zil_rtg_next_hop_get_action(n, &v), kNoData);
  EXPECT_EQ(v, 255u);
  EXPECT_EQ(zil_rtg_next_hop_get_status(n, &v), kNoData);
  const uint32_t zero = 0;
  EXPECT_EQ(zil_rtg_next_hop_set_status(n, &zero), 0u);
  // Set to 9 first, so the 0 below has to come from the getter.
  v = 9;
  EXPECT_EQ(zil_rtg_next_hop_get_status(n, &v), 0u) << "status 0 is a set status";
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(zil_rtg_next_hop_get_type(n, &v), 0u);
  // A next hop of no route takes any of the three actions, and only those.
  for (uint32_t a : {9u, 13u, 255u}) EXPECT_EQ(zil_rtg_next_hop_set_action(n, a), st::kInvalid);
  // Going from delete (12) back to add (10) is allowed here; the rule against going back applies
  // to the next hops of a modify route.
  EXPECT_EQ(zil_rtg_next_hop_set_action(n, ZIL_RTG_NH_DELETE), 0u);
  EXPECT_EQ(zil_rtg_next_hop_set_action(n, ZIL_RTG_NH_ADD), 0u);
  EXPECT_EQ(zil_rtg_next_hop_get_action(n, &v), 0u);
  EXPECT_EQ(v, ZIL_RTG_NH_ADD);
  zil_rtg_l3_ucast_next_hop *view = zil_rtg_downcast_l3_ucast_next_hop(n);
  ASSERT_NE(view, nullptr);
  // The value needs more than 32 bits, so it fills both halves of the field before the reset has
  // to clear it.
  view->ifh = 0x123456789ull;
  view->shim_words[1] = 5;
  // The reset works in place: view still points at the same record and is read again below.
  EXPECT_EQ(zil_rtg_reset_nh(0, n), 0u);
  EXPECT_EQ(view->ifh, 0u);
  EXPECT_EQ(view->shim_words[1], 0u);
  EXPECT_EQ(zil_rtg_next_hop_get_status(n, &v), kNoData) << "the reset clears the status";
  EXPECT_EQ(zil_rtg_next_hop_set_status(nullptr, &zero), st::kInvalid);
  EXPECT_EQ(zil_rtg_next_hop_get_action(n, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_delete_next_hop(&n), 0u);
  EXPECT_EQ(n, nullptr);
}

// One table serves both address setters; len is used by the prefix test only.
struct AddrCase {
  const char *what;
  uint32_t afi;
  const char *text;
  uint16_t len;
  uint32_t want;
  int family;  // written family; 0: untouched
};

const AddrCase kAddrCases[] = {
    {"IPv4 /32", 1, "10.1.2.3", 32, 0, AF_INET},
    {"IPv4 /33 is too long", 1, "10.1.2.3", 33, st::kInvalid, 0},
    {"IPv6 /128", 2, "2001:db8::1", 128, 0, AF_INET6},
    {"IPv6 /129 is too long", 2, "2001:db8::1", 129, st::kInvalid, 0},
    {"IPv4 text under afi 2", 2, "10.1.2.3", 24, kHostFailed, AF_INET6},
    {"IPv6 text under afi 1", 1, "2001:db8::1", 24, kHostFailed, AF_INET},
    {"no address", 1, "host.example", 8, kHostFailed, AF_INET},
    {"MAC afi", 4, "10.1.2.3", 8, kNotSupported, 0},
    {"afi 3", 3, "10.1.2.3", 8, kNotSupported, 0},
};

TEST_F(RtgRoute, PrefixFromText) {
  for (const AddrCase &c : kAddrCases) {
    SCOPED_TRACE(c.what);
    zil_rtg_l3_ucast_prefix p;
    memset(&p, 0, sizeof p);
    // No row uses length 99, so finding it afterwards proves that a refused call did not store its
    // length.
    p.len = 99;
    EXPECT_EQ(zil_rtg_l3_ucast_prefix_set(c.afi, c.text, c.len, &p), c.want);
    EXPECT_EQ(p.addr.ss_family, c.family);
    EXPECT_EQ(p.len, c.want == 0 ? c.len : 99) << "the length is stored on success only";
    if (c.want != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // The cast on the first branch gives both branches of the conditional a common type, as
    // in_addr and in6_addr pointers have none.
    const void *src = c.afi == 1
                          ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&p.addr)->sin_addr)
                          : &reinterpret_cast<sockaddr_in6 *>(&p.addr)->sin6_addr;
    ASSERT_NE(inet_ntop(c.family, src, text, sizeof text), nullptr);
    // The round trip works because the accepted rows are written the way inet_ntop prints them,
    // such as "2001:db8::1" in its short form.
    EXPECT_STREQ(text, c.text);
    // Port, flow and scope words stay zero.
    if (c.afi == 1) {
      // The structure was zeroed before the call, so any other value here would have been written
      // by the setter.
      EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&p.addr)->sin_port, 0);
    } else {
      EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&p.addr)->sin6_flowinfo, 0u);
      EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&p.addr)->sin6_scope_id, 0u);
    }
  }
  zil_rtg_l3_ucast_prefix p{};
  EXPECT_EQ(zil_rtg_l3_ucast_prefix_set(1, nullptr, 8, &p), st::kInvalid);
  EXPECT_EQ(zil_rtg_l3_ucast_prefix_set(1, "10.0.0.0", 8, nullptr), st::kInvalid);
}

TEST_F(RtgRoute, NextHopAddressFromText) {
  zil_rtg_next_hop *n = nullptr;
  ASSERT_EQ(zil_rtg_create_next_hop(0, &n), 0u);
  zil_rtg_l3_ucast_next_hop *view = zil_rtg_downcast_l3_ucast_next_hop(n);
  for (const AddrCase &c : kAddrCases) {
    // This setter takes no length, so the rows for /33 and /129 would be ordinary valid addresses
    // here.
    if (c.want == st::kInvalid) continue;  // lengths are the prefix's
    SCOPED_TRACE(c.what);
    // All rows share one record. Without this, a row that expects the family untouched would find
    // the one written by an earlier row.
    view->addr.ss_family = 0;
    EXPECT_EQ(zil_rtg_l3_ucast_nh_addr_set(c.afi, c.text, view), c.want);
    EXPECT_EQ(view->addr.ss_family, c.family);
  }
  ASSERT_EQ(zil_rtg_l3_ucast_nh_addr_set(2, "fe80::2", view), 0u);
  in6_addr want{};
  // The expected bytes come from inet_pton, so the comparison covers all 16 bytes in network
  // order.
  inet_pton(AF_INET6, "fe80::2", &want);
  EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in6 *>(&view->addr)->sin6_addr, &want, 16), 0);
  EXPECT_EQ(zil_rtg_l3_ucast_nh_addr_set(1, "10.0.0.1", nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_delete_next_hop(&n), 0u);
}

}  // namespace
