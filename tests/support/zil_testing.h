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

  // Memory types left out of the balance (bit n for type n).
  uint32_t uncounted_types_ = 0;

 private:
  std::array<int64_t, ZIL_MEM_TYPE_COUNT> blocks_at_start_{};
};

// MemoryBalance for the families above the trace facility. The trace
// buffers they make on their first trace live as long as the process, so
// trace memory is left out of their balance; the calling thread's decode
// buffer of error texts, which lives as long as the thread, is made before
// the balance starts.
class FamilyMemoryBalance : public MemoryBalance {
 protected:
  FamilyMemoryBalance() { uncounted_types_ = 1u << ZIL_MEM_ZDT; }
  void SetUp() override;
};

}  // namespace zil::test
