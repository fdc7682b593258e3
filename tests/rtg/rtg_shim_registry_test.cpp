// The shim registry: its refusals in their order, slot reuse, route-list
// operations, and the start and stop of the registered shims.
#include "rtg_test_shim.h"

namespace {

using namespace rtgtest;

ZIL_TEST_SUITE_KEEPS(RtgRegistry, zil::test::mem_bit(ZIL_MEM_ZDT));

// Adds nothing to RtgTest; the tests lean on register_shim, which notes each accepted id in
// registered_ so that TearDown can deregister it.
class RtgRegistry : public RtgTest {};

// Used for slots where only a non-null word matters; it is cast or assigned in, and no test here
// calls it through one.
uint32_t any_op() { return 0; }
uint32_t reg_cb(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_reg_ctx *) { return 0; }
uint32_t ev_cb(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_reg_ctx *,
               zil_rtg_shim_event_record *) {
  return 0;
}
uint32_t rte_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_reg_ctx *,
                  zil_rtg_shim_rtable_ctx *, zil_rtg_shim_event_rte_req *) {
  return 0;
}
uint32_t rte_async(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_reg_ctx *,
                   zil_rtg_shim_rtable_ctx *, zil_rtg_shim_event_rte_req *, uint32_t) {
  return 0;
}

// Leaves all the event pairs empty on purpose: a caller must fill one before the record can be
// accepted, and the refusal cases use exactly that gap.
void with_callbacks(zil_rtg_shim_registration &r) {
  r.ops.register_callbacks = reg_cb;
  r.ops.deregister_callbacks = reg_cb;
  r.ops.event_walk = ev_cb;
  r.ops.event_dtor = ev_cb;
}

struct RefusalCase {
  const char *what;
  void (*change)(zil_rtg_shim_registration &);
  uint32_t want;
};

// Each change is applied to make_reg(2), which shares masks and options 0 with the registered shim
// 1 and so would clash by itself. Cases that expect a refusal from the later operation checks
// therefore set options to 1 to get past the clash, while the magic, scheme and name cases leave
// the clash in place and so show that they are checked first.
const RefusalCase kRefusals[] = {
    {"a record without magic is refused", [](zil_rtg_shim_registration &r) { r.magic = 0; },
     st::kBadMagic},
    {"the multicast scheme is refused, before the name is looked at",
     [](zil_rtg_shim_registration &r) { r.scheme = 2; r.name = nullptr; }, kUnsupported},
    {"a shim without a name is refused", [](zil_rtg_shim_registration &r) { r.name = nullptr; },
     st::kInvalid},
    {"an empty name is refused", [](zil_rtg_shim_registration &r) { r.name = ""; },
     st::kInvalid},
    {"an id in use clashes, before the operations are checked",
     [](zil_rtg_shim_registration &r) { r.shim_id = 1; r.afi_mask = 0x10; r.ops.unbind = nullptr; },
     st::kExists},
    {"overlapping masks with equal options clash",
     [](zil_rtg_shim_registration &r) { r.afi_mask = 0x2; }, st::kExists},
    {"a shim without unbind is refused",
     [](zil_rtg_shim_registration &r) { r.options = 1; r.ops.unbind = nullptr; }, st::kInvalid},
    {"both bind operations are refused",
     [](zil_rtg_shim_registration &r) { r.options = 1; r.ops.bind_async = op_bind_async; },
     st::kInvalid},
    {"neither bind operation is refused",
     [](zil_rtg_shim_registration &r) { r.options = 1; r.ops.bind_sync = nullptr; }, st::kInvalid},
    {"neither get_routes operation is refused",
     [](zil_rtg_shim_registration &r) { r.options = 1; r.ops.get_routes_sync = nullptr; },
     st::kInvalid},
    {"register_callbacks without an event pair is refused",
     [](zil_rtg_shim_registration &r) { r.options = 1; with_callbacks(r); }, st::kInvalid},
    {"an event pair with both set is refused",
     [](zil_rtg_shim_registration &r) {
       r.options = 1;
       with_callbacks(r);
       r.ops.event_rte_upd_sync = rte_sync;
       r.ops.event_rte_upd_async = rte_async;
     },
     st::kInvalid},
    {"register_callbacks without event_dtor is refused",
     [](zil_rtg_shim_registration &r) {
       r.options = 1;
       with_callbacks(r);
       // One well-formed pair, so that the missing event_dtor is the only reason left to refuse.
       r.ops.event_rte_upd_sync = rte_sync;
       r.ops.event_dtor = nullptr;
     },
     st::kInvalid},
};

TEST_F(RtgRegistry, RefusalsInTheirOrderChangeNothing) {
  register_shim(make_reg(1));
  for (const RefusalCase &c : kRefusals) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case keeps one change from leaking into the next.
    zil_rtg_shim_registration r = make_reg(2);
    c.change(r);
    // Called directly because register_shim asserts success and would note the id for TearDown.
    EXPECT_EQ(zil_rtg_shim_register(&r), c.want);
    EXPECT_EQ(zil_rtg_get_num_reg_shims(), 1u);
  }
  EXPECT_EQ(zil_rtg_shim_register(nullptr), st::kInvalid);
}

TEST_F(RtgRegistry, AcceptedShapes) {
  // Overlapping masks with other options do not clash.
  register_shim(make_reg(1));
  // Both masks are 0x3; only options 1 against 0 keeps the two apart.
  register_shim(make_reg(2, false, 0x3, 1));
  // One event pair is enough, and the third pair counts.
  zil_rtg_shim_registration r = make_reg(3, false, 0x10);
  with_callbacks(r);
  r.ops.event_reserved_async = reinterpret_cast<void (*)(void)>(any_op);
  register_shim(r);
  // Without register_callbacks the event words are not looked at.
  zil_rtg_shim_registration loose = make_reg(4, false, 0x20);
  // Both halves of a pair are set, which is refused once register_callbacks is present.
  loose.ops.event_rte_upd_sync = rte_sync;
  loose.ops.event_rte_upd_async = rte_async;
  register_shim(loose);
  EXPECT_EQ(zil_rtg_get_num_reg_shims(), 4u);
}

TEST_F(RtgRegistry, SeventhShimFindsNoRoom) {
  // The masks run from 0x2 to 0x40 and the seventh takes 0x100, so no two overlap and only the
  // lack of room can refuse it.
  for (uint32_t id = 1; id <= 6; ++id) register_shim(make_reg(id, false, 1u << id));
  zil_rtg_shim_registration r = make_reg(7, false, 0x100);
  EXPECT_EQ(zil_rtg_shim_register(&r), st::kNoRoom);
  EXPECT_EQ(zil_rtg_shim_deregister(9), st::kNotFound);
}

TEST_F(RtgRegistry, RefusedWhileTheServiceIsUpEvenWhenInvalid) {
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  zil_rtg_shim_registration r = make_reg(1);
  // A bad magic alone would give kBadMagic; kBusy shows that the running service is checked first.
  r.magic = 0;
  EXPECT_EQ(zil_rtg_shim_register(&r), st::kBusy);
  ASSERT_EQ(zil_netinfra_fini(), 0u);
  register_shim(make_reg(1));
}

TEST_F(RtgRegistry, FreedSlotIsTakenAgainAndShimsStartInSlotOrder) {
  register_shim(make_reg(1, false, 0x1));
  register_shim(make_reg(2, false, 0x2));
  ASSERT_EQ(zil_rtg_shim_deregister(1), 0u);
  // Shim 1 was deregistered by hand, so its id must go from the list or TearDown would deregister
  // it a second time.
  registered_.erase(registered_.begin());
  // Reuses mask 0x1, which is free again now that shim 1 is gone.
  register_shim(make_reg(5, false, 0x1));
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  EXPECT_NE(shim().init_zdm, 0u) << "a shim starts with the machinery's dispatch manager";
  EXPECT_EQ(shim().init_zdm, zil_async_impl_get_zdm());
  ASSERT_EQ(zil_netinfra_fini(), 0u);
  // Shim 5 comes before shim 2 although it registered later, because it sits in the freed first
  // slot. Stopping follows the same slot order, not the reverse.
  const std::vector<std::string> want = {"init 5", "init 2", "fini 5", "fini 2"};
  EXPECT_EQ(shim().get_calls(), want);
}

TEST_F(RtgRegistry, FailingInitStopsTheShimsBelowAndStartsNoneAbove) {
  shim().init_rc = kShimFailed;  // the shim with id 3 fails
  for (uint32_t id = 1; id <= 5; ++id) register_shim(make_reg(id, false, 1u << id));
  EXPECT_EQ(zil_netinfra_init(0), kShimFailed);
  // op_init logs before it returns its failure, so "init 3" appears, but a shim whose init failed
  // gets no fini. Shims 4 and 5 leave no trace.
  const std::vector<std::string> want = {"init 1", "init 2", "init 3", "fini 1", "fini 2"};
  EXPECT_EQ(shim().get_calls(), want);
  EXPECT_EQ(zil_netinfra_is_init(), 0u);
  EXPECT_EQ(zil_async_impl_get_zdm(), 0u) << "the machinery is stopped again";
}

TEST_F(RtgRegistry, RouteListOperationsAllOrNoneAndOnce) {
  register_shim(make_reg(1));
  zil_rtg_shim_registration_rlist r;
  ASSERT_EQ(zil_rtg_shim_registration_rlist_init(&r), 0u);
  for (auto &fn : r.upd) fn = any_op;
  r.upd[11] = nullptr;
  EXPECT_EQ(zil_rtg_shim_register_rlist(1, &r), st::kInvalid) << "11 of 12 update words";
  r.upd[11] = any_op;
  r.get[0] = any_op;
  EXPECT_EQ(zil_rtg_shim_register_rlist(1, &r), st::kInvalid) << "1 of 9 get-routes words";
  // With no get-routes word set the record is valid again, so the next refusal can only come from
  // the unknown id 2.
  r.get[0] = nullptr;
  EXPECT_EQ(zil_rtg_shim_register_rlist(2, &r), st::kNotFound);
  // Succeeds after three refusals, so a refused attempt does not use up the shim's single
  // route-list registration.
  EXPECT_EQ(zil_rtg_shim_register_rlist(1, &r), 0u);
  EXPECT_EQ(zil_rtg_shim_register_rlist(1, &r), st::kExists);
  // The shim already has its list, yet kBadMagic is expected instead of kExists: the magic is
  // checked before the duplicate.
  r.magic = 0;
  EXPECT_EQ(zil_rtg_shim_register_rlist(1, &r), st::kBadMagic);
}

}  // namespace
