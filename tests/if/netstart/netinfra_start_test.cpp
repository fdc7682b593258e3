// Starting and stopping the network service: its states, its order of
// steps and what a failing step undoes.
#include <zil/zil_async.h>
#include <zil/zil_netinfra.h>

#include <thread>

#include "../rtg/rtg_test_shim.h"

namespace {

using namespace rtgtest;

// Takes the network service through start, stop and repeated or failing calls, and reads its state
// back from zil_netinfra_is_init. The async machinery's handle serves as a second witness: it is
// nonzero while the service is up and zero once it is down. A recording routing shim shows when
// routing is started and stopped, and a shim told to fail shows what a broken start undoes. The
// last test races two starts against each other.
ZIL_TEST_SUITE_KEEPS(NetinfraStart, zil::test::mem_bit(ZIL_MEM_ZDT));

class NetinfraStart : public RtgTest {};

TEST_F(NetinfraStart, StatesAndRepeats) {
  EXPECT_EQ(zil_netinfra_fini(), st::kNotFound) << "before any start";
  ASSERT_EQ(zil_netinfra_init(0), 0u) << "no routing or policy shim: nothing to start";
  EXPECT_EQ(zil_netinfra_is_init(), 1u);
  EXPECT_NE(zil_async_impl_get_zdm(), 0u);
  EXPECT_EQ(zil_netinfra_init(0), st::kBusy);
  EXPECT_EQ(zil_netinfra_fini(), 0u);
  EXPECT_EQ(zil_netinfra_is_init(), 0u);
  EXPECT_EQ(zil_async_impl_get_zdm(), 0u);
  EXPECT_EQ(zil_netinfra_fini(), st::kNotFound) << "twice in a row";
  // A stopped service can be started again, and the argument 7 is accepted just as 0 is.
  ASSERT_EQ(zil_netinfra_init(7), 0u);
  EXPECT_EQ(zil_netinfra_is_init(), 1u);
}

TEST_F(NetinfraStart, RoutingStartsOnTheMachineryAndStopsWithTheService) {
  register_shim(make_reg(1));
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  EXPECT_EQ(shim().init_zdm, zil_async_impl_get_zdm()) << "the machinery starts before routing";
  zil_rtg_shim_registration late = make_reg(2, false, 0x10);
  EXPECT_EQ(zil_rtg_shim_register(&late), st::kBusy) << "registration closes while up";
  ASSERT_EQ(zil_netinfra_fini(), 0u);
  const std::vector<std::string> want = {"init 1", "fini 1"};
  // Shim 2 was refused, so neither its start nor its stop may appear in the list.
  EXPECT_EQ(shim().get_calls(), want);
}

TEST_F(NetinfraStart, FailedRoutingStartStopsTheMachineryAndMayBeRepeated) {
  shim().init_rc = kShimFailed;  // the shim with id 3 fails
  register_shim(make_reg(3));
  EXPECT_EQ(zil_netinfra_init(0), kShimFailed);
  EXPECT_EQ(zil_netinfra_is_init(), 0u);
  EXPECT_EQ(zil_async_impl_get_zdm(), 0u);
  // A failed start counts as no start, so there is nothing for a stop to find.
  EXPECT_EQ(zil_netinfra_fini(), st::kNotFound);
  shim().init_rc = 0;
  ASSERT_EQ(zil_netinfra_init(0), 0u);
  EXPECT_EQ(zil_netinfra_is_init(), 1u);
}

TEST_F(NetinfraStart, ConcurrentStartsStartOnce) {
  register_shim(make_reg(1));
  uint32_t rc[2] = {1, 1};
  std::thread a([&] { rc[0] = zil_netinfra_init(0); });
  std::thread b([&] { rc[1] = zil_netinfra_init(0); });
  a.join();
  b.join();
  // Success is 0, so the sum equals kBusy whichever thread wins. Two successes would add up to 0
  // and two refusals to twice kBusy.
  EXPECT_EQ(rc[0] + rc[1], st::kBusy) << "one start succeeds, the other finds it done";
  const std::vector<std::string> want = {"init 1"};
  EXPECT_EQ(shim().get_calls(), want);
}

}  // namespace
