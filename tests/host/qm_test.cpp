// The interface manager stand-in's map between interface indexes and
// descriptors: both directions, unknown numbers, refusals, failures.
#include <morv/qm.h>
#include <morv/qm_ctl.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Qm, IndexesAndDescriptorsMapBothWays) {
  ASSERT_EQ(host_qm_add_if(3, 0x3003), 0);
  ASSERT_EQ(host_qm_add_if(4, 0x4004), 0);
  uint32_t out = 0;
  ASSERT_EQ(qm_get_ifindex_frm_iod(0x3003, &out), 0);
  EXPECT_EQ(out, 3u);
  ASSERT_EQ(qm_get_iod_frm_ifindex(4, &out), 0);
  EXPECT_EQ(out, 0x4004u);
  out = 77;
  EXPECT_NE(qm_get_ifindex_frm_iod(0x5005, &out), 0);
  EXPECT_NE(qm_get_iod_frm_ifindex(0, &out), 0);
  EXPECT_EQ(out, 77u);  // unchanged on failure
  EXPECT_NE(qm_get_iod_frm_ifindex(3, nullptr), 0);
  // An index or a descriptor in use, or 0, is refused; removed, both directions go.
  EXPECT_EQ(host_qm_add_if(3, 0x9009), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(host_qm_add_if(9, 0x4004), -1);
  EXPECT_EQ(host_qm_add_if(0, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(host_qm_remove_if(3), 0);
  EXPECT_NE(qm_get_ifindex_frm_iod(0x3003, &out), 0);
  EXPECT_NE(qm_get_iod_frm_ifindex(3, &out), 0);
  EXPECT_EQ(host_qm_remove_if(3), -1);
  host_qm_fail_next(HOST_QM_GET_IOD_FRM_IFINDEX, 1);
  EXPECT_NE(qm_get_iod_frm_ifindex(4, &out), 0);
  EXPECT_EQ(qm_get_iod_frm_ifindex(4, &out), 0);
}

}  // namespace
