// Routing clients: bind refusals, duplicates and tags, the bind-result
// table, unbinding (also with a bind in flight) and the client pool's size.
#include <cstring>

#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(RtgClient, zil::test::mem_bit(ZIL_MEM_ZDT));

// The fixture adds nothing to RtgTest; the name of its own keeps these tests together as one
// suite.
class RtgClient : public RtgTest {};

// The bind is tried before the service is started and again once it runs with no shim registered.
// Both calls are refused on the spot, so the handle stays 0 and there is no future to wait on or
// collect.
TEST_F(RtgClient, BindNeedsTheServiceAndAShim) {
  zil_rtg_bind_attr a = make_attr("t");
  zil_async_req req = make_req();
  zil_rtg_clienth h = 0;
  future f{};
  EXPECT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), st::kNotFound);
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  EXPECT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), st::kNotFound) << "no shim";
  EXPECT_EQ(h, 0u);
}

// One way to spoil a bind that would otherwise succeed. The change function gets the attributes,
// the watch and the request by reference after they have been filled with good values, so the
// status in want comes from that change alone.
struct AttrCase {
  const char *what;
  void (*change)(zil_rtg_bind_attr &, zil_rtg_bind_status_watch &, zil_async_req &);
  bool with_watch;
  uint32_t want;
};

// Two refusals are told apart here: kUnsupported for a value that is known but not served, such as
// afi 4, and kInvalid for one that has no meaning, such as afi 3.
const AttrCase kAttrCases[] = {
    {"MAC afi is not supported",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.afi = 4; },
     false, kUnsupported},
    {"afi 3 is invalid",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.afi = 3; },
     false, st::kInvalid},
    {"unicast scheme with multicast safi is not supported",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.safi = 2; },
     false, kUnsupported},
    {"unicast scheme with safi 3 is invalid",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.safi = 3; },
     false, st::kInvalid},
    {"multicast scheme takes no safi",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.scheme = 2; },
     false, kUnsupported},
    {"scheme 3 is invalid",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.scheme = 3; },
     false, st::kInvalid},
    {"a tag of 129 characters is refused",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) {
       // The attributes hold a bare pointer and the bind reads it after this function has
       // returned, so the string must be static. Its length is one more than the 128 characters
       // that TagsOf128CharactersAreKeptWhole binds.
       static const std::string tag(129, 'x');
       a.tag = tag.c_str();
     },
     false, st::kInvalid},
    {"the request's magic is checked before the attributes'",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &r) {
       r.magic = 0;
       a.magic = 0;
     },
     false, st::kBadMagic},
    {"attributes without magic",
     [](zil_rtg_bind_attr &a, zil_rtg_bind_status_watch &, zil_async_req &) { a.magic = 0; },
     false, st::kBadMagic},
    {"a watch without magic",
     [](zil_rtg_bind_attr &, zil_rtg_bind_status_watch &w, zil_async_req &) { w.magic = 0; },
     true, st::kBadMagic},
    {"a watch without callback",
     [](zil_rtg_bind_attr &, zil_rtg_bind_status_watch &w, zil_async_req &) {
       w.callback = nullptr;
     },
     true, st::kInvalid},
};

// Attributes, watch and request are built anew for each row, so one row's change cannot cause the
// next row's refusal.
TEST_F(RtgClient, AttributeRefusalsIssueNoHandle) {
  start();
  for (const AttrCase &c : kAttrCases) {
    SCOPED_TRACE(c.what);
    zil_rtg_bind_attr a = make_attr("t");
    zil_rtg_bind_status_watch w;
    zil_rtg_bind_status_watch_init(&w);
    // Without a callback the watch would be refused for that reason, and the row about its magic
    // would prove nothing.
    w.callback = note_bind_status;
    zil_async_req req = make_req();
    c.change(a, w, req);
    zil_rtg_clienth h = 0;
    future f{};
    // Rows that do not concern the watch pass none, which a bind accepts.
    EXPECT_EQ(zil_rtg_bind_async(&a, c.with_watch ? &w : nullptr, &req, &h, &f), c.want);
    EXPECT_EQ(h, 0u);
  }
  // A refused bind must hand back whatever request it took. This can be checked without waiting
  // because the refusals come from the call itself.
  EXPECT_EQ(requests_in_use(), 0u);
  // Nothing was left behind: the same identity still binds.
  zil_rtg_clienth h = bind_up("t");
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// The counterpart of the multicast row in kAttrCases: scheme 2 is refused with the safi that
// make_attr leaves, and accepted once safi is ZIL_RTG_UNSET.
TEST_F(RtgClient, MulticastSchemeBindsWithoutSafi) {
  start();
  zil_rtg_bind_attr a = make_attr("m");
  a.scheme = 2;
  a.safi = ZIL_RTG_UNSET;
  zil_rtg_clienth h = bind_with(a);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

// The two tags agree in characters 0 to 126 and differ at index 127. If storing or comparing
// stopped one character short, the second bind would be refused as a duplicate or the lookup would
// give h1.
TEST_F(RtgClient, TagsOf128CharactersAreKeptWhole) {
  start();
  const std::string t1(128, 'a');
  std::string t2 = t1;
  t2[127] = 'b';
  zil_rtg_clienth h1 = bind_up(t1.c_str());
  zil_rtg_clienth h2 = bind_up(t2.c_str());
  ASSERT_NE(h1, 0u);
  ASSERT_NE(h2, 0u) << "tags differing in the last character are no duplicates";
  zil_rtg_clienth found = 0;
  EXPECT_EQ(zil_rtg_client_find_handle(0x400, t2.c_str(), &found), 0u);
  EXPECT_EQ(found, h2);
  EXPECT_EQ(zil_rtg_client_find_handle(0x400, nullptr, &found), st::kNotFound);
  EXPECT_EQ(zil_rtg_unbind(&h1), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h2), 0u);
}

// The second bind differs from the first in its zdm and hold time, yet it gets kExists: neither is
// part of what identifies a client.
TEST_F(RtgClient, DuplicateIdentityIsRefusedWhateverTheHoldTimeOrZdm) {
  start();
  zil_rtg_clienth h = bind_up("dup");
  zil_rtg_bind_attr a = make_attr("dup", client_zdm());
  a.hold_time = 30;
  zil_async_req req = make_req();
  zil_rtg_clienth h2 = 0;
  future f{};
  EXPECT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h2, &f), st::kExists);
  EXPECT_EQ(h2, 0u);
  // Another protocol is another client.
  zil_rtg_bind_attr other = make_attr("dup");
  other.protocol = 0x1000;
  // The request is made without a callback, so the test itself waits on the future and collects
  // the result.
  zil_async_req wait_req = make_req(nullptr);
  ASSERT_EQ(zil_rtg_bind_async(&other, nullptr, &wait_req, &h2, &f), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_bind_result r{};
  EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h2), 0u);
}

// Two statuses are kept apart: what collecting the result returns, and the outcome of the bind
// carried inside the result. A bind the shim fails gives 0 for the first and kShimFailed for the
// second.
struct ResultRow {
  const char *what;
  bool async_bind;
  Answer answer;
  uint32_t want_rc;      // what _get_result returns (the layer's status)
  uint32_t want_op;      // the op status it gives
  int want_state;        // 0 up, 1 not up, -1 handle withdrawn
};

const ResultRow kResultRows[] = {
    {"op status 0 marks the client up", false, Answer::kOk, 0, 0, 0},
    {"a pending bind leaves the client not up and its handle valid", false, Answer::kPending, 0,
     kNotReady, 1},
    {"a pending asynchronous bind completes with 0x4000000B", true, Answer::kPending, 0,
     kNotReady, 1},
    {"a failed bind withdraws the handle", false, Answer::kFail, 0, kShimFailed, -1},
    {"a failure of the layer itself withdraws the handle, never marks it up", true,
     Answer::kLayer, st::kNotFound, st::kNotFound, -1},
};

// Each row binds, waits, collects and then checks what became of the handle. Collecting is the
// step that settles the client's state, so the checks on the handle come after it.
TEST_F(RtgClient, BindResultTableRowByRow) {
  register_shim(make_reg(1, false, 0x1));
  register_shim(make_reg(2, true, 0x2));
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  for (const ResultRow &row : kResultRows) {
    SCOPED_TRACE(row.what);
    shim().answer = row.answer;
    // All rows use the same tag. That works because a row ends with its client unbound or its
    // handle withdrawn; a client left behind would make the next bind fail with kExists.
    zil_rtg_bind_attr a = make_attr("row");
    // The address family chooses between the two registered shims, so synchronous and asynchronous
    // binds run through the same loop.
    a.afi = row.async_bind ? ZIL_RTG_AFI_IPV6 : ZIL_RTG_AFI_IPV4;
    zil_async_req req = make_req(nullptr);
    zil_rtg_clienth h = 0;
    future f{};
    ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
    ASSERT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), row.want_rc);
    EXPECT_EQ(r.op_status, row.want_op);
    EXPECT_EQ(r.clienth, h);
    // 99 is neither of the states a row can expect, so a status call that wrote nothing would be
    // noticed.
    uint32_t state = 99;
    // A negative want_state means the handle must be dead: both the status query and the unbind
    // refuse it.
    if (row.want_state < 0) {
      EXPECT_EQ(zil_rtg_get_bind_status(h, &state), st::kInvalid);
      EXPECT_EQ(zil_rtg_unbind(&h), st::kInvalid);
    } else {
      EXPECT_EQ(zil_rtg_get_bind_status(h, &state), 0u);
      EXPECT_EQ(state, static_cast<uint32_t>(row.want_state));
      EXPECT_EQ(zil_rtg_unbind(&h), 0u);
    }
    EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), st::kNotFound) << "the request has ended";
  }
}

// Unbinding writes 0 to the caller's variable, so the second call is refused for a zero handle.
// The copy in old still has the former value and shows that the ended handle itself is refused
// too.
TEST_F(RtgClient, UnbindTwiceIsRefused) {
  start();
  zil_rtg_clienth h = bind_up("u");
  const zil_rtg_clienth old = h;
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), st::kInvalid);
  zil_rtg_clienth again = old;
  EXPECT_EQ(zil_rtg_unbind(&again), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind(nullptr), st::kInvalid);
  // The shim unbinds the client once its last holder (here perhaps the
  // bind's runner, just finishing) lets it go.
  EXPECT_TRUE(zil::test::eventually([] { return shim().get_calls().back() == "unbind u"; }));
}

// The tags are all different, so the refusal of the last one comes from the full pool of 128 and
// not from a duplicate.
TEST_F(RtgClient, AHundredAndTwentyNinthClientIsRefused) {
  start();
  std::vector<zil_rtg_clienth> handles;
  std::vector<std::string> tags;
  for (int i = 0; i < 129; ++i) tags.push_back("c" + std::to_string(i));
  for (int i = 0; i < 128; ++i) handles.push_back(bind_up(tags[i].c_str()));
  zil_rtg_bind_attr a = make_attr(tags[128].c_str());
  zil_async_req req = make_req(nullptr);
  zil_rtg_clienth h = 0;
  future f{};
  EXPECT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), st::kNotFound);
  EXPECT_EQ(h, 0u);
  // The loop takes references because unbinding writes to the handle it is given.
  for (zil_rtg_clienth &c : handles) EXPECT_EQ(zil_rtg_unbind(&c), 0u);
}

// The shim holds its answer, so the client is unbound while the bind is still open. The late
// answer must still complete the request, and its callback then gets kNotFound instead of a bound
// client.
TEST_F(RtgClient, UnbindWithTheBindInFlightEndsIt) {
  start(true);
  shim().answer = Answer::kHold;
  zil_rtg_bind_attr a = make_attr("fly");
  zil_async_req req = make_req();
  zil_rtg_clienth h = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &h, &f), 0u);
  const uint32_t op_id = shim().take_held();
  ASSERT_EQ(zil_rtg_unbind(&h), 0u);
  // The shim answers later, from another thread: the callback collects and
  // finds its client gone.
  uint32_t rc = 1;
  // Joining the thread at once makes rc readable without a lock. The answer is accepted with 0
  // although the client has gone.
  std::thread([&] { rc = answer_bind(op_id, 0); }).join();
  EXPECT_EQ(rc, 0u);
  const auto seen = shim().wait_delivered(1);
  EXPECT_EQ(seen[0], "result " + std::to_string(st::kNotFound) + " 0");
  // The request may be let go a moment after its callback has noted the result, so the count is
  // polled.
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }));
}

// Known protocols are single bits, with 0 as none. The value 3 sets two bits and 0x400000 is the
// bit just above local, so both come out as unknown.
TEST_F(RtgClient, ProtocolNames) {
  EXPECT_STREQ(zil_proto_to_string(0x400), "ospf");
  EXPECT_STREQ(zil_proto_to_string(0), "none");
  EXPECT_STREQ(zil_proto_to_string(0x200000), "local");
  EXPECT_STREQ(zil_proto_to_string(3), "unknown");
  EXPECT_STREQ(zil_proto_to_string(0x400000), "unknown");
}

// The first fini stops the shim although a client is still bound, and the client's handle goes on
// answering until it is unbound. The second fini runs with no client left.
TEST_F(RtgClient, FiniWithABoundClientKeepsItsPoolAndStopsTheShims) {
  start();
  zil_rtg_clienth h = bind_up("kept");
  zil_rtg_fini();
  EXPECT_EQ(shim().get_calls().back(), "fini 1");
  uint32_t state = 9;
  EXPECT_EQ(zil_rtg_get_bind_status(h, &state), 0u) << "the client pool is still there";
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
  zil_rtg_fini();
  EXPECT_EQ(zil_rtg_get_bind_status(h, &state), st::kInvalid);
  // The service is started again, as it was before the test called fini.
  ASSERT_EQ(zil_rtg_init(0), 0u);
}

}  // namespace

namespace {

using namespace rtgtest;

// A retained client context is given back with a release on the same handle. The refusals cover a
// zero handle, a null place for the result, and a client handle passed to the table and event
// lookups.
TEST_F(RtgClient, HandleLookupsRetainAndRefuseWhatIsNotThere) {
  start();
  zil_rtg_clienth h = bind_up("look");
  zil_rtg_client_bind_ctx *c = nullptr;
  EXPECT_EQ(zil_rtg_retain_client_ctx(h, &c), 0u);
  // The function returns a status and not a truth value: 0 means the bind is up.
  EXPECT_EQ(zil_rtg_is_client_bind_up(c), 0u);
  zil_rtg_release_client_ctx(h);
  EXPECT_EQ(zil_rtg_retain_client_ctx(0, &c), st::kInvalid);
  EXPECT_EQ(zil_rtg_retain_client_ctx(h, nullptr), st::kInvalid);
  zil_rtg_rtable_bind_ctx *r = nullptr;
  zil_rtg_event_ctx *e = nullptr;
  EXPECT_EQ(zil_rtg_retain_rtable_ctx(h, &r), st::kInvalid) << "a client handle is no table";
  EXPECT_EQ(zil_rtg_retain_event_ctx(h, &e), st::kInvalid);
  EXPECT_EQ(zil_rtg_retain_event_ctx(1, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

}  // namespace
