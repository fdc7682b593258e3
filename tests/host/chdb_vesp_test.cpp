// The chassis database and the partition part of the system manager in
// the host stand-in: zero answers until set, one chassis model for both
// chassis-type calls, MAC addresses per partition.
#include <morv/chdb.h>
#include <morv/chdb_ctl.h>
#include <morv/vesp.h>
#include <morv/vesp_ctl.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Chdb, AnswersZeroUntilSetThenTheModel) {
  int32_t type = -1;
  EXPECT_EQ(chdb_get_pfm_chassis(&type), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(chdb_get_max_slot(), 0);
  EXPECT_EQ(chdb_get_num_ps_from_chassis_type(0), 0);
  const host_chdb_chassis c{0, 17, 16, 6, 4, 3};
  host_chdb_set_chassis(&c);
  EXPECT_EQ(chdb_get_chassis_type(&type), 0);
  EXPECT_EQ(type, 17);
  EXPECT_EQ(chdb_get_max_slot(), 16);
  EXPECT_EQ(chdb_get_max_slot_fabric(), 6);
  EXPECT_EQ(chdb_get_num_ps_from_chassis_type(17), 4);
  EXPECT_EQ(chdb_get_num_fan_from_chassis_type(17), 3);
  EXPECT_EQ(chdb_get_num_fan_from_chassis_type(5), 0);  // another type has none
  const host_chdb_chassis broken{2, 17, 0, 0, 0, 0};
  host_chdb_set_chassis(&broken);
  type = -1;
  EXPECT_EQ(chdb_get_pfm_chassis(&type), 2);
  EXPECT_EQ(type, -1);
  EXPECT_NE(chdb_get_chassis_type(nullptr), 0);
  host_chdb_set_chassis(nullptr);
}

TEST(VespPartition, MacAddressesArePerPartition) {
  int32_t status = 0;
  EXPECT_EQ(vesp_kcx_get(), 0u);
  EXPECT_EQ(kcx_mac_addr_get(0, &status), nullptr);
  EXPECT_NE(status, 0);
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  ASSERT_EQ(host_vesp_set_mac(4, mac), 0);
  host_vesp_set_kcx(0x12340004u);
  EXPECT_EQ(vespcmn_kcx_id_get(), 4u);
  const uint8_t *got = kcx_mac_addr_get(vespcmn_kcx_id_get(), &status);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::memcmp(got, mac, 6), 0);
  ASSERT_EQ(host_vesp_set_mac(4, nullptr), 0);
  EXPECT_EQ(kcx_mac_addr_get(4, &status), nullptr);
  host_vesp_set_kcx(0);
}

}  // namespace
