// The MORV routing shim's notifications and events: route-event filters
// with their refusals, notifications of both families walked into down and
// up reports for the client's filters, each acknowledged once after its
// walk, refused notifications acknowledged all the same, messages that are
// not the routing bases' dropped, events still queued at unbind, and a
// stop while a delivery is still ending.
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>
#include <morv/kbq.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morv_client.h"
#include "zil_wait.h"

namespace {

using namespace morvtest;

constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kExists = 0xA0000011u;
constexpr uint32_t kExclusive = 0xA000006Au;
constexpr uint32_t kNoEntry = 0xA0000002u;

ZIL_TEST_SUITE_KEEPS(MorvNotify, zil::test::mem_bit(ZIL_MEM_ZDT));

// What a client's callbacks saw.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint32_t> events;        // not walked yet, in callback order
  std::vector<std::string> reports;   // every route report, in order
  uint32_t notify_id = 0;             // acks of this notification seen during the walk
  std::vector<uint32_t> acks_during;  // host_kelt_notify_acks(notify_id) at each report
};

int on_event(uint32_t event, void *cookie) {
  auto *s = static_cast<Seen *>(cookie);
  std::lock_guard<std::mutex> hold(s->m);
  s->events.push_back(event);
  s->cv.notify_all();
  return 0;
}

std::string describe(const zil_rtg_route *route) {
  auto *r = const_cast<zil_rtg_route *>(route);
  const zil_rtg_l3_ucast_route *v = zil_rtg_downcast_l3_ucast_route(r);
  char addr[64] = {};
  if (v->prefix.addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(v->prefix.addr).sin_addr, addr,
              sizeof addr);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(v->prefix.addr).sin6_addr, addr,
              sizeof addr);
  zil_rtg_route_owner owner{};
  zil_rtg_route_get_owner(r, &owner);
  uint32_t action = 0;
  zil_rtg_route_get_action(r, &action);
  std::string s = std::string(owner.protocol == kAll ? "all" : zil_proto_to_string(owner.protocol));
  if (owner.tag != nullptr) s += std::string("-") + owner.tag;
  s += std::string(action == ZIL_RTG_ROUTE_DELETE ? " gone " : " ") + addr + "/" +
       std::to_string(v->prefix.len) + " m" + std::to_string(v->metric);
  for (zil_rtg_next_hop *nh = zil_rtg_route_get_next_hop(r, nullptr); nh != nullptr;
       nh = zil_rtg_route_get_next_hop(r, nh)) {
    const zil_rtg_l3_ucast_next_hop *n = zil_rtg_downcast_l3_ucast_next_hop(nh);
    char a[64] = {};
    if (n->addr.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(n->addr).sin_addr, a, sizeof a);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(n->addr).sin6_addr, a, sizeof a);
    s += std::string(" via ") + a + " if" + std::to_string(n->ifh) + " t" +
         std::to_string(n->shim_words[2]);
  }
  return s;
}

uint32_t on_route(const zil_rtg_rte_event_info *i) {
  auto *s = static_cast<Seen *>(i->cookie);
  std::lock_guard<std::mutex> hold(s->m);
  s->reports.push_back(describe(i->route));
  s->acks_during.push_back(host_kelt_notify_acks(s->notify_id));
  return 0;
}

class MorvNotify : public MorvClients {
 protected:
  void TearDown() override {
    for (zil_rtg_clienth &h : clients_)
      if (h != 0) zil_rtg_unbind(&h);
    MorvClients::TearDown();
  }
  // A client of the family with its callbacks and table kTable; its index.
  size_t open(uint32_t afi, const char *tag, zdmh zdm = 0, bool callbacks = true) {
    const zil_rtg_clienth h = bind_client(afi, kOspf, tag, zdm);
    EXPECT_NE(h, 0u);
    clients_.push_back(h);
    tables_.push_back(bind_table(h, kTable));
    seen_.emplace_back(new Seen);
    if (callbacks) {
      zil_rtg_event_reg_info info;
      zil_rtg_event_reg_info_init(&info);
      info.event_cb = on_event;
      info.rte_event_cb = on_route;
      uint32_t regh = 0;
      EXPECT_EQ(zil_rtg_register_callbacks(h, &info, seen_.back().get(), &regh), 0u);
    }
    return clients_.size() - 1;
  }
  static uint32_t host_id_of(size_t, uint32_t afi, const char *tag) {
    return host_kelt_client_find(afi, (std::string("ospf-") + tag).c_str());
  }
  // Attach (0) or detach (1) a filter; the shim's status.
  uint32_t filter(size_t c, uint32_t direction, uint32_t protocol, const char *tag = nullptr) {
    const FilterChange f = change_rte_filter(clients_[c], tables_[c], direction, protocol, tag);
    if (f.start != 0) return f.start;
    EXPECT_EQ(f.result, 0u);
    return f.op_status;
  }
  // Wait for the client's next event and walk it: the walk's code.
  uint32_t walk_next(size_t c, uint32_t notify_id) {
    Seen &s = *seen_[c];
    uint32_t event = 0;
    {
      std::unique_lock<std::mutex> hold(s.m);
      EXPECT_TRUE(s.cv.wait_for(hold, zil::test::kWaitBound, [&] { return !s.events.empty(); }));
      if (s.events.empty()) return 0xFFFFFFFFu;
      event = s.events.front();
      s.events.pop_front();
      s.notify_id = notify_id;
    }
    zil_rtg_event_walk_result r{};
    return zil_rtg_event_walk(event, &s, &r);
  }
  // Events the client heard of and has not walked.
  size_t unwalked(size_t c) {
    std::lock_guard<std::mutex> hold(seen_[c]->m);
    return seen_[c]->events.size();
  }
  std::vector<std::string> reports(size_t c) {
    std::lock_guard<std::mutex> hold(seen_[c]->m);
    return seen_[c]->reports;
  }
  // Every message the stand-in holds is gone again (handled and dropped).
  static bool settled(uint32_t live) { return host_kbq_live_messages() == live; }

  std::vector<zil_rtg_clienth> clients_;
  std::vector<uint32_t> tables_;
  std::vector<std::unique_ptr<Seen>> seen_;
};

host_kelt_path path(const char *owner, uint8_t metric, const host_kelt_nh *nhs, uint32_t n) {
  return host_kelt_path{owner, 8, metric, 0, 7, nhs, n};
}

TEST_F(MorvNotify, FilterAttachAndDetachRefusals) {
  const size_t c = open(ZIL_RTG_AFI_IPV4, "f");
  EXPECT_EQ(filter(c, 0, kBgp, "t1"), 0u);
  EXPECT_EQ(filter(c, 0, kBgp, "t1"), kExists) << "the same protocol and tag twice";
  EXPECT_EQ(filter(c, 0, kBgp, "t2"), 0u) << "another tag";
  EXPECT_EQ(filter(c, 0, kAll), kExclusive) << "all beside a single protocol";
  EXPECT_EQ(filter(c, 1, kOspf), kNoEntry) << "a detach of what was never attached";
  const uint32_t id = host_id_of(c, 1, "f");
  EXPECT_EQ(host_kelt_subscribed(id, kTable, "bgp-t1"), 1);
  EXPECT_EQ(filter(c, 1, kBgp, "t1"), 0u);
  EXPECT_EQ(host_kelt_subscribed(id, kTable, "bgp-t1"), 0);
  EXPECT_EQ(filter(c, 1, kBgp, "t2"), 0u);
  EXPECT_EQ(filter(c, 0, kAll), 0u) << "all once the single filters are gone";
  EXPECT_EQ(filter(c, 0, kOspf), kExclusive) << "a single protocol beside all";
  EXPECT_EQ(host_kelt_subscribed(id, kTable, "all"), 1);
}

// A tag of 32 characters fills the filter's name and tag fields whole.
TEST_F(MorvNotify, LongestTagIsKeptWhole) {
  const size_t c = open(ZIL_RTG_AFI_IPV4, "long");
  const std::string tag(28, 'x');  // "bgp-" + 28: the host's longest name
  ASSERT_EQ(filter(c, 0, kBgp, tag.c_str()), 0u);
  EXPECT_EQ(filter(c, 0, kBgp, tag.c_str()), kExists);
  EXPECT_EQ(host_kelt_subscribed(host_id_of(c, 1, "long"), kTable, ("bgp-" + tag).c_str()), 1);
  EXPECT_EQ(filter(c, 1, kBgp, tag.c_str()), 0u);
}

struct WalkCase {
  const char *what;
  uint32_t afi;
  const char *prefix;  // the notified prefix, /16
  const char *nh;
};
constexpr WalkCase kWalks[] = {
    {"IPv4", ZIL_RTG_AFI_IPV4, "10.1.0.0", "192.0.2.1"},
    {"IPv6", ZIL_RTG_AFI_IPV6, "2001::", "fe80::1"},
};

host_kelt_prefix notified(uint32_t afi, const char *text) {
  host_kelt_prefix p{};
  p.table_id = kTable;
  p.len = 16;
  if (afi == ZIL_RTG_AFI_IPV4)
    p.addr = ip4(text);
  else
    inet_pton(AF_INET6, text, p.addr6);
  return p;
}

int add_route(uint32_t afi, const char *text, const host_kelt_path &p) {
  host_kelt_prefix n = notified(afi, text);
  return afi == ZIL_RTG_AFI_IPV4 ? host_kelt_add_path(kTable, n.addr, 16, &p)
                                 : host_kelt6_add_path(kTable, n.addr6, 16, &p);
}

uint32_t send_notify(uint32_t afi, uint32_t client_id, const host_kelt_prefix *p, uint32_t n) {
  return afi == ZIL_RTG_AFI_IPV4 ? host_kelt_notify(client_id, p, n)
                                 : host_kelt6_notify(client_id, p, n);
}

// An "all" filter gets one up report per prefix, with the route's next
// hops while it exists and none once it is gone; each notification is
// acknowledged once, after its reports.
TEST_F(MorvNotify, AllFilterGetsUpReportsAcknowledgedAfterTheWalk) {
  ASSERT_EQ(host_qm_add_if(5, 500), 0);
  for (const WalkCase &w : kWalks) {
    SCOPED_TRACE(w.what);
    const size_t c = open(w.afi, w.what);
    host_kelt_nh nhs[2] = {};
    nhs[0].addr = ip4(w.nh);
    inet_pton(AF_INET6, w.nh, nhs[0].addr6);
    nhs[0].iod = 500;
    nhs[0].table_id = 3;
    nhs[1] = nhs[0];
    nhs[1].iod = 0;  // no interface the host knows
    ASSERT_EQ(add_route(w.afi, w.prefix, path("static", 9, nhs, 2)), 0);
    ASSERT_EQ(filter(c, 0, kAll), 0u);  // after the route: the host notified nothing yet
    const uint32_t id = host_id_of(c, w.afi, w.what);
    const host_kelt_prefix p = notified(w.afi, w.prefix);
    const uint32_t note = send_notify(w.afi, id, &p, 1);
    ASSERT_NE(note, 0u);
    EXPECT_EQ(walk_next(c, note), 0u);
    const std::string via = std::string(" via ") + w.nh;
    EXPECT_EQ(reports(c), (std::vector<std::string>{"all " + std::string(w.prefix) + "/16 m9" +
                                                    via + " if5 t3" + via + " if0 t3"}));
    EXPECT_EQ(seen_[c]->acks_during, std::vector<uint32_t>{0}) << "no ack before the reports";
    EXPECT_EQ(host_kelt_notify_acks(note), 1u);

    if (w.afi == ZIL_RTG_AFI_IPV4)
      ASSERT_EQ(host_kelt_del_route(kTable, p.addr, 16), 0);
    else
      ASSERT_EQ(host_kelt6_del_route(kTable, p.addr6, 16), 0);
    // The host notified the deletion itself (the client asked for every route).
    EXPECT_EQ(walk_next(c, 0), 0u);
    EXPECT_EQ(reports(c).back(), "all gone " + std::string(w.prefix) + "/16 m0");
  }
}

// ospf and bgp filters for a prefix whose best path is bgp's: ospf hears
// that it is not the owner (down), bgp gets the route (up).
TEST_F(MorvNotify, SingleFiltersGetDownAndUpReports) {
  const size_t c = open(ZIL_RTG_AFI_IPV4, "two");
  ASSERT_EQ(filter(c, 0, kOspf), 0u);
  ASSERT_EQ(filter(c, 0, kBgp), 0u);
  host_kelt_nh nh{};
  nh.addr = ip4("192.0.2.7");
  const host_kelt_path bgp = path("bgp", 20, &nh, 1), ospf = path("ospf", 30, &nh, 1);
  ASSERT_EQ(host_kelt_add_path(kTable, ip4("10.5.0.0"), 16, &bgp), 0);
  ASSERT_EQ(host_kelt_add_path(kTable, ip4("10.5.0.0"), 16, &ospf), 0);
  // Each change notified the client; the last is the one after both paths.
  EXPECT_EQ(walk_next(c, 0), 0u);
  const size_t after_first = reports(c).size();
  EXPECT_EQ(walk_next(c, 0), 0u);
  std::vector<std::string> got = reports(c);
  got.erase(got.begin(), got.begin() + static_cast<long>(after_first));
  EXPECT_EQ(got, (std::vector<std::string>{"ospf 10.5.0.0/16 m20",
                                           "bgp 10.5.0.0/16 m20 via 192.0.2.7 if0 t0"}));
  // Gone: every single filter hears it is down; nobody gets an up report.
  ASSERT_EQ(host_kelt_del_route(kTable, ip4("10.5.0.0"), 16), 0);
  EXPECT_EQ(walk_next(c, 0), 0u);
  got = reports(c);
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
            (std::vector<std::string>{"bgp gone 10.5.0.0/16 m0", "ospf gone 10.5.0.0/16 m0"}));
}

// A notification without prefixes, one for a client without callbacks and
// one for nobody: the first two are acknowledged, nothing is left held.
TEST_F(MorvNotify, NotificationsTheClientCannotTakeAreStillAcknowledged) {
  const size_t walker = open(ZIL_RTG_AFI_IPV4, "walker");
  const size_t deaf = open(ZIL_RTG_AFI_IPV4, "deaf", 0, false);
  const uint32_t live = host_kbq_live_messages();
  const uint32_t empty = host_kelt_notify(host_id_of(walker, 1, "walker"), nullptr, 0);
  EXPECT_EQ(walk_next(walker, empty), 0u);
  EXPECT_TRUE(reports(walker).empty());
  EXPECT_EQ(host_kelt_notify_acks(empty), 1u);
  const host_kelt_prefix p = notified(1, "10.0.0.0");
  const uint32_t refused = host_kelt_notify(host_id_of(deaf, 1, "deaf"), &p, 1);
  EXPECT_TRUE(zil::test::eventually([&] { return host_kelt_notify_acks(refused) == 1; }));
  EXPECT_TRUE(zil::test::eventually([&] { return settled(live); }));
}

// Messages on the shim's queue that are not the routing bases' own, or
// whose entry array leaves the payload, reach no client and are dropped.
TEST_F(MorvNotify, ForeignAndDamagedMessagesAreDropped) {
  const size_t c = open(ZIL_RTG_AFI_IPV4, "strict");
  ASSERT_EQ(filter(c, 0, kAll), 0u);
  host_kelt_client_info info{};
  const uint32_t id = host_id_of(c, 1, "strict");
  ASSERT_EQ(host_kelt_client_get(id, &info), 0);
  const uint32_t live = host_kbq_live_messages();
  uint8_t msg[40 + 16] = {};
  const uint16_t kind = 7;
  memcpy(msg + 2, &kind, 2);
  memcpy(msg + 20, &id, 4);
  struct Case {
    const char *what;
    uint32_t sap;
    uint32_t offset;
    uint32_t count;
  };
  const Case cases[] = {
      {"from another SAP", 0x1234, 40, 1},
      {"entries past the payload", KELT_SAP, 40, 2},
      {"an offset past the payload", KELT_SAP, 0xFFFFFFF0u, 1},
      {"a count that wraps", KELT_SAP, 40, 0x10000001u},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    memcpy(msg + 24, &k.offset, 4);
    memcpy(msg + 28, &k.count, 4);
    ASSERT_EQ(host_kbq_deliver(info.queue, KBQ_LOCAL_NODE, k.sap, KELT_OPCODE, msg, sizeof msg, 0),
              0);
    EXPECT_TRUE(zil::test::eventually([&] { return settled(live); }));
  }
  std::lock_guard<std::mutex> hold(seen_[c]->m);
  EXPECT_TRUE(seen_[c]->events.empty());
}

// Notifications reach the client on its zdm in order; one it heard of but
// did not walk is acknowledged and dropped when it unbinds.
TEST_F(MorvNotify, InOrderAndAcknowledgedAtUnbind) {
  const size_t c = open(ZIL_RTG_AFI_IPV4, "zdm", client_zdm());
  const size_t other = open(ZIL_RTG_AFI_IPV4, "other");
  const uint32_t live = host_kbq_live_messages();
  const uint32_t id = host_id_of(c, 1, "zdm");
  const host_kelt_path p0 = path("static", 1, nullptr, 0);
  ASSERT_EQ(host_kelt_add_path(kTable, ip4("10.1.0.0"), 16, &p0), 0);
  ASSERT_EQ(filter(c, 0, kAll), 0u);
  std::vector<uint32_t> notes;
  for (uint32_t metric : {10u, 11u, 12u}) {
    host_kelt_prefix p = notified(1, "10.1.0.0");
    p.len = metric;  // one prefix length per notification, to tell them apart
    notes.push_back(host_kelt_notify(id, &p, 1));
  }
  EXPECT_EQ(walk_next(c, notes[0]), 0u);
  EXPECT_EQ(walk_next(c, notes[1]), 0u);
  const std::vector<std::string> got = reports(c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("/10 "), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("/11 "), std::string::npos) << got[1];
  EXPECT_TRUE(reports(other).empty()) << "another client's notifications are not its";
  // The third must have reached the client: one still on its way at the
  // unbind finds no client and is dropped without an ack.
  EXPECT_TRUE(zil::test::eventually([&] { return unwalked(c) == 1; }));
  ASSERT_EQ(zil_rtg_unbind(&clients_[c]), 0u);
  for (uint32_t n : notes) EXPECT_EQ(host_kelt_notify_acks(n), 1u);
  EXPECT_TRUE(zil::test::eventually([&] { return settled(live); }));
}

// A client's event callback runs on the shim's receive handler. The client
// hears of a notification and unbinds, and the service stops, while the
// handler is still inside that delivery, holding the client and the event:
// the stop waits for the handler and frees every handle pool all the same
// (the memory balance at the test's end counts them).
TEST_F(MorvNotify, StopDuringADeliveryStillFreesTheHandlePools) {
  struct Delivery {
    zil::test::Latch heard, go;
  } delivery;
  const size_t c = open(ZIL_RTG_AFI_IPV4, "stop", 0, false);
  zil_rtg_event_reg_info info;
  zil_rtg_event_reg_info_init(&info);
  info.event_cb = [](uint32_t, void *cookie) {
    auto *d = static_cast<Delivery *>(cookie);
    d->heard.open();
    EXPECT_TRUE(d->go.wait());
    return 0;
  };
  info.rte_event_cb = on_route;
  uint32_t regh = 0;
  ASSERT_EQ(zil_rtg_register_callbacks(clients_[c], &info, &delivery, &regh), 0u);
  const host_kelt_prefix p = notified(1, "10.9.0.0");
  const uint32_t note = host_kelt_notify(host_id_of(c, 1, "stop"), &p, 1);
  ASSERT_NE(note, 0u);
  ASSERT_TRUE(delivery.heard.wait());
  EXPECT_EQ(zil_rtg_unbind(&clients_[c]), 0u);
  EXPECT_EQ(host_kelt_notify_acks(note), 1u) << "the unbind ended the unwalked event";
  // The shim's stop has begun once it closed the routing base's library;
  // the delivery ends only then.
  const uint32_t closes = host_kelt_api_closes();
  std::thread stop([] { EXPECT_EQ(zil_netinfra_fini(), 0u); });
  EXPECT_TRUE(zil::test::eventually([&] { return host_kelt_api_closes() > closes; }));
  delivery.go.open();
  stop.join();
}

}  // namespace
