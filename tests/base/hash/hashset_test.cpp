#include <zil/zil_hash.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <set>
#include <vector>

namespace {

constexpr int32_t kPrimes[] = {13, 29, 59, 107, 263, 599, 1361, 3037, 6719, 19219, 54941};

int32_t grow_threshold(int32_t buckets) {
  return static_cast<int32_t>(int64_t{buckets} * 85 / 100 + 1);
}

struct Item {
  int key;        // what equality compares
  uint32_t hash;  // what the hash callback returns
  zil_hashset_link link;  // not first: the set must honour the offset
};

// A set of Items whose callbacks reach the fixture through the context
// word, count the hash calls (an insert hashes once, a remove never, a
// resize once per object) and note the objects that equality looked at.
class HashSet : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(zil_hashset_create(&set_, 0, offsetof(Item, link), hash, equal,
                                 reinterpret_cast<uintptr_t>(this)),
              0u);
  }
  void TearDown() override {
    zil_hashset_free(&set_);
    EXPECT_EQ(set_, nullptr);
  }

  static HashSet *self(uintptr_t context) { return reinterpret_cast<HashSet *>(context); }
  static uint32_t hash(const void *object, uintptr_t context) {
    ++self(context)->hash_calls_;
    return static_cast<const Item *>(object)->hash;
  }
  static uint32_t equal(const void *probe, const void *object, uintptr_t context) {
    self(context)->compared_.insert(object);
    return static_cast<const Item *>(probe)->key == static_cast<const Item *>(object)->key;
  }

  Item *add(int key, uint32_t hash_value) {
    Item *item = &items_.emplace_back(Item{key, hash_value, {}});
    zil_hashset_insert(set_, item);
    return item;
  }

  // The bucket count, seen from outside: a probe whose hash is the object's
  // plus P lands in the object's chain exactly when P is the bucket count
  // (both are primes). The probe matches nothing, so its chain is read whole.
  int32_t buckets() {
    const auto *anchor = static_cast<const Item *>(zil_hashset_first(set_));
    if (!anchor) return 0;
    const int saved_calls = hash_calls_;
    int32_t found = 0;
    for (int32_t p : {13, 29, 59, 107, 263, 599, 1361, 3037, 6719, 19219, 54941, 120721}) {
      compared_.clear();
      const Item probe{-1, anchor->hash + static_cast<uint32_t>(p), {}};
      EXPECT_EQ(zil_hashset_get(set_, &probe), nullptr);
      if (compared_.count(anchor)) found = found ? -1 : p;
    }
    hash_calls_ = saved_calls;
    return found;
  }

  zil_hashset *set_ = nullptr;
  std::deque<Item> items_;  // stable addresses
  int hash_calls_ = 0;
  std::set<const void *> compared_;
};

TEST_F(HashSet, GrowsThroughThePrimesAtEachThresholdAndShrinksBack) {
  // Growth: the insert that takes the count past 85% + 1 of the buckets
  // rehashes everything into the next prime, one step at a time.
  std::vector<int32_t> grew_at, grew_to;
  for (int key = 0; key < grow_threshold(19219) + 1; ++key) {
    hash_calls_ = 0;
    add(key, static_cast<uint32_t>(key));
    if (hash_calls_ > 1) {
      EXPECT_EQ(hash_calls_, 1 + zil_hashset_size(set_)) << "one rehash per object";
      grew_at.push_back(zil_hashset_size(set_));
      grew_to.push_back(buckets());
    }
  }
  std::vector<int32_t> want_at, want_to;
  for (size_t i = 0; i + 1 < std::size(kPrimes); ++i) {
    want_at.push_back(grow_threshold(kPrimes[i]) + 1);
    want_to.push_back(kPrimes[i + 1]);
  }
  EXPECT_EQ(want_at.front(), 13) << "13 buckets grow at the 13th object";
  EXPECT_EQ(want_at[1], 26) << "29 buckets grow past 25";
  EXPECT_EQ(grew_at, want_at);
  EXPECT_EQ(grew_to, want_to);

  // Shrinking: a remove that takes the count below a fifth of the buckets
  // steps one prime down; removes never hash otherwise.
  std::vector<int32_t> shrank_at, shrank_to;
  for (size_t i = items_.size(); i-- > 1;) {
    hash_calls_ = 0;
    zil_hashset_remove(set_, &items_[i]);
    if (hash_calls_ > 0) {
      EXPECT_EQ(hash_calls_, zil_hashset_size(set_));
      shrank_at.push_back(zil_hashset_size(set_));
      shrank_to.push_back(buckets());
    }
  }
  std::vector<int32_t> want_shrink_at, want_shrink_to;
  for (size_t i = std::size(kPrimes) - 1; i > 0; --i) {
    want_shrink_at.push_back(kPrimes[i] / 5 - 1);
    want_shrink_to.push_back(kPrimes[i - 1]);
  }
  EXPECT_EQ(want_shrink_at.back(), 4) << "29 buckets shrink below 5";
  EXPECT_EQ(shrank_at, want_shrink_at);
  EXPECT_EQ(shrank_to, want_shrink_to);

  // There is no smaller size than 13, however few objects remain.
  EXPECT_EQ(zil_hashset_size(set_), 1);
  EXPECT_EQ(buckets(), 13);
  zil_hashset_remove(set_, &items_[0]);
  EXPECT_EQ(zil_hashset_size(set_), 0);
  EXPECT_EQ(zil_hashset_first(set_), nullptr);
  hash_calls_ = 0;
  add(7, 7);
  EXPECT_EQ(hash_calls_, 1);
  EXPECT_EQ(buckets(), 13);
}

struct WalkLog {
  zil_hashset *set;
  int *hash_calls;
  const void *keeper;
  std::multiset<const void *> visited;
  int hash_calls_in_walk = 0;
};

TEST_F(HashSet, WalkMayRemoveEveryObjectAndResizesOnlyWhenItEnds) {
  for (int key = 0; key < grow_threshold(59) + 1; ++key) add(key, static_cast<uint32_t>(key));
  ASSERT_EQ(buckets(), 107);
  const int32_t before = zil_hashset_size(set_);

  // Remove (and scribble over) every object but one while walking.
  WalkLog log{set_, &hash_calls_, &items_[5], {}};
  hash_calls_ = 0;
  zil_hashset_iterate(
      set_,
      [](zil_hashset *set, void *object, uintptr_t arg) -> uint32_t {
        auto *walk = reinterpret_cast<WalkLog *>(arg);
        walk->visited.insert(object);
        walk->hash_calls_in_walk = *walk->hash_calls;
        if (object != walk->keeper) {
          zil_hashset_remove(set, object);
          static_cast<Item *>(object)->link = {nullptr, nullptr};
        }
        return 0;
      },
      reinterpret_cast<uintptr_t>(&log));

  EXPECT_EQ(static_cast<int32_t>(log.visited.size()), before);
  EXPECT_EQ(std::set<const void *>(log.visited.begin(), log.visited.end()).size(),
            log.visited.size())
      << "each object visited once";
  EXPECT_EQ(log.hash_calls_in_walk, 0) << "no resize during the walk";
  // Afterwards 107 -> 59 -> 29 -> 13, each step rehashing the keeper.
  EXPECT_EQ(hash_calls_, 3);
  EXPECT_EQ(zil_hashset_size(set_), 1);
  EXPECT_EQ(zil_hashset_first(set_), &items_[5]);
  EXPECT_EQ(buckets(), 13);
}

TEST_F(HashSet, WalkMayInsertAndGrowsByAsManyStepsAsNeededWhenItEnds) {
  for (int key = 0; key < 12; ++key) add(key, static_cast<uint32_t>(key));
  ASSERT_EQ(buckets(), 13);

  struct Grow {
    HashSet *test;
    int original_visits;
    int hash_calls_in_walk;
  } grow{this, 0, 0};
  hash_calls_ = 0;
  zil_hashset_iterate(
      set_,
      [](zil_hashset *, void *object, uintptr_t arg) -> uint32_t {
        auto *g = reinterpret_cast<Grow *>(arg);
        const int key = static_cast<Item *>(object)->key;
        if (key >= 100) return 0;  // inserted by this walk: may be visited
        ++g->original_visits;
        for (int k = 0; k < 3; ++k) g->test->add(100 + key * 3 + k, static_cast<uint32_t>(key));
        g->hash_calls_in_walk = g->test->hash_calls_;
        return 0;
      },
      reinterpret_cast<uintptr_t>(&grow));

  EXPECT_EQ(grow.original_visits, 12);
  EXPECT_EQ(grow.hash_calls_in_walk, 36) << "inserts hash once each and nothing resizes";
  EXPECT_EQ(zil_hashset_size(set_), 48);
  // 48 objects pass both 13 (12) and 29 (25): two steps, each rehashing all.
  EXPECT_EQ(hash_calls_, 36 + 2 * 48);
  EXPECT_EQ(buckets(), 59);
  int seen = 0;
  for (void *o = zil_hashset_first(set_); o; o = zil_hashset_next(set_, o)) ++seen;
  EXPECT_EQ(seen, 48);
}

TEST_F(HashSet, EqualObjectsAreFoundOneAfterTheOther) {
  add(1, 3);
  Item *a = add(42, 5);
  add(2, 5);  // same chain, other key
  Item *b = add(42, 5);

  const Item probe{42, 5, {}};
  void *found = zil_hashset_get(set_, &probe);
  ASSERT_TRUE(found == a || found == b);
  void *other = zil_hashset_get_next(set_, found);
  EXPECT_EQ(other, found == a ? b : a);
  EXPECT_EQ(zil_hashset_get_next(set_, other), nullptr);
  EXPECT_EQ(zil_hashset_get_next(set_, nullptr), nullptr);

  const Item missing{43, 5, {}};
  EXPECT_EQ(zil_hashset_get(set_, &missing), nullptr);
  EXPECT_EQ(zil_hashset_size(set_), 4);
}

TEST_F(HashSet, FirstAndNextWalkInBucketOrder) {
  EXPECT_EQ(zil_hashset_first(set_), nullptr);
  // Buckets 12, 0, 4, 4 again (17 % 13) and 8 (0xFFFFFFFF % 13, hashes are
  // unsigned); chains are pushed at the head.
  Item *twelve = add(0, 12);
  Item *zero = add(1, 0);
  Item *four = add(2, 4);
  Item *seventeen = add(3, 17);
  Item *top = add(4, 0xFFFFFFFFu);
  std::vector<void *> order;
  for (void *o = zil_hashset_first(set_); o; o = zil_hashset_next(set_, o)) order.push_back(o);
  EXPECT_EQ(order, (std::vector<void *>{zero, seventeen, four, top, twelve}));
  EXPECT_EQ(zil_hashset_next(set_, twelve), nullptr);
  EXPECT_EQ(zil_hashset_next(set_, nullptr), nullptr);
}

TEST_F(HashSet, RemovalFromEveryPlaceInAChainKeepsTheRest) {
  struct Case {
    const char *what;
    size_t removed;  // index among the three chain members, in insert order
  };
  constexpr Case kCases[] = {{"tail of the chain", 0}, {"middle", 1}, {"head", 2}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Item *chain[] = {add(10, 6), add(11, 6), add(12, 6)};
    zil_hashset_remove(set_, chain[c.removed]);
    for (size_t i = 0; i < 3; ++i) {
      const Item probe{chain[i]->key, 6, {}};
      EXPECT_EQ(zil_hashset_get(set_, &probe), i == c.removed ? nullptr : chain[i]);
    }
    for (size_t i = 0; i < 3; ++i)
      if (i != c.removed) zil_hashset_remove(set_, chain[i]);
    EXPECT_EQ(zil_hashset_size(set_), 0);
    EXPECT_EQ(zil_hashset_first(set_), nullptr);
  }
}

TEST(HashSetCreate, RefusesMissingArguments) {
  auto hash = [](const void *, uintptr_t) -> uint32_t { return 0; };
  auto equal = [](const void *, const void *, uintptr_t) -> uint32_t { return 0; };
  zil_hashset *set = nullptr;
  EXPECT_EQ(zil_hashset_create(nullptr, 0, 0, hash, equal, 0), 22u);
  EXPECT_EQ(zil_hashset_create(&set, 0, 0, nullptr, equal, 0), 22u);
  EXPECT_EQ(zil_hashset_create(&set, 0, 0, hash, nullptr, 0), 22u);
  EXPECT_EQ(set, nullptr);
  zil_hashset_free(&set);  // NULL is ignored
  zil_hashset_free(nullptr);
}

TEST(HashCalculate, OneAtATimeOverSignedBytes) {
  struct Case {
    const char *what;
    const char *bytes;
    int32_t len;
    uint32_t want;
  };
  const Case kCases[] = {
      {"three ASCII bytes", "abc", 3, 0xED131F5Bu},
      {"a byte above 0x7F adds a negative value", "\xE9", 1, 0x409848FFu},
      {"only len bytes count", "abcdef", 3, 0xED131F5Bu},
      {"len 0", "abc", 0, 0},
      {"negative len", "abc", -1, 0},
      {"NULL bytes", nullptr, 3, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_hash_calculate(c.bytes, c.len), c.want);
  }
}

}  // namespace
