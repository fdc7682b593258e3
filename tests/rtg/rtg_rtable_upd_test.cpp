// Route-table updates: update lists applied by a back end's table with each
// route's status collected, answered synchronously, inline or from another
// thread; the option; the refusals before anything is sent (read-only
// client, no repopulate callback, a list that is no update list, records
// without magic); the result rules; a table unbound before collection; and
// a list of another table updating that table.
#include <string>
#include <vector>

#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(RtgRtableUpd, zil::test::mem_bit(ZIL_MEM_ZDT));
// A parameterised fixture forms a suite under its own name, so it needs its own line beside the
// one for its base.
ZIL_TEST_SUITE_KEEPS(RtgRtableUpdReply, zil::test::mem_bit(ZIL_MEM_ZDT));

class RtgRtableUpd : public RtgTableTest {
 protected:
  // Starts the back end's table with the given way of replying, then binds a client and table id 9
  // to it. Tests needing special bind attributes pass attr, and the bind is then done step by step
  // here instead of through bind_up.
  void bind(Reply reply, zil_rtg_bind_attr *attr = nullptr) {
    start_table(reply);
    if (attr == nullptr) {
      client_ = bind_up("updater");
    } else {
      zil_async_req req = make_req(nullptr);
      future f{};
      ASSERT_EQ(zil_rtg_bind_async(attr, nullptr, &req, &client_, &f), 0u);
      ASSERT_EQ(zil_async_wait(&f), 0u);
      zil_rtg_bind_result r{};
      ASSERT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    }
    table_ = bind_table(client_, 9);
  }
  void TearDown() override {
    // A test that unbinds client_ itself has had the handle cleared by that call, and must not be
    // failed for a second unbind. The client goes before the base class tears down.
    if (client_ != 0) {
      EXPECT_EQ(zil_rtg_unbind(&client_), 0u);
    }
    RtgTableTest::TearDown();
  }
  // Append a /24 route with an action and n next hops.
  static zil_rtg_route *add(zil_rtg_rlist *l, const char *addr, uint32_t action, int nhs = 1) {
    zil_rtg_route *r = nullptr;
    // The next-hop count is given when the route is appended, and the loop below appends exactly
    // that many.
    EXPECT_EQ(zil_rtg_rlist_append_route(l, static_cast<uint32_t>(nhs), &r), 0u);
    if (r == nullptr) return nullptr;
    EXPECT_EQ(zil_rtg_l3_ucast_prefix_set(1, addr, 24, &zil_rtg_downcast_l3_ucast_route(r)->prefix), 0u);
    EXPECT_EQ(zil_rtg_route_set_action(r, action), 0u);
    for (int i = 0; i < nhs; ++i) {
      zil_rtg_next_hop *n = nullptr;
      EXPECT_EQ(zil_rtg_route_append_next_hop(r, &n), 0u);
      // Next hops of a modify are given an action of their own; for the other route actions they
      // stay as appended.
      if (n != nullptr && action == ZIL_RTG_ROUTE_MODIFY) {
        EXPECT_EQ(zil_rtg_next_hop_set_action(n, ZIL_RTG_NH_ADD), 0u);
      }
      const std::string a = "192.0.2." + std::to_string(i + 1);
      EXPECT_EQ(zil_rtg_l3_ucast_nh_addr_set(1, a.c_str(), zil_rtg_downcast_l3_ucast_next_hop(n)), 0u);
    }
    return r;
  }
  // Send and collect: the layer's status; the op status in *op.
  static uint32_t send(zil_rtg_rlist *l, const zil_rtg_rtable_upd_option *opt = nullptr,
                       uint32_t *op = nullptr) {
    zil_async_req req = make_req(nullptr);
    future f{};
    // A refusal returns here, before there is anything to wait for, and leaves *op as the caller
    // set it.
    if (uint32_t rc = zil_rtg_rtable_upd_async(l, opt, &req, &f); rc != 0) return rc;
    if (uint32_t rc = zil_async_wait(&f); rc != 0) return rc;
    zil_rtg_rtable_upd_result res{};
    const uint32_t rc = zil_rtg_rtable_upd_get_result(&f, &res);
    // A successful collection must name the very list that was sent; after an error rlist is not
    // looked at.
    EXPECT_TRUE(rc != 0 || res.rlist == l);
    if (op != nullptr) *op = res.op_status;
    return rc;
  }
  // Copies under the lock, since the back end may be recording from another thread.
  static std::vector<std::string> updates() {
    std::lock_guard<std::mutex> hold(table().m);
    return table().updates;
  }
  zil_rtg_clienth client_ = 0;
  uint32_t table_ = 0;
};

// Runs one test body for several ways of replying, so the outcome must not depend on which thread
// provides the result or when.
class RtgRtableUpdReply : public RtgRtableUpd, public testing::WithParamInterface<Reply> {};

TEST_P(RtgRtableUpdReply, RoutesAreAppliedAndEachStatusComesBack) {
  bind(GetParam());
  load(2);  // 10.0.0.0/24 and 10.0.1.0/24
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  zil_rtg_route *added = add(l, "10.0.5.0", ZIL_RTG_ROUTE_ADD, 2);
  zil_rtg_route *deleted = add(l, "10.0.0.0", ZIL_RTG_ROUTE_DELETE);
  zil_rtg_route *missing = add(l, "10.0.9.0", ZIL_RTG_ROUTE_MODIFY);
  zil_rtg_route *replaced = add(l, "10.0.1.0", ZIL_RTG_ROUTE_REPLACE, 3);
  // Starts at 1 so that 0 afterwards shows send stored a status. It stays 0 despite the failed
  // modify: a route's failure is reported on the route, not on the whole update.
  uint32_t op = 1;
  ASSERT_EQ(send(l, nullptr, &op), 0u);
  EXPECT_EQ(op, 0u);
  EXPECT_EQ(updates(), (std::vector<std::string>{"add 10.0.5.0/24 nhs 2", "delete 10.0.0.0/24 nhs 1",
                                                 "modify 10.0.9.0/24 nhs 1",
                                                 "replace 10.0.1.0/24 nhs 3"}));
  EXPECT_EQ(table().keys(), (std::vector<std::string>{"10.0.1.0/24", "10.0.5.0/24"}));
  const struct {
    zil_rtg_route *r;
    uint32_t status;
    uint32_t code;
  } kWant[] = {{added, 0, 0}, {deleted, 0, 0}, {missing, kUpdMissing, st::kNotFound},
               {replaced, 0, 0}};
  // The statuses are read through the route pointers returned by add, so this has to happen before
  // the reset below empties the list.
  for (const auto &w : kWant) {
    zil_rtg_route_status s{};
    EXPECT_EQ(zil_rtg_route_get_status(w.r, &s), 0u);
    EXPECT_EQ(s.status, w.status);
    EXPECT_EQ(s.code, w.code);
  }
  // The list is the client's again: reset, refilled and sent once more.
  ASSERT_EQ(zil_rtg_reset_rlist(l), 0u);
  add(l, "10.0.5.0", ZIL_RTG_ROUTE_DELETE);
  ASSERT_EQ(send(l), 0u);
  EXPECT_EQ(table().keys(), (std::vector<std::string>{"10.0.1.0/24"}));
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

// The empty first argument gives the test names no prefix. Reply::kHold is not among the values:
// it needs a test that answers the held operation, and send would wait for an answer nobody gives.
INSTANTIATE_TEST_SUITE_P(, RtgRtableUpdReply,
                         testing::Values(Reply::kSync, Reply::kInline, Reply::kThread),
                         [](const testing::TestParamInfo<Reply> &i) {
                           // Names each instance after its way of replying instead of by index, so
                           // a failure shows which one broke.
                           return std::string(reply_name(i.param));
                         });

TEST_F(RtgRtableUpd, TheOptionReachesTheBackEndAndNoneIsFine) {
  bind(Reply::kSync);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  EXPECT_EQ(zil_rtg_rtable_upd_option_init(nullptr), st::kInvalid);
  // Both fields start with wrong values, so the checks below prove that init sets the magic and
  // clears the word.
  zil_rtg_rtable_upd_option opt{0, 9};
  ASSERT_EQ(zil_rtg_rtable_upd_option_init(&opt), 0u);
  EXPECT_EQ(opt.magic, ZIL_RTG_MAGIC);
  EXPECT_EQ(opt.word, 0u);
  // The back end reads it on its own thread, after the call returned: the
  // client's record may change (or go) meanwhile.
  opt.word = 42;
  {
    zil_async_req req = make_req(nullptr);
    future f{};
    // On the heap so it can be freed right after the call returns. "word 42" in the log then shows
    // the service works from its own copy.
    zil_rtg_rtable_upd_option *mine = new zil_rtg_rtable_upd_option(opt);
    ASSERT_EQ(zil_rtg_rtable_upd_async(l, mine, &req, &f), 0u);
    delete mine;
    ASSERT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_rtable_upd_result res{};
    EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &res), 0u);
  }
  // A list has to be reset before it is sent again. No route is ever added here, so both updates
  // are empty lists, which are accepted too.
  ASSERT_EQ(zil_rtg_reset_rlist(l), 0u);
  EXPECT_EQ(send(l), 0u);
  std::lock_guard<std::mutex> hold(table().m);
  EXPECT_EQ(table().options, (std::vector<std::string>{"word 42", "none"}));
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRtableUpd, RefusalsComeBeforeAnythingIsSent) {
  bind(Reply::kSync);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  add(l, "10.0.5.0", ZIL_RTG_ROUTE_ADD);
  zil_rtg_getter *g = nullptr;
  ASSERT_EQ(zil_rtg_create_getter(table_, &g), 0u);
  zil_rtg_rlist *getter_list = nullptr;
  // This list belongs to the getter and goes with it, so it is not deleted on its own, unlike
  // event_list, which the test created directly.
  zil_rtg_getter_get_rlist(g, &getter_list);
  zil_rtg_rlist *event_list = nullptr;
  ASSERT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_EVENT, 0, table_, &event_list), 0u);
  zil_rtg_rtable_upd_option bad_opt{0, 0};
  zil_async_req req = make_req(nullptr);
  zil_async_req bad_req = req;
  bad_req.magic = 0;
  future f{};
  zil_rtg_rtable_upd_result res{};
  // The calls are made while the array is being filled, in the order written. All of them have
  // returned before the loop compares the first status.
  const struct {
    const char *what;
    uint32_t rc;
    uint32_t want;
  } kCases[] = {
      {"no list", zil_rtg_rtable_upd_async(nullptr, nullptr, &req, &f), st::kInvalid},
      {"no request", zil_rtg_rtable_upd_async(l, nullptr, nullptr, &f), st::kInvalid},
      {"no future", zil_rtg_rtable_upd_async(l, nullptr, &req, nullptr), st::kInvalid},
      {"option without magic", zil_rtg_rtable_upd_async(l, &bad_opt, &req, &f), st::kBadMagic},
      {"request without magic", zil_rtg_rtable_upd_async(l, nullptr, &bad_req, &f), st::kBadMagic},
      {"a getter's list", zil_rtg_rtable_upd_async(getter_list, nullptr, &req, &f), st::kInvalid},
      {"an event list", zil_rtg_rtable_upd_async(event_list, nullptr, &req, &f), st::kInvalid},
      {"result NULL", zil_rtg_rtable_upd_get_result(nullptr, &res), st::kInvalid},
      {"result out NULL", zil_rtg_rtable_upd_get_result(&f, nullptr), st::kInvalid},
  };
  for (const auto &c : kCases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_TRUE(updates().empty());
  // The request of a refused call may be released a moment after the call returns, so the count is
  // polled instead of checked once.
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }));
  EXPECT_EQ(zil_rtg_delete_rlist(&event_list), 0u);
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
  // The list was not handed over: it is still sent whole afterwards.
  EXPECT_EQ(send(l), 0u);
  EXPECT_EQ(updates(), (std::vector<std::string>{"add 10.0.5.0/24 nhs 1"}));
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRtableUpd, AClientThatMayNotUpdateSendsNothing) {
  struct Case {
    const char *what;
    uint32_t options;
    bool repopulate;
    uint32_t want;
  };
  // Each row takes away one thing an updating client needs, and each has its own status:
  // kIncompatible for the read-only option, kNotFound for the absent callback.
  const Case kCases[] = {{"read-only bind", ZIL_RTG_OPTION_READ_ONLY, true, st::kIncompatible},
                         {"no repopulate callback", 0, false, st::kNotFound}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    zil_rtg_bind_attr a = make_attr("limited");
    a.options = c.options;
    if (!c.repopulate) a.repopulate_cb = nullptr;
    bind(Reply::kSync, &a);
    zil_rtg_rlist *l = nullptr;
    // Such a client may still create and fill a list; the refusal comes when it is sent.
    ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
    add(l, "10.0.5.0", ZIL_RTG_ROUTE_ADD);
    EXPECT_EQ(send(l), c.want);
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
    // bind starts the back end and the service anew in each round, so the round has to take down
    // everything it set up. Clearing registered_ leaves it ready to hold just the next round's
    // ids.
    EXPECT_EQ(zil_rtg_unbind(&client_), 0u);
    zil_netinfra_fini();
    for (uint32_t id : registered_) zil_rtg_shim_deregister(id);
    registered_.clear();
  }
}

TEST_F(RtgRtableUpd, ResultRulesOfTheUpdate) {
  bind(Reply::kHold);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  add(l, "10.0.5.0", ZIL_RTG_ROUTE_ADD);
  zil_async_req req = make_req(nullptr);
  future f{};
  ASSERT_EQ(zil_rtg_rtable_upd_async(l, nullptr, &req, &f), 0u);
  // From here the back end has the operation but has not answered, which is the state the next two
  // checks need.
  const uint32_t op_id = table().take_held();
  zil_rtg_rtable_upd_result res{};
  EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &res), st::kNotReady);
  zil_rtg_get_routes_result other{};
  // The operation is checked before readiness: the result is still outstanding, yet the answer is
  // kWrongOpcode and not kNotReady. The wrong call does not use up the request either.
  EXPECT_EQ(zil_rtg_get_routes_get_result(&f, &other), st::kWrongOpcode);
  zil_async_ctx *ctx = nullptr;
  // Turns the operation id into a context for the provide call; the yield below gives it back.
  ASSERT_EQ(zil_rtg_shim_op_guard(op_id, &ctx), 0u);
  EXPECT_EQ(zil_rtg_shim_provide_rtable_upd_result(ctx, st::kIoFailed), 0u);
  zil_rtg_shim_op_yield(ctx);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  // Collection returns 0 because an answer arrived; the back end's failure is carried in
  // op_status.
  EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &res), 0u);
  EXPECT_EQ(res.op_status, st::kIoFailed);
  EXPECT_EQ(res.rlist, l);
  EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &res), st::kNotFound) << "the request has ended";
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

TEST_F(RtgRtableUpd, AnUpdateWhoseTableWasUnboundMeanwhileEndsWithNotFound) {
  bind(Reply::kHold);
  zil_rtg_rlist *l = nullptr;
  ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
  add(l, "10.0.5.0", ZIL_RTG_ROUTE_ADD);
  zil_async_req req = make_req(nullptr);
  future f{};
  ASSERT_EQ(zil_rtg_rtable_upd_async(l, nullptr, &req, &f), 0u);
  const uint32_t op_id = table().take_held();
  // Works on a copy, because the unbind clears the handle it is given.
  uint32_t t = table_;
  ASSERT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  zil_async_ctx *ctx = nullptr;
  ASSERT_EQ(zil_rtg_shim_op_guard(op_id, &ctx), 0u);
  // The back end is not told that the table has gone: its provide succeeds, and the kNotFound goes
  // to the client when it collects.
  EXPECT_EQ(zil_rtg_shim_provide_rtable_upd_result(ctx, 0), 0u);
  zil_rtg_shim_op_yield(ctx);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_rtable_upd_result res{st::kBusy, nullptr};
  EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &res), st::kNotFound);
  EXPECT_EQ(res.rlist, nullptr) << "the record is not written";
  // Losing the table does not free the list, which is still the client's to delete.
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

// The client broke the rule to leave the list alone until the result: its
// delete waits for the update, whose provide still resets the list.
TEST_F(RtgRtableUpd, AListDeletedWhileItsUpdateIsOutstandingGoesWithTheUpdate) {
  bind(Reply::kHold);
  // The bound case has to come first: the second round unbinds table_, after which no further list
  // could be created on it.
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "table bound" : "table unbound meanwhile");
    zil_rtg_rlist *l = nullptr;
    ASSERT_EQ(zil_rtg_create_rlist(table_, 0, &l), 0u);
    add(l, "10.0.6.0", ZIL_RTG_ROUTE_ADD);
    zil_async_req req = make_req(nullptr);
    future f{};
    ASSERT_EQ(zil_rtg_rtable_upd_async(l, nullptr, &req, &f), 0u);
    const uint32_t op_id = table().take_held();
    // The delete reports success and clears the pointer at once, although the back end still holds
    // the update.
    EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
    EXPECT_EQ(l, nullptr);
    if (!bound) {
      uint32_t t = table_;
      ASSERT_EQ(zil_rtg_unbind_rtable(&t), 0u);
    }
    zil_async_ctx *ctx = nullptr;
    ASSERT_EQ(zil_rtg_shim_op_guard(op_id, &ctx), 0u);
    zil_rtg_shim_provide_rtable_upd_result(ctx, 0);
    zil_rtg_shim_op_yield(ctx);
    ASSERT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_rtable_upd_result res{st::kBusy, nullptr};
    EXPECT_EQ(zil_rtg_rtable_upd_get_result(&f, &res), bound ? 0u : st::kNotFound);
    EXPECT_EQ(res.rlist, nullptr) << "the list was deleted";
  }
}

TEST_F(RtgRtableUpd, TheTableComesFromTheList) {
  bind(Reply::kSync);
  const uint32_t other = bind_table(client_, 11);
  zil_rtg_rlist *l = nullptr;
  // The update call takes no table argument. This list is made for table 11 while the fixture's
  // own table has id 9, so the recorded id shows which one was used.
  ASSERT_EQ(zil_create_rlist_internal(ZIL_RTG_RLIST_UPDATE, 0, other, &l), 0u);
  add(l, "10.0.5.0", ZIL_RTG_ROUTE_ADD);
  EXPECT_EQ(send(l), 0u);
  std::lock_guard<std::mutex> hold(table().m);
  EXPECT_EQ(table().upd_tables, (std::vector<uint32_t>{11}));
  EXPECT_EQ(zil_rtg_delete_rlist(&l), 0u);
}

}  // namespace
