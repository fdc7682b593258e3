// Identifier pools shared by threads: a mixed stress, the destructor on
// the thread of the last release, and a pool destroyed under running calls.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <zil/zil_idm.h>

#include "zil_testing.h"

namespace {

constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kAlive = 0x11FE11FE;
constexpr uint32_t kDead = 0xDEADDEAD;

struct Ctx {
  std::atomic<uint32_t> magic{kAlive};
};

std::atomic<uint32_t> g_destroyed{0};

using IdmThreads = zil::test::MemoryBalance;

void destroy_ctx(void *ctx, void *arg) {
  auto *c = static_cast<Ctx *>(ctx);
  EXPECT_EQ(arg, &g_destroyed);
  EXPECT_EQ(c->magic.exchange(kDead), kAlive) << "freed twice";
  g_destroyed.fetch_add(1);
  delete c;
}

// Eight threads get identifiers, publish them on a shared board, look up
// and walk each other's, and withdraw what they take off the board. Every
// context must be alive whenever a lookup finds it and freed exactly once.
TEST_F(IdmThreads, GetLookupWithdrawAndReleaseFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  constexpr int kBoard = 64;
  zil_idm_pool_hdl pool = 0;
  ASSERT_EQ(zil_idm_pool_create("stress", 1024, 0, &pool), 0u);
  ASSERT_EQ(zil_idm_set_destructor(pool, destroy_ctx, &g_destroyed), 0u);
  std::atomic<zil_idm_id> board[kBoard] = {};
  std::atomic<uint32_t> gets{0};
  std::atomic<uint32_t> refusals{0};

  auto work = [&](unsigned seed) {
    std::minstd_rand rng(seed);
    for (int round = 0; round < kRounds; ++round) {
      auto *ctx = new Ctx;
      zil_idm_id id = 0;
      if (zil_idm_get_id(pool, ctx, &id) != 0) {
        delete ctx;
        refusals.fetch_add(1);
      } else {
        gets.fetch_add(1);
        const zil_idm_id old = board[rng() % kBoard].exchange(id);
        // Whoever takes an identifier off the board owns its creation reference.
        if (old != 0) {
          EXPECT_EQ(zil_idm_release_and_withdraw_id(pool, old), 0u);
        }
      }
      for (int i = 0; i < 4; ++i) {
        const zil_idm_id seen = board[rng() % kBoard].load();
        auto *found = static_cast<Ctx *>(i == 3 ? zil_idm_lookup_and_retain_any_id(pool, seen)
                                                : zil_idm_lookup_and_retain_id(pool, seen));
        if (found == nullptr) continue;
        EXPECT_EQ(found->magic.load(), kAlive);
        EXPECT_EQ(zil_idm_release_id(pool, seen), 0u);
      }
      if (round % 256 == 0) {
        zil_idm_id at = 0;
        while (auto *found = static_cast<Ctx *>(zil_idm_lookup_next_and_retain(pool, at, &at))) {
          EXPECT_EQ(found->magic.load(), kAlive);
          EXPECT_EQ(zil_idm_release_id(pool, at), 0u);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, 1000u + t);
  for (std::thread &t : threads) t.join();

  for (std::atomic<zil_idm_id> &slot : board) {
    if (const zil_idm_id id = slot.exchange(0)) {
      EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
    }
  }
  uint32_t count = 99;
  EXPECT_EQ(zil_idm_get_count(pool, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(refusals.load(), 0u) << "at most 72 identifiers are in use at once";
  EXPECT_EQ(g_destroyed.load(), gets.load());
  zil_idm_pool_destroy(&pool);
}

// The destructor runs once, on the thread that drops the last reference.
TEST_F(IdmThreads, DestructorRunsOnTheLastReleasingThread) {
  zil_idm_pool_hdl pool = 0;
  ASSERT_EQ(zil_idm_pool_create("last", 8, 0, &pool), 0u);
  struct Seen {
    std::atomic<int> calls{0};
    std::thread::id on;
  } seen;
  ASSERT_EQ(zil_idm_set_destructor(
                pool,
                [](void *, void *arg) {
                  auto *s = static_cast<Seen *>(arg);
                  s->on = std::this_thread::get_id();
                  s->calls.fetch_add(1);
                },
                &seen),
            0u);
  int ctx = 0;
  zil_idm_id id = 0;
  ASSERT_EQ(zil_idm_get_id(pool, &ctx, &id), 0u);
  ASSERT_EQ(zil_idm_lookup_and_retain_id(pool, id), &ctx);
  EXPECT_EQ(zil_idm_release_and_withdraw_id(pool, id), 0u);
  EXPECT_EQ(seen.calls.load(), 0);
  std::thread::id releaser;
  std::thread([&] {
    releaser = std::this_thread::get_id();
    EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
  }).join();
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.on, releaser);
  zil_idm_pool_destroy(&pool);
}

// A pool destroyed while other threads are inside calls on it: their calls
// finish, later ones refuse, and nothing touches the freed pages.
TEST_F(IdmThreads, DestroyUnderRunningCallsMakesThemRefuse) {
  zil_idm_pool_hdl pool = 0;
  ASSERT_EQ(zil_idm_pool_create("doomed", 64, 0, &pool), 0u);
  const zil_idm_pool_hdl handle = pool;
  int ctx = 0;
  zil_idm_id id = 0;
  ASSERT_EQ(zil_idm_get_id(pool, &ctx, &id), 0u);
  std::atomic<int> running{0};
  auto work = [&] {
    bool counted = false;
    while (void *found = zil_idm_lookup_and_retain_id(handle, id)) {
      EXPECT_EQ(found, &ctx);
      zil_idm_release_id(handle, id);
      zil_idm_id other = 0;
      if (zil_idm_get_id(handle, &ctx, &other) == 0) zil_idm_release_id(handle, other);
      if (!counted) running.fetch_add(1);
      counted = true;
    }
    zil_idm_id other = 0;
    EXPECT_EQ(zil_idm_get_id(handle, &ctx, &other), kInvalid);
    EXPECT_EQ(zil_idm_release_id(handle, id), kInvalid);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  while (running.load() < 4) std::this_thread::yield();
  zil_idm_pool_destroy(&pool);
  EXPECT_EQ(pool, 0u);
  for (std::thread &t : threads) t.join();
}

}  // namespace
