/*
 * Checks the atomic word operations on one thread, where each return value and stored word can be
 * predicted exactly, and then under contention. The contended tests end in totals that a lost
 * update would change, and they join every thread before reading the result. The lock is a bare
 * 32-bit word, 0 when free and 1 when held, so the tests inspect it directly.
 */
#include <zil/zil_atomic.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Atomic, CompareAndSwapOnlyOnExpectedValue) {
  volatile uint32_t word = 5;
  EXPECT_EQ(zil_atomic_cas(&word, 4, 9), 0u);
  EXPECT_EQ(word, 5u);
  EXPECT_EQ(zil_atomic_cas(&word, 5, 6), 1u);
  EXPECT_EQ(word, 6u);

  int a = 0, b = 0;
  void *volatile ptr = &a;
  // This must fail, since the word holds &a. Its new value is &b, so a swap made by mistake would
  // also make the next call fail.
  EXPECT_EQ(zil_atomic_cas_vptr(&ptr, &b, &b), 0u);
  EXPECT_EQ(zil_atomic_cas_vptr(&ptr, &a, &b), 1u);
  EXPECT_EQ(ptr, &b);
}

TEST(Atomic, FetchingFormsReturnTheNewValueModulo2To32) {
  struct Case {
    const char *what;
    uint32_t start;
    uint32_t (*op)(volatile uint32_t *);
    uint32_t want;
  };
  // Wraps worked out: 0xFFFFFFFE + 3 is 2^32 + 1, which leaves 1, and 1 - 2 leaves 0xFFFFFFFF.
  const Case cases[] = {
      {"add wraps", 0xFFFFFFFE, [](volatile uint32_t *w) { return zil_atomic_add_and_fetch(w, 3); }, 1},
      {"decrement of 0 wraps", 0, zil_atomic_decr_and_fetch, 0xFFFFFFFF},
      {"subtract", 5, [](volatile uint32_t *w) { return zil_atomic_sub_and_fetch(w, 2); }, 3},
      {"negative add subtracts", 5, [](volatile uint32_t *w) { return zil_atomic_add_and_fetch(w, -2); }, 3},
      {"increment", 7, zil_atomic_incr_and_fetch, 8},
      {"fenced add", 1, [](volatile uint32_t *w) { return zil_atomic_add_and_fetch_mb(w, 4); }, 5},
      {"fenced subtract", 1, [](volatile uint32_t *w) { return zil_atomic_sub_and_fetch_mb(w, 2); }, 0xFFFFFFFF},
      {"fenced increment", 1, zil_atomic_incr_and_fetch_mb, 2},
      {"fenced decrement", 1, zil_atomic_decr_and_fetch_mb, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    volatile uint32_t word = c.start;
    EXPECT_EQ(c.op(&word), c.want);
    EXPECT_EQ(word, c.want);
  }
}

TEST(Atomic, ConcurrentCountersLoseNoUpdate) {
  volatile uint32_t word = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&word] {
      // One round adds +3 -1 +1 -1 +1 +1 -2 -1 = 1, so the final word equals the number of rounds
      // run by all threads.
      for (int i = 0; i < 10000; ++i) {
        zil_atomic_add(&word, 3);
        zil_atomic_sub_mb(&word, 1);
        zil_atomic_incr(&word);
        zil_atomic_decr_mb(&word);
        zil_atomic_incr_mb(&word);
        zil_atomic_add_mb(&word, 1);
        zil_atomic_sub(&word, 2);
        zil_atomic_decr(&word);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(word, 8u * 10000u);
}

TEST(Atomic, SpinLockExcludesOtherThreads) {
  volatile uint32_t lock = 0;
  uint64_t shared_total = 0;  // guarded by lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        zil_atomic_lock(&lock);
        // A plain read-modify-write: two threads inside the lock at once could lose an increment.
        ++shared_total;
        zil_atomic_unlock(&lock);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(shared_total, 4u * 20000u);
  EXPECT_EQ(lock, 0u);
}

TEST(Atomic, UnlockOfAFreeLockReturnsAndLeavesItFree) {
  volatile uint32_t lock = 0;
  zil_atomic_unlock(&lock);
  EXPECT_EQ(lock, 0u);
  zil_atomic_lock(&lock);
  EXPECT_EQ(lock, 1u);
}
