// The MORV routing shim's route modification: IPv4 and IPv6 update lists
// written into host route-modification buffers, the refusals of what the
// host cannot take, a buffer that fills up, and updates completed by the
// host's acknowledgement of that client's update only.
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>

#include <cstring>
#include <string>

#include "morv_client.h"
#include "zil_trace_texts.h"
#include "zil_wait.h"

namespace {

using namespace morvtest;

constexpr uint32_t kPendingRefused = 0xA0000005u;
constexpr uint32_t kListFull = 0x40000069u;
constexpr uint32_t kNotSupported = 0xA000005Fu;

ZIL_TEST_SUITE_KEEPS(MorvUpd, zil::test::mem_bit(ZIL_MEM_ZDT));

class MorvUpd : public MorvClients {
 protected:
  // A client of the family with table kTable bound and an update list.
  void open(uint32_t afi, const char *tag = "upd") {
    afi_ = afi;
    client_ = bind_client(afi, kOspf, tag);
    ASSERT_NE(client_, 0u);
    rtable_ = bind_table(client_, kTable);
    ASSERT_EQ(zil_rtg_create_rlist(rtable_, 0, &list_), 0u);
  }
  void TearDown() override {
    zil_rtg_delete_rlist(&list_);
    if (client_ != 0) zil_rtg_unbind(&client_);
    MorvClients::TearDown();
  }
  // Append a route: its prefix, action and type, and the next hops it will have.
  uint32_t route(const char *prefix, uint16_t len, uint32_t action, uint32_t num_nhs = 1,
                 uint32_t type = 1, uint32_t metric = 20) {
    zil_rtg_route *r = nullptr;
    if (uint32_t rc = zil_rtg_rlist_append_route(list_, num_nhs, &r); rc != 0) return rc;
    last_route_ = r;
    zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(r);
    set_prefix(v, prefix, len);
    v->metric = metric;
    v->route_type = type;
    return zil_rtg_route_set_action(r, action);
  }
  // Append a next hop to the route last appended.
  uint32_t nh(const char *addr, uint32_t action = ZIL_RTG_NH_ADD, uint64_t ifh = 0,
              uint32_t table_word = 0) {
    zil_rtg_next_hop *n = nullptr;
    if (uint32_t rc = zil_rtg_route_append_next_hop(last_route_, &n); rc != 0) return rc;
    zil_rtg_l3_ucast_next_hop *v = zil_rtg_downcast_l3_ucast_next_hop(n);
    set_nh(v, addr);
    v->ifh = ifh;
    v->shim_words[1] = 0x55;
    v->shim_words[2] = table_word;
    v->shim_word = 0x77;
    return zil_rtg_next_hop_set_action(n, action);
  }
  // Send the list: the call's code; the future in f.
  uint32_t send(future *f) {
    zil_async_req req = make_req(nullptr);
    return zil_rtg_rtable_upd_async(list_, nullptr, &req, f);
  }
  // Send the list and collect the update: its op status (or the call's code).
  uint32_t update() {
    future f{};
    if (uint32_t rc = send(&f); rc != 0) return rc;
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_rtable_upd_result r{};
    EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &r), 0u);
    EXPECT_EQ(r.rlist, list_);
    last_xid_ = f.op_id;
    return r.op_status;
  }
  host_kelt_mod_info last_mod() {
    host_kelt_mod_info m{};
    EXPECT_EQ(host_kelt_last_mod(&m), 0);
    return m;
  }
  uint32_t host_routes() {
    return afi_ == ZIL_RTG_AFI_IPV4 ? host_kelt_route_count(kTable) : host_kelt6_route_count(kTable);
  }
  uint32_t last_xid_ = 0;
  uint32_t host_count() {
    uint32_t n = 0;
    EXPECT_EQ(zil_rtg_rlist_get_num_routes(list_, &n), 0u);
    return n;
  }
  uint32_t afi_ = 0;
  zil_rtg_clienth client_ = 0;
  uint32_t rtable_ = 0;
  zil_rtg_rlist *list_ = nullptr;
  zil_rtg_route *last_route_ = nullptr;
};

struct FamilyCase {
  const char *what;
  uint32_t afi;
  const char *p1, *p2, *nh1, *nh2;
};
constexpr FamilyCase kFamilies[] = {
    {"IPv4", ZIL_RTG_AFI_IPV4, "10.1.0.0", "10.2.0.0", "192.0.2.1", "192.0.2.2"},
    {"IPv6", ZIL_RTG_AFI_IPV6, "2001:db8:1::", "2001:db8:2::", "fe80::1", "fe80::2"},
};

// Each appended route reaches the host buffer once the next item is
// appended; the list's count is the host's.
TEST_F(MorvUpd, AppendsGoIntoTheHostBufferOfTheListsFamily) {
  for (const FamilyCase &c : kFamilies) {
    SCOPED_TRACE(c.what);
    open(c.afi, c.what);
    ASSERT_EQ(route(c.p1, 16, ZIL_RTG_ROUTE_ADD, 2), 0u);
    EXPECT_EQ(host_count(), 0u) << "the route waits until the next append";
    ASSERT_EQ(nh(c.nh1), 0u);
    ASSERT_EQ(nh(c.nh2), 0u);
    ASSERT_EQ(route(c.p2, 24, ZIL_RTG_ROUTE_MODIFY), 0u);
    ASSERT_EQ(nh(c.nh1, ZIL_RTG_NH_DELETE), 0u);
    EXPECT_EQ(host_count(), 2u);
    EXPECT_EQ(zil_rtg_reset_rlist(list_), 0u);
    EXPECT_EQ(host_count(), 0u) << "a reset empties the host buffer";
    zil_rtg_delete_rlist(&list_);
    ASSERT_EQ(zil_rtg_unbind(&client_), 0u);
  }
}

// What the host cannot take is refused when it is handed over (at the next
// append), with the shim's reason traced, and leaves the buffer as it was.
TEST_F(MorvUpd, RefusedItemsLeaveTheBufferUnchanged) {
  ASSERT_EQ(host_qm_add_if(5, 500), 0);
  struct Case {
    const char *what;
    uint32_t action;
    uint32_t type;
    uint64_t ifh;
    const char *nh_addr;
    bool route_refused;  // the route itself (not its next hop)
    const char *trace;
  };
  const Case cases[] = {
      {"replace", ZIL_RTG_ROUTE_REPLACE, 1, 0, "192.0.2.1", true, "replace not supported"},
      {"delete", ZIL_RTG_ROUTE_DELETE, 1, 0, "192.0.2.1", true, "delete not supported"},
      {"route type 10", ZIL_RTG_ROUTE_ADD, 10, 0, "192.0.2.1", false,
       "not supported on MORV: ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_ANY"},
      {"route type 17", ZIL_RTG_ROUTE_ADD, 17, 0, "192.0.2.1", false,
       "not supported on MORV: ZIL_RTG_L3_UCAST_ROUTE_TYPE_NONE"},
      {"unknown interface", ZIL_RTG_ROUTE_ADD, 1, 6, "192.0.2.1", false, "invalid interface"},
      {"IPv6 next hop in an IPv4 list", ZIL_RTG_ROUTE_ADD, 1, 0, "fe80::1", false,
       "invalid AFI for next hop"},
  };
  open(ZIL_RTG_AFI_IPV4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zil_rtg_reset_rlist(list_), 0u);
    ASSERT_EQ(route("10.0.0.0", 8, ZIL_RTG_ROUTE_ADD), 0u);
    ASSERT_EQ(nh("192.0.2.9", ZIL_RTG_NH_ADD, 5), 0u) << "a known interface is taken";
    ASSERT_EQ(route("10.9.0.0", 16, c.action, 1, c.type), 0u);
    // A refused next hop's route is in the buffer already.
    if (!c.route_refused) {
      ASSERT_EQ(nh(c.nh_addr, ZIL_RTG_NH_ADD, c.ifh), 0u);
    }
    const uint32_t before = host_count();
    EXPECT_EQ(route("10.8.0.0", 16, ZIL_RTG_ROUTE_ADD), kPendingRefused);
    EXPECT_EQ(host_count(), before);
    bool traced = false;
    for (const std::string &t : zil::test::trace_texts("zil.gen.buffer.errors"))
      traced |= t.find(c.trace) != std::string::npos;
    EXPECT_TRUE(traced) << c.trace;
  }
}

TEST_F(MorvUpd, UnsupportedRouteTypeMarksTheRoute) {
  open(ZIL_RTG_AFI_IPV4);
  ASSERT_EQ(route("10.0.0.0", 8, ZIL_RTG_ROUTE_ADD, 1, ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_ANY), 0u);
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  zil_rtg_route *refused = last_route_;
  EXPECT_EQ(route("10.1.0.0", 16, ZIL_RTG_ROUTE_ADD), kPendingRefused);
  zil_rtg_route_status st{};
  ASSERT_EQ(zil_rtg_route_get_status(refused, &st), 0u);
  EXPECT_EQ(st.status, 2u);
  EXPECT_EQ(st.code, kNotSupported);
}

// A buffer with room for four records (a route and its next hop, twice):
// the third route waits for the next part.
TEST_F(MorvUpd, FullBufferIsSentInParts) {
  host_kelt_set_rt_mod_max_size(256);
  open(ZIL_RTG_AFI_IPV4);
  ASSERT_EQ(route("10.1.0.0", 16, ZIL_RTG_ROUTE_ADD, 1), 0u);
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  ASSERT_EQ(route("10.2.0.0", 16, ZIL_RTG_ROUTE_ADD, 1), 0u);
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  EXPECT_EQ(route("10.3.0.0", 16, ZIL_RTG_ROUTE_ADD, 1), kListFull);
  EXPECT_EQ(host_count(), 2u);
  EXPECT_EQ(update(), 0u);
  EXPECT_EQ(last_mod().routes, 2u);
  EXPECT_EQ(zil_rtg_reset_rlist(list_), 0u);
  ASSERT_EQ(route("10.3.0.0", 16, ZIL_RTG_ROUTE_ADD, 1), 0u) << "room again after a reset";
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  EXPECT_EQ(update(), 0u);
  EXPECT_EQ(last_mod().routes, 1u) << "the first part is not sent again";
  EXPECT_EQ(host_routes(), 3u);
}

// Next hops added, then removed one by one: the host's route follows, and
// goes with its last next hop. Each update carries only what was appended
// since the list's reset, and completes on the host's acknowledgement.
TEST_F(MorvUpd, UpdatesAddAndRemoveNextHopsAtTheHost) {
  ASSERT_EQ(host_qm_add_if(5, 500), 0);
  for (const FamilyCase &c : kFamilies) {
    SCOPED_TRACE(c.what);
    open(c.afi, c.what);
    const uint32_t id = host_kelt_client_find(c.afi, (std::string("ospf-") + c.what).c_str());
    ASSERT_EQ(route(c.p1, 16, ZIL_RTG_ROUTE_ADD, 2), 0u);
    ASSERT_EQ(nh(c.nh1, ZIL_RTG_NH_ADD, 5), 0u);
    ASSERT_EQ(nh(c.nh2, ZIL_RTG_NH_ADD, 0, 9), 0u);
    ASSERT_EQ(route(c.p2, 24, ZIL_RTG_ROUTE_ADD), 0u);
    ASSERT_EQ(nh(c.nh1), 0u);
    EXPECT_EQ(update(), 0u);
    host_kelt_mod_info m = last_mod();
    EXPECT_EQ(m.family, c.afi);
    EXPECT_EQ(m.client_id, id);
    EXPECT_EQ(m.xid, last_xid_) << "the buffer carries the op id";
    EXPECT_EQ(m.routes, 2u);
    EXPECT_EQ(m.nh_adds, 3u);
    EXPECT_EQ(host_routes(), 2u);

    for (const char *gone : {c.nh1, c.nh2}) {
      ASSERT_EQ(zil_rtg_reset_rlist(list_), 0u);
      ASSERT_EQ(route(c.p1, 16, ZIL_RTG_ROUTE_MODIFY), 0u);
      const bool first = gone == c.nh1;
      ASSERT_EQ(nh(gone, ZIL_RTG_NH_DELETE, first ? 5 : 0, first ? 0 : 9), 0u);
      EXPECT_EQ(update(), 0u);
      m = last_mod();
      EXPECT_EQ(m.routes, 1u);
      EXPECT_EQ(m.nh_dels, 1u);
      EXPECT_EQ(m.refused, 0u) << "the next hop was found by address, interface and table";
    }
    EXPECT_EQ(host_routes(), 1u) << "the route went with its last next hop";
    zil_rtg_delete_rlist(&list_);
    ASSERT_EQ(zil_rtg_unbind(&client_), 0u);
    if (c.afi == ZIL_RTG_AFI_IPV4)
      host_kelt_del_route(kTable, ip4(c.p2), 24);
  }
}

TEST_F(MorvUpd, HostRefusingTheBufferFailsTheCall) {
  open(ZIL_RTG_AFI_IPV4);
  ASSERT_EQ(route("10.1.0.0", 16, ZIL_RTG_ROUTE_ADD), 0u);
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  const uint32_t sent = host_kelt_mods_sent();
  host_kelt_fail_next(HOST_KELT_RT_MOD_SEND, 1);
  future f{};
  EXPECT_EQ(send(&f), 0xA000000Eu);
  ASSERT_EQ(zil_rtg_reset_rlist(list_), 0u);
  ASSERT_EQ(route("10.1.0.0", 16, ZIL_RTG_ROUTE_ADD), 0u);
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  host_kelt_fail_next(HOST_KELT_RT_MOD_SET_XID, 1);
  EXPECT_EQ(send(&f), 0xA0000016u);
  EXPECT_EQ(host_kelt_mods_sent(), sent);
}

// The host's acknowledgement names a transaction id and a client: an ack
// with the op id of an outstanding update completes it only when it names
// that update's client and family; once the op has ended, an ack for it
// (a late or duplicate one) changes nothing.
TEST_F(MorvUpd, AckCompletesOnlyTheUpdateOfItsClient) {
  open(ZIL_RTG_AFI_IPV4, "a");
  const zil_rtg_clienth other = bind_client(ZIL_RTG_AFI_IPV4, kOspf, "b");
  ASSERT_NE(other, 0u);
  const uint32_t id = host_kelt_client_find(1, "ospf-a");
  const uint32_t other_id = host_kelt_client_find(1, "ospf-b");
  host_kelt_client_info info{};
  ASSERT_EQ(host_kelt_client_get(id, &info), 0);
  ASSERT_EQ(route("10.1.0.0", 16, ZIL_RTG_ROUTE_ADD), 0u);
  ASSERT_EQ(nh("192.0.2.1"), 0u);
  host_kelt_hold_acks(1);
  future f{};
  ASSERT_EQ(send(&f), 0u);
  const uint32_t live = host_kbq_live_messages();
  struct Forged {
    const char *what;
    uint32_t opcode, sap;
    uint16_t kind;
    uint32_t client_id;
  };
  const Forged forged[] = {
      {"another client's", KELT_OPCODE, KELT_SAP, KELT_MSG_MOD_ACK, other_id},
      {"the other family's", KELT6_OPCODE, KELT6_SAP, KELT6_MSG_MOD_ACK, id},
      {"not from the routing base", KELT_OPCODE, 0x4242, KELT_MSG_MOD_ACK, id},
  };
  for (const Forged &g : forged) {
    SCOPED_TRACE(g.what);
    kelt_mod_ack ack{};
    ack.kind = g.kind;
    ack.client_id = g.client_id;
    ack.xid = f.op_id;
    ASSERT_EQ(host_kbq_deliver(info.queue, KBQ_LOCAL_NODE, g.sap, g.opcode, &ack, sizeof ack, 0), 0);
    EXPECT_TRUE(zil::test::eventually([&] { return host_kbq_live_messages() == live; }));
    zil_rtg_rtable_upd_result r{};
    EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &r), kNotReady);
  }
  host_kelt_hold_acks(0);  // the host's own ack
  EXPECT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_rtable_upd_result r{};
  EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &r), 0u);
  EXPECT_EQ(r.op_status, 0u);
  // The same ack again, after the op ended: dropped without effect.
  kelt_mod_ack ack{};
  ack.kind = KELT_MSG_MOD_ACK;
  ack.client_id = id;
  ack.xid = f.op_id;
  ASSERT_EQ(host_kbq_deliver(info.queue, KBQ_LOCAL_NODE, KELT_SAP, KELT_OPCODE, &ack, sizeof ack, 0),
            0);
  EXPECT_TRUE(zil::test::eventually([&] { return host_kbq_live_messages() == live; }));
  zil_rtg_clienth h = other;
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

}  // namespace
