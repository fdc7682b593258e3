// The one main of every test program: each test process gets its own
// shared-memory prefix and leaves no object behind.
#include <gtest/gtest.h>

#include <zil/zil_ppm.h>

#include "zil_testing.h"

int main(int argc, char **argv) {
  zil_ppm_set_string("zil.shm.root", zil::test::shm_root().c_str());
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  zil::test::remove_shm_objects();
  return result;
}
