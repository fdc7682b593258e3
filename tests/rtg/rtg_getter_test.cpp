// Getters and filters: reading a back end's table in batches of every size
// (with and without a filter, resuming after the last route, an empty
// table, a table that changes between batches) answered synchronously,
// inline, from another thread or later; the getter and filter calls'
// refusals; the result rules; a busy getter; deleting a getter whose get is
// outstanding; several clients reading at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

// The tests expect this for a kind the library recognises but does not serve: filter type 2, and a
// getter on a multicast client's table. An unknown kind, such as filter type 5, gives kInvalid
// instead.
constexpr uint32_t kNotSupported = 0xA000005Fu;

ZIL_TEST_SUITE_KEEPS(RtgGetter, zil::test::mem_bit(ZIL_MEM_ZDT));
ZIL_TEST_SUITE_KEEPS(RtgGetterRead, zil::test::mem_bit(ZIL_MEM_ZDT));

// Joins the batches in the order they were read and keeps duplicates, so comparing the result with
// one list catches a route that was lost, repeated or out of place.
std::vector<std::string> flat(const std::vector<std::vector<std::string>> &batches) {
  std::vector<std::string> all;
  for (const auto &b : batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

std::vector<std::string> prefixes(uint32_t from, uint32_t to) {
  std::vector<std::string> out;
  for (uint32_t i = from; i < to; ++i) out.push_back("10.0." + std::to_string(i) + ".0/24");
  return out;
}

// Fixture for one client with one bound table. A test calls bind() first, then load() or
// table().put() for its routes, then make_getter(). Tests that bind clients of their own skip
// bind() and must unbind those clients themselves.
class RtgGetter : public RtgTableTest {
 protected:
  void bind(Reply reply, zdmh zdm = 0) {
    start_table(reply);
    client_ = bind_up("getter", nullptr, zdm);
    table_ = bind_table(client_, 9);
  }
  // The caller owns the getter and must delete it. A failed creation is recorded without stopping
  // the test, so the result can be null. With max_routes 0 a batch has no limit that these tables
  // reach: ten routes come back in one batch.
  zil_rtg_getter *make_getter(uint32_t max_routes) {
    zil_rtg_getter *g = nullptr;
    EXPECT_EQ(zil_rtg_create_getter(table_, &g), 0u);
    if (g != nullptr) {
      EXPECT_EQ(zil_rtg_getter_set_max_routes(g, max_routes), 0u);
    }
    return g;
  }
  // Start a get the back end holds: `op_id` the held operation's id.
  void start_held_get(zil_rtg_getter *g, future *f, uint32_t *op_id) {
    // No callback is given, because answer_held_get waits on the future instead.
    zil_async_req req = make_req(nullptr);
    // A failed assertion returns from this helper only and leaves op_id unwritten, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop there as well.
    ASSERT_EQ(zil_rtg_get_routes_async(g, &req, f), 0u);
    *op_id = table().take_held();
  }
  // Answer a held get with status 0 and wait for the get to end.
  void answer_held_get(uint32_t op_id, future *f) {
    zil_async_ctx *ctx = nullptr;
    // The guard turns the operation id into a context, the result is given through that context,
    // and the yield hands it back. The wait comes last because this same thread supplies the
    // answer: waiting any earlier would block on a get that nobody ends.
    ASSERT_EQ(zil_rtg_shim_op_guard(op_id, &ctx), 0u);
    EXPECT_EQ(zil_rtg_shim_provide_get_routes_result(ctx, 0), 0u);
    zil_rtg_shim_op_yield(ctx);
    ASSERT_EQ(zil_async_wait(f), 0u);
  }
  void TearDown() override {
    // A client handle of 0 means that bind() was never called or that the client is already gone.
    // The unbind comes before the base class teardown, which is left to deal with the table.
    if (client_ != 0) {
      EXPECT_EQ(zil_rtg_unbind(&client_), 0u);
    }
    RtgTableTest::TearDown();
  }
  zil_rtg_clienth client_ = 0;
  uint32_t table_ = 0;
};

// ---- the calls' own rules ----

TEST_F(RtgGetter, CallsRefuseWhatTheyCannotTake) {
  bind(Reply::kSync);
  zil_rtg_getter *g = make_getter(0);
  ASSERT_NE(g, nullptr);
  zil_rtg_getter *none = nullptr;
  zil_rtg_filter *f = nullptr;
  zil_rtg_rlist *l = nullptr;
  uint32_t n = 0;
  zil_async_req req = make_req(nullptr);
  future fut{};
  zil_rtg_get_routes_result res{};
  // The calls run while this array is being initialised, from top to bottom, and only their return
  // codes are kept. They share g, f, l and fut, so a new row must not change what a later row
  // relies on, for instance by starting a get on g.
  const struct {
    const char *what;
    uint32_t rc;
    uint32_t want;
  } kCases[] = {
      {"create getter without out", zil_rtg_create_getter(table_, nullptr), st::kInvalid},
      {"create getter of no table", zil_rtg_create_getter(0, &none), st::kInvalid},
      {"delete getter NULL pointer", zil_rtg_delete_getter(nullptr), st::kInvalid},
      {"rlist of NULL", zil_rtg_getter_get_rlist(nullptr, &l), st::kInvalid},
      {"filter of NULL", zil_rtg_getter_get_filter(nullptr, &f), st::kInvalid},
      {"set NULL filter", zil_rtg_getter_set_filter(g, nullptr), st::kInvalid},
      {"max routes out NULL", zil_rtg_getter_get_max_routes(g, nullptr), st::kInvalid},
      {"set max routes NULL", zil_rtg_getter_set_max_routes(nullptr, 1), st::kInvalid},
      {"prefix match 2", zil_rtg_getter_set_prefix_match(g, 2), st::kInvalid},
      {"prefix match NULL", zil_rtg_getter_set_prefix_match(nullptr, 0), st::kInvalid},
      {"get without getter", zil_rtg_get_routes_async(nullptr, &req, &fut), st::kInvalid},
      {"get without future", zil_rtg_get_routes_async(g, &req, nullptr), st::kInvalid},
      {"result NULL", zil_rtg_get_routes_get_result(nullptr, &res), st::kInvalid},
      {"next NULL", zil_rtg_getter_next(nullptr), st::kInvalid},
      {"next of a getter never run", zil_rtg_getter_next(g), 0},
      {"filter of type 5", zil_rtg_create_filter(5, &f), st::kInvalid},
      {"filter of type 2", zil_rtg_create_filter(2, &f), kNotSupported},
      {"filter without out", zil_rtg_create_filter(0, nullptr), st::kInvalid},
      {"delete filter NULL pointer", zil_rtg_delete_filter(nullptr), st::kInvalid},
  };
  for (const auto &c : kCases) EXPECT_EQ(c.rc, c.want) << c.what;
  // Neither a refused filter creation nor a refused query has written a filter through the
  // pointer.
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_getter(nullptr), nullptr);
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_filter(nullptr), nullptr);

  // A request without its magic starts nothing and leaves the getter idle.
  zil_async_req bad = req;
  bad.magic = 0;
  EXPECT_EQ(zil_rtg_get_routes_async(g, &bad, &fut), st::kBadMagic);
  // The count is polled because the refused request need not be released by the time the call
  // returns.
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }));
  EXPECT_EQ(get_batch(g), 0u) << "the refused request left the getter not busy";

  // Defaults, and what a getter keeps.
  EXPECT_EQ(zil_rtg_getter_get_max_routes(g, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zil_rtg_getter_get_rlist(g, &l), 0u);
  EXPECT_NE(l, nullptr);
  EXPECT_EQ(zil_rtg_getter_get_filter(g, &f), 0u);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(zil_rtg_create_filter(0, &f), 0u);
  zil_rtg_l3_ucast_filter *fv = zil_rtg_downcast_l3_ucast_filter(f);
  ASSERT_NE(fv, nullptr);
  // A new filter restricts nothing: no owner protocol, no tag and a prefix of length 0. A caller
  // sets just the fields it wants to match.
  EXPECT_EQ(fv->owner_protocol, 0u);
  EXPECT_EQ(fv->owner_tag, nullptr);
  EXPECT_EQ(fv->prefix.len, 0u);
  EXPECT_EQ(zil_rtg_getter_set_filter(g, f), 0u);
  zil_rtg_filter *got = nullptr;
  EXPECT_EQ(zil_rtg_getter_get_filter(g, &got), 0u);
  // The getter hands back the very pointer it was given and does not take ownership, so the filter
  // needs its own delete below.
  EXPECT_EQ(got, f);

  // Deleting the getter leaves its filter; NULL objects give 0.
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
  EXPECT_NE(zil_rtg_downcast_l3_ucast_filter(f), nullptr);
  EXPECT_EQ(zil_rtg_delete_filter(&f), 0u);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(zil_rtg_delete_filter(&f), 0u);
}

TEST_F(RtgGetter, AClientOfAnotherRouteTypeGetsNoGetterAndStillUnbinds) {
  start_table(Reply::kSync);
  // This client is bound without the fixture's bind(), so client_ stays 0 and the test has to
  // unbind h itself.
  zil_rtg_bind_attr a = make_attr("mcast");
  a.scheme = ZIL_RTG_SCHEME_MULTICAST;
  a.safi = ZIL_RTG_UNSET;
  zil_rtg_clienth h = bind_with(a);
  ASSERT_NE(h, 0u);
  uint32_t t = bind_table(h, 4);
  // A non-null start value shows that the refused call itself writes null, and does not merely
  // leave the variable alone.
  zil_rtg_getter *g = reinterpret_cast<zil_rtg_getter *>(uintptr_t{1});
  EXPECT_EQ(zil_rtg_create_getter(t, &g), kNotSupported);
  EXPECT_EQ(g, nullptr);
  // Both handles were given back: the table and the client go whole (the
  // memory balance sees them freed).
  EXPECT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgGetter, AGetterNeedsATableThatIsUp) {
  bind(Reply::kSync);
  zil_rtg_getter *g = make_getter(0);
  // The unbind gets a copy of the handle, so table_ still holds the old value and can be tried as
  // a stale handle afterwards.
  uint32_t t = table_;
  ASSERT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  zil_rtg_getter *g2 = nullptr;
  EXPECT_EQ(zil_rtg_create_getter(table_, &g2), st::kInvalid);
  EXPECT_EQ(g2, nullptr);
  // The getter object outlives its table. Starting a get on it is refused, but it still has to be
  // deleted.
  EXPECT_EQ(get_batch(g), st::kInvalid) << "the getter's table is gone";
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

// ---- reading ----

struct ReadCase {
  Reply reply;
  // The most routes in one batch; 0 sets no limit.
  uint32_t batch;
};

class RtgGetterRead : public RtgGetter, public testing::WithParamInterface<ReadCase> {};

TEST_P(RtgGetterRead, BatchesReadTheWholeTableInOrderOnce) {
  const ReadCase c = GetParam();
  bind(c.reply);
  load(10);
  zil_rtg_getter *g = make_getter(c.batch);
  const auto batches = read_all(g);
  EXPECT_EQ(flat(batches), prefixes(0, 10));
  // Batch 0 is replaced by a size far above the ten routes, so the formula below gives 10 /
  // 1000000 + 1 = 1 batch.
  const uint32_t size = c.batch == 0 ? 1000000 : c.batch;
  for (size_t i = 0; i + 1 < batches.size(); ++i)
    EXPECT_EQ(batches[i].size(), size) << "batch " << i;
  // A full last batch is followed by one empty batch that ends the read.
  EXPECT_EQ(batches.size(), 10 / size + 1);
  // The first batch may begin at the start prefix; every later one after it.
  std::lock_guard<std::mutex> hold(table().m);
  // The back end records one prefix match mode for each get that it starts, so the lengths must
  // agree before the entries are compared by index.
  ASSERT_EQ(table().prefix_matches.size(), batches.size());
  EXPECT_EQ(table().prefix_matches[0], 0u);
  for (size_t i = 1; i < batches.size(); ++i) EXPECT_EQ(table().prefix_matches[i], 1u);
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

// The sizes cover one route at a time, sizes that do not divide ten, exactly ten, more than ten,
// and no limit. The first argument is empty, so the test names carry no instantiation prefix.
INSTANTIATE_TEST_SUITE_P(
    , RtgGetterRead,
    testing::Values(ReadCase{Reply::kSync, 1}, ReadCase{Reply::kSync, 3},
                    ReadCase{Reply::kSync, 10}, ReadCase{Reply::kSync, 0},
                    ReadCase{Reply::kInline, 1}, ReadCase{Reply::kInline, 4},
                    ReadCase{Reply::kInline, 11}, ReadCase{Reply::kThread, 1},
                    ReadCase{Reply::kThread, 5}, ReadCase{Reply::kThread, 10}),
    [](const testing::TestParamInfo<ReadCase> &i) {
      return std::string(reply_name(i.param.reply)) + "_batch" + std::to_string(i.param.batch);
    });

TEST_F(RtgGetter, TheStartPrefixIsIncludedOnlyWhenAskedAndNeverRepeated) {
  bind(Reply::kSync);
  load(6);
  for (const uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE("prefix match " + std::to_string(mode));
    zil_rtg_getter *g = make_getter(2);
    EXPECT_EQ(zil_rtg_getter_set_prefix_match(g, mode), 0u);
    zil_rtg_l3_ucast_getter *v = zil_rtg_downcast_l3_ucast_getter(g);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(zil_rtg_l3_ucast_prefix_set(ZIL_RTG_AFI_IPV4, "10.0.2.0", 24, &v->prefix), 0u);
    const auto batches = read_all(g);
    EXPECT_EQ(flat(batches), prefixes(mode == 0 ? 2 : 3, 6));
    EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
  }
}

TEST_F(RtgGetter, NextMovesTheStartToTheLastRouteOrEndsTheRead) {
  bind(Reply::kSync);
  load(3);
  zil_rtg_getter *g = make_getter(2);
  ASSERT_EQ(get_batch(g), 0u);
  EXPECT_EQ(walk(g), prefixes(0, 2));
  // The batch was full, so there may be more: the call returns 1 and moves the getter's start
  // prefix to the last route walked.
  EXPECT_EQ(zil_rtg_getter_next(g), 1u);
  EXPECT_EQ(text_of(key_of(zil_rtg_downcast_l3_ucast_getter(g)->prefix)), "10.0.1.0/24");
  zil_rtg_rlist *l = nullptr;
  zil_rtg_getter_get_rlist(g, &l);
  // Starting at 9 makes sure that the 0 checked below was really written.
  uint32_t n = 9;
  EXPECT_EQ(zil_rtg_rlist_get_num_routes(l, &n), 0u);
  EXPECT_EQ(n, 0u) << "the list was emptied for the next batch";
  ASSERT_EQ(get_batch(g), 0u);
  EXPECT_EQ(walk(g), prefixes(2, 3));
  // One route came where two were allowed, which marks the end. The start prefix then stays where
  // the previous call had put it.
  EXPECT_EQ(zil_rtg_getter_next(g), 0u) << "the back end had no more";
  EXPECT_EQ(text_of(key_of(zil_rtg_downcast_l3_ucast_getter(g)->prefix)), "10.0.1.0/24");
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

TEST_F(RtgGetter, AClientThatStopsEarlyResumesAfterTheLastRouteItWasGiven) {
  bind(Reply::kSync);
  load(8);
  zil_rtg_getter *g = make_getter(5);
  ASSERT_EQ(get_batch(g), 0u);
  zil_rtg_rlist *l = nullptr;
  zil_rtg_getter_get_rlist(g, &l);
  zil_rtg_route *r = zil_rtg_rlist_get_next_route(l, nullptr);
  ASSERT_NE(zil_rtg_rlist_get_next_route(l, r), nullptr);  // two of five
  EXPECT_EQ(zil_rtg_getter_next(g), 1u);
  EXPECT_EQ(flat(read_all(g)), prefixes(2, 8));
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

TEST_F(RtgGetter, AnEmptyTableEndsTheReadAfterOneEmptyBatch) {
  bind(Reply::kThread);
  zil_rtg_getter *g = make_getter(4);
  // Zero routes is fewer than the limit of four, so the first batch is also the last.
  const auto batches = read_all(g);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].empty());
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

TEST_F(RtgGetter, ATableThatChangesBetweenBatchesIsReadFromWhereItIsNow) {
  bind(Reply::kSync);
  load(6);
  zil_rtg_getter *g = make_getter(2);
  ASSERT_EQ(get_batch(g), 0u);
  EXPECT_EQ(walk(g), prefixes(0, 2));
  ASSERT_EQ(zil_rtg_getter_next(g), 1u);
  table().put("10.0.1.128", 25);  // after the resume point: read
  table().put("10.0.0.128", 25);  // before it: not read
  table().erase("10.0.2.0", 24);  // gone before it was read
  table().erase("10.0.1.0", 24);  // the resume point itself: gone
  const auto rest = flat(read_all(g));
  EXPECT_EQ(rest, (std::vector<std::string>{"10.0.1.128/25", "10.0.3.0/24", "10.0.4.0/24",
                                            "10.0.5.0/24"}));
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

TEST_F(RtgGetter, AFilterGoesToTheBackEndForEveryBatch) {
  bind(Reply::kInline);
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string a = "10.1." + std::to_string(i) + ".0";
    // Routes 0 and 2 belong to protocol 0x400, routes 1 and 3 to 0x4. The 10.2 routes have the
    // wanted protocol but the wrong prefix, so each of the two conditions has something to reject.
    table().put(a.c_str(), 24, TableRoute{i % 2 == 0 ? 0x400u : 0x4u, "east", 1, {}});
    const std::string b = "10.2." + std::to_string(i) + ".0";
    table().put(b.c_str(), 24, TableRoute{0x400, "east", 1, {}});
  }
  table().put("10.1.0.0", 16, TableRoute{0x400, "west", 1, {}});
  zil_rtg_filter *f = nullptr;
  ASSERT_EQ(zil_rtg_create_filter(ZIL_RTG_ROUTE_L3_UCAST, &f), 0u);
  zil_rtg_l3_ucast_filter *v = zil_rtg_downcast_l3_ucast_filter(f);
  ASSERT_EQ(zil_rtg_l3_ucast_prefix_set(ZIL_RTG_AFI_IPV4, "10.1.0.0", 16, &v->prefix), 0u);
  v->owner_protocol = 0x400;
  // One route per batch forces several gets. If the filter reached the back end only with the
  // first, later batches would bring in the odd 10.1 routes and the 10.2 routes.
  zil_rtg_getter *g = make_getter(1);
  ASSERT_EQ(zil_rtg_getter_set_filter(g, f), 0u);
  EXPECT_EQ(flat(read_all(g)),
            (std::vector<std::string>{"10.1.0.0/16", "10.1.0.0/24", "10.1.2.0/24"}));
  // The owner's tag narrows it further.
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
  v->owner_tag = "east";
  g = make_getter(2);
  ASSERT_EQ(zil_rtg_getter_set_filter(g, f), 0u);
  EXPECT_EQ(flat(read_all(g)), (std::vector<std::string>{"10.1.0.0/24", "10.1.2.0/24"}));
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
  EXPECT_EQ(zil_rtg_delete_filter(&f), 0u);
}

TEST_F(RtgGetter, ARouteComesWithItsOwnerAndNextHops) {
  bind(Reply::kSync);
  table().put("10.3.0.0", 24,
              TableRoute{0x400, "north", 20, {addr_of("192.0.2.7"), addr_of("192.0.2.8")}});
  zil_rtg_getter *g = make_getter(0);
  ASSERT_EQ(get_batch(g), 0u);
  zil_rtg_rlist *l = nullptr;
  zil_rtg_getter_get_rlist(g, &l);
  zil_rtg_route *r = zil_rtg_rlist_get_next_route(l, nullptr);
  ASSERT_NE(r, nullptr);
  zil_rtg_route_owner owner{};
  EXPECT_EQ(zil_rtg_route_get_owner(r, &owner), 0u);
  EXPECT_EQ(owner.protocol, 0x400u);
  EXPECT_STREQ(owner.tag, "north");
  EXPECT_EQ(zil_rtg_downcast_l3_ucast_route(r)->metric, 20u);
  uint32_t count = 0;
  EXPECT_EQ(zil_rtg_route_get_num_next_hops(r, &count), 0u);
  EXPECT_EQ(count, 2u);
  std::vector<uint32_t> hops;
  // Passing null asks for the first next hop, passing a hop asks for the one after it, and null
  // ends the walk. The socket address stores its bytes in network order, so ntohl is needed before
  // comparing with the values from addr_of.
  for (zil_rtg_next_hop *n = zil_rtg_route_get_next_hop(r, nullptr); n != nullptr;
       n = zil_rtg_route_get_next_hop(r, n))
    hops.push_back(ntohl(reinterpret_cast<const sockaddr_in *>(
                             &zil_rtg_downcast_l3_ucast_next_hop(n)->addr)
                             ->sin_addr.s_addr));
  EXPECT_EQ(hops, (std::vector<uint32_t>{addr_of("192.0.2.7"), addr_of("192.0.2.8")}));
  EXPECT_EQ(zil_rtg_rlist_get_next_route(l, r), nullptr);
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

TEST_F(RtgGetter, TheBackEndsStatusArrivesInTheResult) {
  bind(Reply::kSync);
  {
    std::lock_guard<std::mutex> hold(table().m);
    table().get_status = st::kIoFailed;
  }
  zil_rtg_getter *g = make_getter(0);
  uint32_t op = 0;
  // Two statuses are kept apart: the return value says whether the get ran and its result was
  // collected, and op carries what the back end answered. A failed read is still a successful
  // call.
  EXPECT_EQ(get_batch(g, &op), 0u);
  EXPECT_EQ(op, st::kIoFailed);
  {
    std::lock_guard<std::mutex> hold(table().m);
    table().get_status = 0;
  }
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

// ---- busy getters and the result rules ----

TEST_F(RtgGetter, ASecondGetBeforeNextIsRefusedAsBusy) {
  bind(Reply::kSync);
  load(2);
  zil_rtg_getter *g = make_getter(1);
  ASSERT_EQ(get_batch(g), 0u);
  zil_async_req req = make_req(nullptr);
  future f{};
  // The first get has already ended, yet the getter stays busy until zil_rtg_getter_next. The
  // refusal leaves the fetched batch in place, as the walk below shows.
  EXPECT_EQ(zil_rtg_get_routes_async(g, &req, &f), st::kBusy);
  EXPECT_EQ(walk(g), prefixes(0, 1));
  EXPECT_EQ(zil_rtg_getter_next(g), 1u);
  EXPECT_EQ(get_batch(g), 0u);
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

// A start the back end refuses leaves the getter busy until getter_next,
// and counts no batch: the read then begins as a first batch, at the start
// prefix itself.
TEST_F(RtgGetter, ARefusedStartLeavesTheGetterBusyAndCountsNoBatch) {
  bind(Reply::kInline);
  load(3);
  zil_rtg_getter *g = make_getter(0);
  zil_rtg_l3_ucast_getter *v = zil_rtg_downcast_l3_ucast_getter(g);
  ASSERT_EQ(zil_rtg_l3_ucast_prefix_set(ZIL_RTG_AFI_IPV4, "10.0.1.0", 24, &v->prefix), 0u);
  {
    std::lock_guard<std::mutex> hold(table().m);
    table().get_refusal = st::kIoFailed;
  }
  // The back end's own refusal comes back from the start call. The second attempt gives kBusy, so
  // it was stopped at the getter. Nothing here clears get_refusal, yet the later read succeeds, so
  // it holds for one start.
  EXPECT_EQ(get_batch(g), st::kIoFailed);
  EXPECT_EQ(get_batch(g), st::kBusy);
  EXPECT_EQ(zil_rtg_getter_next(g), 0u) << "no batch: nothing more";
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }));
  EXPECT_EQ(flat(read_all(g)), prefixes(1, 3));
  std::lock_guard<std::mutex> hold(table().m);
  ASSERT_FALSE(table().prefix_matches.empty());
  EXPECT_EQ(table().prefix_matches[0], 0u) << "the first batch that started";
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

// A client without a dispatch manager whose back end answers on the
// caller's thread: each result runs the next get from inside the one
// before. None of them finds the getter busy, and after the read ends the
// getter takes a new read at once.
struct Chain {
  zil_rtg_getter *g = nullptr;
  std::vector<std::string> seen;
  // The last non-zero code from a get started inside a callback; 0 if none was refused.
  uint32_t refused = 0;
  // How many gets the callbacks started, not counting the one the test starts.
  int depth = 0;
};
// The callback is a plain function and captures nothing, so its state is static. It outlives a
// test, which is why the test resets it before use.
Chain &chain() {
  static Chain c;
  return c;
}
// The order matters: collect the result, walk the routes, call zil_rtg_getter_next, then start the
// next get. The walk sets the resume point, and without the next call the new get would be refused
// as busy. Any return other than 1 ends the chain.
int chain_next(const future *f) {
  Chain &c = chain();
  zil_rtg_get_routes_result res{};
  EXPECT_EQ(zil_rtg_get_routes_get_result(f, &res), 0u);
  for (const std::string &p : walk(c.g)) c.seen.push_back(p);
  if (zil_rtg_getter_next(c.g) != 1) return 0;
  zil_async_req req = make_req(chain_next);
  // This local future can go out of scope at once, because the nested callback collects its result
  // through the future passed to it.
  future next{};
  ++c.depth;
  if (uint32_t rc = zil_rtg_get_routes_async(c.g, &req, &next); rc != 0) c.refused = rc;
  return 0;
}

TEST_F(RtgGetter, AResultOnTheCallersThreadLeavesTheGetterFreeForTheNextGet) {
  bind(Reply::kInline);
  load(5);
  chain() = Chain{};
  chain().g = make_getter(2);
  zil_async_req req = make_req(chain_next);
  future f{};
  // With inline answers the whole chain runs inside this call, so the checks below need no wait.
  ASSERT_EQ(zil_rtg_get_routes_async(chain().g, &req, &f), 0u);
  EXPECT_EQ(chain().refused, 0u);
  EXPECT_EQ(chain().seen, prefixes(0, 5));
  // Five routes in batches of two take three gets, of 2, 2 and 1 routes. The test starts the first
  // and the callbacks start the other two.
  EXPECT_EQ(chain().depth, 2);
  // The read ended inside the first call; the getter is not left busy.
  EXPECT_EQ(get_batch(chain().g), 0u);
  EXPECT_EQ(zil_rtg_delete_getter(&chain().g), 0u);
}

TEST_F(RtgGetter, ResultRulesOfTheGet) {
  bind(Reply::kHold);
  load(2);
  zil_rtg_getter *g = make_getter(0);
  future f{};
  uint32_t op_id = 0;
  ASSERT_NO_FATAL_FAILURE(start_held_get(g, &f, &op_id));
  zil_rtg_get_routes_result res{};
  // Asking too early does not use up the result: the same future yields it after the answer.
  EXPECT_EQ(zil_rtg_get_routes_get_result(&f, &res), st::kNotReady);
  zil_rtg_bind_rtable_result other{};
  EXPECT_EQ(zil_rtg_bind_rtable_get_result(&f, &other), st::kWrongOpcode);
  // Only the copy's opcode is altered, so the refusal comes from the operation the future names,
  // while f stays usable for the real result.
  future wrong = f;
  wrong.opcode = ZIL_RTG_OP_RTABLE_UPD;
  EXPECT_EQ(zil_rtg_get_routes_get_result(&wrong, &res), st::kWrongOpcode);
  ASSERT_NO_FATAL_FAILURE(answer_held_get(op_id, &f));
  EXPECT_EQ(zil_rtg_get_routes_get_result(&f, &res), 0u);
  EXPECT_EQ(res.getter, g);
  EXPECT_EQ(zil_rtg_get_routes_get_result(&f, &res), st::kNotFound) << "the request has ended";
  EXPECT_EQ(walk(g), prefixes(0, 2));
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

TEST_F(RtgGetter, AGetWhoseTableWasUnboundMeanwhileEndsWithNotFound) {
  bind(Reply::kHold);
  zil_rtg_getter *g = make_getter(0);
  future f{};
  uint32_t op_id = 0;
  ASSERT_NO_FATAL_FAILURE(start_held_get(g, &f, &op_id));
  uint32_t t = table_;
  ASSERT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  ASSERT_NO_FATAL_FAILURE(answer_held_get(op_id, &f));
  // The record starts with a status the answer does not carry, so the check below can tell an
  // untouched record from one filled with the answer's 0.
  zil_rtg_get_routes_result res{st::kBusy, nullptr};
  EXPECT_EQ(zil_rtg_get_routes_get_result(&f, &res), st::kNotFound);
  EXPECT_EQ(res.op_status, st::kBusy) << "the record is not written";
  EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
}

// A getter deleted while its get is outstanding lives until the get ends:
// the back end still fills its list, and the memory balance (and ASan) see
// it freed once, afterwards.
TEST_F(RtgGetter, ADeletedGetterLivesUntilItsGetEnds) {
  bind(Reply::kHold);
  load(3);
  // The order of the passes matters: the second unbinds the fixture's client, after which no
  // further getter could be made.
  for (const bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "result collected" : "client unbound");
    zil_rtg_getter *g = make_getter(0);
    future f{};
    uint32_t op_id = 0;
    ASSERT_NO_FATAL_FAILURE(start_held_get(g, &f, &op_id));
    EXPECT_EQ(zil_rtg_delete_getter(&g), 0u);
    EXPECT_EQ(g, nullptr);
    if (collect) {
      ASSERT_NO_FATAL_FAILURE(answer_held_get(op_id, &f));
      zil_rtg_get_routes_result res{};
      EXPECT_EQ(zil_rtg_get_routes_get_result(&f, &res), 0u);
    } else {
      // The unbind ends the get without a result.
      EXPECT_EQ(zil_rtg_unbind(&client_), 0u);
      zil_async_ctx *ctx = nullptr;
      // The unbind has already ended the operation, so its id can no longer be turned into a
      // context and a late answer has nowhere to go.
      EXPECT_NE(zil_rtg_shim_op_guard(op_id, &ctx), 0u);
    }
    EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }));
  }
}

// ---- several clients ----

TEST_F(RtgGetter, SeveralClientsReadAtOnce) {
  start_table(Reply::kThread);
  load(40);
  constexpr int kClients = 4;
  std::vector<zil_rtg_clienth> clients;
  std::vector<uint32_t> tables;
  std::vector<zdmh> zdms;
  for (int i = 0; i < kClients; ++i) {
    // Each client has a dispatch manager of its own, so the readers do not share one for their
    // results.
    zdms.push_back(make_client_zdm());
    clients.push_back(bind_up(("reader " + std::to_string(i)).c_str(), nullptr, zdms.back()));
    tables.push_back(bind_table(clients.back(), 9));
  }
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own element and the vector is never
  // resized under them. No lock is needed, and the joins make the results visible to the main
  // thread.
  std::vector<std::vector<std::string>> got(kClients);
  for (int i = 0; i < kClients; ++i)
    readers.emplace_back([&, i] {
      zil_rtg_getter *g = nullptr;
      // A failed assertion here returns from this thread's function only. Its list then stays
      // empty and the comparison after the joins fails too.
      ASSERT_EQ(zil_rtg_create_getter(tables[i], &g), 0u);
      // The limits run from 3 to 6, so the clients need 14, 11, 9 and 7 batches for the 40 routes
      // and their reads interleave at different points.
      zil_rtg_getter_set_max_routes(g, static_cast<uint32_t>(i + 3));
      got[i] = flat(read_all(g));
      zil_rtg_delete_getter(&g);
    });
  for (std::thread &t : readers) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[i], prefixes(0, 40)) << "client " << i;
  // Teardown goes from users to what they use: unbind the clients, join the back end's worker
  // threads, then destroy the dispatch managers. These clients are not in client_, so the fixture
  // would not unbind them.
  for (zil_rtg_clienth &h : clients) EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  table().join_workers();
  for (zdmh &z : zdms) zil_dm_destroy(&z);
}

}  // namespace
