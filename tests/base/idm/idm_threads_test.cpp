// Identifier pools shared by threads: a mixed stress, the destructor on
// the thread of the last release, a pool destroyed under running calls, and
// lookups racing the last release, withdraw, and destroy with the record's
// reuse.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <zil/zil_idm.h>

#include "zil_testing.h"

namespace {

using zil::test::status::kInvalid;
constexpr uint32_t kPoolRecords = 127;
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

// A context that counts the lookups that found it and stays readable after
// its destructor, so that a lookup handing it out too late is seen.
struct Watched {
  std::atomic<uint32_t> magic{kAlive};
  std::atomic<uint32_t> hits{0};
};

void destroy_watched(void *ctx, void *arg) {
  EXPECT_EQ(static_cast<Watched *>(ctx)->magic.exchange(kDead), kAlive) << "destroyed twice";
  static_cast<std::atomic<uint32_t> *>(arg)->fetch_add(1);
}

// Bounded; once a wait at a site has failed, later ones there give up at
// once, so that a broken run ends instead of waiting out every round.
template <typename Done>
void wait_until(Done done) {
  static bool failed = false;
  if (failed) return;
  failed = !zil::test::eventually(done);
  ASSERT_FALSE(failed) << "waited in vain";
}

// Readers hammer the identifier of the round while its creation reference
// goes, so that the last release falls now on the main thread, now on a
// reader. The destructor runs once per context, and no lookup hands out a
// context after it.
TEST_F(IdmThreads, LookupsRacingTheLastRelease) {
  constexpr uint32_t kRounds = 2000;
  constexpr int kReaders = 4;
  zil_idm_pool_hdl pool = 0;
  // Few entries, so that each is reused under new generations while stale
  // lookups of it are still running.
  ASSERT_EQ(zil_idm_pool_create("last release", 4, 0, &pool), 0u);
  std::atomic<uint32_t> destroyed{0};
  ASSERT_EQ(zil_idm_set_destructor(pool, destroy_watched, &destroyed), 0u);
  std::vector<Watched> ctxs(kRounds);
  std::atomic<zil_idm_id> current{0};
  std::atomic<bool> stop{false};

  // The identifier is passed on relaxed, so that only the pool orders the
  // storing of a context before its use by a reader.
  auto read = [&](bool any) {
    while (!stop.load()) {
      const zil_idm_id id = current.load(std::memory_order_relaxed);
      auto *found = static_cast<Watched *>(any ? zil_idm_lookup_and_retain_any_id(pool, id)
                                               : zil_idm_lookup_and_retain_id(pool, id));
      if (found == nullptr) continue;
      EXPECT_EQ(found->magic.load(), kAlive) << "a context after its destructor";
      found->hits.fetch_add(1);
      EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) readers.emplace_back(read, t % 2 == 1);
  for (uint32_t round = 0; round < kRounds; ++round) {
    zil_idm_id id = 0;
    ASSERT_EQ(zil_idm_get_id(pool, &ctxs[round], &id), 0u);
    current.store(id, std::memory_order_relaxed);
    wait_until([&] { return ctxs[round].hits.load() > 0; });
    EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
    wait_until([&] { return destroyed.load() == round + 1; });
    EXPECT_EQ(zil_idm_lookup_and_retain_any_id(pool, id), nullptr);
  }
  stop.store(true);
  for (std::thread &t : readers) t.join();
  uint32_t count = 99;
  EXPECT_EQ(zil_idm_get_count(pool, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(destroyed.load(), kRounds);
  zil_idm_pool_destroy(&pool);
}

// Once a withdraw has returned, no ordinary lookup that starts after it
// finds the identifier, while holders keep theirs and the last of them
// frees it.
TEST_F(IdmThreads, LookupsRacingWithdraw) {
  constexpr uint32_t kRounds = 500;
  constexpr int kReaders = 4;
  zil_idm_pool_hdl pool = 0;
  ASSERT_EQ(zil_idm_pool_create("withdraw", 4, 0, &pool), 0u);
  std::atomic<uint32_t> destroyed{0};
  ASSERT_EQ(zil_idm_set_destructor(pool, destroy_watched, &destroyed), 0u);
  std::vector<Watched> ctxs(kRounds);
  std::atomic<zil_idm_id> current{0};
  std::atomic<zil_idm_id> withdrawn{0};
  std::atomic<bool> stop{false};

  auto read = [&] {
    while (!stop.load()) {
      const zil_idm_id id = current.load();
      const bool was_withdrawn = withdrawn.load() == id;
      auto *found = static_cast<Watched *>(zil_idm_lookup_and_retain_id(pool, id));
      if (found == nullptr) continue;
      EXPECT_FALSE(was_withdrawn) << "found after its withdraw returned";
      EXPECT_EQ(found->magic.load(), kAlive);
      found->hits.fetch_add(1);
      EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) readers.emplace_back(read);
  for (uint32_t round = 0; round < kRounds; ++round) {
    zil_idm_id id = 0;
    ASSERT_EQ(zil_idm_get_id(pool, &ctxs[round], &id), 0u);
    ASSERT_EQ(zil_idm_lookup_and_retain_id(pool, id), &ctxs[round]);
    current.store(id);
    wait_until([&] { return ctxs[round].hits.load() > 0; });
    EXPECT_EQ(zil_idm_release_and_withdraw_id(pool, id), 0u);
    withdrawn.store(id);
    EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, id), nullptr);
    EXPECT_EQ(zil_idm_lookup_and_retain_any_id(pool, id), &ctxs[round]);
    EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
    EXPECT_EQ(destroyed.load(), round) << "freed while this thread holds a reference";
    EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
    wait_until([&] { return destroyed.load() == round + 1; });
  }
  stop.store(true);
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(destroyed.load(), kRounds);
  zil_idm_pool_destroy(&pool);
}

// The pool of each round is destroyed while readers look its identifier up
// and release it, and the next round's pool takes the same record (all the
// others are taken) with the same stable identifier. A lookup finds only
// its own round's context and only before the destroy returns; handles of
// earlier rounds are refused. Run with more readers than the pools keep
// lines for too.
TEST_F(IdmThreads, LookupsRacingDestroyAndTheRecordsReuse) {
  struct Case {
    const char *what;
    int readers;
    uint32_t rounds;
  };
  for (const Case &c : {Case{"a few readers", 8, 300}, Case{"many readers", 80, 40}}) {
    SCOPED_TRACE(c.what);
    std::vector<zil_idm_pool_hdl> others(kPoolRecords - 1);
    for (zil_idm_pool_hdl &other : others) {
      ASSERT_EQ(zil_idm_pool_create("other", 8, 0, &other), 0u);
    }
    std::vector<Watched> ctxs(c.rounds);
    std::vector<zil_idm_pool_hdl> handles(c.rounds);
    std::vector<zil_idm_id> ids(c.rounds);
    std::atomic<int> current{-1};
    std::atomic<int> destroyed_upto{-1};
    std::atomic<bool> stop{false};

    // Readers yield between tries: many threads spinning on the few shared
    // words of the test would starve the destroying thread under tsan.
    auto read = [&] {
      for (; !stop.load(); std::this_thread::yield()) {
        const int round = current.load();
        if (round < 0) continue;
        const bool was_destroyed = destroyed_upto.load() >= round;
        const zil_idm_pool_hdl pool = handles[round];
        auto *found = static_cast<Watched *>(zil_idm_lookup_and_retain_id(pool, ids[round]));
        if (found != nullptr) {
          EXPECT_EQ(found, &ctxs[round]) << "the context of another pool in the record";
          EXPECT_FALSE(was_destroyed) << "found after its pool was destroyed";
          found->hits.fetch_add(1);
          const uint32_t rc = zil_idm_release_id(pool, ids[round]);
          EXPECT_TRUE(rc == 0 || rc == kInvalid) << std::hex << rc;
        }
        if (round > 0) {
          EXPECT_EQ(zil_idm_lookup_and_retain_any_id(handles[round - 1], ids[round - 1]), nullptr);
          EXPECT_EQ(zil_idm_release_id(handles[round - 1], ids[round - 1]), kInvalid);
        }
      }
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < c.readers; ++t) readers.emplace_back(read);
    for (uint32_t round = 0; round < c.rounds; ++round) {
      zil_idm_pool_hdl pool = 0;
      ASSERT_EQ(zil_idm_pool_create("reused", 8, 1, &pool), 0u);
      if (round > 0) {
        ASSERT_EQ(pool & 0xFFFF, handles[0] & 0xFFFF);
      }
      ASSERT_EQ(zil_idm_get_id(pool, &ctxs[round], &ids[round]), 0u);
      EXPECT_EQ(ids[round], 1u);
      handles[round] = pool;
      current.store(static_cast<int>(round));
      wait_until([&] { return ctxs[round].hits.load() > 0; });
      zil_idm_pool_destroy(&pool);
      destroyed_upto.store(static_cast<int>(round));
    }
    stop.store(true);
    for (std::thread &t : readers) t.join();
    for (zil_idm_pool_hdl &other : others) zil_idm_pool_destroy(&other);
  }
}

// A child forked while other threads are inside lookups has only the
// forking thread: its destroys must not wait for the threads it lacks.
TEST_F(IdmThreads, ChildForkedUnderRunningLookupsDestroysPools) {
  zil_idm_pool_hdl pool = 0;
  ASSERT_EQ(zil_idm_pool_create("forked", 8, 0, &pool), 0u);
  Watched ctx;
  zil_idm_id id = 0;
  ASSERT_EQ(zil_idm_get_id(pool, &ctx, &id), 0u);
  std::atomic<bool> stop{false};
  auto look_up = [&] {
    while (!stop.load()) {
      if (zil_idm_lookup_and_retain_id(pool, id) == nullptr) continue;
      ctx.hits.fetch_add(1);
      zil_idm_release_id(pool, id);
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) readers.emplace_back(look_up);
  for (int child = 0; child < 5; ++child) {
    const uint32_t hits = ctx.hits.load();
    wait_until([&] { return ctx.hits.load() > hits + 100; });
    int verdict[2];
    ASSERT_EQ(pipe(verdict), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      zil_idm_pool_hdl inherited = pool;
      zil_idm_pool_destroy(&inherited);
      zil_idm_pool_hdl fresh = 0;
      const char ok = inherited == 0 && zil_idm_pool_create("fresh", 8, 0, &fresh) == 0 ? 'y' : 'n';
      zil_idm_pool_destroy(&fresh);
      _exit(write(verdict[1], &ok, 1) == 1 ? 0 : 1);
    }
    close(verdict[1]);
    char ok = 0;
    EXPECT_EQ(read(verdict[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(verdict[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop.store(true);
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
  zil_idm_pool_destroy(&pool);
}

}  // namespace
