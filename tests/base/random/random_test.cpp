/*
 * Checks random draws against their range, a repeated seed against its sequence, and the version
 * number against the version text.
 */
#include <zil/zil_random.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

TEST(Random, BoundedDrawStaysInItsRange) {
  for (int i = 0; i < 1000; ++i) {
    // The upper bound is exclusive, so 5 is the only possible result.
    EXPECT_EQ(zil_random_bounded_uint32(5, 6), 5u);
    const uint32_t v = zil_random_bounded_uint32(1, 99999);
    EXPECT_GE(v, 1u);
    EXPECT_LT(v, 99999u);
  }
}

TEST(Random, ZeroWidthRangeGivesItsLowerBound) {
  EXPECT_EQ(zil_random_bounded_uint32(7, 7), 7u);
  EXPECT_EQ(zil_random_bounded_uint32(0, 0), 0u);
}

TEST(Random, SameSeedRepeatsTheSequence) {
  auto draw = [] {
    std::vector<uint32_t> values;
    for (int i = 0; i < 16; ++i) values.push_back(zil_random_uint32());
    return values;
  };
  zil_random_set_seed(42);
  const auto first = draw();
  zil_random_set_seed(42);
  EXPECT_EQ(draw(), first);
}

// The text is the project's version; the number has one byte per part.
TEST(Version, TextAndNumberAgree) {
  EXPECT_STREQ(zil_get_version(), ZIL_PROJECT_VERSION);
  // Parts absent from the text stay 0, so 1.2 would give 0x01020000.
  unsigned parts[4] = {0, 0, 0, 0};
  ASSERT_GE(std::sscanf(zil_get_version(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2],
                        &parts[3]),
            2);
  EXPECT_EQ(zil_get_version_id(), (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}
