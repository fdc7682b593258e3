// The network service's state: the initialised flag and the one registered
// dispatch manager.
#include <gtest/gtest.h>
#include <zil/zil_dm.h>
#include <zil/zil_netinfra.h>

#include "zil_testing.h"

namespace {

using zil::test::status::kInvalid;
constexpr uint32_t kAlready = zil::test::status::kBusy;

// The trace buffers of a first trace, the main thread's decode buffer of
// the codes it traces and the dispatch manager's process-wide state live as
// long as the process.
ZIL_TEST_SUITE_KEEPS(Netinfra, zil::test::mem_bit(ZIL_MEM_ZDT) | zil::test::mem_bit(ZIL_MEM_UTILS));

zdmh make_zdm() {
  zdmh h = 0;
  EXPECT_EQ(zil_dm_create(&h, "netinfra test", 1), 0);
  return h;
}

TEST(Netinfra, NotUpAndNothingRegisteredAtLoad) {
  EXPECT_EQ(zil_netinfra_is_init(), 0u);
  EXPECT_EQ(zil_netinfra_get_zdm(), 0u);
}

TEST(Netinfra, RegistersOneLiveZdmOnce) {
  zdmh dead = make_zdm();
  const zdmh dead_value = dead;
  ASSERT_EQ(zil_dm_destroy(&dead), 0);
  for (zdmh h : {zdmh{0}, dead_value, zdmh{0x7FFF0001u}}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(zil_netinfra_register_zdm(h), kInvalid);
    EXPECT_EQ(zil_netinfra_get_zdm(), 0u) << "a refused handle changes nothing";
  }
  zdmh first = make_zdm();
  zdmh second = make_zdm();
  ASSERT_EQ(zil_netinfra_register_zdm(first), 0u);
  EXPECT_EQ(zil_netinfra_get_zdm(), first);
  EXPECT_EQ(zil_netinfra_register_zdm(first), kAlready) << "the same handle again";
  EXPECT_EQ(zil_netinfra_register_zdm(second), kAlready);
  EXPECT_EQ(zil_netinfra_get_zdm(), first);
  zil_dm_destroy(&second);
  zil_dm_destroy(&first);
  EXPECT_EQ(zil_netinfra_is_init(), 0u);
}

}  // namespace
