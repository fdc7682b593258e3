// The road of one request through the machinery, with both kinds of back
// end and the three ways a result reaches the client; refusals; op ids.
#include <gtest/gtest.h>
#include <zil/zil_async.h>

#include <string>
#include <thread>

#include "async_family.h"

namespace {

using namespace tfam;

// The trace buffers of a first trace, the main thread's decode buffer of
// the codes it traces and the dispatch manager's process-wide state live as
// long as the process.
ZIL_TEST_SUITE_KEEPS(AsyncStopped, zil::test::mem_bit(ZIL_MEM_ZDT) | zil::test::mem_bit(ZIL_MEM_UTILS));

// The test body turns each route into two choices: whether the request has a callback, and whether
// the client has a zdm. kWait means no callback, kInline a callback without a zdm, and kClientZdm
// a callback with a zdm made for that row.
enum class Delivered { kClientZdm, kInline, kWait };

struct RoadCase {
  const char *what;
  Backend backend;
  Delivered delivered;
  // With kHold the test body itself takes the op id and answers. With the other answers used here
  // the back end provides without help from the test body.
  Answer answer;
};

constexpr RoadCase kRoads[] = {
    {"sync back end, callback on the client's zdm", Backend::kSync, Delivered::kClientZdm,
     Answer::kValue},
    {"sync back end, inline callback", Backend::kSync, Delivered::kInline, Answer::kValue},
    {"sync back end, zil_async_wait", Backend::kSync, Delivered::kWait, Answer::kValue},
    {"sync back end failing, zil_async_wait", Backend::kSync, Delivered::kWait, Answer::kFail},
    {"async back end, callback on the client's zdm", Backend::kAsync, Delivered::kClientZdm,
     Answer::kHold},
    {"async back end, inline callback on the answering thread", Backend::kAsync,
     Delivered::kInline, Answer::kHold},
    {"async back end, zil_async_wait", Backend::kAsync, Delivered::kWait, Answer::kHold},
    {"async back end answering before _async returned, client's zdm", Backend::kAsync,
     Delivered::kClientZdm, Answer::kAtOnce},
    {"async back end answering before _async returned, inline", Backend::kAsync,
     Delivered::kInline, Answer::kAtOnce},
    {"async back end answering before _async returned, wait", Backend::kAsync, Delivered::kWait,
     Answer::kAtOnce},
};

class AsyncRoad : public AsyncTest, public testing::WithParamInterface<RoadCase> {};

TEST_P(AsyncRoad, ResultReachesTheClientOnceAndEndsTheRequest) {
  const RoadCase &c = GetParam();
  SCOPED_TRACE(c.what);
  Client client;
  if (c.delivered == Delivered::kClientZdm) client.zdm = make_client_zdm();
  // The null callback is what allows the wait below: zil_async_wait refuses a request that has a
  // callback with kCallbackSet.
  zil_async_req req = make_req(c.delivered == Delivered::kWait ? nullptr : collect_in_callback, 7, 8);
  Plan plan{c.answer, 42};
  future f{};
  ASSERT_EQ(request_async(client, c.backend, &plan, &req, &f), 0u);
  EXPECT_EQ(f.opcode, kOpcode);
  EXPECT_EQ(f.user1, 7u);
  EXPECT_EQ(f.user2, 8u);
  // 0x00FFE000 covers exactly bits 13 to 23. The 13 bits below it, 0x1FFF, are the part that stays
  // the same when a slot is used again.
  EXPECT_EQ(f.op_id & 0x00FFE000u, 0u) << "bits 13-23 are the families'";

  // The answer is given on this thread, so an inline callback runs inside answer_by_op_id. That is
  // what the thread check further down relies on.
  if (c.answer == Answer::kHold) {
    const uint32_t op_id = async_backend().take();
    EXPECT_EQ(op_id, f.op_id);
    EXPECT_EQ(answer_by_op_id(op_id, 0, 42), 0u);
  }
  // The operation's status travels apart from the return codes. In the kFail row the wait and
  // get_result still return 0, value is still 42, and only status carries kBackendFailed.
  const uint32_t want_status = c.answer == Answer::kFail ? kBackendFailed : 0;
  if (c.delivered == Delivered::kWait) {
    EXPECT_EQ(zil_async_wait(&f), 0u);
    // Waiting does not use up the request; collecting with get_result does, so the wait can be
    // repeated until then.
    EXPECT_EQ(zil_async_wait(&f), 0u) << "a done request returns at once";
    // status starts at 1 so that a get_result that never wrote it could not pass for the expected
    // 0.
    uint32_t status = 1, value = 0;
    EXPECT_EQ(get_result(&f, &status, &value), 0u);
    EXPECT_EQ(status, want_status);
    EXPECT_EQ(value, 42u);
  } else {
    // collect_in_callback has already collected the result, so the journal entry carries what it
    // got: rc from collecting, then status and value. The wait is needed because a callback on the
    // client's zdm runs on another thread.
    const std::vector<Delivery> d = journal().wait_deliveries(1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].f.op_id, f.op_id);
    EXPECT_EQ(d[0].f.user1, 7u);
    EXPECT_EQ(d[0].rc, 0u);
    EXPECT_EQ(d[0].status, want_status);
    EXPECT_EQ(d[0].value, 42u);
    // Sync rows are left out because their operation runs as a queued job on another thread, so an
    // inline callback does not run here. The kAtOnce row does take part: it is answered on this
    // thread inside request_async.
    if (c.delivered == Delivered::kInline && c.backend == Backend::kAsync) {
      EXPECT_TRUE(pthread_equal(d[0].thread, pthread_self())) << "inline runs on the provider";
    }
    if (c.delivered == Delivered::kClientZdm) {
      EXPECT_FALSE(pthread_equal(d[0].thread, pthread_self()));
    }
  }
  // The request has ended: its op id is refused everywhere.
  uint32_t status = 0, value = 0;
  EXPECT_EQ(get_result(&f, &status, &value), kNotFound);
  EXPECT_EQ(zil_async_wait(&f), kNotFound);
  EXPECT_EQ(answer_by_op_id(f.op_id, 0, 1), kNotFound);
  wait_none_in_use();
  if (client.zdm != 0) zil_dm_destroy(&client.zdm);
}

INSTANTIATE_TEST_SUITE_P(Roads, AsyncRoad, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<RoadCase> &row) {
                           // The row texts contain spaces and commas, which a gtest name may not,
                           // so the index is used: Road0 to Road9. A row inserted in the middle
                           // renames those after it.
                           return "Road" + std::to_string(row.index);
                         });

TEST_F(AsyncTest, SecondProvideIsRefusedAndTheClientIsCalledOnce) {
  for (Backend backend : {Backend::kSync, Backend::kAsync}) {
    SCOPED_TRACE(backend == Backend::kSync ? "sync" : "async");
    // The journal keeps the first pass's delivery during the second pass, so the counts below are
    // relative to this one.
    const size_t before = journal().deliveries().size();
    // note_callback leaves the result uncollected. Had the callback collected it, the request
    // would have ended, and the second answer would get kNotFound instead of kProvidedTwice.
    zil_async_req req = make_req(note_callback);
    Latch finished;
    // With kTwice the sync operation provides both times itself and records second_rc. The async
    // request is held, and the test body gives both answers.
    Plan plan{backend == Backend::kSync ? Answer::kTwice : Answer::kHold, 5};
    plan.finished = &finished;
    future f{};
    ASSERT_EQ(request_async(Client{}, backend, &plan, &req, &f), 0u);
    if (backend == Backend::kAsync) {
      const uint32_t op_id = async_backend().take();
      EXPECT_EQ(answer_by_op_id(op_id, 0, 5), 0u);
      plan.second_rc = answer_by_op_id(op_id, 0, 6);
    } else {
      // second_rc is written on the operation's thread, so it may be read only after this latch
      // opens.
      finished.wait();
    }
    journal().wait_deliveries(before + 1);
    EXPECT_EQ(plan.second_rc, kProvidedTwice);
    uint32_t status = 1, value = 0;
    ASSERT_EQ(get_result(&f, &status, &value), 0u);
    EXPECT_EQ(value, 5u) << "the first result stands";
    EXPECT_EQ(journal().deliveries().size(), before + 1);
  }
}

TEST_F(AsyncTest, ResultIsCollectedOnlyWhenDoneAndWithItsOwnOpcode) {
  zil_async_req req = make_req(nullptr);
  Plan plan{Answer::kHold};
  future f{};
  ASSERT_EQ(request_async(Client{}, Backend::kAsync, &plan, &req, &f), 0u);
  uint32_t status = 0, value = 0;
  EXPECT_EQ(get_result(&f, &status, &value), kNotReady);
  ASSERT_EQ(answer_by_op_id(async_backend().take(), 0, 3), 0u);
  // Two different mismatches are tried: first a genuine future collected under another opcode,
  // then a future whose own opcode was changed while its op id still names the live request.
  EXPECT_EQ(get_result_of(&f, kOtherOpcode, &status, &value), kWrongOpcode);
  future forged = f;
  forged.opcode = kOtherOpcode;
  EXPECT_EQ(get_result(&forged, &status, &value), kWrongOpcode);
  // Neither refusal ended the request.
  EXPECT_EQ(get_result(&f, &status, &value), 0u);
  EXPECT_EQ(value, 3u);
}

TEST_F(AsyncTest, WaitOnACallbackRequestIsRefusedWithoutBlocking) {
  zil_async_req req = make_req(note_callback);
  Plan plan{Answer::kHold};
  future f{};
  ASSERT_EQ(request_async(Client{}, Backend::kAsync, &plan, &req, &f), 0u);
  // The request is still unanswered here and only this thread will answer it, so a wait that
  // blocked would never return.
  EXPECT_EQ(zil_async_wait(&f), kCallbackSet);
  ASSERT_EQ(answer_by_op_id(async_backend().take(), 0, 0), 0u);
  uint32_t status = 0, value = 0;
  // note_callback does not collect, so the request has to be ended here.
  EXPECT_EQ(get_result(&f, &status, &value), 0u);
}

TEST_F(AsyncTest, BadArgumentsAndUnknownOpIdsAreRefused) {
  EXPECT_EQ(zil_async_req_init(nullptr), kInvalid);
  EXPECT_EQ(zil_async_wait(nullptr), kInvalid);
  EXPECT_EQ(zil_async_get_stats(nullptr), kInvalid);
  zil_async_ctx *ctx = nullptr;
  // 0x01002001 is 0x01000001 plus 0x2000, which is bit 13, so an op id with a families' bit set is
  // tried as well as one without.
  for (uint32_t op_id : {0u, 1u, 0x01000001u, 0x01002001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(op_id);
    EXPECT_EQ(zil_async_impl_op_guard(op_id, &ctx), kNotFound);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(zil_async_impl_retain_and_lock_ctx(op_id, &ctx), kNotFound);
    const future f{op_id, kOpcode, 0, 0};
    EXPECT_EQ(zil_async_wait(&f), kNotFound);
  }
  zil_async_req req = make_req(nullptr);
  future f{};
  EXPECT_EQ(zil_async_impl_create_ctx(kOpcode, nullptr, &f, &ctx), kInvalid);
  EXPECT_EQ(zil_async_impl_submit(nullptr, nullptr, sync_runner, nullptr), kInvalid);
  // A real request makes the null operation the only bad argument of the next submit. The refused
  // submit must leave no hold behind, or the discard would not bring the pool back to none in use.
  ASSERT_EQ(zil_async_impl_create_ctx(kOpcode, &req, &f, &ctx), 0u);
  EXPECT_EQ(zil_async_impl_submit(ctx, nullptr, nullptr, nullptr), kInvalid);
  EXPECT_EQ(zil_async_impl_discard_ctx(ctx), 0u);
  wait_none_in_use();
}

TEST_F(AsyncTest, RequestRecordAndStats) {
  // The fields start out nonzero to show that the init overwrites them. The OR below is 0 only if
  // both user words are 0; left alone, they would give 2 | 3 = 3.
  zil_async_req req{1, collect_in_callback, 2, 3};
  ASSERT_EQ(zil_async_req_init(&req), 0u);
  EXPECT_EQ(req.magic, ZIL_ASYNC_REQ_MAGIC);
  EXPECT_EQ(req.callback, nullptr);
  EXPECT_EQ(req.user1 | req.user2, 0u);
  zil_async_stats stats{};
  ASSERT_EQ(zil_async_get_stats(&stats), 0u);
  EXPECT_EQ(stats.capacity, 512u);
  EXPECT_EQ(stats.in_use, 0u);
  // A second start makes nothing new.
  const zdmh zdm = zil_async_impl_get_zdm();
  EXPECT_NE(zdm, 0u);
  EXPECT_EQ(zil_async_impl_init(0), 0u);
  EXPECT_EQ(zil_async_impl_get_zdm(), zdm);
}

// A plain TEST without the AsyncTest fixture, so the machinery is not running and its zdm is 0.
// Both stats fields are preset to 1 to show that they are written even then.
TEST(AsyncStopped, RefusesRequestsAndReportsNothingInUse) {
  zil_async_stats stats{1, 1};
  EXPECT_EQ(zil_async_get_stats(&stats), 0u);
  EXPECT_EQ(stats.capacity, 512u);
  EXPECT_EQ(stats.in_use, 0u);
  EXPECT_EQ(zil_async_impl_get_zdm(), 0u);
  zil_async_req req = make_req(nullptr);
  future f{};
  zil_async_ctx *ctx = nullptr;
  EXPECT_EQ(zil_async_impl_create_ctx(kOpcode, &req, &f, &ctx), kNotFound);
  // With nothing started, drain must return instead of blocking, and fini must cope with having
  // nothing to end.
  zil_async_impl_drain_ops();
  zil_async_impl_fini();
}

// With every op id in use the next request is refused; a freed slot then
// serves a new request under a new op id, and the old op id (held by a late
// back end) reaches nothing.
TEST_F(AsyncTest, FullPoolRefusesAndAReusedSlotIsNotReachedByItsOldOpId) {
  std::vector<future> futures(ZIL_ASYNC_MAX_OPS);
  std::vector<zil_async_ctx *> ctxs(ZIL_ASYNC_MAX_OPS);
  zil_async_req req = make_req(nullptr);
  for (uint32_t i = 0; i < ZIL_ASYNC_MAX_OPS; ++i)
    ASSERT_EQ(zil_async_impl_create_ctx(kOpcode, &req, &futures[i], &ctxs[i]), 0u) << i;
  EXPECT_EQ(in_use(), 512u);
  future extra{};
  zil_async_ctx *extra_ctx = nullptr;
  EXPECT_EQ(zil_async_impl_create_ctx(kOpcode, &req, &extra, &extra_ctx), kNotFound);

  // A copy is needed because the create below overwrites futures[100]. With 511 of 512 slots
  // taken, the new request can only land in the freed one, so the low 13 bits match while the
  // whole op id differs.
  const future old = futures[100];
  ASSERT_EQ(zil_async_impl_discard_ctx(ctxs[100]), 0u);
  EXPECT_EQ(zil_async_impl_discard_ctx(nullptr), kInvalid);
  ASSERT_EQ(zil_async_impl_create_ctx(kOpcode, &req, &futures[100], &ctxs[100]), 0u);
  EXPECT_EQ(futures[100].op_id & 0x1FFFu, old.op_id & 0x1FFFu) << "the freed slot serves again";
  EXPECT_NE(futures[100].op_id, old.op_id);
  EXPECT_EQ(answer_by_op_id(old.op_id, 0, 1), kNotFound);
  EXPECT_EQ(zil_async_wait(&old), kNotFound);
  zil_async_ctx *found = nullptr;
  ASSERT_EQ(zil_async_impl_op_guard(futures[100].op_id, &found), 0u);
  EXPECT_EQ(found, ctxs[100]);
  // Still not done: the late answer under the old op id did not touch the slot's new request.
  EXPECT_EQ(found->done, 0u);
  zil_async_impl_op_yield(found);

  for (zil_async_ctx *ctx : ctxs) EXPECT_EQ(zil_async_impl_discard_ctx(ctx), 0u);
  wait_none_in_use();
}

// A discarded request's queued operation does not run, and its op id cannot
// pass to a new request before the job has let go of it.
TEST_F(AsyncTest, DiscardedRequestsQueuedOperationDoesNotRun) {
  Latch started, gate;
  // The first operation opens started and then blocks on gate, which keeps the second job queued
  // behind it for as long as the test needs.
  Plan first{Answer::kValue, 1, &gate, &started};
  Plan second{Answer::kValue, 2};
  zil_async_req req = make_req(nullptr);
  future f1{}, f2{};
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &first, &req, &f1), 0u);
  started.wait();  // "ZIL Sync ZDM" is busy with the first operation
  zil_async_ctx *ctx2 = nullptr;
  // Created and submitted by hand rather than through request_async, because the discard needs the
  // ctx.
  ASSERT_EQ(zil_async_impl_create_ctx(kOpcode, &req, &f2, &ctx2), 0u);
  ASSERT_EQ(zil_async_impl_submit(ctx2, nullptr, sync_runner, &second), 0u);
  ASSERT_EQ(zil_async_impl_discard_ctx(ctx2), 0u);
  // ctx2 may still be passed here only because the queued job holds the request. Once the gate
  // opens that hold can go, so ctx2 is not used after that.
  EXPECT_EQ(zil_async_impl_discard_ctx(ctx2), zil::test::status::kBusy) << "the creation reference goes once";
  EXPECT_EQ(in_use(), 2u) << "the queued job still holds the second request";
  EXPECT_EQ(zil_async_wait(&f2), kNotFound);
  gate.open();
  EXPECT_EQ(zil_async_wait(&f1), 0u);
  uint32_t status = 0, value = 0;
  EXPECT_EQ(get_result(&f1, &status, &value), 0u);
  // Jobs run in order: one more behind the discarded one has run after it.
  Plan third{Answer::kValue, 3};
  future f3{};
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &third, &req, &f3), 0u);
  EXPECT_EQ(zil_async_wait(&f3), 0u);
  EXPECT_EQ(get_result(&f3, &status, &value), 0u);
  // Had the discarded operation run, f2's op id would stand between these two.
  EXPECT_EQ(journal().ops_run(), (std::vector<uint32_t>{f1.op_id, f3.op_id}));
  wait_none_in_use();
}

TEST_F(AsyncTest, SubmittedOperationsRunOneAtATimeInOrder) {
  constexpr int kCount = 20;
  // Sized once and never grown: the queued operations keep pointers to these plans, and a
  // reallocation would leave them dangling.
  std::vector<Plan> plans(kCount);
  std::vector<future> futures(kCount);
  zil_async_req req = make_req(nullptr);
  for (int i = 0; i < kCount; ++i) {
    plans[i].value = static_cast<uint32_t>(i);
    ASSERT_EQ(request_async(Client{}, Backend::kSync, &plans[i], &req, &futures[i]), 0u);
  }
  std::vector<uint32_t> want;
  for (const future &f : futures) {
    EXPECT_EQ(zil_async_wait(&f), 0u);
    uint32_t status = 0, value = 0;
    EXPECT_EQ(get_result(&f, &status, &value), 0u);
    want.push_back(f.op_id);
  }
  EXPECT_EQ(journal().ops_run(), want);
}

TEST_F(AsyncTest, DrainReturnsOnceNothingIsOutstanding) {
  zil_async_impl_drain_ops();
  zil_async_req req = make_req(nullptr);
  Plan plan{Answer::kHold};
  future f{};
  ASSERT_EQ(request_async(Client{}, Backend::kAsync, &plan, &req, &f), 0u);
  // The drain may start before or after the answer below; the test holds either way.
  std::thread drainer([] { zil_async_impl_drain_ops(); });
  ASSERT_EQ(answer_by_op_id(async_backend().take(), 0, 0), 0u);
  uint32_t status = 0, value = 0;
  // Collecting ends the request, so it has to come before the join; the other way round, the join
  // could wait for a drain that is itself waiting for this request.
  EXPECT_EQ(get_result(&f, &status, &value), 0u);
  drainer.join();
  wait_none_in_use();
}

}  // namespace
