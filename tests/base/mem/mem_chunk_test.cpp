// Element pools over the host slab allocator.
#include <zil/zil_mem.h>

#include <gtest/gtest.h>
#include <morv/host_ctl.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zil_testing.h"

namespace {

// Every test must leave no pool handle (tracked) and no slab pool behind.
class ElementPool : public zil::test::MemoryBalance {
 protected:
  // The base fixture starts first, then the current number of slab pools becomes the baseline.
  // Comparing with a baseline instead of zero keeps pools that existed before the test from
  // counting as leaks.
  void SetUp() override {
    MemoryBalance::SetUp();
    live_pools_ = host_slab_live_pools();
  }
  // The slab pools are compared before the base class closes its own balance. A test that forgets
  // to destroy a pool therefore fails here even when its assertions passed.
  void TearDown() override {
    EXPECT_EQ(host_slab_live_pools(), live_pools_) << "slab pools left behind";
    MemoryBalance::TearDown();
  }

 private:
  uint32_t live_pools_ = 0;
};

// Stops at the first differing byte. An empty range (n of 0) counts as a match.
bool all_bytes_are(const void *p, size_t n, unsigned char value) {
  const auto *bytes = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != value) return false;
  return true;
}

TEST_F(ElementPool, CreateRefusesBadArguments) {
  struct Case {
    const char *what;
    uint32_t size, count, flags, must_be_zero;
  };
  // The rows keep the other arguments acceptable so that a refusal can be put down to the one
  // named. 65535 is one above the largest count accepted in the next test. 0x10002 cut to 16 bits
  // would be 2, a valid count, so the range check has to look at the full 32 bits.
  const Case cases[] = {
      {"LOCKED with UNLOCKED (0x600)", 16, 4, 0x600, 0},
      {"LOCKED | UNLOCKED | GROW", 16, 4, 0x601, 0},
      {"count 0", 16, 0, 0, 0},
      {"count 65535", 16, 65535, 0, 0},
      {"count 0x10002 (wraps 16 bits to 2)", 16, 0x10002, 0, 0},
      {"element size 0", 0, 4, 0, 0},
      {"non-zero fourth argument", 16, 4, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_mem_chunk_create(c.size, c.count, c.flags, c.must_be_zero, 0, "refused"),
              nullptr);
  }
}

TEST_F(ElementPool, CreatePassesSizeCountAndNameToTheSlabPool) {
  struct Case {
    const char *what;
    // Passed as the fifth argument of create; the rows give it 0, 4 and 8 and expect no
    // difference.
    uint32_t size, count, flags, unused;
    const char *name, *slab_name;
  };
  // A NULL name must reach the slab pool as "unknown". 65534 is the upper limit of the count, the
  // neighbour of the refused 65535.
  const Case cases[] = {
      {"named", 24, 10, 0, 0, "timer nodes", "timer nodes"},
      {"no name", 1, 1, 0, 4, nullptr, "unknown"},
      {"largest count, locked", 8, 65534, ZIL_MEM_CHUNK_LOCKED, 8, "big", "big"},
      {"unlocked, flags without effect", 8, 3, 0x400 | 0x10 | 0x20 | 0x40, 0, "x", "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zil_mem_chunk_hdl pool = zil_mem_chunk_create(c.size, c.count, c.flags, 0, c.unused, c.name);
    ASSERT_NE(pool, nullptr);
    // An absolute count of 1 holds because the previous row destroyed its pool, handle included,
    // before this row created one.
    EXPECT_EQ(zil::test::library_blocks()[ZIL_MEM_BASE], 1) << "the handle is a tracked block";
    const uintptr_t slab = zil_mem_chunk_hdl_to_slab_morv(pool);
    ASSERT_NE(slab, 0u);
    EXPECT_STREQ(host_slab_name(slab), c.slab_name);
    EXPECT_EQ(host_slab_element_size(slab), c.size);
    EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 1u);
    // Exactly count elements, each of the whole size.
    std::vector<void *> out;
    // None of the rows asks for growth, so malloc must end the loop with NULL. Should a pool never
    // refuse, the break stops it at count + 1 elements and the size comparison below then fails.
    while (void *e = zil_mem_chunk_malloc(pool)) {
      // Writing the full size matters: slots spaced too closely would be overrun here, not just
      // handed out.
      std::memset(e, 0x3C, c.size);
      out.push_back(e);
      if (out.size() > c.count) break;
    }
    EXPECT_EQ(out.size(), c.count);
    // The elements have to come home first, since destroy refuses a pool that has any out.
    for (void *e : out) EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
    EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
  }
}

TEST_F(ElementPool, CreateCleansUpWhenMemoryFails) {
  // Two failures at successive steps of create. With the first, nothing has been obtained yet.
  // With the second, the handle already exists when the slab pool fails, so create must give the
  // handle back; the fixture's balance check in TearDown is what notices if it does not.
  host_quillo_fail_next(1);  // the handle
  EXPECT_EQ(zil_mem_chunk_create(16, 4, 0, 0, 0, "p"), nullptr);
  host_slab_fail_next(1);  // the slab pool
  EXPECT_EQ(zil_mem_chunk_create(16, 4, ZIL_MEM_CHUNK_LOCKED, 0, 0, "p"), nullptr);
}

TEST_F(ElementPool, BoundedPoolRefusesBeyondItsCountAndGrowingPoolDoesNot) {
  struct Case {
    const char *what;
    uint32_t flags;
    // Whether a third malloc succeeds on a pool created with a count of 2.
    bool third_given;
  };
  const Case cases[] = {
      {"bounded", 0, false},
      {"bounded, locked", ZIL_MEM_CHUNK_LOCKED, false},
      {"growing", ZIL_MEM_CHUNK_GROW, true},
      {"growing, locked, zeroed", ZIL_MEM_CHUNK_GROW | ZIL_MEM_CHUNK_LOCKED | ZIL_MEM_CHUNK_ZEROED,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zil_mem_chunk_hdl pool = zil_mem_chunk_create(32, 2, c.flags, 0, 0, "two");
    ASSERT_NE(pool, nullptr);
    void *a = zil_mem_chunk_malloc(pool);
    void *b = zil_mem_chunk_malloc(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    void *third = zil_mem_chunk_malloc(pool);
    EXPECT_EQ(third != nullptr, c.third_given);
    std::vector<void *> out{a, b};
    if (third) {
      // Well beyond the count: each element distinct and usable.
      out.push_back(third);
      // Together with a, b and third this makes 203 elements out of a pool created for 2, so
      // growth has to happen repeatedly and not just once.
      for (int i = 0; i < 200; ++i) {
        void *more = zil_mem_chunk_malloc(pool);
        ASSERT_NE(more, nullptr);
        std::memset(more, i, 32);
        out.push_back(more);
      }
    } else {
      // Room again after one element comes back.
      EXPECT_NE(zil_mem_chunk_free(pool, b), 0u);
      // b is the last entry of {a, b}; it must leave the list because it is already freed, and the
      // loop at the end would otherwise free it twice.
      out.pop_back();
      void *again = zil_mem_chunk_malloc(pool);
      ASSERT_NE(again, nullptr);
      out.push_back(again);
      // The freed element made room for exactly one more, so the bound of 2 is in force again.
      EXPECT_EQ(zil_mem_chunk_malloc(pool), nullptr);
    }
    for (void *e : out) EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
    EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
  }
}

TEST_F(ElementPool, ZeroedPoolZeroFillsReusedElements) {
  for (uint32_t flags : {ZIL_MEM_CHUNK_ZEROED, ZIL_MEM_CHUNK_ZEROED | ZIL_MEM_CHUNK_LOCKED}) {
    SCOPED_TRACE(flags);
    zil_mem_chunk_hdl pool = zil_mem_chunk_create(100, 4, flags, 0, 0, "zeroed");
    ASSERT_NE(pool, nullptr);
    // The first round may see fresh memory that is zero anyway. The pool is bounded to 4 elements
    // and the round takes all 4, fills them with 0xEE and frees them, so rounds two and three get
    // dirtied memory back. Zeroing just once at creation would fail there.
    for (int round = 0; round < 3; ++round) {
      void *elements[4];
      // The loop variable is a reference to the pointer, so the malloc result lands in the array
      // for the freeing loop below.
      for (void *&e : elements) {
        e = zil_mem_chunk_malloc(pool);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(all_bytes_are(e, 100, 0));
        std::memset(e, 0xEE, 100);
      }
      for (void *e : elements) zil_mem_chunk_free(pool, e);
    }
    EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
  }
}

TEST_F(ElementPool, DestroyWithAnElementOutLeavesThePoolUsable) {
  zil_mem_chunk_hdl pool = zil_mem_chunk_create(16, 4, ZIL_MEM_CHUNK_LOCKED, 0, 0, "busy");
  ASSERT_NE(pool, nullptr);
  void *e = zil_mem_chunk_malloc(pool);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 0u);
  // A refused destroy returns 0 and must not tear down anything on the way. The lines after it use
  // the same handle to read the name, take a second element and free both.
  EXPECT_EQ(zil_mem_chunk_destroy(pool), 0u);
  // The std::string on the right makes this a comparison of text, not of pointers.
  EXPECT_EQ(host_slab_name(zil_mem_chunk_hdl_to_slab_morv(pool)), std::string("busy"));
  void *f = zil_mem_chunk_malloc(pool);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(zil_mem_chunk_free(pool, f), 0u);
  EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 1u);
  EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
}

TEST_F(ElementPool, NullArgumentsAreRefused) {
  zil_mem_chunk_hdl pool = zil_mem_chunk_create(16, 4, 0, 0, 0, "p");
  ASSERT_NE(pool, nullptr);
  // A real element stays out during the refusals, so the calls with a NULL pool or NULL element
  // have one valid argument and the refusal comes from the other.
  void *e = zil_mem_chunk_malloc(pool);
  EXPECT_EQ(zil_mem_chunk_malloc(nullptr), nullptr);
  EXPECT_EQ(zil_mem_chunk_free(nullptr, e), 0u);
  EXPECT_EQ(zil_mem_chunk_free(pool, nullptr), 0u);
  EXPECT_EQ(zil_mem_chunk_destroy(nullptr), 0u);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(nullptr), 0u);
  EXPECT_EQ(zil_mem_chunk_lock(nullptr, e), 0u);
  EXPECT_EQ(zil_mem_chunk_lock(pool, nullptr), 0u);
  EXPECT_EQ(zil_mem_chunk_refcount(nullptr, e), 0u);
  EXPECT_EQ(zil_mem_chunk_refcount(pool, nullptr), 0u);
  EXPECT_EQ(zil_mem_chunk_hdl_to_slab_morv(nullptr), 0u);
  // None of the refusals gave the element back.
  EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 0u);
  // One free has to be enough. Had a refused lock call added a reference, the element would still
  // be out and the destroy below would return 0.
  EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
  EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
}

TEST_F(ElementPool, LockedElementStaysOutUntilEveryLockIsFreed) {
  // With a count of 1, whether the element is out can be read directly from whether malloc returns
  // NULL.
  zil_mem_chunk_hdl pool = zil_mem_chunk_create(16, 1, 0, 0, 0, "locks");
  ASSERT_NE(pool, nullptr);
  void *e = zil_mem_chunk_malloc(pool);
  ASSERT_NE(e, nullptr);
  // malloc itself holds the first reference and each lock adds one: 1, then 3 after two locks,
  // then 1 after two frees. The third free, matching the malloc, sends the element home.
  EXPECT_EQ(zil_mem_chunk_refcount(pool, e), 1u);
  EXPECT_EQ(zil_mem_chunk_lock(pool, e), 1u);
  EXPECT_EQ(zil_mem_chunk_lock(pool, e), 1u);
  EXPECT_EQ(zil_mem_chunk_refcount(pool, e), 3u);
  EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
  EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
  EXPECT_EQ(zil_mem_chunk_refcount(pool, e), 1u);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 0u);
  EXPECT_EQ(zil_mem_chunk_malloc(pool), nullptr) << "a locked element still counts as out";
  EXPECT_NE(zil_mem_chunk_free(pool, e), 0u);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 1u);
  // Freeing it again is refused and changes nothing.
  EXPECT_EQ(zil_mem_chunk_free(pool, e), 0u);
  void *again = zil_mem_chunk_malloc(pool);
  // The pool has a single element, so the same address must come back.
  EXPECT_EQ(again, e);
  EXPECT_EQ(zil_mem_chunk_refcount(pool, again), 1u) << "a reused element starts unlocked";
  EXPECT_EQ(zil_mem_chunk_malloc(pool), nullptr);
  zil_mem_chunk_free(pool, again);
  EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
}

// Elements move between pools of the same size, as bounded lists move them;
// each pool can be destroyed once nothing of its own is out.
TEST_F(ElementPool, ElementFreedThroughAnotherPoolOfTheSameSizeGoesHome) {
  zil_mem_chunk_hdl a = zil_mem_chunk_create(48, 2, 0, 0, 0, "a");
  // b has room for one element, so it is full once from_b is taken. That makes it visible below if
  // a foreign element were credited to b.
  zil_mem_chunk_hdl b = zil_mem_chunk_create(48, 1, 0, 0, 0, "b");
  zil_mem_chunk_hdl other_size = zil_mem_chunk_create(64, 1, 0, 0, 0, "c");
  ASSERT_TRUE(a && b && other_size);
  void *from_a = zil_mem_chunk_malloc(a);
  void *from_b = zil_mem_chunk_malloc(b);
  ASSERT_TRUE(from_a && from_b);

  // 48-byte and 64-byte elements do not mix. The refusal must leave from_a charged to a, which the
  // next line confirms.
  EXPECT_EQ(zil_mem_chunk_free(other_size, from_a), 0u) << "other element size refused";
  EXPECT_EQ(zil_mem_chunk_is_destroyable(a), 0u);

  // The free goes through b, but the credit goes to a: a has nothing out afterwards, while b is as
  // full as before.
  EXPECT_NE(zil_mem_chunk_free(b, from_a), 0u);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(a), 1u);
  EXPECT_EQ(zil_mem_chunk_malloc(b), nullptr) << "b's own element is still out";

  // a, full, gets room back from an element that came home through b.
  void *first = zil_mem_chunk_malloc(a);
  void *second = zil_mem_chunk_malloc(a);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(zil_mem_chunk_malloc(a), nullptr);
  // a had 2 of 2 out; this leaves 1, so one malloc succeeds and the next is refused.
  EXPECT_NE(zil_mem_chunk_free(b, second), 0u);
  void *again = zil_mem_chunk_malloc(a);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(zil_mem_chunk_malloc(a), nullptr);
  EXPECT_NE(zil_mem_chunk_free(a, first), 0u);
  EXPECT_NE(zil_mem_chunk_free(a, again), 0u);
  // a can go while b still has an element out, because elements passing through b leave no tie
  // between the two pools.
  EXPECT_NE(zil_mem_chunk_destroy(a), 0u);

  EXPECT_NE(zil_mem_chunk_free(b, from_b), 0u);
  EXPECT_NE(zil_mem_chunk_destroy(b), 0u);
  EXPECT_NE(zil_mem_chunk_destroy(other_size), 0u);
}

// One locked pool shared by eight threads never has more than its count out
// and never hands one element to two threads.
TEST_F(ElementPool, LockedPoolSharedByEightThreadsKeepsItsBound) {
  constexpr int kThreads = 8;
  constexpr uint32_t kCount = 6;  // well below what eight threads want
  constexpr int kRounds = 2000;
  zil_mem_chunk_hdl pool = zil_mem_chunk_create(sizeof(uint64_t) * 4, kCount,
                                                ZIL_MEM_CHUNK_LOCKED, 0, 0, "shared");
  ASSERT_NE(pool, nullptr);
  // out is the test's own count of elements held, most_out its highest value, and stolen the
  // number of elements whose contents another thread changed.
  std::atomic<int> out{0}, most_out{0}, stolen{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::vector<uint64_t *> mine;
      for (int round = 0; round < kRounds; ++round) {
        if (auto *e = static_cast<uint64_t *>(zil_mem_chunk_malloc(pool))) {
          // Counted after malloc and discounted before free, so out never exceeds the number
          // really handed out. A peak above kCount therefore proves that the pool broke its bound.
          int now = out.fetch_add(1) + 1;
          // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
          // once the stored peak is at least now.
          for (int seen = most_out.load(); now > seen && !most_out.compare_exchange_weak(seen, now);) {
          }
          // The thread goes in the upper half and the round in the lower: thread 3 in round 5
          // writes 0x300000005 into all four words.
          for (int w = 0; w < 4; ++w) e[w] = static_cast<uint64_t>(t) << 32 | round;
          mine.push_back(e);
        }
        // Three elements make a batch, but the eighth-round release is needed too. Six threads
        // holding one element each would empty the pool, and without it none of them could ever
        // reach three.
        if (mine.size() == 3 || (round & 7) == 7) {
          for (uint64_t *e : mine) {
            // Checked while the element is still held; after the free another thread may rightly
            // overwrite it.
            if (e[0] >> 32 != static_cast<uint64_t>(t) || e[3] != e[0]) stolen.fetch_add(1);
            out.fetch_sub(1);
            zil_mem_chunk_free(pool, e);
          }
          mine.clear();
        }
      }
      // Returns what the last round left over. With 2000 rounds the last is 1999, whose low three
      // bits are 7, so the batch is already empty; another kRounds could leave elements here.
      for (uint64_t *e : mine) {
        out.fetch_sub(1);
        zil_mem_chunk_free(pool, e);
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_LE(most_out.load(), static_cast<int>(kCount));
  EXPECT_EQ(stolen.load(), 0);
  EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 1u);
  EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
}

// Eight threads, each with a pool of its own, pass elements round a ring:
// each thread frees what it receives through its own pool, while the home
// pools go on handing out elements on their own threads.
TEST_F(ElementPool, EightThreadsFreeOneAnothersElementsThroughTheirOwnPools) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  // The sender appends and the receiver empties, both under the lock.
  struct Mailbox {
    std::mutex lock;
    std::vector<void *> elements;
  };
  std::vector<Mailbox> mailboxes(kThreads);
  std::vector<zil_mem_chunk_hdl> pools(kThreads);
  for (zil_mem_chunk_hdl &pool : pools) {
    // Growth is needed: a thread posts up to 1500 of its 3000 elements to its neighbour, and they
    // stay out of this pool until the neighbour drains, which can take more than the initial 64.
    pool = zil_mem_chunk_create(40, 64, ZIL_MEM_CHUNK_GROW, 0, 0, "ring");
    ASSERT_NE(pool, nullptr);
  }
  std::atomic<int> failures{0};
  std::barrier all_done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      zil_mem_chunk_hdl own = pools[t];
      // The modulo closes the ring: thread 7 posts to thread 0.
      Mailbox &next = mailboxes[(t + 1) % kThreads];
      Mailbox &inbox = mailboxes[t];
      // Swaps the waiting list out under the lock and frees after releasing it, so the sender is
      // not held up by the frees. The elements belong to the previous thread's pool but are freed
      // through own.
      auto drain = [&] {
        std::vector<void *> received;
        {
          std::lock_guard<std::mutex> hold(inbox.lock);
          received.swap(inbox.elements);
        }
        for (void *e : received)
          if (zil_mem_chunk_free(own, e) == 0) failures.fetch_add(1);
      };
      for (int i = 0; i < kPerThread; ++i) {
        void *e = zil_mem_chunk_malloc(own);
        if (!e) {
          failures.fetch_add(1);
          continue;
        }
        std::memset(e, t, 40);
        // Odd rounds post the element to the neighbour and even rounds free it at home, so local
        // and foreign frees mix on the same pool.
        if (i % 2) {
          std::lock_guard<std::mutex> hold(next.lock);
          next.elements.push_back(e);
        } else if (zil_mem_chunk_free(own, e) == 0) {
          failures.fetch_add(1);
        }
        if (i % 16 == 0) drain();
      }
      // Nobody posts after this point, so the last drain finds everything. Without the wait a
      // neighbour could post after the drain, and its pool would still have an element out at the
      // destroy below.
      all_done.arrive_and_wait();
      drain();
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (zil_mem_chunk_hdl pool : pools) {
    EXPECT_EQ(zil_mem_chunk_is_destroyable(pool), 1u);
    EXPECT_NE(zil_mem_chunk_destroy(pool), 0u);
  }
}

}  // namespace
