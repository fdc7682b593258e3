// Shared helpers of the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <zil/zil_mem.h>

#include <array>
#include <cstdint>
#include <string>

namespace zil::test {

// The "zil.shm.root" prefix of this test process: "/zil-test.<pid>.".
// Every shared-memory object a test creates under it is removed when the
// process ends.
const std::string &shm_root();

// Remove every shared-memory object under this process's prefix.
void remove_shm_objects();

// Blocks of the library (ZIL_MEM_LIBRARY_ID) that the tracker counts as out,
// by memory type.
std::array<int64_t, ZIL_MEM_TYPE_COUNT> library_blocks();

// A fixture that catches leaks: the library's blocks of every memory type
// are the same when the test ends as when it began. Derive a test's fixture
// from it, and call its SetUp and TearDown when overriding them.
class MemoryBalance : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::array<int64_t, ZIL_MEM_TYPE_COUNT> blocks_at_start_{};
};

}  // namespace zil::test
