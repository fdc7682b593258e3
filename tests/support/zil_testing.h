// Shared helpers of the unit tests: this process's shared-memory prefix and
// the memory balance that the shared test main checks around every test.
// The rest of the kit: zil_child.h (a body in a child process and its
// verdict), zil_wait.h (bounded waits, a latch) and zil_status.h (status
// codes by name).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <zil/zil_mem.h>

#include <array>
#include <cstdint>
#include <string>

#include "zil_child.h"
#include "zil_status.h"
#include "zil_wait.h"

namespace zil::test {

// The "zil.shm.root" prefix of a test process: "/zil-test.<pid>.". Every
// shared-memory object a test creates under it is removed when the process
// ends.
std::string shm_root(pid_t pid = getpid());

// Remove every shared-memory object under a process's prefix (by default
// this process's).
void remove_shm_objects(pid_t pid = getpid());

// Blocks of the library (ZIL_MEM_LIBRARY_ID) that the tracker counts as out,
// by memory type.
std::array<int64_t, ZIL_MEM_TYPE_COUNT> library_blocks();

// The bit of a memory type in a set of types.
constexpr uint32_t mem_bit(zil_mem_type type) { return 1u << type; }

// Memory balance. The test main has every test, its fixture included, end
// with the library's blocks of every memory type as they were when it
// began; the blocks that detached threads give back as they end are waited
// for (bounded). A test that failed already is not checked again.
//
// State that lives as long as the process (the trace buffers that a family
// makes on its first trace) is made by whichever test of a process comes
// first, so a suite names the types it may keep, once, beside its tests:
//
//   ZIL_TEST_SUITE_KEEPS(DmPool, mem_bit(ZIL_MEM_ZDT));
//
// Suites of instantiated (TEST_P) and typed tests are named without their
// prefix and index.
#define ZIL_TEST_SUITE_KEEPS(suite, types)                                             \
  [[maybe_unused]] static const bool zil_test_keeps_##suite##_ =                        \
      ::zil::test::keep_memory_types(#suite, (types))
bool keep_memory_types(const char *suite, uint32_t types);

// The listener that the test main registers.
testing::TestEventListener *make_memory_balance_listener();

// Start the running test's balance again from the counts of now, leaving
// uncounted types out of it as well: for a fixture that first makes state
// that the process keeps (a dispatch manager's process-wide state, the
// calling thread's buffers).
void restart_memory_balance(uint32_t uncounted_types);

// A fixture that starts the balance in its SetUp (after what a derived
// SetUp made before calling it) and leaves uncounted_types_ out of it.
// The check itself runs once the fixture is gone.
class MemoryBalance : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override {}

  // Memory types left out of the balance (bit n for type n).
  uint32_t uncounted_types_ = 0;
};

// MemoryBalance for the families above the trace facility. The trace
// buffers they make on their first trace live as long as the process, so
// trace memory is left out of their balance; the calling thread's decode
// buffer of error texts, which lives as long as the thread, is made before
// the balance starts.
class FamilyMemoryBalance : public MemoryBalance {
 protected:
  FamilyMemoryBalance() { uncounted_types_ = mem_bit(ZIL_MEM_ZDT); }
  void SetUp() override;
};

}  // namespace zil::test
