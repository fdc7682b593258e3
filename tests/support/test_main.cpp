// The one main of every test program: each test process gets its own
// shared-memory prefix and leaves no object behind.
#include <gtest/gtest.h>

#include "zil_testing.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  zil::test::remove_shm_objects();
  return result;
}
