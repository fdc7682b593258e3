// Routing events on the client's side: callback registration, filter
// requests and their results, events reported by the tests' back end
// reaching the client's event callback (on its zdm and inline) and walked
// in order, early stops, walks refused, and events ended exactly once when
// the client unbinds or goes down, also while a walk runs.
#include "rtg_test_events.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(RtgEvents, zil::test::mem_bit(ZIL_MEM_ZDT));

// The statuses of a stopped walk: kStopped goes to the walk's caller and to the report that was
// stopped, kStoppedBefore to a further report of the same event.
constexpr uint32_t kStopped = 0xA0000004u;
constexpr uint32_t kStoppedBefore = 0xA0000005u;
// This is found in client_result after a refused walk, so a caller cannot take a walk that never
// ran for one that ended with 0.
constexpr uint32_t kNotWalked = 0xA000007Du;
constexpr uint32_t kNotSupported = 0xA000005Fu;

// What one client's callbacks saw. The event callback walks each event
// at once unless told not to.
struct Client {
  // Guards the members below, since callbacks may run on a zdm's thread while the test reads.
  // Tests set walk and stop_at before they register the client, that is, before a callback can
  // look at them.
  std::mutex m;
  std::condition_variable cv;
  bool walk = true;
  uint32_t stop_at = 0;            // the route-event callback answers 7 at this metric
  std::vector<uint32_t> events;    // handles, in callback order
  std::vector<pthread_t> threads;  // the thread of each event callback
  std::vector<uint32_t> metrics;   // the routes walked, in order
  std::vector<uint32_t> walk_rcs;
  std::vector<zil_rtg_event_walk_result> walk_results;
  std::vector<zil_rtg_tbl_event_info> tbl_events;
  std::vector<uint32_t> rtablehs;  // the table of each route

  // Waits for finished walks, not for event callbacks: walk_rcs grows after zil_rtg_event_walk has
  // returned. A client with walk set to false therefore never satisfies it. On timeout the test is
  // marked failed and the count reached so far is returned.
  size_t wait_events(size_t n) {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return walk_rcs.size() >= n; }))
      ADD_FAILURE() << "waited in vain for walk " << n;
    return walk_rcs.size();
  }
};

// Notes the route and answers 0 to go on or 7 to stop. The 7 has no meaning of its own; the tests
// look for it again as the walk's client_result.
uint32_t on_route(const zil_rtg_rte_event_info *i) {
  auto *c = static_cast<Client *>(i->cookie);
  const uint32_t metric = zil_rtg_downcast_l3_ucast_route(i->route)->metric;
  std::lock_guard<std::mutex> hold(c->m);
  c->metrics.push_back(metric);
  c->rtablehs.push_back(i->rtableh);
  // The test against 0 is needed because metric 0 does occur: SeveralClientsOnTheirOwnZdms reports
  // its first event with base 0, and that route would otherwise match the default stop_at and end
  // the walk.
  return metric == c->stop_at && c->stop_at != 0 ? 7 : 0;
}

// Keeps a copy of the whole record, so a test can look at it after the callback has returned.
uint32_t on_table(const zil_rtg_tbl_event_info *i) {
  auto *c = static_cast<Client *>(i->cookie);
  std::lock_guard<std::mutex> hold(c->m);
  c->tbl_events.push_back(*i);
  return 0;
}

// Noted in the shared journal last: a test that waits for it may end.
int on_event(uint32_t event, void *cookie) {
  auto *c = static_cast<Client *>(cookie);
  bool walk = false;
  {
    // The lock covers the notes alone and is dropped before the walk. The walk calls on_route and
    // on_table, which take the same mutex, and std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(c->m);
    c->events.push_back(event);
    c->threads.push_back(pthread_self());
    walk = c->walk;
  }
  if (walk) {
    zil_rtg_event_walk_result r{};
    const uint32_t rc = zil_rtg_event_walk(event, c, &r);
    std::lock_guard<std::mutex> hold(c->m);
    c->walk_rcs.push_back(rc);
    c->walk_results.push_back(r);
    c->cv.notify_all();
  }
  shim().deliver("event");
  return 0;
}

// Serves as a result callback in registrations that need one but have no result to look at.
int ignore_result(const future *) { return 0; }

// Collects a filter's result inside its callback and notes it as text: a collected result with
// filter status 4 reads "result 0 4". Starting from 9 makes a status that was never written stand
// out.
int note_filter_result(const future *f) {
  uint32_t op_status = 9;
  const uint32_t rc = zil_rtg_event_rte_upd_get_result(f, &op_status);
  shim().deliver("result " + std::to_string(rc) + " " + std::to_string(op_status));
  return 0;
}

// A registration with event, table and route callbacks and no result callback, which is enough to
// be accepted.
zil_rtg_event_reg_info full_reg() {
  zil_rtg_event_reg_info info;
  zil_rtg_event_reg_info_init(&info);
  info.event_cb = on_event;
  info.tbl_event_cb = on_table;
  info.rte_event_cb = on_route;
  return info;
}

class RtgEvents : public RtgTest {
 protected:
  // The destructor counts are kept outside the fixture, so they are emptied here; otherwise events
  // ended by an earlier test would be counted in this one.
  void SetUp() override {
    RtgTest::SetUp();
    events().dtors.clear();
  }
  // The shim is registered before the service starts. With held_filters set, filter requests stay
  // open until the test answers them with answer_filter.
  void start_events(bool held_filters = false) {
    register_shim(make_event_reg(1, held_filters));
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  // An up client with table 5 bound and its callbacks registered, cookie c.
  zil_rtg_clienth ready_client(const char *tag, Client *c, zdmh zdm = 0,
                               const zil_rtg_bind_status_watch *watch = nullptr) {
    // The order matters: the table is bound for a client that exists, and callbacks are accepted
    // only from a client that is up.
    zil_rtg_clienth h = bind_up(tag, watch, zdm);
    // Each call overwrites rtableh_. A test with two clients has to copy the first table's handle
    // before it makes the second client.
    rtableh_ = bind_table(h, events().table_id);
    zil_rtg_event_reg_info info = full_reg();
    uint32_t regh = 0;
    EXPECT_EQ(zil_rtg_register_callbacks(h, &info, c, &regh), 0u);
    // The registration handle has the same value as the client handle, which several tests rely on
    // when they deregister.
    EXPECT_EQ(regh, h);
    return h;
  }
  // Attach (or detach) a route-event filter and collect its result.
  uint32_t rte_filter(zil_rtg_clienth h, uint32_t table, uint32_t direction, uint32_t protocol) {
    const FilterChange c = change_rte_filter(h, table, direction, protocol);
    // A request refused at once has no result to collect, so its status is returned as it is.
    // Otherwise the filter's own status must be 0 and the status of collecting it is returned; 0
    // thus means that the whole exchange succeeded.
    if (c.start != 0) return c.start;
    EXPECT_EQ(c.op_status, 0u);
    return c.result;
  }
  uint32_t rtableh_ = 0;
};

// The refusals come first and must leave regh at 0. Then one client registers, is refused a second
// registration, deregisters and registers again, and a second client meets a back end that
// refuses.
TEST_F(RtgEvents, RegistrationRules) {
  start_events();
  zil_rtg_clienth h = bind_up("reg");
  Client c;
  uint32_t regh = 0;
  zil_rtg_event_reg_info info;
  zil_rtg_event_reg_info_init(&info);
  EXPECT_EQ(info.magic, ZIL_RTG_MAGIC);
  info.event_cb = on_event;
  EXPECT_EQ(zil_rtg_register_callbacks(h, &info, &c, &regh), st::kInvalid)
      << "the event callback alone is not enough";
  info.result_cb = ignore_result;
  // The copy differs from an acceptable registration in its magic alone.
  zil_rtg_event_reg_info bad = info;
  bad.magic = 0;
  EXPECT_EQ(zil_rtg_register_callbacks(h, &bad, &c, &regh), st::kBadMagic);
  EXPECT_EQ(zil_rtg_register_callbacks(h, nullptr, &c, &regh), st::kInvalid);
  EXPECT_EQ(zil_rtg_register_callbacks(h, &info, &c, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_register_callbacks(0, &info, &c, &regh), st::kInvalid);
  EXPECT_EQ(regh, 0u) << "a refused registration gives no handle";

  EXPECT_EQ(zil_rtg_register_callbacks(h, &info, nullptr, &regh), 0u)
      << "event and result callbacks are enough; the cookie may be none";
  EXPECT_EQ(regh, h);
  // The count is kept by the tests' back end, so it shows that registering and deregistering both
  // get that far.
  EXPECT_EQ(events().registrations, 1);
  uint32_t again = 0;
  EXPECT_EQ(zil_rtg_register_callbacks(h, &info, &c, &again), st::kExists);
  EXPECT_EQ(zil_rtg_deregister_callbacks(&regh), 0u);
  EXPECT_EQ(regh, 0u);
  EXPECT_EQ(events().registrations, 0);
  EXPECT_EQ(zil_rtg_register_callbacks(h, &info, &c, &regh), 0u) << "accepted again";
  EXPECT_EQ(zil_rtg_deregister_callbacks(nullptr), st::kInvalid);
  uint32_t none = 0;
  EXPECT_EQ(zil_rtg_deregister_callbacks(&none), st::kInvalid);

  // The back end's refusal reaches the caller unchanged. The second attempt after it must give 0;
  // a registration half kept would answer kExists instead.
  events().register_rc = st::kIoFailed;
  zil_rtg_clienth other = bind_up("reg2");
  EXPECT_EQ(zil_rtg_register_callbacks(other, &info, &c, &again), st::kIoFailed);
  events().register_rc = 0;
  EXPECT_EQ(zil_rtg_register_callbacks(other, &info, &c, &again), 0u)
      << "a registration the back end refused keeps nothing";
  EXPECT_EQ(zil_rtg_unbind(&other), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  // Unbinding has set h to 0, but regh still holds the client's former value, so this call tries
  // the ended handle and not a zero one.
  EXPECT_EQ(zil_rtg_register_callbacks(regh, &info, &c, &again), st::kInvalid)
      << "an unbound client registers nothing";
}

// One back end gives both refusals: the client that is not up gets kNotUp, the one that is up gets
// kNotSupported. The state of the client is therefore checked before what the back end can do.
TEST_F(RtgEvents, RegisteringNeedsAnUpClient) {
  start(true);
  // A pending answer leaves the client with a valid handle that is not up, which is the state
  // needed here.
  shim().answer = Answer::kPending;
  zil_rtg_bind_attr a = make_attr("down");
  zil_async_req req = make_req(nullptr);
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  zil_rtg_bind_result r{};
  ASSERT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
  zil_rtg_event_reg_info info = full_reg();
  uint32_t regh = 0;
  EXPECT_EQ(zil_rtg_register_callbacks(h, &info, nullptr, &regh), kNotUp);
  // The answer has to change before the second bind, or that client would not come up either.
  shim().answer = Answer::kOk;
  zil_rtg_clienth up = bind_up("up");
  EXPECT_EQ(zil_rtg_register_callbacks(up, &info, nullptr, &regh), kNotSupported)
      << "a back end without registration";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_EQ(zil_rtg_unbind(&up), 0u);
}

// Each row spoils one thing in a request that is otherwise good and must be refused by the call
// itself. The accepted requests follow, and the back end's list at the end shows that nothing else
// got through.
TEST_F(RtgEvents, FilterRequestChecks) {
  start_events();
  Client c;
  zil_rtg_clienth h = ready_client("flt", &c);
  zil_rtg_clienth other = bind_up("flt2");
  // The function is also given a second client's handle, for the row that names a table its client
  // does not own.
  struct Row {
    const char *what;
    void (*change)(zil_rtg_event_rte_req *, zil_async_req *, zil_rtg_clienth other);
    uint32_t want;
  };
  const Row rows[] = {
      {"request magic", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->magic = 0; },
       st::kBadMagic},
      {"async request magic", [](zil_rtg_event_rte_req *, zil_async_req *a, zil_rtg_clienth) { a->magic = 0; },
       st::kBadMagic},
      {"no such table", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->rtableh = 0x7777; },
       st::kInvalid},
      {"another client's table",
       [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth o) { r->clienth = o; }, st::kInvalid},
      {"direction 2", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->direction = 2; },
       st::kInvalid},
      {"two protocol bits", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->protocol = 3; },
       st::kInvalid},
      {"protocol 0", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->protocol = 0; },
       st::kInvalid},
      {"every protocol with a mask",
       [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) {
         // ZIL_RTG_UNSET stands for every protocol and is accepted by itself further down; what
         // makes this request invalid is the mask next to it.
         r->protocol = ZIL_RTG_UNSET;
         r->mask = "m";
       },
       st::kInvalid},
      {"class 0", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->class_id = 0; },
       st::kInvalid},
      {"attribute 0", [](zil_rtg_event_rte_req *r, zil_async_req *, zil_rtg_clienth) { r->attribute = 0; },
       st::kInvalid},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    zil_rtg_event_rte_req req;
    zil_rtg_event_rte_req_init(&req);
    req.clienth = h;
    req.rtableh = rtableh_;
    req.protocol = 0x400;
    req.mask = "tag";
    req.class_id = 1;
    req.attribute = 2;
    zil_async_req areq = make_req(nullptr);
    row.change(&req, &areq, other);
    future f{};
    EXPECT_EQ(zil_rtg_event_rte_upd_async(&req, &areq, &f), row.want);
  }
  zil_async_req areq = make_req(nullptr);
  future f{};
  EXPECT_EQ(zil_rtg_event_rte_upd_async(nullptr, &areq, &f), st::kInvalid);
  EXPECT_TRUE(events().filters.empty()) << "no refused request reaches the back end";
  // (The table's bind may still be letting its request go on the runner's thread.)
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }))
      << "a refused request keeps no op id";

  // Direction 0 attaches a filter and 1 detaches it, as the back end's notes compared below show.
  EXPECT_EQ(rte_filter(h, rtableh_, 0, 0x400), 0u);
  EXPECT_EQ(rte_filter(h, rtableh_, 0, ZIL_RTG_UNSET), 0u);
  EXPECT_EQ(rte_filter(h, rtableh_, 1, 0x400), 0u);

  // Table events: class and attribute are not theirs; the pair rule is.
  zil_rtg_event_tbl_req t;
  zil_rtg_event_tbl_req_init(&t);
  t.clienth = h;
  t.rtableh = rtableh_;
  // 0x5 is 0x4 and 0x1 together, so it breaks the same rule of one protocol bit as the value 3
  // among the rows above.
  t.protocol = 0x5;
  EXPECT_EQ(zil_rtg_event_tbl_upd_async(&t, &areq, &f), st::kInvalid);
  t.protocol = ZIL_RTG_UNSET;
  t.events = 0xFFFF;
  ASSERT_EQ(zil_rtg_event_tbl_upd_async(&t, &areq, &f), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  uint32_t op_status = 9;
  // Collecting with the wrong function is refused without using up the result: the right function
  // still gets it on the next line.
  EXPECT_EQ(zil_rtg_event_rte_upd_get_result(&f, &op_status), st::kWrongOpcode);
  EXPECT_EQ(zil_rtg_event_tbl_upd_get_result(&f, &op_status), 0u);
  EXPECT_EQ(op_status, 0u);
  EXPECT_EQ(zil_rtg_event_tbl_upd_get_result(&f, &op_status), st::kNotFound) << "collected once";
  EXPECT_EQ(zil_rtg_event_tbl_upd_get_result(nullptr, &op_status), st::kInvalid);

  // Exactly the four accepted requests, in the order they were made. The table request with
  // protocol 0x5 is absent, so it was turned away before the back end.
  const std::vector<std::string> want = {"rte attach 0x400", "rte attach 0xffffffff",
                                         "rte detach 0x400", "tbl attach 0xffffffff"};
  EXPECT_EQ(events().filters, want);
  EXPECT_EQ(zil_rtg_unbind(&other), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// Two early attempts to collect must leave the request as it was, so that the result can still be
// fetched once the back end has answered.
TEST_F(RtgEvents, FilterResultNotThereYetThenCollected) {
  start_events(true);
  Client c;
  zil_rtg_clienth h = ready_client("held", &c);
  zil_rtg_event_rte_req req;
  zil_rtg_event_rte_req_init(&req);
  req.clienth = h;
  req.rtableh = rtableh_;
  req.protocol = 0x400;
  req.class_id = 1;
  req.attribute = 1;
  zil_async_req areq = make_req(nullptr);
  future f{};
  ASSERT_EQ(zil_rtg_event_rte_upd_async(&req, &areq, &f), 0u);
  const uint32_t op_id = events().take_held();
  uint32_t op_status = 9;
  EXPECT_EQ(zil_rtg_event_rte_upd_get_result(&f, &op_status), kNotReady);
  // The request is still unanswered, yet the reply is not kNotReady: the kind of request is
  // checked before whether it has finished.
  EXPECT_EQ(zil_rtg_event_tbl_upd_get_result(&f, &op_status), st::kWrongOpcode);
  ASSERT_EQ(answer_filter(op_id, kShimFailed), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  // Collecting succeeds with 0 although the filter failed; the failure is found in op_status.
  EXPECT_EQ(zil_rtg_event_rte_upd_get_result(&f, &op_status), 0u);
  EXPECT_EQ(op_status, kShimFailed) << "the back end's status of the filter";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// Events on the client's zdm (true) or inline on the reporting thread.
class RtgEventDelivery : public RtgEvents, public ::testing::WithParamInterface<bool> {};

// Reports four events of three routes each and checks order, thread and ending for both ways of
// delivery. A client without a zdm has its callbacks run inside report_event, on the test's own
// thread.
TEST_P(RtgEventDelivery, EventsAreWalkedInOrderAndEndedOnce) {
  start_events();
  const bool on_zdm = GetParam();
  Client c;
  zil_rtg_clienth h = ready_client("walk", &c, on_zdm ? client_zdm() : 0);
  ASSERT_EQ(rte_filter(h, rtableh_, 0, 0x400), 0u);
  constexpr uint32_t kEvents = 4;
  for (uint32_t i = 0; i < kEvents; ++i) {
    ASSERT_EQ(report_event(h, 100 * (i + 1)), 0u);
    if (!on_zdm) {
      std::lock_guard<std::mutex> hold(c.m);
      EXPECT_EQ(c.walk_rcs.size(), i + 1) << "inline: walked before the report returned";
    }
  }
  // Walks on the zdm may still be running when the reports have returned. Once four walks are
  // noted, the routes and the destructor counts are complete as well.
  c.wait_events(kEvents);
  std::lock_guard<std::mutex> hold(c.m);
  // Event i starts at 100 * (i + 1) and its routes count up from there, so the list reads 100,
  // 101, 102, 200 and so on up to 402.
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < kEvents; ++i)
    for (uint32_t r = 0; r < 3; ++r) want.push_back(100 * (i + 1) + r);
  EXPECT_EQ(c.metrics, want) << "every route of every event, in order";
  for (uint32_t t : c.rtablehs) EXPECT_EQ(t, rtableh_);
  for (uint32_t i = 0; i < kEvents; ++i) {
    EXPECT_EQ(c.walk_rcs[i], 0u);
    EXPECT_EQ(c.walk_results[i].client_result, 0u);
    EXPECT_EQ(events().dtor_count(c.events[i]), 1) << "event " << i;
    // The callback must have run on this thread exactly when no zdm was given.
    EXPECT_EQ(pthread_equal(c.threads[i], pthread_self()) != 0, !on_zdm);
    zil_rtg_event_walk_result r{};
    // The test holds c.m during this call. That causes no deadlock because a refused walk reaches
    // no callback that would lock it.
    EXPECT_EQ(zil_rtg_event_walk(c.events[i], &c, &r), st::kNotFound) << "walked once";
    EXPECT_EQ(r.client_result, kNotWalked);
  }
  for (uint32_t rc : events().report_rcs) EXPECT_EQ(rc, 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

INSTANTIATE_TEST_SUITE_P(ZdmAndInline, RtgEventDelivery, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "OnZdm" : "Inline"; });

// The back end reports twice within one walk. The first report is stopped at its first route with
// the callback's answer 7; the second finds the event already stopped and delivers nothing.
TEST_F(RtgEvents, RouteCallbackStopsTheWalkEarly) {
  start_events();
  events().reports = 2;
  Client c;
  c.stop_at = 500;  // the first route
  zil_rtg_clienth h = ready_client("stop", &c);
  ASSERT_EQ(report_event(h, 500), 0u);
  c.wait_events(1);
  EXPECT_EQ(c.walk_rcs[0], kStopped);
  EXPECT_EQ(c.walk_results[0].client_result, 7u);
  EXPECT_EQ(c.walk_results[0].reserved, 0u);
  // Routes 501 and 502 of the same report are not delivered either.
  EXPECT_EQ(c.metrics, std::vector<uint32_t>{500}) << "no route after the stop";
  const std::vector<uint32_t> reports = {kStopped, kStoppedBefore};
  EXPECT_EQ(events().report_rcs, reports) << "a later report of a stopped event is refused";
  EXPECT_EQ(events().dtor_count(c.events[0]), 1) << "a stopped event is still ended";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// The back end adds a table report to the walk, so two reports are noted, one for the route and
// one for the table, and both must return 0.
TEST_F(RtgEvents, TableEventReachesTheTableCallback) {
  start_events();
  events().table_event = true;
  events().routes = 1;
  Client c;
  zil_rtg_clienth h = ready_client("tbl", &c);
  ASSERT_EQ(report_event(h, 1), 0u);
  c.wait_events(1);
  ASSERT_EQ(c.tbl_events.size(), 1u);
  const zil_rtg_tbl_event_info &t = c.tbl_events[0];
  EXPECT_EQ(t.rtableh, rtableh_);
  EXPECT_EQ(t.word, 21u);
  EXPECT_EQ(t.all_ones, ZIL_RTG_UNSET);
  EXPECT_EQ(t.word2, 25u);
  // on_event passes the walk the same pointer the client was registered with, so this is the
  // client's own record.
  EXPECT_EQ(t.cookie, &c);
  EXPECT_EQ(events().report_rcs, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgEvents, WalkRefusals) {
  start_events();
  Client c;
  // The callback now merely notes the handle, which leaves the event for the test to walk. The
  // client has no zdm, so the handle is there as soon as report_event returns.
  c.walk = false;
  zil_rtg_clienth h = ready_client("refuse", &c);
  ASSERT_EQ(report_event(h, 10), 0u);
  ASSERT_EQ(c.events.size(), 1u);
  const uint32_t e = c.events[0];
  zil_rtg_event_walk_result r{9, 9};
  EXPECT_EQ(zil_rtg_event_walk(e, &c, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_event_walk(e, nullptr, &r), st::kInvalid);
  // Flipping one bit gives a handle that resembles the real one but names no event. The result
  // started at 9, so the next check also shows that a refused walk fills it in.
  EXPECT_EQ(zil_rtg_event_walk(e ^ 0x1000000u, &c, &r), st::kNotFound) << "a stale handle";
  EXPECT_EQ(r.client_result, kNotWalked);
  EXPECT_EQ(events().dtor_count(e), 0) << "the refusals leave the event unwalked";
  // A walk of the event from within its own walk finds it taken.
  uint32_t nested = 0;
  // The hook runs inside the back end's walk. The inner call gets kBusy and not kNotFound because
  // the event exists until the outer walk is done.
  events().during_walk = [&](const zil_rtg_shim_event_record *rec) {
    zil_rtg_event_walk_result inner{};
    nested = zil_rtg_event_walk(rec->event, &c, &inner);
  };
  EXPECT_EQ(zil_rtg_event_walk(e, &c, &r), 0u);
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  events().during_walk = nullptr;
  EXPECT_EQ(nested, st::kBusy);
  EXPECT_EQ(r.client_result, 0u);
  // The refused inner walk added nothing: the three routes appear once.
  EXPECT_EQ(c.metrics, (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(zil_rtg_event_walk(e, &c, &r), st::kNotFound);
  EXPECT_EQ(events().dtor_count(e), 1);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// The back end's walk returns an error, but the client sees a walk that returned 0 with
// client_result 0. The event must be ended just as after a good walk.
TEST_F(RtgEvents, BackEndWalkFailureStillEndsTheEvent) {
  start_events();
  events().walk_rc = kShimFailed;
  Client c;
  zil_rtg_clienth h = ready_client("fail", &c);
  ASSERT_EQ(report_event(h, 1), 0u);
  c.wait_events(1);
  EXPECT_EQ(c.walk_rcs[0], 0u) << "a failed back-end walk is traced only";
  EXPECT_EQ(c.walk_results[0].client_result, 0u);
  EXPECT_EQ(events().dtor_count(c.events[0]), 1);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// Reports are tried at three stages: with parts missing, with an event that is not being walked,
// and from within a walk. Just the last stage can succeed, so those checks are made in the
// during_walk hook.
TEST_F(RtgEvents, ReportRefusals) {
  start_events();
  Client c;
  c.walk = false;
  zil_rtg_clienth h = ready_client("rr", &c);
  EXPECT_EQ(zil_rtg_shim_report_event_rte(nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_shim_event_rte_create_rlist(rtableh_, 0, nullptr), st::kInvalid);
  zil_rtg_shim_event_rte ev;
  zil_rtg_shim_event_rte_init(&ev);
  EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), st::kInvalid) << "no client, event or list";
  ASSERT_EQ(zil_rtg_shim_event_rte_create_rlist(rtableh_, 0, &ev), 0u);
  // A second list for the same report is refused and the first one stays in ev, where it is used
  // for the reports below and deleted at the end.
  EXPECT_EQ(zil_rtg_shim_event_rte_create_rlist(rtableh_, 0, &ev), st::kExists);
  ev.clienth = h;
  ev.event = 0x4242;
  EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), st::kNotFound) << "no such event";
  ASSERT_EQ(report_event(h, 1), 0u);
  ev.event = c.events[0];
  zil_rtg_shim_event_tbl tev;
  zil_rtg_shim_event_tbl_init(&tev);
  tev.clienth = h;
  tev.event = c.events[0];
  tev.table_id = events().table_id;
  EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), st::kInvalid) << "the event is not walked";
  EXPECT_EQ(zil_rtg_shim_report_event_tbl(&tev), st::kInvalid) << "the event is not walked";
  // The back end makes no reports of its own in these walks, so those from the hook are the ones
  // being tested.
  events().reports = 0;
  events().during_walk = [&](const zil_rtg_shim_event_record *) {
    ev.magic = 0;
    EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), st::kBadMagic);
    // The magic is put back because the same record is reported again, here and in the second
    // client's walk.
    ev.magic = ZIL_RTG_MAGIC;
    EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), 0u) << "an empty list";
    zil_rtg_shim_event_tbl none;
    zil_rtg_shim_event_tbl_init(&none);
    EXPECT_EQ(zil_rtg_shim_report_event_tbl(&none), st::kBadMagic) << "no client or event";
    EXPECT_EQ(zil_rtg_shim_report_event_tbl(nullptr), st::kInvalid);
    // The client has bound table 5, so number 6 is refused although client and event are right.
    tev.table_id = 6;
    EXPECT_EQ(zil_rtg_shim_report_event_tbl(&tev), st::kNotFound) << "a table not bound";
  };
  zil_rtg_event_walk_result wr{};
  EXPECT_EQ(zil_rtg_event_walk(c.events[0], &c, &wr), 0u);
  EXPECT_TRUE(c.tbl_events.empty());

  // A client registered without a route-event callback.
  zil_rtg_clienth h2 = bind_up("rr2");
  zil_rtg_event_reg_info info;
  zil_rtg_event_reg_info_init(&info);
  info.event_cb = on_event;
  info.tbl_event_cb = on_table;
  uint32_t regh = 0;
  ASSERT_EQ(zil_rtg_register_callbacks(h2, &info, &c, &regh), 0u);
  ASSERT_EQ(report_event(h2, 1), 0u);
  ev.clienth = h2;
  // Both clients note into the same Client, so the second client's event is the second entry.
  ev.event = c.events[1];
  events().during_walk = [&](const zil_rtg_shim_event_record *) {
    // The report is refused because this client gave no route callback; the walk around it still
    // returns 0.
    EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), kNotUp);
  };
  EXPECT_EQ(zil_rtg_event_walk(c.events[1], &c, &wr), 0u);
  events().during_walk = nullptr;
  // Reporting does not use up the list. It was reported several times and is still the test's to
  // delete.
  EXPECT_EQ(zil_rtg_delete_rlist(&ev.rlist), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h2), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// A report that names one client's event with another client's handle
// would hand the first client's walk cookie to the second one's callbacks.
TEST_F(RtgEvents, AReportOfAnotherClientsEventReachesNoCallback) {
  start_events();
  Client a;
  Client b;
  a.walk = false;
  b.walk = false;
  zil_rtg_clienth ha = ready_client("owner", &a);
  // Copied now because the next ready_client overwrites rtableh_. Both clients bind the same table
  // number but get handles of their own.
  const uint32_t table_a = rtableh_;
  zil_rtg_clienth hb = ready_client("other", &b);
  const uint32_t table_b = rtableh_;
  ASSERT_EQ(report_event(ha, 1), 0u);
  ASSERT_EQ(a.events.size(), 1u);
  const uint32_t event = a.events[0];

  zil_rtg_shim_event_rte ev;
  zil_rtg_shim_event_rte_init(&ev);
  ASSERT_EQ(zil_rtg_shim_event_rte_create_rlist(table_a, 0, &ev), 0u);
  zil_rtg_route *route = nullptr;
  ASSERT_EQ(zil_rtg_rlist_append_route(ev.rlist, 0, &route), 0u);
  zil_rtg_downcast_l3_ucast_route(route)->metric = 33;
  ev.event = event;
  zil_rtg_shim_event_tbl tev;
  zil_rtg_shim_event_tbl_init(&tev);
  tev.table_id = events().table_id;
  tev.event = event;
  events().reports = 0;
  // The mismatched reports come first, while all the notes are still empty, so a callback reached
  // on either client would show before the valid report adds its route.
  events().during_walk = [&](const zil_rtg_shim_event_record *) {
    ev.clienth = hb;
    EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), st::kInvalid);
    tev.clienth = hb;
    EXPECT_EQ(zil_rtg_shim_report_event_tbl(&tev), st::kInvalid);
    EXPECT_TRUE(a.metrics.empty() && b.metrics.empty());
    EXPECT_TRUE(a.tbl_events.empty() && b.tbl_events.empty());
    // Named with its own client, the same report goes through; a list
    // made for another client's table does not.
    ev.clienth = ha;
    EXPECT_EQ(zil_rtg_shim_report_event_rte(&ev), 0u);
    zil_rtg_shim_event_rte foreign = ev;
    // The copy would otherwise share ev's list, and creating a list where there is one already
    // gives kExists.
    foreign.rlist = nullptr;
    ASSERT_EQ(zil_rtg_shim_event_rte_create_rlist(table_b, 0, &foreign), 0u);
    zil_rtg_route *r2 = nullptr;
    ASSERT_EQ(zil_rtg_rlist_append_route(foreign.rlist, 0, &r2), 0u);
    zil_rtg_downcast_l3_ucast_route(r2)->metric = 44;
    EXPECT_EQ(zil_rtg_shim_report_event_rte(&foreign), st::kInvalid);
    EXPECT_EQ(zil_rtg_delete_rlist(&foreign.rlist), 0u);
  };
  zil_rtg_event_walk_result wr{};
  EXPECT_EQ(zil_rtg_event_walk(event, &a, &wr), 0u);
  events().during_walk = nullptr;
  // Metric 33 arrived with the valid report. The foreign list's 44 must not appear.
  EXPECT_EQ(a.metrics, std::vector<uint32_t>{33});
  EXPECT_TRUE(b.metrics.empty());
  EXPECT_EQ(zil_rtg_delete_rlist(&ev.rlist), 0u);
  EXPECT_EQ(zil_rtg_unbind(&hb), 0u);
  EXPECT_EQ(zil_rtg_unbind(&ha), 0u);
}

// The client notes two events and walks neither. Both must be ended by the time the unbind
// returns, since the counts are read straight after it, and a handle kept from before then finds
// nothing.
TEST_F(RtgEvents, EventsNeverWalkedEndWithTheUnbind) {
  start_events();
  Client c;
  c.walk = false;
  zil_rtg_clienth h = ready_client("nowalk", &c);
  ASSERT_EQ(report_event(h, 1), 0u);
  ASSERT_EQ(report_event(h, 2), 0u);
  EXPECT_EQ(events().total_dtors(), 0);
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_EQ(events().dtor_count(c.events[0]), 1);
  EXPECT_EQ(events().dtor_count(c.events[1]), 1);
  zil_rtg_event_walk_result r{};
  EXPECT_EQ(zil_rtg_event_walk(c.events[0], &c, &r), st::kNotFound);
}

TEST_F(RtgEvents, EventsQueuedForAClientThatUnbindsAreEndedOnceAndNotCalled) {
  start_events();
  Client c;
  zil_rtg_clienth h = ready_client("queued", &c, client_zdm());
  zil::test::Latch gate;
  // This job blocks the zdm until the test opens the gate, so the events reported after it stay
  // queued. The lambda captures nothing and gets the latch as its argument, which lets it serve as
  // a plain function pointer.
  auto wait_gate = [](zdmh, void *g, uint64_t) { static_cast<zil::test::Latch *>(g)->wait(); };
  ASSERT_EQ(zil_dm_execute(client_zdm(), wait_gate, &gate, 0), 0);
  ASSERT_EQ(report_event(h, 1), 0u);
  ASSERT_EQ(report_event(h, 2), 0u);
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  // The gate is still closed here, so it was the unbind that ended the events and not a callback
  // on the zdm.
  EXPECT_EQ(events().total_dtors(), 2) << "each queued event ended once";
  gate.open();
  // A last job queued behind the events. When it has run, the zdm has passed the places where
  // their callbacks would have been made, so finding none noted is conclusive.
  zil::test::Latch passed;
  auto open_latch = [](zdmh, void *l, uint64_t) { static_cast<zil::test::Latch *>(l)->open(); };
  ASSERT_EQ(zil_dm_execute(client_zdm(), open_latch, &passed, 0), 0);
  ASSERT_TRUE(passed.wait());
  std::lock_guard<std::mutex> hold(c.m);
  EXPECT_TRUE(c.events.empty()) << "a drained event reaches no callback";
}

// Two filter results and an event are queued for one zdm behind a closed gate. Since none can run
// before all three are in, the order noted is that of the queue and not a matter of timing.
TEST_F(RtgEvents, ResultsAndAnEventLeaveTheQueueInTheOrderReported) {
  start_events(true);
  Client c;
  c.walk = false;
  zil_rtg_clienth h = ready_client("order", &c, client_zdm());
  zil::test::Latch gate;
  auto wait_gate = [](zdmh, void *g, uint64_t) { static_cast<zil::test::Latch *>(g)->wait(); };
  ASSERT_EQ(zil_dm_execute(client_zdm(), wait_gate, &gate, 0), 0);
  zil_rtg_event_rte_req req;
  zil_rtg_event_rte_req_init(&req);
  req.clienth = h;
  req.rtableh = rtableh_;
  req.protocol = 0x400;
  req.class_id = 1;
  req.attribute = 1;
  zil_async_req areq = make_req(note_filter_result);
  future f1{}, f2{};
  ASSERT_EQ(zil_rtg_event_rte_upd_async(&req, &areq, &f1), 0u);
  req.direction = 1;
  ASSERT_EQ(zil_rtg_event_rte_upd_async(&req, &areq, &f2), 0u);
  // Each answer queues its result before it returns; the event goes last.
  ASSERT_EQ(answer_filter(events().take_held(), 0), 0u);
  // The status 4 makes the second result distinguishable from the first in the journal.
  ASSERT_EQ(answer_filter(events().take_held(), 4), 0u);
  ASSERT_EQ(report_event(h, 1), 0u);
  gate.open();
  const std::vector<std::string> want = {"result 0 0", "result 0 4", "event"};
  EXPECT_EQ(shim().wait_delivered(3), want);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// The unbind (or the bind going down) runs while the back end walks the
// event: the walk still reports, and the event's destructor runs once.
TEST_F(RtgEvents, UnbindOrGoingDownDuringAWalkEndsTheEventOnce) {
  // Each round makes its own client on the same back end, first with an unbind and then with the
  // bind reported down. There is no zdm, so callback, walk and hook all run nested inside
  // report_event.
  start_events();
  for (const bool down : {false, true}) {
    SCOPED_TRACE(down ? "bind down" : "unbind");
    // Both rounds add to the same notes, so these are emptied first.
    events().dtors.clear();
    events().report_rcs.clear();
    zil_rtg_bind_status_watch w;
    zil_rtg_bind_status_watch_init(&w);
    w.callback = note_bind_status;
    Client c;
    zil_rtg_clienth h = ready_client(down ? "down" : "unbind", &c, 0, &w);
    // Unbinding writes 0 to its argument. Working on a copy leaves h unchanged for the rest of the
    // round.
    zil_rtg_clienth gone = h;
    events().during_walk = [&](const zil_rtg_shim_event_record *) {
      if (down) {
        zil_rtg_shim_bind_status st;
        zil_rtg_shim_bind_status_init(&st);
        st.clienth = h;
        // A status other than 0 takes the bind down.
        st.status = 5;
        EXPECT_EQ(zil_rtg_shim_report_bind_status(&st), 0u);
      } else {
        EXPECT_EQ(zil_rtg_unbind(&gone), 0u);
      }
    };
    events().table_id = 99;  // the table is gone with the unbind anyway: report nothing
    ASSERT_EQ(report_event(h, 1), 0u);
    events().during_walk = nullptr;
    // The next round's ready_client binds the table number found here, so it is put back to 5.
    events().table_id = 5;
    ASSERT_EQ(c.walk_rcs.size(), 1u);
    EXPECT_EQ(c.walk_rcs[0], 0u);
    EXPECT_EQ(events().dtor_count(c.events[0]), 1);
    zil_rtg_event_walk_result r{};
    EXPECT_EQ(zil_rtg_event_walk(c.events[0], &c, &r), st::kNotFound);
    // Going down does not end the client: its handle still has to be unbound, while in the other
    // round the hook has done that.
    if (down) {
      EXPECT_EQ(zil_rtg_unbind(&h), 0u);
    }
  }
}

// The same race across threads: walks on the client's zdm block inside the
// back end until the test thread has started to unbind.
TEST_F(RtgEvents, UnbindRacingWalksOnAnotherThread) {
  // The first walk signals that it is inside the back end and then blocks. The unbind starts in
  // that state, with the later events possibly still queued, so both walked and queued events must
  // be ended.
  start_events();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    events().dtors.clear();
    zdmh zdm = make_client_zdm();
    Client c;
    zil_rtg_clienth h = ready_client("race", &c, zdm);
    zil::test::Latch in_walk;
    zil::test::Latch go_on;
    std::atomic<bool> first{true};
    events().during_walk = [&](const zil_rtg_shim_event_record *) {
      // The exchange gives true to one walk only. Later walks pass without blocking.
      if (first.exchange(false)) {
        in_walk.open();
        go_on.wait();
      }
    };
    constexpr int kEvents = 3;
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(report_event(h, 10 * (i + 1)), 0u);
    ASSERT_TRUE(in_walk.wait());
    std::thread unbinder([&] { EXPECT_EQ(zil_rtg_unbind(&h), 0u); });
    // In even rounds the unbind finishes while the walk is still blocked, which also shows that it
    // does not wait for the walk. In odd rounds the two run side by side.
    if (round % 2 == 0) unbinder.join();
    go_on.open();
    if (unbinder.joinable()) unbinder.join();
    // The zdm goes before the hook is cleared and before the client's record and the latches leave
    // scope, since its callbacks use all of them.
    zil_dm_destroy(&zdm);
    events().during_walk = nullptr;
    // However the race went, every event the back end was given ended once.
    std::lock_guard<std::mutex> hold(events().m);
    for (const auto &d : events().dtors) EXPECT_EQ(d.second, 1) << "event 0x" << std::hex << d.first;
    // Together with the counts of 1 this means that none of the three events was missed.
    EXPECT_EQ(events().dtors.size(), static_cast<size_t>(kEvents));
  }
}

// Four clients have one reporting thread and one zdm each. Order is expected within a client,
// where a single thread reports; none is checked between clients.
TEST_F(RtgEvents, SeveralClientsOnTheirOwnZdms) {
  start_events();
  constexpr int kClients = 4;
  constexpr uint32_t kEvents = 25;
  Client clients[kClients];
  zdmh zdms[kClients];
  zil_rtg_clienth handles[kClients];
  for (int i = 0; i < kClients; ++i) {
    zdms[i] = make_client_zdm();
    handles[i] = ready_client(("many" + std::to_string(i)).c_str(), &clients[i], zdms[i]);
  }
  std::vector<std::thread> reporters;
  for (int i = 0; i < kClients; ++i)
    reporters.emplace_back([&, i] {
      for (uint32_t e = 0; e < kEvents; ++e) EXPECT_EQ(report_event(handles[i], 10 * e), 0u);
    });
  for (auto &t : reporters) t.join();
  for (int i = 0; i < kClients; ++i) {
    Client &c = clients[i];
    // Joining the reporters shows that the events are queued, not that they have been walked.
    c.wait_events(kEvents);
    std::lock_guard<std::mutex> hold(c.m);
    ASSERT_EQ(c.metrics.size(), 3 * kEvents);
    // Each event has three routes, so entry k belongs to event k / 3. Entry 7, for example, is
    // route 1 of event 2 and must be 10 * 2 + 1 = 21.
    for (uint32_t k = 0; k < c.metrics.size(); ++k)
      EXPECT_EQ(c.metrics[k], 10 * (k / 3) + k % 3) << "client " << i << " route " << k;
    for (uint32_t rc : c.walk_rcs) EXPECT_EQ(rc, 0u);
  }
  EXPECT_EQ(events().total_dtors(), static_cast<int>(kClients * kEvents));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(zil_rtg_unbind(&handles[i]), 0u);
    zil_dm_destroy(&zdms[i]);
  }
}

}  // namespace

namespace {

// A back end whose walk reads the registration context it was given after
// the routes are reported.
std::atomic<uint32_t> g_walk_reg_clienth{0};
// The usual walk runs first, and the hook that deregisters is called within it. The context is
// read after that, so a context freed by the deregistration would be used here.
uint32_t op_walk_reading_reg(zil_rtg_shim_info *i, zil_rtg_shim_bind_ctx *b,
                             zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_event_record *record) {
  const uint32_t rc = op_event_walk(i, b, reg, record);
  if (reg != nullptr) g_walk_reg_clienth.store(reg->clienth);
  return rc;
}

// A client that deregisters from within its walk: the back end's walk
// still reads the registration context it was given, not a freed one.
TEST_F(RtgEvents, DeregisteringDuringAWalkKeepsTheRegistrationUntilTheWalkEnds) {
  zil_rtg_shim_registration r = make_event_reg(1);
  // One operation is replaced and the others stay as they are; this has to happen before the shim
  // is registered.
  r.ops.event_walk = op_walk_reading_reg;
  register_shim(r);
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  Client c;
  zil_rtg_clienth h = ready_client("dereg", &c);
  // The registration handle equals the client's. A copy is used because deregistering sets it to
  // 0, and h is needed below.
  uint32_t regh = h;
  events().during_walk = [&](const zil_rtg_shim_event_record *) {
    EXPECT_EQ(zil_rtg_deregister_callbacks(&regh), 0u);
  };
  ASSERT_EQ(report_event(h, 1), 0u);
  events().during_walk = nullptr;
  ASSERT_EQ(c.wait_events(1), 1u);
  // The value was read after the callbacks had been deregistered, so the context outlived that
  // call.
  EXPECT_EQ(g_walk_reg_clienth.load(), h);
  EXPECT_EQ(report_event(h, 1), kNotUp) << "no callbacks any more";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// Registering and deregistering on one thread while events are reported
// and walked on another (run under tsan).
TEST_F(RtgEvents, RegistrationChangesRacingReportsAndWalks) {
  // No zdm is used, so the other thread both reports and walks while this one takes the
  // registration away and puts it back 200 times.
  start_events();
  Client c;
  zil_rtg_clienth h = ready_client("churn", &c);
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (!done.load()) {
      const uint32_t rc = report_event(h, 1);
      // Both answers are right: 0 while callbacks are registered, kNotUp in the gap between
      // deregistering and registering again.
      EXPECT_TRUE(rc == 0 || rc == kNotUp) << std::hex << rc;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    uint32_t regh = h;
    EXPECT_EQ(zil_rtg_deregister_callbacks(&regh), 0u);
    zil_rtg_event_reg_info info = full_reg();
    EXPECT_EQ(zil_rtg_register_callbacks(h, &info, &c, &regh), 0u);
  }
  done.store(true);
  // The reporter has to be finished before the unbind, or a report on the ended handle could
  // return a status it does not accept.
  reporter.join();
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

}  // namespace
