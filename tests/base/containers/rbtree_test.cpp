// Red-black tree: insert and delete in the three key modes with the
// structure check after every step, lookups against a model, interval
// stabbing against brute force, the free list with protection, counts past
// 16 bits, and the exact texts of printing and statistics.
#include <gtest/gtest.h>

#include <zil/zil_rbtree.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zil_testing.h"

namespace {

// calloc gives a zeroed node. A test that takes a node back from the tree releases it with
// std::free, so the memory has to come from the malloc family. The pointer goes on to the insert
// call without a null check.
zil_rbtree_node *new_node() {
  return static_cast<zil_rbtree_node *>(std::calloc(1, sizeof(zil_rbtree_node)));
}

// Black height of a subtree, -1 when two paths differ: the one invariant
// the tree's own check leaves out.
int black_height(const zil_rbtree_node *n, const zil_rbtree_node *nil) {
  // The sentinel counts as one black node, so an empty tree has height 1.
  if (n == nil) return 1;
  const int l = black_height(n->left, nil), r = black_height(n->right, nil);
  // A fault deeper down arrives as -1. On the left it is caught by l < 0, on the right by l != r,
  // so it climbs unchanged to the caller.
  if (l < 0 || l != r) return -1;
  // Colour is 1 for black and 0 for red, so it can be added directly. A black node over two
  // sentinels gives 1 + 1 = 2, a red one gives 1.
  return l + static_cast<int>(n->colour);
}

// Runs body with stdout redirected and returns what it printed. The flush pushes text still held
// in the stdio buffer into the capture before it is read.
std::string captured(const std::function<void()> &body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Holds one tree per test and clears up after it. Nodes a test takes off the free list go into
// taken_, since destroying the tree no longer reaches them. A test that destroys tree_ itself must
// set it to null.
class RbTree : public zil::test::MemoryBalance {
 protected:
  void TearDown() override {
    for (zil_rbtree_node *n : taken_) std::free(n);
    if (tree_) {
      // Destroy returns null only when the whole tree is gone. A node still protected makes it
      // return the tree instead, so a test must undo its protections before it ends.
      EXPECT_EQ(zil_rbtree_destroy(tree_), nullptr);
    }
    // The base teardown comes last, after the taken nodes and the tree have been given up.
    MemoryBalance::TearDown();
  }
  zil_rbtree *make(zil_rbtree_key_print_fn print = nullptr) {
    // Overwrites tree_ without destroying an earlier tree, so call it once per test. The check
    // below is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
    tree_ = zil_rbtree_create(1, "test", "keys", print);
    EXPECT_NE(tree_, nullptr);
    return tree_;
  }
  // The second argument is the high key word, 0 for plain 32-bit keys. Insert hands back the node
  // it was given.
  zil_rbtree_node *add(uint32_t key) { return zil_rbtree_insert(key, 0, tree_, new_node()); }
  // Walks from the lowest node along the next links until null. Equal keys appear once per node.
  std::vector<uint32_t> keys_by_next() {
    std::vector<uint32_t> out;
    for (zil_rbtree_node *n = zil_rbtree_first_node(tree_); n; n = zil_rbtree_next_node(n))
      out.push_back(n->key_low);
    return out;
  }
  zil_rbtree *tree_ = nullptr;
  std::vector<zil_rbtree_node *> taken_;  // nodes given back to us by the tree
};

// k32 uses the low key word with a high word of 0, k64 uses both words, and kInterval packs start
// and end into the low word as start << 16 | end.
enum class Mode { k32, k64, kInterval };

struct ModeCase {
  Mode mode;
  const char *name;
};

class RbTreeModes : public RbTree, public testing::WithParamInterface<ModeCase> {};

// Random inserts and deletes, checked after every step against a multimap
// of the keys: the structure check (running inside the tree as well, with
// the debug flag), black heights, the next links, size and free counts.
TEST_P(RbTreeModes, ChurnKeepsEveryInvariant) {
  const Mode mode = GetParam().mode;
  make();
  if (mode == Mode::k64) {
    // The two-word comparison has to be in place before the first insert, because it decides where
    // nodes go.
    ASSERT_EQ(zil_rbtree_non_32bit(tree_, zil_rbtree_key_max_ulonglong, zil_rbtree_key_compare_ulonglong), tree_);
  }
  zil_rbtree_set_debug_flag(tree_, 1);
  std::mt19937 rng(7);
  // The value is the node pointer, so a delete can name one exact node among several with equal
  // keys.
  std::multimap<uint64_t, zil_rbtree_node *> model;
  // The test learns the sentinel's address from the first non-empty tree it sees, further down.
  const zil_rbtree_node *nil = nullptr;
  uint32_t freed = 0;
  for (int step = 0; step < 2000; ++step) {
    // Three draws in five insert, so the tree grows by about one node in five steps, to roughly
    // 400. The empty test comes first, which also keeps rng() % model.size() from dividing by
    // zero.
    if (model.empty() || rng() % 5 < 3) {
      zil_rbtree_node *n = new_node();
      uint64_t order_key;
      if (mode == Mode::kInterval) {
        const uint16_t start = static_cast<uint16_t>(rng() % 300 + 1);
        // End is at least start and at most 300 + 39 = 339, so it fits 16 bits and is not 0, which
        // would be stored as a point.
        const uint16_t end = static_cast<uint16_t>(start + rng() % 40);
        ASSERT_EQ(zil_rbtree_int_insert(start, end, tree_, n), n);
        // The model sorts intervals by start alone. Nodes with equal starts and different ends may
        // stand in either order, and the final comparison looks at starts only.
        order_key = start;
      } else {
        const uint32_t low = rng() % 500, high = mode == Mode::k64 ? rng() % 3 : 0;
        ASSERT_EQ(zil_rbtree_insert(low, high, tree_, n), n);
        // High word above low word gives the tree's order as one number: high 2, low 7 becomes
        // 0x200000007.
        order_key = uint64_t{high} << 32 | low;
      }
      model.emplace(order_key, n);
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      zil_rbtree_delete(tree_, it->second);
      // The deleted node is still allocated, as it sits on the tree's free list. This check must
      // come before the block below, which may free that very node.
      EXPECT_EQ(zil_rbtree_node_deleted(tree_, it->second), 1u);
      // Erasing by iterator drops this one entry. Erasing by key would drop its equals too.
      model.erase(it);
      ++freed;
      if (rng() % 2) {
        // Whichever node comes back has already left the model, so it may be freed at once even if
        // it is not the one just deleted.
        zil_rbtree_node *back = zil_rbtree_get_free_node(tree_);
        ASSERT_NE(back, nullptr);
        std::free(back);
        --freed;
      }
    }
    ASSERT_EQ(zil_rbtree_valid(tree_), 1u) << "step " << step;
    if (!nil && zil_rbtree_first_node(tree_)) {
      // The lowest node has no left child, so its left link points to the sentinel.
      nil = zil_rbtree_first_node(tree_)->left;
    }
    if (nil) {
      // Climbs from the lowest node to the root, whose parent is the sentinel. With an empty tree
      // root is null and the height check is skipped.
      const zil_rbtree_node *root = zil_rbtree_first_node(tree_);
      while (root && root->parent != nil) root = root->parent;
      if (root) {
        ASSERT_GT(black_height(root, nil), 0) << "step " << step;
      }
    }
    ASSERT_EQ(zil_rbtree_get_size(tree_), static_cast<int32_t>(model.size()));
    ASSERT_EQ(zil_rbtree_free_node_count(tree_), freed);
  }
  // The next links list the keys in order.
  std::vector<uint64_t> want, got;
  for (const auto &[k, n] : model) want.push_back(k);
  // In interval mode the upper 16 bits of the key are the start, which matches the model's key.
  for (zil_rbtree_node *n = zil_rbtree_first_node(tree_); n; n = zil_rbtree_next_node(n))
    got.push_back(mode == Mode::kInterval ? n->key_low >> 16 : uint64_t{n->key_high} << 32 | n->key_low);
  EXPECT_EQ(got, want);
  if (mode != Mode::kInterval) {
    // Keyed lookups: search finds an equal key; lexi and best the nearest above and below.
    for (uint32_t probe = 0; probe < 520; probe += 3) {
      const uint32_t high = mode == Mode::k64 ? probe % 3 : 0;
      const uint64_t k = uint64_t{high} << 32 | probe;
      zil_rbtree_node *s = zil_rbtree_search(tree_, probe, high);
      EXPECT_EQ(s != nullptr, model.count(k) != 0);
      if (s) {
        EXPECT_EQ(s->key_low, probe);
      }
      zil_rbtree_node *lexi = zil_rbtree_lexi_node(tree_, probe, high);
      // The first key not less than k, which is what lexi must find. Keys are compared, not nodes,
      // because equal keys make several nodes a right answer.
      auto above = model.lower_bound(k);
      EXPECT_EQ(lexi != nullptr, above != model.end());
      if (lexi) {
        EXPECT_EQ(uint64_t{lexi->key_high} << 32 | lexi->key_low, above->first);
      }
      zil_rbtree_node *best = zil_rbtree_best_node(tree_, probe, high);
      // upper_bound is one past the last key not greater than k, so the expected best match is the
      // entry before it. When it equals begin() there is no such key and best must be null.
      auto below = model.upper_bound(k);
      const bool has_below = below != model.begin();
      EXPECT_EQ(best != nullptr, has_below);
      if (best) {
        EXPECT_EQ(uint64_t{best->key_high} << 32 | best->key_low, std::prev(below)->first);
      }
    }
  }
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RbTreeModes,
                         testing::Values(ModeCase{Mode::k32, "Keys32"}, ModeCase{Mode::k64, "Keys64"},
                                         ModeCase{Mode::kInterval, "Intervals"}),
                         [](const testing::TestParamInfo<ModeCase> &p) { return std::string(p.param.name); });

TEST_F(RbTree, StabbingQueriesMatchBruteForce) {
  make();
  std::mt19937 rng(11);
  std::vector<std::pair<uint32_t, uint32_t>> intervals;
  for (int i = 0; i < 400; ++i) {
    const uint32_t start = rng() % 60000 + 1;
    // Start is at most 60000 and the width at most 299, so end stays at or below 60299 and both
    // halves fit the packed 16-bit fields.
    const uint32_t end = std::min<uint32_t>(start + rng() % 300, 65535);
    zil_rbtree_int_insert(static_cast<uint16_t>(start), static_cast<uint16_t>(end), tree_, new_node());
    intervals.emplace_back(start, end);
  }
  ASSERT_EQ(zil_rbtree_valid(tree_), 1u);
  for (int q = 0; q < 3000; ++q) {
    // b is at most 64999 + 399 = 65398, so it cannot spill into the upper half of the packed
    // query. Odd rounds ask for narrow ranges of width 0 to 4, which miss more often; even rounds
    // go up to 399.
    const uint32_t a = rng() % 65000, b = a + rng() % (q % 2 ? 5 : 400);
    // Two closed intervals meet when neither ends before the other starts: [10, 20] meets [15,
    // 16], but not [21, 29].
    const bool any = std::any_of(intervals.begin(), intervals.end(),
                                 [&](auto iv) { return iv.second >= a && iv.first <= b; });
    zil_rbtree_node *n = zil_rbtree_int_search(tree_, a << 16 | b);
    ASSERT_EQ(n != nullptr, any) << "[" << a << ", " << b << "]";
    if (n) {
      // Several stored intervals may overlap the query and the search may return whichever it
      // reaches, so the overlap itself is checked and not the identity of the node.
      EXPECT_TRUE((n->key_low & 0xFFFF) >= a && (n->key_low >> 16) <= b);
    }
  }
}

TEST_F(RbTree, EdgeCasesOfKeysAndIntervals) {
  make();
  add(5);
  add(3);
  add(8);
  add(3);
  EXPECT_EQ(zil_rbtree_first_node(tree_)->key_low, 3u);
  EXPECT_EQ(keys_by_next(), (std::vector<uint32_t>{3, 3, 5, 8}));
  EXPECT_EQ(zil_rbtree_get_size(tree_), 4);
  zil_rbtree_node *root = zil_rbtree_first_node(tree_);
  while (root->parent->parent != root->parent) root = root->parent;  // the sentinel is its own parent
  // With plain keys a node's summary is the largest key in its subtree, so the root holds 8.
  EXPECT_EQ(root->summary_low, 8u);
  EXPECT_EQ(zil_rbtree_lexi_node(tree_, 4, 0)->key_low, 5u);
  EXPECT_EQ(zil_rbtree_best_node(tree_, 4, 0)->key_low, 3u);
  EXPECT_EQ(zil_rbtree_lexi_node(tree_, 9, 0), nullptr);
  EXPECT_EQ(zil_rbtree_search(tree_, 3, 0)->key_low, 3u);
  EXPECT_EQ(zil_rbtree_search(tree_, 4, 0), nullptr);
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u);

  // A second tree beside the fixture's; TearDown does not know it, so it is destroyed here.
  zil_rbtree *intervals = zil_rbtree_create(2, "int", "tree", nullptr);
  ASSERT_NE(intervals, nullptr);
  zil_rbtree_int_insert(10, 20, intervals, new_node());
  zil_rbtree_int_insert(30, 40, intervals, new_node());
  zil_rbtree_node *point = zil_rbtree_int_insert(50, 0, intervals, new_node());
  EXPECT_EQ(point->key_low, 50u << 16 | 50u) << "end 0 stores a point";
  EXPECT_EQ(zil_rbtree_int_search(intervals, 15u << 16 | 16u)->key_low, 10u << 16 | 20u);
  EXPECT_EQ(zil_rbtree_int_search(intervals, 21u << 16 | 29u), nullptr);
  // The range [0, 100] covers all three intervals, so the test asks just for a hit.
  EXPECT_NE(zil_rbtree_int_search(intervals, 0u << 16 | 100u), nullptr);
  EXPECT_EQ(zil_rbtree_int_search(intervals, 50u << 16 | 50u), point);
  EXPECT_EQ(zil_rbtree_valid(intervals), 1u);
  EXPECT_EQ(zil_rbtree_destroy(intervals), nullptr);

  // [1, 100] as the left child of [5, 6]: the root's largest end is 100.
  zil_rbtree *nested = zil_rbtree_create(3, "nested", "tree", nullptr);
  zil_rbtree_int_insert(5, 6, nested, new_node());
  zil_rbtree_node *wide = zil_rbtree_int_insert(1, 100, nested, new_node());
  EXPECT_EQ(wide->parent->key_low, 5u << 16 | 6u);
  // The summary keeps the whole interval with the largest end, not the one with the largest start.
  // That is how a search at the root can tell that [1, 100] on the left reaches past 6.
  EXPECT_EQ(wide->parent->summary_low, 1u << 16 | 100u);
  EXPECT_EQ(zil_rbtree_valid(nested), 1u);
  EXPECT_EQ(zil_rbtree_destroy(nested), nullptr);

  EXPECT_EQ(zil_rbtree_create(0, "a", "b", nullptr), nullptr);
  EXPECT_EQ(zil_rbtree_create(1, nullptr, "b", nullptr), nullptr);
  // A null tree gives -1, distinct from the 0 of an empty one.
  EXPECT_EQ(zil_rbtree_get_size(nullptr), -1);
  EXPECT_EQ(zil_rbtree_first_node(nullptr), nullptr);
}

TEST_F(RbTree, FreeListProtectionTrimAndDestroy) {
  make();
  zil_rbtree_node *a = add(1);
  zil_rbtree_node *b = add(2);
  add(3);
  zil_rbtree_delete(tree_, a);
  EXPECT_EQ(zil_rbtree_node_deleted(tree_, a), 1u);
  EXPECT_EQ(zil_rbtree_node_deleted(tree_, b), 0u);
  EXPECT_EQ(zil_rbtree_free_node_count(tree_), 1u);
  EXPECT_EQ(a->key_low, 1u) << "the key stays";
  EXPECT_EQ(zil_rbtree_node_protect(a, 1), 1u);
  // The node is counted on the free list but withheld while its protect count is above 0, and the
  // released count below leaves it out too.
  EXPECT_EQ(zil_rbtree_get_free_node(tree_), nullptr) << "protected";
  EXPECT_EQ(zil_rbtree_released_node_count(tree_), 0u);
  EXPECT_EQ(zil_rbtree_trim_free_list(tree_), 1u);
  EXPECT_EQ(zil_rbtree_free_node_count(tree_), 1u);
  EXPECT_EQ(zil_rbtree_node_protect(a, 0), 0u);
  EXPECT_EQ(zil_rbtree_node_protect(a, 0), 0u) << "off at 0 stays 0";
  // Once unprotected, the node is handed out and belongs to the test, hence the entry in taken_
  // below.
  EXPECT_EQ(zil_rbtree_get_free_node(tree_), a);
  EXPECT_EQ(zil_rbtree_free_node_count(tree_), 0u);
  taken_.push_back(a);

  // A protected node on the free list keeps the tree alive through destroy.
  zil_rbtree_delete(tree_, b);
  zil_rbtree_node_protect(b, 1);
  // Destroy returns the tree itself because b is held. The remaining active node is gone, b alone
  // stays on the free list, and a second destroy after the protection ends finishes the job.
  EXPECT_EQ(zil_rbtree_destroy(tree_), tree_);
  EXPECT_EQ(zil_rbtree_get_size(tree_), 0);
  EXPECT_EQ(zil_rbtree_free_node_count(tree_), 1u);
  zil_rbtree_node_protect(b, 0);
  EXPECT_EQ(zil_rbtree_destroy(tree_), nullptr);
  // Keeps TearDown from destroying the tree a second time.
  tree_ = nullptr;
}

TEST_F(RbTree, ProtectedIterationMayDeleteEveryNode) {
  make();
  for (uint32_t k : {4u, 2u, 9u, 7u, 1u, 3u, 8u}) add(k);
  std::vector<uint32_t> seen;
  struct Ctx {
    zil_rbtree *tree;
    std::vector<uint32_t> *seen;
  } ctx{tree_, &seen};
  // The callback deletes the node it is visiting. The last argument turns on protection during the
  // walk, and the test expects the walk still to reach the next key in order. The lambda captures
  // nothing so that it converts to a function pointer; its state travels as an integer holding the
  // address of ctx.
  EXPECT_EQ(zil_rbtree_for_each_node(
                [](zil_rbtree_node *n, uintptr_t arg) -> uint32_t {
                  auto *c = reinterpret_cast<Ctx *>(arg);
                  c->seen->push_back(n->key_low);
                  zil_rbtree_delete(c->tree, n);
                  return 1;
                },
                reinterpret_cast<uintptr_t>(&ctx), tree_, 1),
            1u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 7, 8, 9}));
  EXPECT_EQ(zil_rbtree_get_size(tree_), 0);
  EXPECT_EQ(zil_rbtree_free_node_count(tree_), 7u);
  EXPECT_EQ(zil_rbtree_released_node_count(tree_), 7u) << "no protection is left behind";
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u);

  for (uint32_t k : {5u, 6u, 7u}) add(k);
  seen.clear();
  // The callback returns 0 at key 6, so the walk stops there and returns 0 itself: 6 has been
  // seen, 7 has not. The loop below checks that stopping early also gives up the protection.
  EXPECT_EQ(zil_rbtree_for_each_node_til_false(
                [](zil_rbtree_node *n, uintptr_t arg) -> uint32_t {
                  reinterpret_cast<std::vector<uint32_t> *>(arg)->push_back(n->key_low);
                  return n->key_low != 6;
                },
                reinterpret_cast<uintptr_t>(&seen), tree_, nullptr, 1),
            0u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{5, 6}));
  for (zil_rbtree_node *n = zil_rbtree_first_node(tree_); n; n = zil_rbtree_next_node(n))
    EXPECT_EQ(zil_rbtree_node_protected(n), 0u);
}

// The node counts are 32 bits: past 65,535 nodes the size and the free-list
// membership still answer right (the statistics counters may wrap).
TEST_F(RbTree, CountsPastSixteenBits) {
  make();
  constexpr uint32_t kNodes = 70000;
  std::vector<zil_rbtree_node *> nodes;
  // The largest product is 69999 * 7 = 489993, well within 32 bits. Since 7 divides 70000, the
  // keys are the 10000 multiples of 7 below it, seven nodes to a key: i = 0, 10000 and 20000 all
  // give 0.
  for (uint32_t i = 0; i < kNodes; ++i) nodes.push_back(add(i * 7 % kNodes));
  EXPECT_EQ(zil_rbtree_get_size(tree_), static_cast<int32_t>(kNodes));
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u);
  // Deleting moves nodes to the free list without freeing them, so the pointers in nodes stay
  // usable for the membership check below.
  for (zil_rbtree_node *n : nodes) zil_rbtree_delete(tree_, n);
  EXPECT_EQ(zil_rbtree_get_size(tree_), 0);
  EXPECT_EQ(zil_rbtree_free_node_count(tree_), kNodes);
  EXPECT_EQ(zil_rbtree_node_deleted(tree_, nodes.front()), 1u) << "the first deleted is last on the list";
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u);
}

TEST_F(RbTree, PrintsTheStructure) {
  make();
  add(5);
  add(3);
  add(8);
  add(8);  // equal keys print without a fault line
  const std::string out = captured([&] { zil_rbtree_print(nullptr, 0, tree_); });
  // Nodes print in key order, indented by depth. The second 8 goes in red under the first, and its
  // insertion turns 3 and the first 8 black. The longest path is 5, 8, 8 (depth 3) and the
  // shortest 5, 3 (depth 2).
  EXPECT_EQ(out,
            "\nInternal Tree Structure:          (Root [#5, 00000005])"
            "\n        key,(#3, 00000003) Black, 1 ref"
            "\n    key,(#5, 00000005) Black, 1 ref"
            "\n        key,(#8, 00000008) Black, 1 ref"
            "\n            key,(#8, 00000008) Red, 1 ref"
            "\n  Tree summary:   4 nodes, max depth 3 , min depth 2"
            "\n                  1 red nodes,   3 black nodes");
  EXPECT_EQ(zil_rbtree_first_node(tree_)->protect, 0u) << "the printer's protection is undone";

  zil_rbtree *empty = zil_rbtree_create(1, "e", "f", nullptr);
  EXPECT_EQ(captured([&] { zil_rbtree_print(nullptr, 0, empty); }),
            "\nInternal Tree Structure:          (Root [#0, 00000000])"
            "\n  Tree summary:   0 nodes, max depth 0 , min depth 0"
            "\n                  0 red nodes,   0 black nodes");
  zil_rbtree_destroy(empty);
}

TEST_F(RbTree, PrintsTheStatistics) {
  make();
  zil_rbtree_node *one = add(5);
  EXPECT_EQ(captured([&] { zil_rbtree_stats(tree_, "One"); }),
            "\nOne Tree Statistics:"
            "\n  Tree contains 1 active node"
            ".\n Tree has had 1 node inserted and 0 nodes deleted."
            "\n  Tree has had 0 nodes returned to the free memory pool."
            "\n  Tree required 0 node rotations and 0 splices."
            "\n  Tree searches required accessing a maximum of 0 nodes."
            "\n      Subtree depth of root[left] is 0, and root[right] is 0."
            "\n  Tree search statistics:");
  add(3);
  add(8);
  add(9);
  add(10);  // one rotation
  // Visits 5, 9 and 10, three nodes. The next search, for 4, visits 5 and 3 and misses. Together
  // that is 5 nodes for 2 requests, printed as an average of 2 by integer division, with a maximum
  // of 3.
  zil_rbtree_search(tree_, 10, 0);
  zil_rbtree_search(tree_, 4, 0);
  zil_rbtree_delete(tree_, one);  // a root with two children: a splice
  zil_rbtree_node_protect(one, 1);
  zil_rbtree *intervals = zil_rbtree_create(2, "i", "j", nullptr);
  zil_rbtree_int_insert(1, 5, intervals, new_node());
  zil_rbtree_int_search(intervals, 2u << 16 | 3u);
  // After the splice 8 is the root, with 3 on its left and 9 above 10 on its right, hence subtree
  // depths 1 and 2. The protected node counts as free but busy.
  EXPECT_EQ(captured([&] { zil_rbtree_stats(tree_, "Many"); }),
            "\nMany Tree Statistics:"
            "\n  Tree contains 4 active nodes and 1 free node but 1 is busy"
            ".\n Tree has had 5 nodes inserted and 1 node deleted."
            "\n  Tree has had 0 nodes returned to the free memory pool."
            "\n  Tree required 1 node rotation and 1 splice."
            "\n  Tree searches required accessing a maximum of 3 nodes."
            "\n      Subtree depth of root[left] is 1, and root[right] is 2."
            "\n  Tree search statistics:"
            "\n      Keyed searches accessed 5 nodes for 2 requests(2 ave)."
            "\n      Keyed searches accessed a maximum of 3 nodes.");
  EXPECT_EQ(captured([&] { zil_rbtree_stats(intervals, "Int"); }),
            "\nInt Tree Statistics:"
            "\n  Tree contains 1 active node"
            ".\n Tree has had 1 node inserted and 0 nodes deleted."
            "\n  Tree has had 0 nodes returned to the free memory pool."
            "\n  Tree required 0 node rotations and 0 splices."
            "\n  Tree searches required accessing a maximum of 1 node."
            "\n      Subtree depth of root[left] is 0, and root[right] is 0."
            "\n  Tree search statistics:"
            "\n      Interval searches accessed 1 nodes for 1 requests (1 ave)."
            "\n      Interval searches accessed a maximum 1 nodes.");
  EXPECT_EQ(captured([&] { zil_rbtree_stats(nullptr, "None"); }),
            "\nNone Tree Statistics:\n      Tree is not allocated.");
  zil_rbtree_destroy(intervals);
  // Without this the destroy in TearDown would return the tree and fail its check.
  zil_rbtree_node_protect(one, 0);
}

TEST_F(RbTree, ValidReportsTheFirstBrokenInvariant) {
  make();
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u) << "a fresh tree is sound";
  zil_rbtree_node *a = add(5);
  add(3);
  add(8);
  a->size = 7;  // damage: the root's size
  EXPECT_EQ(zil_rbtree_valid(tree_), 0u);
  const std::string stats = captured([&] { zil_rbtree_stats(tree_, "Bad"); });
  EXPECT_NE(stats.find("\n      Tree structure is INVALID! (Root size differs from active count)"),
            std::string::npos);
  // Each damage is repaired before the next, so that the reported text belongs to one fault at a
  // time. Three is the true size: the root and its two children.
  a->size = 3;
  a->colour = 0;  // damage: a red root over red children
  EXPECT_EQ(zil_rbtree_valid(tree_), 0u);
  EXPECT_NE(captured([&] { zil_rbtree_stats(tree_, "Red"); })
                .find("(Red node and red parent (violates #3))"),
            std::string::npos);
  // The tree must be sound again before TearDown destroys it.
  a->colour = 1;
  EXPECT_EQ(zil_rbtree_valid(tree_), 1u);
}

// One row of the printing test. wide picks the two-word printer; high is not passed on when it is
// false.
struct KeyText {
  const char *what;
  uint32_t low, high;
  bool wide;
  const char *want;
};

TEST(RbTreeKeyPrint, Texts) {
  const KeyText cases[] = {
      {"255 in decimal and eight hex digits", 255, 0, false, "#255, 000000ff"},
      {"the largest 32-bit key", 0xFFFFFFFFu, 0, false, "#4294967295, ffffffff"},
      {"high word, then low word", 2, 1, true, "#1#2, 0000000100000002"},
      {"both words full", 0xFFFFFFFFu, 0x80000000u, true, "#2147483648#4294967295, 80000000ffffffff"},
  };
  for (const KeyText &c : cases) {
    SCOPED_TRACE(c.what);
    // Room to spare: the longest text here has 40 characters and a terminator.
    char buffer[81];
    if (c.wide)
      zil_rbtree_key_print_ulonglong(buffer, c.low, c.high);
    else
      zil_rbtree_key_print_ulong(buffer, c.low);
    EXPECT_STREQ(buffer, c.want);
  }
  uint32_t out[2];
  // The larger key is written as low word, then high word. High 1 with low 5 beats high 0 with low
  // 7, so the result is the whole first pair and not a maximum taken word by word.
  zil_rbtree_key_max_ulonglong(out, 5, 1, 7, 0);
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[1], 1u);
  // The high words decide first, so 1 against 0 wins although the low word is far smaller.
  EXPECT_EQ(zil_rbtree_key_compare_ulonglong(0, 1, 0xFFFFFFFFu, 0), 1);
  EXPECT_EQ(zil_rbtree_key_compare_ulonglong(3, 0, 3, 0), 0);
  // The 32-bit comparison ignores the high words: 1 is below 2 in spite of the 9.
  EXPECT_EQ(zil_rbtree_key_compare_ulong(1, 9, 2, 0), -1);
}

}  // namespace
