// Identifier pools on one thread: generations, stable identifiers,
// withdraw, destructors, reserving, walks and every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include <morv/host_ctl.h>
#include <zil/zil_idm.h>

#include "zil_testing.h"

namespace {

using zil::test::status::kInvalid;
using zil::test::status::kNotFound;
// Two shared status codes get local names: the first answers a withdraw of an identifier that is
// already withdrawn, the second a reserve of an entry already in use.
constexpr uint32_t kWithdrawn = zil::test::status::kBusy;
constexpr uint32_t kInUse = zil::test::status::kExists;

// An identifier minus one holds the generation in bits 24 to 31, the page in bits 16 to 23 and the
// slot in the low 16 bits. For 0x10002 the reduced value is 0x10001: generation 0, page 1, slot 1.
uint32_t generation_of(zil_idm_id id) { return (id - 1) >> 24; }
uint32_t page_of(zil_idm_id id) { return ((id - 1) >> 16) & 0xFF; }
uint32_t slot_of(zil_idm_id id) { return (id - 1) & 0xFFFF; }
// Inverse of the three functions above: generation 7, page 2, slot 1 gives 0x07020002. Parts are
// not masked, so a slot above 65535 would spill into the page bits. The largest parts together
// give 0xFFFFFFFF, and adding 1 wraps to 0.
zil_idm_id make_id(uint32_t generation, uint32_t page, uint32_t slot) {
  return ((generation << 24) | (page << 16) | slot) + 1;
}

// Records every destructor call, and checks from inside it that the pool's
// mutex is free (a held mutex would deadlock the call below).
struct Destructions {
  zil_idm_pool_hdl pool = 0;
  std::vector<void *> ctxs;
  std::vector<uint32_t> count_seen;

  // The arg word must be the Destructions object whose pool is already set. The count starts at
  // 0xFFFFFFFF so that a call which failed to write it shows up in count_seen.
  static void record(void *ctx, void *arg) {
    auto *self = static_cast<Destructions *>(arg);
    uint32_t count = 0xFFFFFFFF;
    EXPECT_EQ(zil_idm_get_count(self->pool, &count), 0u);
    self->ctxs.push_back(ctx);
    self->count_seen.push_back(count);
  }
};

// Base for the tests that need pools. It keeps every handle registered in pools_ for destruction
// and checks the status of the common calls, so that the tests can work with plain return values.
class IdmPool : public zil::test::MemoryBalance {
 protected:
  // Registers the pool for TearDown and installs the recording destructor. There is one recorder
  // per fixture, so after a second make it asks the newer pool for its count, whichever pool the
  // freed entry came from.
  zil_idm_pool_hdl make(uint32_t pages, uint32_t slots, uint32_t stable) {
    zil_idm_pool_hdl pool = 0;
    EXPECT_EQ(zil_idm_pool_create_by_slots("test pool", pages, slots, stable, &pool), 0u);
    pools_.push_back(pool);
    destructions_.pool = pool;
    EXPECT_EQ(zil_idm_set_destructor(pool, &Destructions::record, &destructions_), 0u);
    return pool;
  }
  void TearDown() override {
    // Destroy takes the handle's address because it clears the handle. The pools go before the
    // base class's TearDown, so that it runs with them already destroyed.
    for (zil_idm_pool_hdl &pool : pools_) zil_idm_pool_destroy(&pool);
    MemoryBalance::TearDown();
  }
  // Returns 0, which is never a valid identifier, if the pool refuses. The new entry starts with
  // one reference, owned by the caller.
  zil_idm_id get(zil_idm_pool_hdl pool, void *ctx) {
    zil_idm_id id = 0;
    EXPECT_EQ(zil_idm_get_id(pool, ctx, &id), 0u);
    return id;
  }
  uint32_t refcount(zil_idm_pool_hdl pool, zil_idm_id id) {
    uint32_t count = 0;
    EXPECT_EQ(zil_idm_get_id_refcount(pool, id, &count), 0u);
    return count;
  }

  std::vector<zil_idm_pool_hdl> pools_;
  Destructions destructions_;
  // Only the addresses matter: they serve as distinct non-null contexts, and the integers are
  // never read.
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(IdmPool, FreshPoolGivesAdjacentSlotsWithOneGeneration) {
  zil_idm_pool_hdl pool = 0;
  ASSERT_EQ(zil_idm_pool_create("two", 2, 0, &pool), 0u);
  pools_.push_back(pool);
  const zil_idm_id first = get(pool, &a_);
  const zil_idm_id second = get(pool, &b_);
  EXPECT_EQ(page_of(first), 0u);
  EXPECT_EQ(slot_of(first), 0u);
  // Both entries lie in page 0, so neighbouring slots differ by exactly one. The test fixes no
  // starting generation and only requires that the two agree.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(generation_of(second), generation_of(first));
  zil_idm_id third = 0;
  EXPECT_EQ(zil_idm_get_id(pool, &c_, &third), kNotFound) << "a pool of max 2 holds two";
  uint32_t count = 0;
  EXPECT_EQ(zil_idm_get_count(pool, &count), 0u);
  EXPECT_EQ(count, 2u);
}

TEST_F(IdmPool, FreedIdReturnsWithNewGeneration) {
  // With a single entry the next get has to reuse it, which makes the change of generation
  // visible.
  const zil_idm_pool_hdl pool = make(1, 1, 0);
  const zil_idm_id old_id = get(pool, &a_);
  EXPECT_EQ(zil_idm_release_id(pool, old_id), 0u);
  ASSERT_EQ(destructions_.ctxs, std::vector<void *>{&a_});
  EXPECT_EQ(destructions_.count_seen, std::vector<uint32_t>{0}) << "runs after the entry is freed";

  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, old_id), nullptr);
  EXPECT_EQ(zil_idm_lookup_and_retain_any_id(pool, old_id), nullptr);
  EXPECT_EQ(zil_idm_release_id(pool, old_id), 0u) << "a stale release is ignored";
  EXPECT_EQ(destructions_.ctxs.size(), 1u);

  const zil_idm_id new_id = get(pool, &b_);
  EXPECT_EQ(slot_of(new_id), slot_of(old_id));
  // The generation has eight bits and steps by one when an entry is freed, so 255 is followed by
  // 0; the mask covers that wrap.
  EXPECT_EQ(generation_of(new_id), (generation_of(old_id) + 1) & 0xFF);
  // The context starts as a non-null address to prove that a failed lookup overwrites it with null
  // instead of leaving it alone.
  void *ctx = &c_;
  EXPECT_EQ(zil_idm_id_to_ctx(pool, old_id, &ctx), kNotFound);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, old_id), nullptr) << "stale id finds no new ctx";
  EXPECT_EQ(zil_idm_release_id(pool, old_id), 0u);
  EXPECT_EQ(refcount(pool, new_id), 1u) << "a stale release leaves the new entry alone";
}

TEST_F(IdmPool, FreedEntryIsReusedAsLateAsPossible) {
  const zil_idm_pool_hdl pool = make(1, 4, 0);
  const zil_idm_id first = get(pool, &a_);
  // The first get queued slots 1, 2 and 3, and the freed slot 0 joins behind them. The following
  // gets therefore yield 1, 2, 3 and only then 0.
  EXPECT_EQ(zil_idm_release_id(pool, first), 0u);
  EXPECT_EQ(slot_of(get(pool, &a_)), 1u);
  EXPECT_EQ(slot_of(get(pool, &a_)), 2u);
  EXPECT_EQ(slot_of(get(pool, &a_)), 3u);
  EXPECT_EQ(slot_of(get(pool, &a_)), 0u);
}

TEST_F(IdmPool, StablePoolReusesPageAndSlot) {
  const zil_idm_pool_hdl pool = make(2, 3, 1);
  // The low 16 bits of a handle are the pool's index in the flags table, and bit 0 of its entry
  // marks a stable pool.
  EXPECT_EQ(idm_pool_flags[pool & 0xFFFF] & 1, 1);
  std::vector<zil_idm_id> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(get(pool, &a_));
  // Stable identifiers keep generation 0. Three slots per page give 1 to 3 on page 0, and page 1
  // starts again at 0x10001. The index counts entries across pages, so index 4 is page 1, slot 1,
  // identifier 0x10002.
  EXPECT_EQ(ids, (std::vector<zil_idm_id>{1, 2, 3, 0x10001, 0x10002, 0x10003}));
  for (uint32_t index = 0; index < 6; ++index) {
    zil_idm_id id = 0;
    uint32_t back = 99;
    EXPECT_EQ(zil_idm_index_to_id(pool, index, &id), 0u);
    EXPECT_EQ(id, ids[index]);
    EXPECT_EQ(zil_idm_id_to_index(pool, id, &back), 0u);
    EXPECT_EQ(back, index);
  }
  // The pool is full, so this release leaves exactly one entry to reuse. As no generation changes,
  // an old copy of the identifier now reaches the new context, and holders must drop their copies
  // in time.
  EXPECT_EQ(zil_idm_release_id(pool, 0x10002), 0u);
  EXPECT_EQ(get(pool, &b_), 0x10002u) << "the same entry gives the same identifier";
  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, 0x10002), &b_);
}

TEST_F(IdmPool, WithdrawBlocksLookupsWhileHoldersKeepTheirReference) {
  const zil_idm_pool_hdl pool = make(1, 4, 0);
  const zil_idm_id id = get(pool, &a_);
  // The get gave one reference and these two lookups raise it to three. The two withdraws bring it
  // to one, the lookup that ignores withdrawal makes it two again, and the two final releases
  // reach zero and run the destructor.
  ASSERT_EQ(zil_idm_lookup_and_retain_id(pool, id), &a_);
  ASSERT_EQ(zil_idm_lookup_and_retain_id(pool, id), &a_);

  EXPECT_EQ(zil_idm_release_and_withdraw_id(pool, id), 0u);
  uint32_t withdrawn = 0;
  EXPECT_EQ(zil_idm_is_id_withdrawn(pool, id, &withdrawn), 0u);
  EXPECT_EQ(withdrawn, 1u);
  EXPECT_EQ(refcount(pool, id), 2u);
  EXPECT_EQ(zil_idm_release_and_withdraw_id(pool, id), kWithdrawn);
  EXPECT_EQ(refcount(pool, id), 1u) << "a second withdraw still drops its reference";

  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, id), nullptr);
  zil_idm_id next = 99;
  // The cursor starts at 99 to show that a walk which finds nothing resets it to 0.
  EXPECT_EQ(zil_idm_lookup_next_and_retain(pool, 0, &next), nullptr) << "walks skip it";
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(zil_idm_lookup_and_retain_any_id(pool, id), &a_);
  EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
  EXPECT_TRUE(destructions_.ctxs.empty());
  EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
  EXPECT_EQ(destructions_.ctxs, std::vector<void *>{&a_}) << "the last release frees it once";
  EXPECT_EQ(zil_idm_is_id_withdrawn(pool, id, &withdrawn), kNotFound);
}

TEST_F(IdmPool, DestructorMayCallThePoolAgain) {
  const zil_idm_pool_hdl pool = make(1, 4, 0);
  // The field found_after starts non-null so that the null expected later can only come from the
  // lookup inside the destructor.
  struct Reentry {
    zil_idm_pool_hdl pool;
    zil_idm_id freed;
    void *found_after;
    zil_idm_id new_id;
    int calls;
  } reentry{pool, 0, &a_, 0, 0};
  // The lambda captures nothing, as it must convert to a plain function pointer; its state travels
  // through arg. By the time it runs the old identifier is already refused, and the get would
  // deadlock if the pool's mutex were still held.
  auto destructor = [](void *, void *arg) {
    auto *r = static_cast<Reentry *>(arg);
    ++r->calls;
    r->found_after = zil_idm_lookup_and_retain_any_id(r->pool, r->freed);
    EXPECT_EQ(zil_idm_get_id(r->pool, r, &r->new_id), 0u);
  };
  // Replaces the recorder installed by make. The freed field must be set before the release,
  // because the destructor reads it during that call.
  ASSERT_EQ(zil_idm_set_destructor(pool, destructor, &reentry), 0u);
  reentry.freed = get(pool, &a_);
  EXPECT_EQ(zil_idm_release_id(pool, reentry.freed), 0u);
  EXPECT_EQ(reentry.calls, 1);
  EXPECT_EQ(reentry.found_after, nullptr);
  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, reentry.new_id), &reentry);
}

TEST_F(IdmPool, ReserveTakesAnEntryOutOfTheMiddleOfTheFreeQueue) {
  const zil_idm_pool_hdl pool = make(1, 4, 0);
  const zil_idm_id first = get(pool, &a_);  // allocates the page: slots 1-3 wait
  // Slot 2 sits between slots 1 and 3 in the free queue, so reserving it has to join its
  // neighbours. If a link broke, a later get would miss slot 3 or hand out slot 2 twice.
  const zil_idm_id middle = make_id(generation_of(first), 0, 2);
  EXPECT_EQ(zil_idm_reserve_id(pool, middle, &b_), 0u);
  EXPECT_EQ(zil_idm_reserve_id(pool, middle, &c_), kInUse);
  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, middle), &b_);
  // One reference comes from the reserve itself, one from the lookup just above.
  EXPECT_EQ(refcount(pool, middle), 2u);
  EXPECT_EQ(slot_of(get(pool, &c_)), 1u);
  EXPECT_EQ(slot_of(get(pool, &c_)), 3u) << "the reserved slot left the queue";
  zil_idm_id none = 0;
  EXPECT_EQ(zil_idm_get_id(pool, &c_, &none), kNotFound);
}

TEST_F(IdmPool, ReserveAllocatesItsPageWithTheIdentifiersGeneration) {
  const zil_idm_pool_hdl pool = make(3, 2, 0);
  // Page 2, slot 1 with two slots per page is index 2 * 2 + 1 = 5. Pages 0 and 1 do not exist yet,
  // so the reserve allocates page 2 on its own and starts it at generation 7.
  const zil_idm_id reserved = make_id(7, 2, 1);
  EXPECT_EQ(zil_idm_reserve_id(pool, reserved, &a_), 0u);
  uint32_t index = 0;
  EXPECT_EQ(zil_idm_id_to_index(pool, reserved, &index), 0u);
  EXPECT_EQ(index, 5u);
  // The get uses the free entry on page 2 before allocating page 0.
  EXPECT_EQ(get(pool, &b_), make_id(7, 2, 0)) << "its page's other entry is free";
  EXPECT_EQ(zil_idm_release_id(pool, reserved), 0u);
  EXPECT_EQ(zil_idm_reserve_id(pool, reserved, &a_), 0u) << "a freed entry takes the given generation";
  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, reserved), &a_);
}

TEST_F(IdmPool, IdentifierZeroIsNeverGiven) {
  // The one entry whose identifier would wrap to 0: generation 255, page
  // 255, slot 65535. Only page 255 is allocated.
  const zil_idm_pool_hdl pool = make(256, 65536, 0);
  // Starting at generation 254 means that one release brings the entry to 255, the value at which
  // its identifier would be 0xFFFFFFFF + 1, that is 0.
  const zil_idm_id last = make_id(254, 255, 65535);
  ASSERT_EQ(zil_idm_reserve_id(pool, last, &a_), 0u);
  ASSERT_EQ(zil_idm_release_id(pool, last), 0u);  // generation 255, at the tail
  // The reserve allocated the page and the release put slot 65535 behind slots 0 to 65534. Taking
  // those 65535 entries first leaves the critical one as the next to be given.
  for (uint32_t slot = 0; slot < 65535; ++slot) ASSERT_EQ(slot_of(get(pool, &b_)), slot);
  const zil_idm_id wrapped = get(pool, &c_);
  // The pool passes over generation 255 for this entry and uses 0, which gives 0x1000000.
  EXPECT_EQ(wrapped, make_id(0, 255, 65535));
  EXPECT_EQ(zil_idm_lookup_and_retain_id(pool, wrapped), &c_);
}

TEST_F(IdmPool, WalkVisitsEachIdentifierInUseOnce) {
  const zil_idm_pool_hdl pool = make(4, 2, 0);
  std::vector<zil_idm_id> live;
  for (int i = 0; i < 3; ++i) live.push_back(get(pool, &a_));  // pages 0 and 1
  // Reserving on page 3 leaves a gap at page 2, so the walk has to step over a page that was never
  // allocated.
  const zil_idm_id far = make_id(9, 3, 1);                      // page 2 stays absent
  ASSERT_EQ(zil_idm_reserve_id(pool, far, &b_), 0u);
  live.push_back(far);
  const zil_idm_id withdrawn = get(pool, &c_);
  // The extra reference keeps the entry in use after the withdraw drops one. Without it the
  // withdraw would free the entry, and the walk would have nothing withdrawn to skip.
  ASSERT_EQ(zil_idm_lookup_and_retain_id(pool, withdrawn), &c_);
  ASSERT_EQ(zil_idm_release_and_withdraw_id(pool, withdrawn), 0u);

  std::vector<zil_idm_id> seen;
  zil_idm_id id = 0;
  // The same variable is the cursor and the output: 0 starts the walk, each result is the place to
  // go on from, and the end sets it back to 0.
  while (void *ctx = zil_idm_lookup_next_and_retain(pool, id, &id)) {
    EXPECT_NE(ctx, &c_);
    seen.push_back(id);
    EXPECT_EQ(refcount(pool, id), 2u) << "the walk retains";
    // Each step hands the caller a reference that must be given back. The entry survives this
    // release because its original reference remains.
    EXPECT_EQ(zil_idm_release_id(pool, id), 0u);
  }
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(seen, live) << "page and slot order";

  zil_idm_id next = 99;
  EXPECT_EQ(zil_idm_get_next_id(pool, 0, &next), nullptr) << "normal pools have no plain walk";
  EXPECT_EQ(next, 0u);
}

TEST_F(IdmPool, StableWalkDoesNotRetain) {
  const zil_idm_pool_hdl pool = make(2, 2, 1);
  get(pool, &a_);
  // Identifier 0x10002 is page 1, slot 1. The free entries at page 0, slot 1 and page 1, slot 0
  // lie between the two live ones, and the walk must pass both.
  ASSERT_EQ(zil_idm_reserve_id(pool, 0x10002, &b_), 0u);
  zil_idm_id id = 0;
  EXPECT_EQ(zil_idm_get_next_id(pool, id, &id), &a_);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(zil_idm_get_next_id(pool, id, &id), &b_);
  EXPECT_EQ(id, 0x10002u);
  // The count is still the one from the reserve, so this walk needs no release, and the context
  // stays usable only while somebody else holds the entry.
  EXPECT_EQ(refcount(pool, id), 1u);
  EXPECT_EQ(zil_idm_get_next_id(pool, id, &id), nullptr);
  EXPECT_EQ(id, 0u);
}

// Expected geometry for a requested number of identifiers: slots per page and number of pages. The
// product may exceed the request, as with 32, which gets 24 * 2 = 48 index positions.
struct SizeCase {
  const char *what;
  uint32_t max_ids;
  uint32_t slots;
  uint32_t pages;
};
// Slots come out as four times the even root, and pages as the request divided by slots, rounded
// up. For 128 the root 11 becomes 12, giving 48 slots and 3 pages; for 512 the root 22 gives 88
// slots and 6 pages.
constexpr SizeCase kSizeCases[] = {
    {"tiny pool rounds its root up to even", 32, 24, 2},
    {"odd root 11 rounds to 12", 128, 48, 3},
    {"even root 22 stays", 512, 88, 6},
    {"square of an even root", 65536, 1024, 64},
    {"the largest pool fills 256 pages", 1048576, 4096, 256},
};

TEST_F(IdmPool, CreateSizesPagesNearTheSquareRoot) {
  for (const SizeCase &c : kSizeCases) {
    SCOPED_TRACE(c.what);
    zil_idm_pool_hdl pool = 0;
    // The pool is stable because index_to_id refuses normal pools. No identifier is taken here, so
    // the indexes are converted without any entry in use.
    ASSERT_EQ(zil_idm_pool_create("sized", c.max_ids, 1, &pool), 0u);
    zil_idm_id id = 0;
    // These probes sit on the page borders. With 24 slots and 2 pages, index 23 gives 24, index 24
    // gives 0x10001, index 47 gives 0x10018, and index 48 is the first one refused.
    EXPECT_EQ(zil_idm_index_to_id(pool, c.slots - 1, &id), 0u);
    EXPECT_EQ(id, c.slots);
    EXPECT_EQ(zil_idm_index_to_id(pool, c.slots, &id), 0u);
    EXPECT_EQ(id, 0x10001u);
    EXPECT_EQ(zil_idm_index_to_id(pool, c.pages * c.slots - 1, &id), 0u);
    EXPECT_EQ(id, ((c.pages - 1) << 16) + c.slots);
    EXPECT_EQ(zil_idm_index_to_id(pool, c.pages * c.slots, &id), kInvalid);
    zil_idm_pool_destroy(&pool);
    EXPECT_EQ(pool, 0u);
  }
}

// A function object per row lets one table cover both create calls despite their different
// parameters; the loop supplies the output handle.
struct CreateCase {
  const char *what;
  std::function<uint32_t(zil_idm_pool_hdl *)> create;
  uint32_t want;
};

TEST_F(IdmPool, CreateRefusesWhatItCannotNumber) {
  const CreateCase cases[] = {
      {"NULL name", [](auto *p) { return zil_idm_pool_create(nullptr, 8, 0, p); }, kInvalid},
      {"empty name", [](auto *p) { return zil_idm_pool_create("", 8, 0, p); }, kInvalid},
      {"max 0", [](auto *p) { return zil_idm_pool_create("x", 0, 0, p); }, kInvalid},
      {"NULL out", [](auto *) { return zil_idm_pool_create("x", 8, 0, nullptr); }, kInvalid},
      {"above 1048576 ids would need a 257th page",
       [](auto *p) { return zil_idm_pool_create("x", 1048577, 0, p); }, kInvalid},
      {"far above", [](auto *p) { return zil_idm_pool_create("x", 0xFFFFFFFF, 0, p); }, kInvalid},
      {"0 pages", [](auto *p) { return zil_idm_pool_create_by_slots("x", 0, 4, 0, p); }, kInvalid},
      {"0 slots", [](auto *p) { return zil_idm_pool_create_by_slots("x", 4, 0, 0, p); }, kInvalid},
      {"257 pages would share page numbers",
       [](auto *p) { return zil_idm_pool_create_by_slots("x", 257, 4, 0, p); }, kInvalid},
      {"65537 slots would share slot numbers",
       [](auto *p) { return zil_idm_pool_create_by_slots("x", 4, 65537, 1, p); }, kInvalid},
      {"the limits themselves",
       [](auto *p) { return zil_idm_pool_create_by_slots("x", 256, 65536, 1, p); }, 0},
  };
  for (const CreateCase &c : cases) {
    SCOPED_TRACE(c.what);
    zil_idm_pool_hdl pool = 0;
    EXPECT_EQ(c.create(&pool), c.want);
    EXPECT_EQ(pool == 0, c.want != 0) << "a refused create hands out nothing";
    // Runs for refused rows too, since destroying a handle of 0 does nothing.
    zil_idm_pool_destroy(&pool);
  }
}

TEST_F(IdmPool, CallsRefuseBadArguments) {
  const zil_idm_pool_hdl normal = make(2, 4, 0);
  const zil_idm_pool_hdl stable = make(2, 4, 1);
  // This is page 0, slot 0, so live + 1 names slot 1: a free entry on a page that exists. Page 1
  // is within range but never allocated, which gives the table its absent-page cases.
  const zil_idm_id live = get(normal, &a_);
  zil_idm_pool_hdl destroyed = 0;
  ASSERT_EQ(zil_idm_pool_create("gone", 4, 0, &destroyed), 0u);
  // Destroy clears the variable it is given, so the old handle has to be copied first.
  const zil_idm_pool_hdl stale_pool = destroyed;
  zil_idm_pool_destroy(&destroyed);
  EXPECT_EQ(destroyed, 0u);
  zil_idm_pool_destroy(&destroyed);  // ignored

  uint32_t out = 0;
  void *ctx = nullptr;
  zil_idm_id id = 0;
  struct Case {
    const char *what;
    std::function<uint32_t()> call;
    uint32_t want;
  };
  // Numbers outside the pool's two pages of four slots are invalid. Entries within range but not
  // in use are treated more mildly: release and withdraw ignore them and return 0, while queries
  // report them as not found.
  std::vector<Case> cases = {
      {"reserve id 0", [&] { return zil_idm_reserve_id(normal, 0, &b_); }, kInvalid},
      {"reserve NULL ctx", [&] { return zil_idm_reserve_id(normal, 5, nullptr); }, kInvalid},
      {"reserve page out of range", [&] { return zil_idm_reserve_id(normal, make_id(0, 2, 0), &b_); },
       kInvalid},
      {"reserve slot out of range", [&] { return zil_idm_reserve_id(normal, make_id(0, 0, 4), &b_); },
       kInvalid},
      {"reserve stable id above 0x1000000",
       [&] { return zil_idm_reserve_id(stable, 0x1000001, &b_); }, kInvalid},
      {"get NULL ctx", [&] { return zil_idm_get_id(normal, nullptr, &id); }, kInvalid},
      {"get NULL out", [&] { return zil_idm_get_id(normal, &b_, nullptr); }, kInvalid},
      {"release id 0", [&] { return zil_idm_release_id(normal, 0); }, kInvalid},
      {"release slot out of range", [&] { return zil_idm_release_id(normal, make_id(0, 1, 7)); },
       kInvalid},
      {"release of an absent page is ignored",
       [&] { return zil_idm_release_id(normal, make_id(0, 1, 0)); }, 0},
      {"release of a free slot is ignored", [&] { return zil_idm_release_id(normal, live + 1); }, 0},
      {"delete NULL", [&] { return zil_idm_delete_id(normal, nullptr); }, kInvalid},
      {"withdraw of a free slot is ignored",
       [&] { return zil_idm_release_and_withdraw_id(normal, live + 1); }, 0},
      {"id_to_ctx of a free slot", [&] { return zil_idm_id_to_ctx(normal, live + 1, &ctx); },
       kNotFound},
      {"id_to_ctx NULL out", [&] { return zil_idm_id_to_ctx(normal, live, nullptr); }, kInvalid},
      {"refcount id 0", [&] { return zil_idm_get_id_refcount(normal, 0, &out); }, kInvalid},
      {"refcount NULL out", [&] { return zil_idm_get_id_refcount(normal, live, nullptr); }, kInvalid},
      {"withdrawn? of an absent page", [&] { return zil_idm_is_id_withdrawn(normal, make_id(0, 1, 0), &out); },
       kNotFound},
      {"id_to_index NULL out", [&] { return zil_idm_id_to_index(normal, live, nullptr); }, kInvalid},
      {"index_to_id on a normal pool", [&] { return zil_idm_index_to_id(normal, 0, &id); }, kInvalid},
      {"index_to_id NULL out", [&] { return zil_idm_index_to_id(stable, 0, nullptr); }, kInvalid},
      {"destructor NULL", [&] { return zil_idm_set_destructor(normal, nullptr, nullptr); }, kInvalid},
      {"count NULL out", [&] { return zil_idm_get_count(normal, nullptr); }, kInvalid},
  };
  // Every call refuses the no-pool word, pool 0 and a destroyed pool's handle.
  for (const zil_idm_pool_hdl bad : {zil_idm_pool_hdl{ZIL_IDM_NO_POOL}, zil_idm_pool_hdl{0}, stale_pool}) {
    // The bad handle is captured by value because the calls run in the later loop, when this loop
    // variable no longer exists. The outputs are captured by reference and outlive the table.
    cases.push_back({"get on a bad pool", [&, bad] { return zil_idm_get_id(bad, &b_, &id); }, kInvalid});
    cases.push_back({"reserve on a bad pool", [&, bad] { return zil_idm_reserve_id(bad, 1, &b_); }, kInvalid});
    cases.push_back({"release on a bad pool", [&, bad] { return zil_idm_release_id(bad, 1); }, kInvalid});
    cases.push_back({"withdraw on a bad pool",
                     [&, bad] { return zil_idm_release_and_withdraw_id(bad, 1); }, kInvalid});
    cases.push_back({"id_to_ctx on a bad pool", [&, bad] { return zil_idm_id_to_ctx(bad, 1, &ctx); }, kInvalid});
    cases.push_back({"refcount on a bad pool", [&, bad] { return zil_idm_get_id_refcount(bad, 1, &out); },
                     kInvalid});
    cases.push_back({"count on a bad pool", [&, bad] { return zil_idm_get_count(bad, &out); }, kInvalid});
    cases.push_back({"destructor on a bad pool",
                     [&, bad] { return zil_idm_set_destructor(bad, &Destructions::record, nullptr); },
                     kInvalid});
    // This call returns a pointer, so null is mapped to kInvalid and a hit to 1 to fit the table's
    // status column.
    cases.push_back({"lookup on a bad pool",
                     [&, bad] { return zil_idm_lookup_and_retain_any_id(bad, 1) ? 1u : kInvalid; }, kInvalid});
    cases.push_back({"walk on a bad pool",
                     [&, bad] { return zil_idm_lookup_next_and_retain(bad, 0, &id) ? 1u : kInvalid; },
                     kInvalid});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
  }
  EXPECT_EQ(refcount(normal, live), 1u) << "refused calls changed nothing";
  uint32_t count = 0;
  EXPECT_EQ(zil_idm_get_count(normal, &count), 0u);
  // Only the live entry counts, so no refused get or reserve has taken an entry from the normal
  // pool.
  EXPECT_EQ(count, 1u);
}

TEST_F(IdmPool, AllocationFailuresLeaveNothingHalfMade) {
  // Page tables and pages are the only tracked blocks of a pool.
  host_quillo_fail_next(1);
  zil_idm_pool_hdl pool = 0;
  // The failure is armed right before the call it is meant for, and here it hits the page table.
  EXPECT_EQ(zil_idm_pool_create("no table", 8, 0, &pool), kInvalid);
  EXPECT_EQ(pool, 0u);

  const zil_idm_pool_hdl normal = make(2, 2, 0);
  zil_idm_id id = 0;
  host_quillo_fail_next(1);
  // A failed page allocation is told apart from a full pool, for which get returns kNotFound.
  EXPECT_EQ(zil_idm_get_id(normal, &a_, &id), zil::test::status::kNoRoom) << "no memory for a page";
  host_quillo_fail_next(1);
  // The same failure during a reserve has its own code. Page 1 stays absent, and the same reserve
  // succeeds at the end.
  EXPECT_EQ(zil_idm_reserve_id(normal, make_id(3, 1, 1), &a_), zil::test::status::kHostFailed);
  uint32_t count = 99;
  EXPECT_EQ(zil_idm_get_count(normal, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(zil_idm_get_id(normal, &a_, &id), 0u) << "the next page allocation succeeds";
  // The failed attempt did not use up page number 0.
  EXPECT_EQ(page_of(id), 0u);
  EXPECT_EQ(zil_idm_reserve_id(normal, make_id(3, 1, 1), &b_), 0u);
}

using IdmPoolTable = zil::test::MemoryBalance;

TEST_F(IdmPoolTable, GetBeforeAnyPoolIsNotFound) {
  zil_idm_id id = 0;
  int ctx = 0;
  // The handle has the shape of a first pool, index 1 in its low half. The answer is kNotFound
  // here, whereas the handle of a destroyed pool gets kInvalid in the table above.
  EXPECT_EQ(zil_idm_get_id(0x10001, &ctx, &id), kNotFound);
}

TEST_F(IdmPoolTable, HoldsAtMost127PoolsAndNeverRevivesAHandle) {
  std::vector<zil_idm_pool_hdl> pools(127);
  std::set<uint32_t> indexes;
  for (zil_idm_pool_hdl &pool : pools) {
    ASSERT_EQ(zil_idm_pool_create("many", 4, 0, &pool), 0u);
    indexes.insert(pool & 0xFFFF);
  }
  EXPECT_EQ(indexes.size(), 127u);
  // Indexes run from 1 to 127; index 0 is never given, in line with pool 0 being refused
  // everywhere.
  EXPECT_EQ(*indexes.begin(), 1u);
  EXPECT_EQ(*indexes.rbegin(), 127u);
  zil_idm_pool_hdl extra = 0;
  EXPECT_EQ(zil_idm_pool_create("one too many", 4, 0, &extra), kInvalid);

  // All other records are taken, so destroying this pool forces the next create to reuse its
  // record. The low half of the handle then repeats, and only the upper half can tell old from
  // new.
  const zil_idm_pool_hdl old = pools[40];
  int ctx = 0;
  zil_idm_id id = 0;
  ASSERT_EQ(zil_idm_get_id(old, &ctx, &id), 0u);
  zil_idm_pool_destroy(&pools[40]);
  ASSERT_EQ(zil_idm_pool_create("reborn", 4, 0, &pools[40]), 0u);
  EXPECT_EQ(pools[40] & 0xFFFF, old & 0xFFFF) << "the only free record";
  EXPECT_NE(pools[40], old);
  // Taking an identifier from the new pool makes the next check meaningful: the identifier is
  // live, so the null result can only be due to the old handle.
  ASSERT_EQ(zil_idm_get_id(pools[40], &ctx, &id), 0u);
  EXPECT_EQ(zil_idm_lookup_and_retain_id(old, id), nullptr) << "the old handle stays refused";
  EXPECT_EQ(zil_idm_release_id(old, id), kInvalid);
  for (zil_idm_pool_hdl &pool : pools) zil_idm_pool_destroy(&pool);
}

}  // namespace
