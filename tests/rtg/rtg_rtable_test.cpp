// Route tables: binds and their results, lookups by table id and by name,
// attributes from the back end, unbinding by the table and by its client.
#include <cstring>
#include <string>

#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(RtgRtable, zil::test::mem_bit(ZIL_MEM_ZDT));

// What the back end's table operations saw and answer.
struct Tables {
  // Covers seen alone. The two status words are read without it, so a test changes them between
  // calls, not while one is running.
  std::mutex m;
  std::vector<std::string> seen;  // "bind 7", "unbind 7 reason 1", "find red/blue"
  // Handed back by op_bind_rtable as it is. A non-zero value does not fail the bind call: it shows
  // up later as op_status in the collected result.
  uint32_t bind_status = 0;
  uint32_t unbind_status = 0;
  void note(const std::string &s) {
    std::lock_guard<std::mutex> hold(m);
    seen.push_back(s);
  }
  // Returns a copy made under the lock, so a test can compare it without holding m.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> hold(m);
    return seen;
  }
};
// The operations below are plain functions that get no test object, so they and the test bodies
// meet in this one instance, built on first use.
Tables &tables() {
  static Tables t;
  return t;
}

// Notes the bind before it answers, so a bind told to fail is still logged.
uint32_t op_bind_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *r) {
  tables().note("bind " + std::to_string(r->table_id));
  return tables().bind_status;
}
uint32_t op_unbind_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                          zil_rtg_shim_rtable_ctx *r) {
  // The reason tells the two ways out apart: 0 when the table itself is unbound, 1 when its
  // client's unbind takes it along.
  tables().note("unbind " + std::to_string(r->table_id) + " reason " +
                std::to_string(r->unbind_reason));
  return tables().unbind_status;
}
uint32_t op_find_id(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, const void *request,
                    void *result) {
  const auto *info = static_cast<const zil_rtg_l3_ucast_rtable_info *>(request);
  tables().note(std::string("find ") + info->vrf + "/" + info->topology);
  // The vrf alone decides; the topology is logged but not compared. On a miss *result is left
  // untouched.
  if (strcmp(info->vrf, "red") != 0) return st::kNotFound;
  *static_cast<uint32_t *>(result) = 42;
  return 0;
}
char *shim_copy(const char *s) {
  // The names have to come from the shim's allocator, because zil_rtg_l3_ucast_rtable_free_attr
  // releases them later. The extra byte holds the terminating NUL.
  auto *p = static_cast<char *>(zil_rtg_shim_malloc(static_cast<uint32_t>(strlen(s) + 1)));
  return strcpy(p, s);
}
uint32_t op_get_attr(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, uint32_t table_id,
                     void *result) {
  // The id op_find_id gives for "red", so a lookup by name leads to a table with attributes; the
  // neighbouring id 41 has none.
  if (table_id != 42) return st::kNotFound;
  auto *a = static_cast<zil_rtg_l3_ucast_rtable_attr *>(result);
  *a = zil_rtg_l3_ucast_rtable_attr{1, 1, 1, shim_copy("red"), shim_copy("blue")};
  return 0;
}

class RtgRtable : public RtgTest {
 protected:
  // With lookups false the two lookup operations stay unset in the registration, and the service
  // has to answer those calls itself.
  void start_tables(bool lookups = true) {
    zil_rtg_shim_registration r = make_reg(1);
    r.ops.bind_rtable_sync = op_bind_rtable;
    r.ops.unbind_rtable = op_unbind_rtable;
    if (lookups) {
      r.ops.rtable_find_id = op_find_id;
      r.ops.rtable_get_attr = op_get_attr;
    }
    register_shim(r);
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
};

TEST_F(RtgRtable, BindRefusals) {
  start_tables();
  zil_rtg_clienth h = bind_up("c");
  // No dispatch manager is given, so the result is waited for and collected through the future
  // instead of arriving in a callback.
  zil_async_req req = make_req(nullptr);
  uint32_t t = 0;
  future f{};
  EXPECT_EQ(zil_rtg_bind_rtable_async(0, 1, &req, &t, &f), st::kInvalid);
  EXPECT_EQ(zil_rtg_bind_rtable_async(h, 1, nullptr, &t, &f), st::kInvalid);
  EXPECT_EQ(zil_rtg_bind_rtable_async(h, 1, &req, nullptr, &f), st::kInvalid);
  EXPECT_EQ(zil_rtg_bind_rtable_async(h, 1, &req, &t, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_bind_rtable_async(h + 1, 1, &req, &t, &f), st::kInvalid) << "no client";
  zil_async_req bad = req;
  bad.magic = 0;
  EXPECT_EQ(zil_rtg_bind_rtable_async(h, 1, &bad, &t, &f), st::kBadMagic);
  // None of the refusals above wrote a handle: t still has its starting value.
  EXPECT_EQ(t, 0u);
  // The bind's own request ends once its runner's post function has run.
  EXPECT_TRUE(zil::test::eventually([] { return requests_in_use() == 0; }))
      << "a refused bind leaves no request";

  // A client whose bind is still pending is not up.
  shim().answer = Answer::kPending;
  zil_rtg_bind_attr a = make_attr("pending");
  zil_rtg_clienth p = 0;
  ASSERT_EQ(zil_rtg_bind_async(&a, nullptr, &req, &p, &f), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_bind_result br{};
  // Collecting succeeds, since the shim did answer; the answer was "pending", so the client itself
  // stays not up and the next two calls are refused for that reason.
  EXPECT_EQ(zil_rtg_bind_get_result(&f, &br), 0u);
  EXPECT_EQ(zil_rtg_bind_rtable_async(p, 1, &req, &t, &f), kNotUp);
  EXPECT_EQ(zil_rtg_rtable_find_handle(p, 1, &t), kNotUp);
  shim().answer = Answer::kOk;
  // A client that never came up is unbound like one that did.
  EXPECT_EQ(zil_rtg_unbind(&p), 0u);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgRtable, ATableIsUsableOnceItsResultIsCollected) {
  start_tables();
  zil_rtg_clienth h = bind_up("c");
  zil_async_req req = make_req(nullptr);
  uint32_t t = 0;
  future f{};
  ASSERT_EQ(zil_rtg_bind_rtable_async(h, 0, &req, &t, &f), 0u) << "table id 0 is a table id";
  // The handle is there as soon as the call returns, before any result. Zero means no handle,
  // whereas zero as a table id is valid.
  ASSERT_NE(t, 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  // Starts at 99 so that the 0 read after collection proves the call wrote it.
  uint32_t id = 99;
  EXPECT_EQ(zil_rtg_rtable_get_id(t, &id), kNotUp) << "pending until collected";
  uint32_t found = 0;
  // Finding a handle does not need the bind's result to be collected; reading the id and creating
  // a list do, and both give kNotUp until then.
  EXPECT_EQ(zil_rtg_rtable_find_handle(h, 0, &found), 0u) << "a pending table is found";
  EXPECT_EQ(found, t);
  zil_rtg_rlist *l = nullptr;
  EXPECT_EQ(zil_rtg_create_rlist(t, 0, &l), kNotUp);
  zil_rtg_bind_rtable_result r{};
  // This call makes the table usable and ends the request in one step, which is why a second
  // collection finds nothing.
  EXPECT_EQ(zil_rtg_bind_rtable_get_result(&f, &r), 0u);
  EXPECT_EQ(zil_rtg_bind_rtable_get_result(&f, &r), st::kNotFound) << "the request has ended";
  EXPECT_EQ(r.rtableh, t);
  EXPECT_EQ(zil_rtg_rtable_get_id(t, &id), 0u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(zil_rtg_rtable_get_id(t, nullptr), st::kInvalid);
  // Takes the address because a successful unbind sets the handle to 0.
  EXPECT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(tables().get(), (std::vector<std::string>{"bind 0", "unbind 0 reason 0"}));
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgRtable, AFailedBindLeavesAWithdrawnHandle) {
  start_tables();
  zil_rtg_clienth h = bind_up("c");
  tables().bind_status = kShimFailed;
  zil_async_req req = make_req(nullptr);
  uint32_t t = 0;
  future f{};
  // The call returns 0 although the shim will refuse: the refusal travels in the result record,
  // not in the return value.
  ASSERT_EQ(zil_rtg_bind_rtable_async(h, 5, &req, &t, &f), 0u);
  ASSERT_EQ(zil_async_wait(&f), 0u);
  zil_rtg_bind_rtable_result r{};
  EXPECT_EQ(zil_rtg_bind_rtable_get_result(&f, &r), 0u) << "the layer reached the shim";
  EXPECT_EQ(r.op_status, kShimFailed);
  uint32_t id = 0;
  // Gives kInvalid, not the kNotUp of a table still pending: collecting the failed result has
  // already withdrawn the handle.
  EXPECT_EQ(zil_rtg_rtable_get_id(t, &id), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind_rtable(&t), st::kInvalid) << "nothing left to unbind";
  // A table whose bind failed gets no unbind operation, so the back end need not undo anything for
  // it.
  EXPECT_EQ(tables().get(), (std::vector<std::string>{"bind 5"}));
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgRtable, FindHandleIsPerClientInHandleOrder) {
  start_tables();
  zil_rtg_clienth a = bind_up("a");
  zil_rtg_clienth b = bind_up("b");
  const uint32_t a1 = bind_table(a, 7);
  // One client may bind the same table id twice; each bind gives its own handle, and a lookup by
  // id returns the first.
  const uint32_t a2 = bind_table(a, 7);
  const uint32_t b1 = bind_table(b, 8);
  uint32_t found = 0;
  EXPECT_EQ(zil_rtg_rtable_find_handle(a, 7, &found), 0u);
  EXPECT_EQ(found, a1) << "the first of two tables with one id";
  EXPECT_EQ(zil_rtg_rtable_find_handle(a, 8, &found), st::kNotFound) << "b's table";
  EXPECT_EQ(zil_rtg_rtable_find_handle(b, 8, &found), 0u);
  EXPECT_EQ(found, b1);
  EXPECT_EQ(zil_rtg_rtable_find_handle(a, 7, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_rtable_find_handle(0, 7, &found), st::kInvalid);
  // The client's unbind takes its tables (reason 1); an unbind of one of
  // them afterwards finds no table.
  uint32_t stale = a2;
  EXPECT_EQ(zil_rtg_unbind(&a), 0u);
  EXPECT_EQ(zil_rtg_unbind_rtable(&stale), st::kInvalid);
  // A refused unbind leaves the caller's handle as it was, unlike a successful one.
  EXPECT_EQ(stale, a2);
  const std::vector<std::string> seen = tables().get();
  // One unbind each for a1 and a2. The table of client b has id 8 and stays bound, as the unbind
  // of b1 below shows.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "unbind 7 reason 1"), 2);
  uint32_t t = b1;
  EXPECT_EQ(zil_rtg_unbind_rtable(&t), 0u);
  EXPECT_EQ(zil_rtg_unbind_rtable(nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind(&b), 0u);
}

TEST_F(RtgRtable, TheShimsUnbindResultIsReturned) {
  start_tables();
  zil_rtg_clienth h = bind_up("c");
  uint32_t t = bind_table(h, 3);
  tables().unbind_status = kShimFailed;
  // The shim's status comes back to the caller, but it cannot keep the table alive: the handle is
  // cleared whatever the shim answers.
  EXPECT_EQ(zil_rtg_unbind_rtable(&t), kShimFailed);
  EXPECT_EQ(t, 0u) << "the table is gone all the same";
  tables().unbind_status = 0;
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgRtable, LookupsByNameAndAttributes) {
  start_tables();
  zil_rtg_clienth h = bind_up("c");
  // Left uninitialised, since the init call has to supply the magic and both default names.
  zil_rtg_l3_ucast_rtable_info info;
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_info_init(nullptr), st::kInvalid);
  ASSERT_EQ(zil_rtg_l3_ucast_rtable_info_init(&info), 0u);
  EXPECT_STREQ(info.vrf, "default");
  EXPECT_STREQ(info.topology, "base");
  uint32_t id = 0;
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h, &info, &id), st::kNotFound) << "the shim's answer";
  info.vrf = "red";
  info.topology = "blue";
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h, &info, &id), 0u);
  EXPECT_EQ(id, 42u);
  // A copy that keeps the good names, so the magic is the one thing wrong with it.
  zil_rtg_l3_ucast_rtable_info bad = info;
  bad.magic = 0;
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h, &bad, &id), st::kBadMagic);
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h, nullptr, &id), st::kInvalid);
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h, &info, nullptr), st::kInvalid);
  // Five lookups were made and two are logged: those with a bad magic or a NULL argument were
  // refused before the back end was asked.
  EXPECT_EQ(tables().get(), (std::vector<std::string>{"find default/base", "find red/blue"}));

  zil_rtg_l3_ucast_rtable_attr attr{};
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h, 41, &attr), st::kNotFound);
  ASSERT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h, 42, &attr), 0u);
  EXPECT_EQ(attr.afi, 1u);
  EXPECT_STREQ(attr.vrf, "red");
  EXPECT_STREQ(attr.topology, "blue");
  zil_rtg_l3_ucast_rtable_free_attr(&attr);  // the balance checks both names went
  EXPECT_EQ(attr.vrf, nullptr);
  // NULL is accepted; there is no return value to check, so the test is that the call comes back.
  zil_rtg_l3_ucast_rtable_free_attr(nullptr);
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h, 42, nullptr), st::kInvalid);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

TEST_F(RtgRtable, LookupsTheShimLacks) {
  start_tables(false);
  zil_rtg_clienth h = bind_up("c");
  zil_rtg_l3_ucast_rtable_info info;
  zil_rtg_l3_ucast_rtable_info_init(&info);
  uint32_t id = 0;
  // The service's own answer for an operation the shim did not register, different from the
  // kNotFound a registered operation returns for an unknown table.
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_find_id(h, &info, &id), 0xA000005Fu);
  zil_rtg_l3_ucast_rtable_attr attr{};
  EXPECT_EQ(zil_rtg_l3_ucast_rtable_get_attr(h, 1, &attr), 0xA000005Fu);
  EXPECT_EQ(zil_rtg_unbind(&h), 0u);
}

}  // namespace
