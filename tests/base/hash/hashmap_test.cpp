/*
 * Drives the zil_hashmap calls, in which keys and values are pointer-sized words and hashing and
 * equality come from callbacks handed over at creation. Each test first calls make with one of two
 * callback pairs: the string pair reads text through the key and counts its calls through the
 * context word, while the word pair treats the key as a plain number and ignores the context. The
 * tests then insert, look up, remove and walk, checking tuples, values and status codes. The
 * fixture frees the map afterwards and expects its pointer to become null.
 */
#include <zil/zil_hash.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// Keys are the addresses of C strings; the context counts the callbacks,
// so it must reach them intact as a pointer.
struct Calls {
  int hash = 0;
  int equal = 0;
};

uint32_t string_hash(uintptr_t key, uintptr_t context) {
  ++reinterpret_cast<Calls *>(context)->hash;
  const std::string text = reinterpret_cast<const char *>(key);
  return zil_hash_calculate(text.data(), static_cast<int32_t>(text.size()));
}

uint32_t string_equal(uintptr_t a, uintptr_t b, uintptr_t context) {
  ++reinterpret_cast<Calls *>(context)->equal;
  return std::string(reinterpret_cast<const char *>(a)) ==
         std::string(reinterpret_cast<const char *>(b));
}

// Only seven hash values exist, so collisions are certain: keys 1 and 8 both hash to 1, and only
// word_equal can tell them apart.
uint32_t word_hash(uintptr_t key, uintptr_t) { return static_cast<uint32_t>(key % 7); }
uint32_t word_equal(uintptr_t a, uintptr_t b, uintptr_t) { return a == b; }

uintptr_t word(const char *text) { return reinterpret_cast<uintptr_t>(text); }

class HashMap : public testing::Test {
 protected:
  // The context is the address of a fixture member, which stays valid for as long as the map can
  // call back, because TearDown frees the map before the fixture goes away.
  void make(zil_hashmap_hash_fn hash, zil_hashmap_equal_fn equal) {
    ASSERT_EQ(zil_hashmap_create(&map_, 0, hash, equal, reinterpret_cast<uintptr_t>(&calls_)),
              0u);
  }
  void TearDown() override {
    zil_hashmap_free(&map_);
    EXPECT_EQ(map_, nullptr);
  }

  zil_hashmap *map_ = nullptr;
  Calls calls_;
};

TEST_F(HashMap, KeysAreFoundThroughTheCallersEquality) {
  make(string_hash, string_equal);
  // Static arrays give each key an address that outlives the map's use of it; the tuple's key is
  // later compared with that same address.
  static const char kAlpha[] = "alpha", kBeta[] = "beta";
  int payload = 0;
  zil_hashmap_tuple *t = zil_hashmap_insert(map_, word(kAlpha), reinterpret_cast<uintptr_t>(&payload));
  ASSERT_NE(t, nullptr);
  zil_hashmap_insert(map_, word(kBeta), 2);
  EXPECT_GT(calls_.hash, 0) << "the context reaches the callbacks";

  // Another copy of the text finds the same tuple.
  const std::string alpha = "alpha";
  EXPECT_EQ(zil_hashmap_get(map_, word(alpha.c_str())), t);
  EXPECT_GT(calls_.equal, 0);
  // The tuple still holds the address given at insert, not the address of the equal text used for
  // the lookup.
  EXPECT_EQ(zil_hashmap_key(t), word(kAlpha));
  EXPECT_EQ(zil_hashmap_get_value(map_, word(alpha.c_str())), reinterpret_cast<uintptr_t>(&payload));
  // A missing key reads as value 0, so this call alone can't tell it from a stored 0.
  EXPECT_EQ(zil_hashmap_get_value(map_, word("gamma")), 0u);
  EXPECT_EQ(zil_hashmap_size(map_), 2);

  EXPECT_EQ(zil_hashmap_remove(map_, word(alpha.c_str())), 0u);
  EXPECT_EQ(zil_hashmap_get(map_, word(kAlpha)), nullptr);
  EXPECT_EQ(zil_hashmap_size(map_), 1);
}

TEST_F(HashMap, KeysAndValuesKeepEveryBitOfAPointer) {
  make(word_hash, word_equal);
  // Words that agree in their low 32 bits are still different keys.
  const uintptr_t high = sizeof(uintptr_t) > 4 ? (UINTPTR_MAX - 0xFFFFFFFFu) : 0;
  const uintptr_t low = 0x1234;
  zil_hashmap_insert(map_, low, high | 1);
  // With 64-bit words the second key is 0xFFFFFFFF00001234, which a cut to 32 bits would merge
  // with 0x1234. With 32-bit words high is 0 and both keys would be the same, so the second insert
  // is skipped.
  if (high) {
    zil_hashmap_insert(map_, high | low, 2);
    EXPECT_EQ(zil_hashmap_get_value(map_, high | low), 2u);
  }
  EXPECT_EQ(zil_hashmap_get_value(map_, low), high | 1);
}

TEST_F(HashMap, RefusalsAndNullArguments) {
  make(word_hash, word_equal);
  // A key of 0 is stored but never found.
  zil_hashmap_tuple *zero = zil_hashmap_insert(map_, 0, 5);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zil_hashmap_get(map_, 0), nullptr);
  EXPECT_EQ(zil_hashmap_get_next(map_, 0, nullptr), nullptr);
  // Key 0 is refused as an argument (22), while a usable key that is absent, such as 99, gives 2.
  // The stored tuple can still be removed through its own pointer.
  EXPECT_EQ(zil_hashmap_remove(map_, 0), 22u);
  EXPECT_EQ(zil_hashmap_remove(map_, 99), 2u);
  EXPECT_EQ(zil_hashmap_remove_tuple(map_, nullptr), 2u);
  EXPECT_EQ(zil_hashmap_remove_tuple(map_, zero), 0u);
  EXPECT_EQ(zil_hashmap_size(map_), 0);

  EXPECT_EQ(zil_hashmap_key(nullptr), 0u);
  EXPECT_EQ(zil_hashmap_value(nullptr), 0u);
  EXPECT_EQ(zil_hashmap_get(nullptr, 1), nullptr);
  EXPECT_EQ(zil_hashmap_get_next(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(zil_hashmap_insert(nullptr, 1, 1), nullptr);
  EXPECT_EQ(zil_hashmap_remove(nullptr, 1), 22u);
  EXPECT_EQ(zil_hashmap_first(nullptr), nullptr);
  EXPECT_EQ(zil_hashmap_size(nullptr), 0);
  zil_hashmap_iterate(nullptr, nullptr, 0);
  zil_hashmap_iterate(map_, nullptr, 0);

  zil_hashmap *other = nullptr;
  EXPECT_EQ(zil_hashmap_create(nullptr, 0, word_hash, word_equal, 0), 22u);
  EXPECT_EQ(zil_hashmap_create(&other, 0, nullptr, word_equal, 0), 22u);
  EXPECT_EQ(zil_hashmap_create(&other, 0, word_hash, nullptr, 0), 22u);
  EXPECT_EQ(other, nullptr);
}

TEST_F(HashMap, EqualKeysAreAllKeptAndVisited) {
  make(word_hash, word_equal);
  zil_hashmap_insert(map_, 8, 1);  // same chain as 1 (8 % 7)
  zil_hashmap_insert(map_, 1, 10);
  zil_hashmap_insert(map_, 1, 11);
  std::multiset<uintptr_t> values;
  // A null tuple starts the search, and each result is passed back to reach the next match. The
  // multiset keeps the check independent of the order in which duplicates come.
  for (zil_hashmap_tuple *t = zil_hashmap_get_next(map_, 1, nullptr); t;
       t = zil_hashmap_get_next(map_, 1, t)) {
    EXPECT_EQ(zil_hashmap_key(t), 1u);
    values.insert(zil_hashmap_value(t));
  }
  EXPECT_EQ(values, (std::multiset<uintptr_t>{10, 11}));
  // Each remove takes one of the two equal tuples, so the third finds none. Key 8 shares their
  // hash and must survive.
  EXPECT_EQ(zil_hashmap_remove(map_, 1), 0u);
  EXPECT_EQ(zil_hashmap_remove(map_, 1), 0u);
  EXPECT_EQ(zil_hashmap_remove(map_, 1), 2u);
  EXPECT_EQ(zil_hashmap_get_value(map_, 8), 1u);
}

TEST_F(HashMap, WalksVisitEveryTupleAndMayRemoveIt) {
  make(word_hash, word_equal);
  std::map<uintptr_t, uintptr_t> want;
  for (uintptr_t k = 1; k <= 200; ++k) {
    zil_hashmap_insert(map_, k, k * 3);
    want[k] = k * 3;
  }
  std::map<uintptr_t, uintptr_t> walked;
  for (zil_hashmap_tuple *t = zil_hashmap_first(map_); t; t = zil_hashmap_next(map_, t))
    walked[zil_hashmap_key(t)] = zil_hashmap_value(t);
  EXPECT_EQ(walked, want);

  // Remove the odd keys from inside a walk.
  struct Log {
    std::map<uintptr_t, uintptr_t> seen;
  } log;
  zil_hashmap_iterate(
      map_,
      [](zil_hashmap *map, zil_hashmap_tuple *t, uintptr_t arg) -> uint32_t {
        // The key and value are logged before the removal, after which the tuple must not be read.
        // Key 7 is logged with 21 and then removed; key 8 stays with 24.
        reinterpret_cast<Log *>(arg)->seen[zil_hashmap_key(t)] = zil_hashmap_value(t);
        return zil_hashmap_key(t) % 2 ? zil_hashmap_remove_tuple(map, t) : 0;
      },
      reinterpret_cast<uintptr_t>(&log));
  EXPECT_EQ(log.seen, want);
  EXPECT_EQ(zil_hashmap_size(map_), 100);
  EXPECT_EQ(zil_hashmap_get(map_, 7), nullptr);
  EXPECT_EQ(zil_hashmap_get_value(map_, 8), 24u);
}

// The leak checker of the sanitizer build fails this test if a tuple or the
// pool is lost.
TEST_F(HashMap, FreeOfAMapThatStillHoldsTuplesReturnsThemAll) {
  make(word_hash, word_equal);
  for (uintptr_t k = 1; k <= 1000; ++k) ASSERT_NE(zil_hashmap_insert(map_, k, k), nullptr);
  zil_hashmap_free(&map_);
  EXPECT_EQ(map_, nullptr);
  zil_hashmap_free(&map_);  // NULL is ignored
  zil_hashmap_free(nullptr);
}

}  // namespace
