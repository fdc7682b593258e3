// Reports and client jobs: bind status on a dispatch manager and inline,
// results and reports in order and one at a time, flow control and
// repopulate reports, and results provided later, twice or never.
#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(RtgJobs, zil::test::mem_bit(ZIL_MEM_ZDT));

class RtgJobs : public RtgTest {
 protected:
  // Bind a watched client on its own one-thread zdm and wait for its
  // result and its first bind status.
  zil_rtg_clienth bind_watched(zdmh zdm) {
    zil_rtg_bind_status_watch_init(&watch_);
    watch_.callback = note_bind_status;
    zil_rtg_bind_attr a = make_attr("w", zdm);
    // Made with the default dispatch manager, so the result arrives in the client's callback and f
    // is not collected.
    zil_async_req req = make_req();
    zil_rtg_clienth h = 0;
    future f{};
    EXPECT_EQ(zil_rtg_bind_async(&a, &watch_, &req, &h, &f), 0u);
    // Two deliveries have been logged on return, so whatever a test triggers next starts at index
    // 2.
    shim().wait_delivered(2);
    return h;
  }
  // Expects the report to be accepted; what it did to the client is checked by the caller.
  void report_status(zil_rtg_clienth h, uint32_t status, uint32_t info = 0) {
    zil_rtg_shim_bind_status st;
    zil_rtg_shim_bind_status_init(&st);
    st.clienth = h;
    st.status = status;
    st.info = info;
    EXPECT_EQ(zil_rtg_shim_report_bind_status(&st), 0u);
  }
  // Returns the status unchecked, because some callers expect a refusal.
  uint32_t report_flow(zil_rtg_clienth h) {
    zil_rtg_shim_flow_control fc;
    zil_rtg_shim_flow_control_init(&fc);
    fc.clienth = h;
    return zil_rtg_shim_report_flow_control_lifted(&fc);
  }
  zil_rtg_bind_status_watch watch_{};
};

const std::string kResultOk = "result 0 0";

TEST_F(RtgJobs, ResultThenBindStatusOnTheClientsZdm) {
  start();
  const zil_rtg_clienth h = bind_watched(client_zdm());
  const auto seen = shim().wait_delivered(2);
  const std::vector<std::string> want = {kResultOk, "status 0 0"};
  EXPECT_EQ(seen, want) << "the bind result goes first, then the bind status";
  // threads runs parallel to delivered: entry 0 is the thread that delivered entry 0, and it must
  // not be the test's own.
  EXPECT_FALSE(pthread_equal(shim().threads[0], pthread_self()));
  uint32_t state = 9;
  EXPECT_EQ(zil_rtg_get_bind_status(h, &state), 0u);
  EXPECT_EQ(state, 0u);
  // h is const and the unbind clears the handle it gets, so it works on a copy.
  zil_rtg_clienth u = h;
  EXPECT_EQ(zil_rtg_unbind(&u), 0u);
}

TEST_F(RtgJobs, WatchedClientGoesDownAndUpAgain) {
  start();
  zil_rtg_clienth h = bind_watched(client_zdm());
  report_status(h, 5, 77);
  shim().wait_delivered(3);
  uint32_t state = 9;
  EXPECT_EQ(zil_rtg_get_bind_status(h, &state), 0u);
  // Any non-zero status is kept as plain state 1; the 5 and the 77 reach the client through the
  // watch, as "status 5 77".
  EXPECT_EQ(state, 1u) << "a non-zero report takes a watched client down";
  report_status(h, 0);
  const auto seen = shim().wait_delivered(4);
  EXPECT_EQ(seen[2], "status 5 77");
  EXPECT_EQ(zil_rtg_get_bind_status(h, &state), 0u);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgJobs, InlineClientIsCalledOnTheReportingThreadBeforeTheReportReturns) {
  start();
  zil_rtg_bind_status_watch w;
  zil_rtg_bind_status_watch_init(&w);
  w.callback = note_bind_status;
  // No dispatch manager is passed, which is what makes this client an inline one.
  zil_rtg_bind_attr a = make_attr("inline");
  zil_async_req req = make_req(nullptr);
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, &w, &req, &h, &f), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_bind_result r{};
  ASSERT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
  shim().wait_delivered(1);  // the status report of the bind, on the runner's thread
  report_status(h, 0, 3);
  EXPECT_EQ(report_flow(h), 0u);
  // Checked without waiting: the bind's status, the reported status and the flow report make
  // three, and the last two must be logged by the time their report calls return.
  ASSERT_EQ(shim().delivered.size(), 3u);
  EXPECT_EQ(shim().delivered[1], "status 0 3");
  EXPECT_EQ(shim().delivered[2], "flow 7");
  EXPECT_TRUE(pthread_equal(shim().threads[2], pthread_self()));
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgJobs, ReportsFromAnotherThreadArriveInOrderOneAtATime) {
  start();
  zil_rtg_clienth h = bind_watched(client_zdm());
  // More reports than the queue's stated capacity: none is refused.
  constexpr int kReports = 300;
  std::thread reporter([&] {
    for (int i = 0; i < kReports; ++i) {
      // Mixes two kinds of report: of the 300, the 100 with i divisible by 3 are flow reports and
      // the other 200 ask for repopulation.
      if (i % 3 == 0) {
        EXPECT_EQ(report_flow(h), 0u);
      } else {
        zil_rtg_shim_repopulate rp;
        zil_rtg_shim_repopulate_init(&rp);
        rp.protocol = 0x400;
        rp.tag = "w";
        // Carries the report's number, so a swapped or lost repopulate shows up in its text.
        rp.word2 = static_cast<uint32_t>(i);
        EXPECT_EQ(zil_rtg_shim_report_repopulate(&rp), 0u);
      }
    }
  });
  reporter.join();
  const auto seen = shim().wait_delivered(2 + kReports);
  for (int i = 0; i < kReports; ++i) {
    // Report 3 must read "flow 7"; report 4 must read "repopulate", ZIL_RTG_UNSET in decimal, then
    // 4 and 0.
    const std::string want = i % 3 == 0 ? "flow 7"
                                        : "repopulate " + std::to_string(ZIL_RTG_UNSET) + " " +
                                              std::to_string(i) + " 0";
    // The bind's result and first status take entries 0 and 1, so report i is found at 2 + i.
    ASSERT_EQ(seen[2 + i], want) << "report " << i;
  }
  EXPECT_EQ(shim().most_running.load(), 1) << "two callbacks of one client ran at once";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgJobs, RepopulateRefusals) {
  start();
  zil_rtg_clienth h = bind_up("rp");
  struct Row {
    const char *what;
    uint32_t protocol;
    const char *tag;
    uint32_t table_id;
    uint32_t want;
  };
  // Each row departs in one respect from a report for protocol 0x400, tag "rp" and no particular
  // table. 0x401, for instance, is 0x400 with a second bit set.
  const Row rows[] = {
      {"two protocol bits", 0x401, "rp", ZIL_RTG_UNSET, st::kInvalid},
      {"protocol 0", 0, "rp", ZIL_RTG_UNSET, st::kInvalid},
      {"all protocols with a tag", ZIL_RTG_UNSET, "rp", ZIL_RTG_UNSET, st::kInvalid},
      {"no such client", 0x400, "other", ZIL_RTG_UNSET, st::kNotFound},
      {"a table the client has not bound", 0x400, "rp", 12, kNoSuchTable},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    zil_rtg_shim_repopulate rp;
    zil_rtg_shim_repopulate_init(&rp);
    rp.protocol = r.protocol;
    rp.tag = r.tag;
    rp.table_id = r.table_id;
    EXPECT_EQ(zil_rtg_shim_report_repopulate(&rp), r.want);
  }
  EXPECT_TRUE(shim().delivered.empty()) << "no refused report reaches the client";
  zil_rtg_shim_repopulate rp;
  zil_rtg_shim_repopulate_init(&rp);
  rp.protocol = 0x400;
  rp.tag = "rp";
  // Everything else in the report is valid, so the refusal can only be about the magic.
  rp.magic = 0;
  EXPECT_EQ(zil_rtg_shim_report_repopulate(&rp), st::kBadMagic);
  EXPECT_EQ(zil_rtg_shim_report_repopulate(nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_EQ(report_flow(h), st::kNotFound) << "an unbound client hears nothing";
}

TEST_F(RtgJobs, SecondProvideIsRefused) {
  start(true);
  shim().answer = Answer::kTwice;
  zil_rtg_clienth h = bind_up("twice");
  // The first answer stands and the client comes up; the second is turned away with kAlready
  // because the request already has its result.
  EXPECT_EQ(shim().second_provide_rc, st::kAlready);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgJobs, ResultProvidedLaterFromAnotherThreadReachesTheZdm) {
  start(true);
  shim().answer = Answer::kHold;
  zil_rtg_bind_attr a = make_attr("later", client_zdm());
  zil_async_req req = make_req();
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  const uint32_t op_id = shim().take_held();
  uint32_t rc = 1;
  // The temporary thread is joined in the same statement, so rc is settled before it is read.
  std::thread([&] { rc = answer_bind(op_id, 0); }).join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(shim().wait_delivered(1)[0], kResultOk);
  // Once the result has been delivered the operation id leads nowhere, hence kNotFound and not the
  // kAlready of a second answer.
  EXPECT_EQ(answer_bind(op_id, 0), st::kNotFound) << "an ended request cannot be answered";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgJobs, ShimReachesTheRequestsClientAndGivesItBack) {
  start(true);
  shim().answer = Answer::kHold;
  zil_rtg_bind_attr a = make_attr("reach");
  zil_async_req req = make_req(nullptr);
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  zil_async_ctx *ctx = nullptr;
  ASSERT_EQ(zil_rtg_shim_op_guard(shim().take_held(), &ctx), 0u);
  zil_rtg_shim_bind_ctx *b = zil_rtg_shim_get_bind_ctx(ctx);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->tag, "reach");
  EXPECT_EQ(b->clienth, h);
  // Zero because the bind was made without a watch.
  EXPECT_EQ(b->has_watch, 0u);
  // A bind request carries no route list, so there is none to get from its context.
  EXPECT_EQ(zil_rtg_shim_get_rlist_ctx(ctx), nullptr);
  EXPECT_EQ(zil_rtg_shim_provide_bind_result(ctx, 0), 0u);
  // The yield ends the shim's use of the request; neither ctx nor b is touched after it.
  EXPECT_EQ(zil_rtg_shim_op_yield(ctx), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_bind_result r{};
  EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  // The shim's counted reference went with the yield: the client is gone.
  EXPECT_EQ(shim().get_calls().back(), "unbind reach");
}

TEST_F(RtgJobs, EventForAClientWithoutEventCallbackMakesNoHandle) {
  start(true);
  shim().answer = Answer::kPending;  // stays not up
  zil_rtg_bind_attr a = make_attr("ev");
  zil_async_req req = make_req(nullptr);
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  zil_rtg_bind_result r{};
  ASSERT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
  zil_rtg_shim_event ev;
  zil_rtg_shim_event_init(&ev);
  ev.clienth = h;
  EXPECT_EQ(zil_rtg_shim_report_event(&ev), kNotUp) << "not up";
  zil_rtg_clienth up = bind_up("ev2");
  // This client is up, so the same status now has the other cause: it registered no event
  // callback.
  ev.clienth = up;
  EXPECT_EQ(zil_rtg_shim_report_event(&ev), kNotUp) << "no event callback";
  ev.magic = 0;
  EXPECT_EQ(zil_rtg_shim_report_event(&ev), st::kBadMagic);
  // The magic is still 0 here, yet the answer is kInvalid: a zero client handle is noticed before
  // a bad magic.
  ev.clienth = 0;
  EXPECT_EQ(zil_rtg_shim_report_event(&ev), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_EQ(zil_rtg_unbind(&up), 0u);
}

// Occupies the dispatch manager's thread until the latch opens, so that jobs queued behind it stay
// queued.
void block_zdm(zdmh, void *data, uint64_t) { static_cast<zil::test::Latch *>(data)->wait(); }

TEST_F(RtgJobs, GoingDownDrainsQueuedResultsWithoutCallingThem) {
  start();
  zil::test::Latch gate;
  // Has to go in before the bind, so the bind result and first status pile up behind the blocked
  // job.
  ASSERT_EQ(zil_dm_execute(client_zdm(), block_zdm, &gate, 0), 0);
  zil_rtg_bind_status_watch_init(&watch_);
  watch_.callback = note_bind_status;
  zil_rtg_bind_attr a = make_attr("drain", client_zdm());
  zil_async_req req = make_req();
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, &watch_, &req, &h, &f), 0u);
  // Up once the bind result is queued and its bind status reported.
  ASSERT_TRUE(zil::test::eventually([&] {
    // Starts as down, so a read that leaves it unset cannot pass for up.
    uint32_t state = 1;
    return zil_rtg_get_bind_status(h, &state) == 0 && state == 0;
  }));
  // Made while the thread is still blocked: taking the client down must discard the queued result,
  // which the next check finds gone from the future as well.
  report_status(h, 5);
  zil_rtg_bind_result r{};
  EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), st::kNotFound) << "the drained result has ended";
  // Opened only after that check; any earlier and the thread could have delivered the result
  // before the client went down.
  gate.open();
  const auto seen = shim().wait_delivered(1);
  EXPECT_TRUE(zil::test::eventually([&] {
    std::lock_guard<std::mutex> hold(shim().m);
    return !shim().delivered.empty() && shim().delivered.back() == "status 5 0";
  }));
  // rfind with position 0 tests whether the text starts with "result"; a status line such as
  // "status 5 0" gives npos and passes.
  for (const std::string &d : shim().wait_delivered(1))
    EXPECT_NE(d.rfind("result", 0), 0u) << "a drained result was delivered: " << d;
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// Up and down reports for one client from two threads at once: whatever
// their order, the last status its watch hears is the state it is left in.
TEST_F(RtgJobs, RacingBindStatusReportsAreHeardInTheOrderTheyTookEffect) {
  start();
  zil_rtg_clienth h = bind_watched(client_zdm());
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    // Holds both threads until they can be let go together, which gives their reports a real
    // chance to overlap.
    zil::test::Latch go;
    std::thread up([&] {
      go.wait();
      // The info word marks the sender: 1 for up, 2 for down.
      report_status(h, 0, 1);
    });
    std::thread down([&] {
      go.wait();
      report_status(h, 5, 2);
    });
    go.open();
    up.join();
    down.join();
    zil::test::Latch flushed;
    // Both reports have returned by now, so their callbacks are queued ahead of this job. On a
    // one-thread manager, once it has run they have run too.
    ASSERT_EQ(zil_dm_execute(client_zdm(), [](zdmh, void *l, uint64_t) {
                static_cast<zil::test::Latch *>(l)->open();
              }, &flushed, 0), 0);
    ASSERT_TRUE(flushed.wait());
    uint32_t state = 9;
    ASSERT_EQ(zil_rtg_get_bind_status(h, &state), 0u);
    std::lock_guard<std::mutex> hold(shim().m);
    // If the down report took effect last, the state is 1 and the last line must be "status 5 2";
    // otherwise the state is 0 and it must be "status 0 1".
    const std::string want = state == 0 ? "status 0 1" : "status 5 2";
    ASSERT_EQ(shim().delivered.back(), want) << "round " << round;
  }
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgJobs, ResultForAnUnboundZdmClientIsNeverDelivered) {
  start(true);
  shim().answer = Answer::kHold;
  zil_rtg_bind_attr a = make_attr("gone", client_zdm());
  zil_async_req req = make_req();
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  const uint32_t op_id = shim().take_held();
  // The client goes while the shim still holds its bind, so the answer below comes too late.
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_NE(answer_bind(op_id, 0), 0u) << "the client's queue is gone with it";
  // The request must still be released although its result had nowhere to go.
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }));
  EXPECT_TRUE(shim().delivered.empty());
}

TEST_F(RtgJobs, ABindNeverAnsweredEndsWithTheService) {
  start(true);
  shim().answer = Answer::kHold;
  zil_rtg_bind_attr a = make_attr("never");
  zil_async_req req = make_req(nullptr);
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  // The operation id is dropped, so nobody can answer this bind any more.
  shim().take_held();
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  uint32_t waited = 1;
  // Waits on a thread of its own, since nothing but the end of the service can release it. Whether
  // the wait begins before or during the shutdown is left open; kNotFound is expected either way.
  std::thread waiter([&] { waited = zil_async_wait(&f); });
  ASSERT_EQ(zil_netinfra_fini(), 0u);
  waiter.join();
  EXPECT_EQ(waited, st::kNotFound);
}

}  // namespace
