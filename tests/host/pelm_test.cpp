// The VRF manager client stand-in: the default VRF and its tables, VRFs and
// tables loaded through the control header, lookups both ways, the VRF of
// an interface, counted opens and injected failures.
#include <morv/pelm.h>
#include <morv/pelm_ctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(Pelm, TheDefaultVrfHasItsBaseTables) {
  EXPECT_EQ(pelm_context_get_table_id("default", 1, "base"), PELM_DEFAULT_TABLE_ID_V4);
  EXPECT_EQ(pelm_context_get_table_id("default", 2, "base"), PELM_DEFAULT_TABLE_ID_V6);
  EXPECT_EQ(pelm_context_get_table_id("default", 3, "base"), 0u);
  EXPECT_EQ(pelm_context_get_table_id("default", 1, "multicast"), 0u);
  EXPECT_EQ(pelm_context_get_table_id("red", 1, "base"), 0u);
  char vrf[33], table[33];
  ASSERT_EQ(pelm_get_vrf_name_table_name(PELM_DEFAULT_TABLE_ID_V6, vrf, table), 1u);
  EXPECT_STREQ(vrf, "default");
  EXPECT_STREQ(table, "base");
  EXPECT_EQ(pelm_get_vrf_name_table_name(0, vrf, table), 0u);
  EXPECT_EQ(pelm_get_context_id("default"), PELM_DEFAULT_CONTEXT_ID);
}

TEST(Pelm, LoadedVrfsAnswerByNameByIdAndByTable) {
  ASSERT_EQ(host_pelm_add_vrf("red", 7), 0);
  ASSERT_EQ(host_pelm_add_table("red", 1, "base", 0x107), 0);
  ASSERT_EQ(host_pelm_add_table("red", 2, "base", 0x80000107u), 0);
  EXPECT_EQ(pelm_context_get_table_id("red", 1, "base"), 0x107u);
  EXPECT_EQ(pelm_context_get_table_id("red", 2, "base"), 0x80000107u);
  char vrf[33], table[33];
  ASSERT_EQ(pelm_get_vrf_name_table_name(0x107, vrf, table), 1u);
  EXPECT_STREQ(vrf, "red");
  EXPECT_EQ(pelm_get_context_id("red"), 7u);
  char name[PELM_NAME_SIZE];
  EXPECT_EQ(pelm_get_context_name(7, name), 1u);
  EXPECT_STREQ(name, "red");
  // Unknown: "<unknown>" over its ten bytes, NUL included.
  EXPECT_EQ(pelm_get_context_name(8, name), 0u);
  EXPECT_EQ(std::memcmp(name, "<unknown>", 10), 0);
  EXPECT_EQ(pelm_get_context_id("blue"), 0u);
  // Refusals: names, identifiers and tables in use; names that do not fit.
  struct Refusal {
    const char *what;
    int rc;
    int err;
  };
  // The calls run in the order listed while the array is being built, and the loop below only
  // looks at results already taken. Every attempt to add blue is refused, so the later row that
  // gives blue a table still finds no such VRF.
  const Refusal refusals[] = {
      {"a second red", host_pelm_add_vrf("red", 9), EEXIST},
      {"identifier 7 again", host_pelm_add_vrf("blue", 7), EEXIST},
      {"identifier 0", host_pelm_add_vrf("blue", 0), EINVAL},
      {"32 characters", host_pelm_add_vrf("0123456789abcdef0123456789abcdef", 9), EINVAL},
      {"table ID in use", host_pelm_add_table("default", 1, "multicast", 0x107), EEXIST},
      {"table of no VRF", host_pelm_add_table("blue", 1, "base", 0x200), ENOENT},
      {"family 3", host_pelm_add_table("red", 3, "x", 0x201), EINVAL},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.rc, -1);
  }
  // Removed, a VRF takes its tables with it.
  ASSERT_EQ(host_pelm_remove_vrf("red"), 0);
  // The lookup by table ID has to forget the table too, not just the lookup by VRF name.
  EXPECT_EQ(pelm_get_vrf_name_table_name(0x107, vrf, table), 0u);
  EXPECT_EQ(pelm_context_get_table_id("red", 1, "base"), 0u);
}

TEST(Pelm, AnInterfaceInNoVrfIsInTheDefault) {
  ASSERT_EQ(host_pelm_add_vrf("green", 5), 0);
  ASSERT_EQ(host_pelm_set_if_vrf(40, "green"), 0);
  pelm_context_info info;
  ASSERT_EQ(pelm_if_get_context_info(40, &info), 1u);
  EXPECT_EQ(info.context_id, 5u);
  EXPECT_STREQ(info.name, "green");
  EXPECT_EQ(pelm_if_get_context_info(41, &info), 0u);
  // The structure still held 5 from the call before, so a 0 here shows that a failed lookup
  // overwrites it.
  EXPECT_EQ(info.context_id, 0u);
  // A null name takes the interface out of its VRF, after which it answers like interface 41,
  // which was never put in one.
  ASSERT_EQ(host_pelm_set_if_vrf(40, nullptr), 0);
  EXPECT_EQ(pelm_if_get_context_info(40, &info), 0u);
  EXPECT_EQ(host_pelm_set_if_vrf(40, "none"), -1);
}

TEST(Pelm, OpensAndClosesAreCountedAndFailuresInjected) {
  host_pelm_fail_next(HOST_PELM_API_INIT, 1);
  EXPECT_EQ(pelm_api_init(), 0u);
  EXPECT_EQ(pelm_api_init(), 1u);
  pelm_api_close();
  // The open that was made to fail is counted as well. The exact number needs a process in which
  // nothing else has opened the client.
  EXPECT_EQ(host_pelm_inits(), 2u);
  EXPECT_EQ(host_pelm_closes(), 1u);
  host_pelm_fail_next(HOST_PELM_CONTEXT_GET_TABLE_ID, 1);
  EXPECT_EQ(pelm_context_get_table_id("default", 1, "base"), 0u);
  EXPECT_EQ(pelm_context_get_table_id("default", 1, "base"), PELM_DEFAULT_TABLE_ID_V4);
  host_pelm_fail_next(HOST_PELM_GET_VRF_NAME_TABLE_NAME, 1);
  char vrf[33], table[33];
  EXPECT_EQ(pelm_get_vrf_name_table_name(PELM_DEFAULT_TABLE_ID_V4, vrf, table), 0u);
  host_pelm_fail_next(HOST_PELM_GET_CONTEXT_NAME, 1);
  char name[PELM_NAME_SIZE];
  EXPECT_EQ(pelm_get_context_name(PELM_DEFAULT_CONTEXT_ID, name), 0u);
  // The context exists, but an injected failure fills in the same text as an unknown identifier,
  // so the caller's buffer is still a valid string.
  EXPECT_STREQ(name, "<unknown>");
}

}  // namespace
