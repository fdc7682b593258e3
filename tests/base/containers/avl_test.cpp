// AVL trees: the host tree's shape under random inserts and deletes, the
// threaded bit, stepping from keys that are not stored, walks a callback
// stops, searches with another comparator, and every refusal's code.
#include <zil/zil_avl.h>

#include <gtest/gtest.h>
#include <morv/host_ctl.h>
#include <morv/tarn.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "zil_testing.h"

namespace {

constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kExists = 0xA0000011u;
constexpr uint32_t kAbsent = 0x40000011u;
constexpr uint32_t kNoMemory = 0xA000000Cu;

struct Item {
  zil_avl_node node;
  uint32_t key;
  uint32_t minor;  // a second key field, for the comparator that ignores it
};

uint32_t order(uint32_t a, uint32_t b) { return a == b ? 0 : a > b ? 1 : 2; }

uint32_t by_key_and_minor(const void *a, const void *b) {
  const auto *x = static_cast<const Item *>(a);
  const auto *y = static_cast<const Item *>(b);
  const uint32_t c = order(x->key, y->key);
  return c ? c : order(x->minor, y->minor);
}

uint32_t by_key(const void *a, const void *b) {
  return order(static_cast<const Item *>(a)->key, static_cast<const Item *>(b)->key);
}

Item *item(zil_avl_node *n) { return reinterpret_cast<Item *>(n); }
uint32_t key_of(zil_avl_node *n) { return n ? item(n)->key : 0; }

Item probe(uint32_t key, uint32_t minor = 0) { return Item{{}, key, minor}; }

uint32_t collect(zil_avl_node *n, uintptr_t arg) {
  reinterpret_cast<std::vector<uint32_t> *>(arg)->push_back(item(n)->key);
  return 0;
}

std::vector<uint32_t> walked(zil_avl_tree *tree) {
  std::vector<uint32_t> keys;
  EXPECT_EQ(zil_avl_tree_walk(tree, collect, reinterpret_cast<uintptr_t>(&keys)), 0u);
  return keys;
}

// Height of the host subtree under n, checking its AVL shape on the way:
// parent links, the balance word and the order of the keys.
int checked_height(const tarn_node *n, const tarn_node *parent, uint32_t *count) {
  if (!n) return 0;
  EXPECT_EQ(n->parent, parent);
  ++*count;
  const int l = checked_height(n->link[TARN_LEFT], n, count);
  const int r = checked_height(n->link[TARN_RIGHT], n, count);
  EXPECT_EQ(n->balance, r - l);
  EXPECT_LE(std::abs(r - l), 1);
  const auto *it = reinterpret_cast<const Item *>(n);
  if (n->link[TARN_LEFT]) {
    EXPECT_LT(reinterpret_cast<const Item *>(n->link[TARN_LEFT])->key, it->key);
  }
  if (n->link[TARN_RIGHT]) {
    EXPECT_GT(reinterpret_cast<const Item *>(n->link[TARN_RIGHT])->key, it->key);
  }
  return 1 + std::max(l, r);
}

class AvlTree : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_avl_tree_init(&tree_, by_key_and_minor), 0u);
  }
  // Items with keys 10, 20, ..., 10 x n, inserted in a scrambled order.
  void fill(uint32_t n) {
    items_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      items_[i] = probe(10 * (i + 1));
      ASSERT_EQ(zil_avl_init(&items_[i].node), 0u);
    }
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(zil_avl_insert(&tree_, &items_[(i * 7) % n].node), 0u);
  }
  uint32_t size() {
    uint32_t n = 99;
    EXPECT_EQ(zil_avl_tree_get_size(&tree_, &n), 0u);
    return n;
  }

  zil_avl_tree tree_{};
  std::vector<Item> items_;
};

// Random inserts and deletes against std::set: after every step the host
// tree is a valid AVL tree of exactly the set's keys, and stepping by a key
// that is not stored lands where upper_bound and lower_bound say.
TEST_F(AvlTree, RandomInsertsAndDeletesKeepTheShapeAndTheOrder) {
  constexpr uint32_t kKeys = 512;
  std::vector<Item> pool(kKeys);
  for (uint32_t k = 0; k < kKeys; ++k) pool[k] = probe(2 * k + 2);  // even keys: odd ones are never stored
  std::set<uint32_t> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 6000; ++step) {
    Item &it = pool[rng() % kKeys];
    const bool present = model.count(it.key) != 0;
    if (rng() % 3 != 0) {
      EXPECT_EQ(zil_avl_insert(&tree_, &it.node), present ? kExists : 0u);
      model.insert(it.key);
    } else {
      zil_avl_node *out = nullptr;
      EXPECT_EQ(zil_avl_delete(&tree_, &it.node, &out), present ? 0u : kExists);
      EXPECT_EQ(out, present ? &it.node : nullptr);
      model.erase(it.key);
    }
    EXPECT_EQ(zil_avl_is_threaded(&it.node), model.count(it.key));
    if (step % 97 != 0) continue;
    uint32_t counted = 0;
    checked_height(static_cast<const tarn_node *>(tree_.host_root), nullptr, &counted);
    EXPECT_EQ(counted, model.size());
    EXPECT_EQ(size(), model.size());
    EXPECT_EQ(walked(&tree_), std::vector<uint32_t>(model.begin(), model.end()));
    const Item between = probe(2 * (rng() % kKeys) + 1);
    auto up = model.upper_bound(between.key);
    EXPECT_EQ(key_of(zil_avl_get_next(&tree_, &between.node)), up == model.end() ? 0 : *up);
    EXPECT_EQ(key_of(zil_avl_get_prev(&tree_, &between.node)),
              up == model.begin() ? 0 : *std::prev(up));
  }
}

TEST_F(AvlTree, EqualInsertIsRefusedAndLeavesTheNodeUnthreaded) {
  fill(3);
  Item twin = probe(20);
  ASSERT_EQ(zil_avl_init(&twin.node), 0u);
  EXPECT_EQ(zil_avl_insert(&tree_, &twin.node), kExists);
  EXPECT_EQ(zil_avl_is_threaded(&twin.node), 0u);
  EXPECT_EQ(zil_avl_insert(&tree_, &items_[1].node), kExists) << "a node already in the tree";
  EXPECT_EQ(zil_avl_is_threaded(&items_[1].node), 1u);
  EXPECT_EQ(size(), 3u);
}

TEST_F(AvlTree, DeleteByKeyClearsTheRemovedNodesLowFlagsByte) {
  fill(3);
  items_[1].node.flags |= 0x1F0u;  // the bits above the low byte are not the library's
  const Item key = probe(20);
  zil_avl_node *out = nullptr;
  ASSERT_EQ(zil_avl_delete(&tree_, const_cast<zil_avl_node *>(&key.node), &out), 0u);
  EXPECT_EQ(out, &items_[1].node);
  EXPECT_EQ(items_[1].node.flags, 0x100u);
  EXPECT_EQ(size(), 2u);
  out = &items_[0].node;
  EXPECT_EQ(zil_avl_delete(&tree_, &items_[1].node, &out), kExists);
  EXPECT_EQ(out, &items_[0].node) << "*out untouched when nothing was removed";
  EXPECT_EQ(zil_avl_delete(&tree_, &items_[2].node, nullptr), 0u) << "out may be NULL";
  EXPECT_EQ(walked(&tree_), std::vector<uint32_t>{10});
}

TEST_F(AvlTree, SearchFindsStoredKeysAndReportsMissingOnes) {
  fill(5);
  const Item hit = probe(40), miss = probe(45);
  zil_avl_node *out = nullptr;
  EXPECT_EQ(zil_avl_search(&tree_, &hit.node, &out), 0u);
  EXPECT_EQ(out, &items_[3].node);
  EXPECT_EQ(zil_avl_search(&tree_, &miss.node, &out), kAbsent);
  EXPECT_EQ(out, nullptr);
}

// Stepping from a stored node moves to its neighbour; from a key between
// two stored ones, to the larger (next) or the smaller (prev); past either
// end, to nothing.
TEST_F(AvlTree, SteppingFromStoredNodesAndFromKeysBetweenThem) {
  fill(5);  // 10 20 30 40 50
  Item between = probe(25);
  EXPECT_EQ(key_of(zil_avl_get_next(&tree_, &between.node)), 30u);
  EXPECT_EQ(key_of(zil_avl_get_prev(&tree_, &between.node)), 20u);
  EXPECT_EQ(key_of(zil_avl_get_next_from_node(&tree_, &between.node)), 30u);
  EXPECT_EQ(key_of(zil_avl_get_prev_from_node(&tree_, &between.node)), 20u);
  // A stored key given as a copy (threaded bit 0) is stepped past as well.
  Item copy = probe(30);
  EXPECT_EQ(key_of(zil_avl_get_next_from_node(&tree_, &copy.node)), 40u);
  EXPECT_EQ(key_of(zil_avl_get_prev_from_node(&tree_, &copy.node)), 20u);

  std::vector<uint32_t> forward, backward;
  for (zil_avl_node *n = zil_avl_get_first(&tree_); n; n = zil_avl_get_next_from_node(&tree_, n))
    forward.push_back(key_of(n));
  for (zil_avl_node *n = &items_[4].node; n; n = zil_avl_get_prev_from_node(&tree_, n))
    backward.push_back(key_of(n));
  EXPECT_EQ(forward, (std::vector<uint32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(backward, (std::vector<uint32_t>{50, 40, 30, 20, 10}));

  Item below = probe(5), above = probe(55);
  EXPECT_EQ(key_of(zil_avl_get_next(&tree_, &below.node)), 10u);
  EXPECT_EQ(zil_avl_get_prev(&tree_, &below.node), nullptr);
  EXPECT_EQ(zil_avl_get_next(&tree_, &above.node), nullptr);
  EXPECT_EQ(key_of(zil_avl_get_prev_from_node(&tree_, &above.node)), 50u);
}

struct StopAt {
  uint32_t calls = 0;
  uint32_t at = 0;
};

uint32_t stop_at(zil_avl_node *, uintptr_t arg) {
  auto *s = reinterpret_cast<StopAt *>(arg);
  return ++s->calls == s->at ? 7 : 0;
}

TEST_F(AvlTree, WalksStopAtTheFirstNonZeroResult) {
  fill(5);
  StopAt s{0, 3};
  EXPECT_EQ(zil_avl_tree_walk(&tree_, stop_at, reinterpret_cast<uintptr_t>(&s)), 7u);
  EXPECT_EQ(s.calls, 3u);

  // The subtree of the root is the whole tree, in order; a subtree of a
  // lower node is the run of keys under it.
  auto *root = static_cast<zil_avl_node *>(tree_.host_root);
  std::vector<uint32_t> keys;
  EXPECT_EQ(zil_avl_subtree_walk(&tree_, root, collect, reinterpret_cast<uintptr_t>(&keys)), 0u);
  EXPECT_EQ(keys, (std::vector<uint32_t>{10, 20, 30, 40, 50}));
  zil_avl_node *lower = root->host_link[2] ? root->host_link[2] : root->host_link[1];
  keys.clear();
  EXPECT_EQ(zil_avl_subtree_walk(&tree_, lower, collect, reinterpret_cast<uintptr_t>(&keys)), 0u);
  EXPECT_FALSE(keys.empty());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), key_of(root)) == keys.end());

  s = StopAt{0, 4};
  EXPECT_EQ(zil_avl_subtree_walk(&tree_, root, stop_at, reinterpret_cast<uintptr_t>(&s)), 7u);
  EXPECT_EQ(s.calls, 4u);
}

// Only the key field is compared: any one of the nodes with that key is found.
TEST_F(AvlTree, SearchWithAnotherComparatorLeavesTheTreeAlone) {
  std::vector<Item> items = {probe(1, 1), probe(2, 1), probe(2, 2), probe(3, 1)};
  for (Item &i : items) ASSERT_EQ(zil_avl_insert(&tree_, &i.node), 0u);
  const Item key = probe(2, 9);
  zil_avl_node *out = nullptr;
  EXPECT_EQ(zil_avl_search(&tree_, &key.node, &out), kAbsent);
  ASSERT_EQ(zil_avl_search_custom(&tree_, &key.node, &out, by_key), 0u);
  EXPECT_EQ(item(out)->key, 2u);
  EXPECT_EQ(tree_.compare, by_key_and_minor);
  const Item none = probe(4);
  EXPECT_EQ(zil_avl_search_custom(&tree_, &none.node, &out, by_key), kAbsent);
  EXPECT_EQ(out, nullptr);

  host_quillo_fail_next(1);
  out = &items[0].node;
  EXPECT_EQ(zil_avl_search_custom(&tree_, &key.node, &out, by_key), kNoMemory);
  EXPECT_EQ(out, &items[0].node);
}

struct Destroyed {
  std::vector<uint32_t> keys;
  bool threaded_seen = false;
};

uint32_t note_destroyed(zil_avl_node *n, uintptr_t arg) {
  auto *d = reinterpret_cast<Destroyed *>(arg);
  d->keys.push_back(key_of(n));
  d->threaded_seen |= zil_avl_is_threaded(n) != 0;
  return 1;  // not used
}

TEST_F(AvlTree, DestroyHandsOverEveryNodeUnthreadedAndLeavesTheTreeUsable) {
  Destroyed d;
  EXPECT_EQ(zil_avl_tree_destroy(&tree_, note_destroyed, reinterpret_cast<uintptr_t>(&d)), 0u);
  EXPECT_TRUE(d.keys.empty());
  fill(6);
  EXPECT_EQ(zil_avl_tree_destroy(&tree_, note_destroyed, reinterpret_cast<uintptr_t>(&d)), 0u);
  EXPECT_EQ(d.keys, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_FALSE(d.threaded_seen);
  EXPECT_EQ(size(), 0u);
  EXPECT_EQ(zil_avl_get_first(&tree_), nullptr);
  EXPECT_EQ(zil_avl_insert(&tree_, &items_[0].node), 0u);
  EXPECT_EQ(size(), 1u);
}

// Every NULL argument gives 0xA0000016 (NULL for the calls that return a
// node) and clears the result word where one is given.
TEST_F(AvlTree, NullArgumentsAreRefused) {
  fill(2);
  Item n = probe(10);
  zil_avl_node *out = &n.node;
  uint32_t count = 5;
  EXPECT_EQ(zil_avl_tree_init(nullptr, by_key), kInvalid);
  zil_avl_tree other{};
  EXPECT_EQ(zil_avl_tree_init(&other, nullptr), kInvalid);
  EXPECT_EQ(zil_avl_init(nullptr), kInvalid);
  EXPECT_EQ(zil_avl_insert(nullptr, &n.node), kInvalid);
  EXPECT_EQ(zil_avl_insert(&tree_, nullptr), kInvalid);

  EXPECT_EQ(zil_avl_delete(nullptr, &n.node, &out), kInvalid);
  EXPECT_EQ(out, nullptr);
  out = &n.node;
  EXPECT_EQ(zil_avl_delete(&tree_, nullptr, &out), kInvalid);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zil_avl_delete(&tree_, nullptr, nullptr), kInvalid);

  out = &n.node;
  EXPECT_EQ(zil_avl_search(nullptr, &n.node, &out), kInvalid);
  EXPECT_EQ(out, nullptr);
  out = &n.node;
  EXPECT_EQ(zil_avl_search(&tree_, nullptr, &out), kInvalid);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zil_avl_search(&tree_, &n.node, nullptr), kInvalid);

  for (zil_avl_compare_fn c : {by_key, static_cast<zil_avl_compare_fn>(nullptr)}) {
    out = &n.node;
    EXPECT_EQ(zil_avl_search_custom(c ? nullptr : &tree_, &n.node, &out, c), kInvalid);
    EXPECT_EQ(out, nullptr);
  }
  out = &n.node;
  EXPECT_EQ(zil_avl_search_custom(&tree_, nullptr, &out, by_key), kInvalid);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zil_avl_search_custom(&tree_, &n.node, nullptr, by_key), kInvalid);

  EXPECT_EQ(zil_avl_get_first(nullptr), nullptr);
  for (auto step : {zil_avl_get_next_from_node, zil_avl_get_prev_from_node}) {
    EXPECT_EQ(step(nullptr, &n.node), nullptr);
    EXPECT_EQ(step(&tree_, nullptr), nullptr);
  }
  for (auto step : {zil_avl_get_next, zil_avl_get_prev}) {
    EXPECT_EQ(step(nullptr, &n.node), nullptr);
    EXPECT_EQ(step(&tree_, nullptr), nullptr);
  }
  EXPECT_EQ(zil_avl_is_threaded(nullptr), 0u);

  EXPECT_EQ(zil_avl_tree_get_size(nullptr, &count), kInvalid);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(zil_avl_tree_get_size(&tree_, nullptr), kInvalid);

  EXPECT_EQ(zil_avl_tree_walk(nullptr, collect, 0), kInvalid);
  EXPECT_EQ(zil_avl_tree_walk(&tree_, nullptr, 0), kInvalid);
  EXPECT_EQ(zil_avl_subtree_walk(nullptr, &items_[0].node, collect, 0), kInvalid);
  EXPECT_EQ(zil_avl_subtree_walk(&tree_, nullptr, collect, 0), kInvalid);
  EXPECT_EQ(zil_avl_subtree_walk(&tree_, &items_[0].node, nullptr, 0), kInvalid);
  EXPECT_EQ(zil_avl_tree_destroy(nullptr, note_destroyed, 0), kInvalid);
  EXPECT_EQ(zil_avl_tree_destroy(&tree_, nullptr, 0), kInvalid);

  EXPECT_EQ(size(), 2u) << "no refused call changed the tree";
}

}  // namespace
