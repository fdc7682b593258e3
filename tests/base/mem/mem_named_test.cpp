// Typed allocation and the library's registration at the memory tracker.
#include <zil/zil_mem.h>

#include <gtest/gtest.h>
#include <morv/host_ctl.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zil_testing.h"

namespace {

constexpr uint32_t kLib = ZIL_MEM_LIBRARY_ID;

bool all_bytes_are(const void *p, size_t n, unsigned char value) {
  const auto *bytes = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != value) return false;
  return true;
}

// Adds nothing of its own; it puts the tests below under the memory balance check.
class TypedAllocation : public zil::test::MemoryBalance {};

TEST_F(TypedAllocation, BlocksAreChargedToTheirTypeUntilFreed) {
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type) {
    SCOPED_TRACE(type);
    // Counts are compared with a baseline, since blocks held before the test may already be
    // charged to a type.
    const int64_t blocks = host_quillo_blocks(kLib, type);
    const int64_t bytes = host_quillo_bytes(kLib, type);
    // The size varies with the type: for type 5 the two blocks add 105 + 30 = 135 bytes. A charge
    // under the wrong type would show in the bytes.
    void *a = _zil_named_tmalloc(100 + type, type);
    void *b = _zil_named_tcalloc(3, 10, type);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(host_quillo_blocks(kLib, type), blocks + 2);
    EXPECT_EQ(host_quillo_bytes(kLib, type), bytes + 100 + type + 30);
    zil_named_free(a);
    zil_named_free(b);
    EXPECT_EQ(host_quillo_blocks(kLib, type), blocks);
    EXPECT_EQ(host_quillo_bytes(kLib, type), bytes);
  }
}

TEST_F(TypedAllocation, RefusesBadArgumentsWithoutCharging) {
  struct Case {
    const char *what;
    // Lambdas without captures convert to this pointer, so the call runs inside the loop, under
    // the trace that names its row.
    void *(*call)();
  };
  // The last three rows overflow: 65536 * 65536 wraps to 0, 0x10001 * 0x10000 to 65536, and 3 *
  // 0x55555556 = 0x100000002 to 2. A check of the wrapped product for zero would catch just the
  // first.
  const Case cases[] = {
      {"tmalloc of 0 bytes", [] { return _zil_named_tmalloc(0, ZIL_MEM_UTILS); }},
      {"tmalloc of type 16", [] { return _zil_named_tmalloc(8, ZIL_MEM_TYPE_COUNT); }},
      {"tmalloc of type 0xFFFFFFFF", [] { return _zil_named_tmalloc(8, 0xFFFFFFFFu); }},
      {"tcalloc of count 0", [] { return _zil_named_tcalloc(0, 8, ZIL_MEM_UTILS); }},
      {"tcalloc of size 0", [] { return _zil_named_tcalloc(8, 0, ZIL_MEM_UTILS); }},
      {"tcalloc of type 16", [] { return _zil_named_tcalloc(1, 8, ZIL_MEM_TYPE_COUNT); }},
      // Products that wrap 32 bits to 0 or to a small size.
      {"tcalloc of 65536 x 65536", [] { return _zil_named_tcalloc(0x10000, 0x10000, 0); }},
      {"tcalloc of 0x10001 x 0x10000", [] { return _zil_named_tcalloc(0x10001, 0x10000, 0); }},
      {"tcalloc of 3 x 0x55555556", [] { return _zil_named_tcalloc(3, 0x55555556u, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *p = c.call();
    EXPECT_EQ(p, nullptr);
    zil_named_free(p);
  }
}

TEST_F(TypedAllocation, TcallocZeroFillsMemoryThatWasDirty) {
  // Freed memory need not come back at once, so the same size (64 * 64 = 4096) is tried eight
  // times to make reuse of the dirty block likely.
  for (int round = 0; round < 8; ++round) {
    auto *dirty = static_cast<unsigned char *>(_zil_named_tmalloc(4096, ZIL_MEM_UTILS));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, 4096);
    zil_named_free(dirty);
    void *clean = _zil_named_tcalloc(64, 64, ZIL_MEM_UTILS);
    ASSERT_NE(clean, nullptr);
    EXPECT_TRUE(all_bytes_are(clean, 4096, 0));
    zil_named_free(clean);
  }
}

TEST_F(TypedAllocation, TrackerFailureGivesNull) {
  // Two failures are armed and the two calls use them up, one apiece. The third allocation
  // succeeds, which also shows that both calls reached the tracker.
  host_quillo_fail_next(2);
  EXPECT_EQ(_zil_named_tmalloc(16, ZIL_MEM_ZDM), nullptr);
  EXPECT_EQ(_zil_named_tcalloc(2, 16, ZIL_MEM_ZDM), nullptr);
  void *p = _zil_named_tmalloc(16, ZIL_MEM_ZDM);
  EXPECT_NE(p, nullptr);
  zil_named_free(p);
}

// Has no assertion: it passes if the call returns and the balance in the fixture still holds.
TEST_F(TypedAllocation, FreeOfNullIsIgnored) { zil_named_free(nullptr); }

TEST_F(TypedAllocation, ReallocKeepsTheTypeAndTheContents) {
  auto *p = static_cast<char *>(_zil_named_tmalloc(16, ZIL_MEM_IPC));
  ASSERT_NE(p, nullptr);
  // 15 characters and the terminator fill the 16 bytes exactly.
  std::memcpy(p, "fifteen bytes..", 16);
  // Growing from 16 bytes to 1 MiB makes a move likely, so the contents have to be carried over.
  // No type is passed; the charge must follow the block and stay under IPC.
  p = static_cast<char *>(zil_named_realloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "fifteen bytes..");
  EXPECT_EQ(host_quillo_blocks(kLib, ZIL_MEM_IPC), 1);
  EXPECT_EQ(host_quillo_bytes(kLib, ZIL_MEM_IPC), 1 << 20);
  p = static_cast<char *>(zil_named_realloc(p, 8));
  ASSERT_NE(p, nullptr);
  // Compared as 8 raw bytes, because shrinking cut off the terminator.
  EXPECT_EQ(std::memcmp(p, "fifteen ", 8), 0);
  EXPECT_EQ(host_quillo_bytes(kLib, ZIL_MEM_IPC), 8);
  zil_named_free(p);
  EXPECT_EQ(host_quillo_bytes(kLib, ZIL_MEM_IPC), 0);
}

TEST_F(TypedAllocation, ReallocToZeroFreesTheBlock) {
  void *p = _zil_named_tmalloc(32, ZIL_MEM_PAK);
  ASSERT_NE(p, nullptr);
  // NULL here means freed, not failed, so p must not be freed again. With no block and size 0 the
  // result is NULL as well.
  EXPECT_EQ(zil_named_realloc(p, 0), nullptr);
  EXPECT_EQ(host_quillo_blocks(kLib, ZIL_MEM_PAK), 0);
  EXPECT_EQ(zil_named_realloc(nullptr, 0), nullptr);
}

TEST_F(TypedAllocation, ReallocFailureLeavesTheBlockCharged) {
  auto *p = static_cast<char *>(_zil_named_tmalloc(8, ZIL_MEM_HA));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "kept", 5);
  host_quillo_fail_next(1);
  // The result is not assigned to p: on failure the old block still belongs to the caller, with
  // its contents and its 8-byte charge, and has to be freed below.
  EXPECT_EQ(zil_named_realloc(p, 64), nullptr);
  EXPECT_STREQ(p, "kept");
  EXPECT_EQ(host_quillo_blocks(kLib, ZIL_MEM_HA), 1);
  EXPECT_EQ(host_quillo_bytes(kLib, ZIL_MEM_HA), 8);
  zil_named_free(p);
}

// Arrays grown from NULL start as system blocks; resizing and freeing them
// must neither charge a type nor upset the tracker's counts.
TEST_F(TypedAllocation, ReallocFromNullGivesAnUnchargedSystemBlock) {
  const auto before = zil::test::library_blocks();
  auto *p = static_cast<uint32_t *>(zil_named_realloc(nullptr, 4 * sizeof(uint32_t)));
  ASSERT_NE(p, nullptr);
  for (uint32_t i = 0; i < 4; ++i) p[i] = i;
  // Doubles from 8 to 4096 entries, ten resizes, writing the last entry each time to use the full
  // new length.
  for (uint32_t n = 8; n <= 4096; n *= 2) {
    p = static_cast<uint32_t *>(zil_named_realloc(p, n * sizeof(uint32_t)));
    ASSERT_NE(p, nullptr);
    p[n - 1] = n;
  }
  // The resizing loop wrote to indexes 7, 15 and so on, so entry 3 still has its first value if
  // the contents survived the moves.
  EXPECT_EQ(p[3], 3u);
  EXPECT_EQ(zil::test::library_blocks(), before);
  zil_named_free(p);
  EXPECT_EQ(zil::test::library_blocks(), before);
  // The tracker also takes back a block the application got from malloc.
  zil_named_free(std::malloc(24));
}

TEST_F(TypedAllocation, InitRegistersTheLibraryOnceAndUninitForgetsIt) {
  char name[64];
  // The library must not be registered yet. Since init answers kAlready even after uninit, as the
  // last line shows, this test needs a process in which init has not run before.
  EXPECT_EQ(host_quillo_component_name(kLib, name, sizeof name), -1);

  EXPECT_EQ(_zil_named_init(), 0u);
  ASSERT_EQ(host_quillo_component_name(kLib, name, sizeof name), 0);
  EXPECT_STREQ(name, "zillib library");
  ASSERT_EQ(host_quillo_type_count(kLib), 16u);
  const char *expected[] = {"ZIL_MEM_BASE", "ZIL_MEM_UTILS", "ZIL_MEM_ZDM",    "ZIL_MEM_ZDT",
                            "ZIL_MEM_TIMER", "ZIL_MEM_IPC",  "ZIL_MEM_INTF",   "ZIL_MEM_PAK",
                            "ZIL_MEM_VRF",  "ZIL_MEM_ADDR",  "ZIL_MEM_THREAD", "ZIL_MEM_HA",
                            "ZIL_MEM_TEST", "ZIL_MEM_RTG",   "ZIL_MEM_ASYNC",  "ZIL_MEM_PLC"};
  for (uint32_t type = 0; type < 16; ++type) {
    ASSERT_EQ(host_quillo_type_name(kLib, type, name, sizeof name), 0);
    EXPECT_STREQ(name, expected[type]);
  }
  EXPECT_EQ(_zil_named_init(), zil::test::status::kAlready);

  // A block allocated while registered can be freed after deregistration.
  void *p = _zil_named_tmalloc(8, ZIL_MEM_RTG);
  EXPECT_EQ(_zil_named_uninit(), 0u);
  EXPECT_EQ(host_quillo_component_name(kLib, name, sizeof name), -1);
  EXPECT_EQ(host_quillo_type_count(kLib), 0u);
  zil_named_free(p);
  // Uninit removes the component but does not make a second registration possible.
  EXPECT_EQ(_zil_named_init(), zil::test::status::kAlready);
}

// Eight threads allocate, resize and free blocks of every type, and free one
// another's blocks, so that the tracker sees the same addresses come and go
// from different threads at once. Between the phases the counts are exact.
TEST_F(TypedAllocation, EightThreadsKeepTheCountsExact) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 256;
  constexpr int kRounds = 20;
  // Sized in advance, so that threads store into their own rows without moving the vectors under
  // one another.
  std::vector<std::vector<void *>> held(kThreads, std::vector<void *>(kBlocks));
  // Blocks that the process held before (the test main's parameters) stay.
  int64_t before_blocks[ZIL_MEM_TYPE_COUNT], before_bytes[ZIL_MEM_TYPE_COUNT];
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type) {
    before_blocks[type] = host_quillo_blocks(kLib, type);
    before_bytes[type] = host_quillo_bytes(kLib, type);
  }
  // The main thread takes part as well. A round has four waits on both sides; adding or removing
  // one on one side alone would shift the phases or hang the test.
  std::barrier phase(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kBlocks; ++i) {
          // 256 blocks over 16 types give 16 per type and thread.
          const uint32_t type = static_cast<uint32_t>(i) % ZIL_MEM_TYPE_COUNT;
          void *p = (i & 1) ? _zil_named_tcalloc(2, 8 + i, type) : _zil_named_tmalloc(16 + i, type);
          // Some blocks grow and others shrink: i = 3 goes from 22 to 67 bytes, i = 51 from 118 to
          // 115. Resizing keeps the type, so the block counts per type are unaffected.
          if (i % 3 == 0 && p) p = zil_named_realloc(p, 64 + i);
          held[t][i] = p;
        }
        phase.arrive_and_wait();  // all allocated
        phase.arrive_and_wait();  // counted
        // Each row is freed by one thread, the neighbour of the one that filled it. The owner
        // writes to it again only in the next round, after the barriers.
        for (void *&p : held[(t + 1) % kThreads]) {
          zil_named_free(p);
          p = nullptr;
        }
        phase.arrive_and_wait();  // all freed
        phase.arrive_and_wait();  // counted
      }
    });
  int wrong_counts = 0;
  for (int round = 0; round < kRounds; ++round) {
    phase.arrive_and_wait();
    for (const auto &blocks : held)
      for (void *p : blocks) EXPECT_NE(p, nullptr);
    // Each type must have gained 8 * 256 / 16 = 128 blocks. The threads are waiting at the
    // barrier, so the counts stand still while they are read.
    for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type)
      wrong_counts += host_quillo_blocks(kLib, type) !=
                      before_blocks[type] + kThreads * kBlocks / ZIL_MEM_TYPE_COUNT;
    phase.arrive_and_wait();
    phase.arrive_and_wait();
    // With everything freed, both blocks and bytes must be back at the baseline. Mismatches add up
    // in wrong_counts and are checked once at the end, which lets the rounds run on and the
    // threads finish.
    for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type)
      wrong_counts += host_quillo_blocks(kLib, type) != before_blocks[type] ||
                      host_quillo_bytes(kLib, type) != before_bytes[type];
    phase.arrive_and_wait();
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong_counts, 0);
}

}  // namespace
