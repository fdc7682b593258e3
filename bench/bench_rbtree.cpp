// Red-black tree beside std::multimap and Boost.Intrusive's rbtree: 1M
// random 32-bit keys (duplicates allowed), then lookups of stored keys and
// churn (one delete and one insert of a new key per iteration), so the tree
// stays at its size. Each tree is filled once; the fill is timed as its own
// benchmark with one iteration. The key count is the argument.
#include <benchmark/benchmark.h>
#include <zil/zil_rbtree.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#ifdef ZIL_BENCH_HAVE_BOOST
#include <boost/intrusive/rbtree.hpp>
#endif

namespace {

constexpr int64_t kKeys = 1 << 20;

struct Data {
  std::vector<uint32_t> keys;   // the keys filled in
  std::vector<uint32_t> fresh;  // keys for the churn's inserts
  std::vector<uint32_t> order;  // lookup and churn order over the slots
};

const Data &data(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  std::unique_ptr<Data> &d = cache[n];
  if (d) return *d;
  d = std::make_unique<Data>();
  std::mt19937 rng(99);
  for (size_t i = 0; i < n; ++i) {
    d->keys.push_back(rng());
    d->fresh.push_back(rng());
    d->order.push_back(static_cast<uint32_t>(rng() % n));
  }
  return *d;
}

// ---- zil_rbtree ----

// Both intrusive trees get their nodes from one array, as an application
// embedding the node in its own records would; the tree is never trimmed
// or destroyed here, so nothing hands these nodes to free().
struct ZilTree {
  zil_rbtree *tree;
  std::vector<zil_rbtree_node> storage;
  std::vector<zil_rbtree_node *> nodes;  // slot -> node
};

ZilTree &zil_tree(size_t n) {
  static std::map<size_t, std::unique_ptr<ZilTree>> cache;
  std::unique_ptr<ZilTree> &t = cache[n];
  if (t) return *t;
  t = std::make_unique<ZilTree>();
  t->tree = zil_rbtree_create(1, "bench", "keys", nullptr);
  t->storage.resize(n);
  for (size_t i = 0; i < n; ++i)
    t->nodes.push_back(zil_rbtree_insert(data(n).keys[i], 0, t->tree, &t->storage[i]));
  return *t;
}

void BM_ZilRbtreeFill(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  data(n);
  for (auto _ : state) benchmark::DoNotOptimize(&zil_tree(n));
}

void BM_ZilRbtreeLookup(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  ZilTree &t = zil_tree(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zil_rbtree_search(t.tree, t.nodes[d.order[i]]->key_low, 0));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ZilRbtreeChurn(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  ZilTree &t = zil_tree(n);
  size_t i = 0;
  for (auto _ : state) {
    zil_rbtree_node *&slot = t.nodes[d.order[i]];
    zil_rbtree_delete(t.tree, slot);
    zil_rbtree_node *node = zil_rbtree_get_free_node(t.tree);  // the one just deleted
    slot = zil_rbtree_insert(d.fresh[i], 0, t.tree, node);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ZilRbtreeFill)->Arg(kKeys)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZilRbtreeLookup)->Arg(kKeys);
BENCHMARK(BM_ZilRbtreeChurn)->Arg(kKeys);

// ---- std::multimap ----

struct StdTree {
  std::multimap<uint32_t, uint32_t> map;
  std::vector<std::multimap<uint32_t, uint32_t>::iterator> slots;
};

StdTree &std_tree(size_t n) {
  static std::map<size_t, std::unique_ptr<StdTree>> cache;
  std::unique_ptr<StdTree> &t = cache[n];
  if (t) return *t;
  t = std::make_unique<StdTree>();
  for (uint32_t key : data(n).keys) t->slots.push_back(t->map.emplace(key, 0));
  return *t;
}

void BM_StdMultimapFill(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  data(n);
  for (auto _ : state) benchmark::DoNotOptimize(&std_tree(n));
}

void BM_StdMultimapLookup(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  StdTree &t = std_tree(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.map.find(t.slots[d.order[i]]->first));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdMultimapChurn(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  StdTree &t = std_tree(n);
  size_t i = 0;
  for (auto _ : state) {
    auto &slot = t.slots[d.order[i]];
    // Reuse the map's node as the intrusive trees reuse theirs.
    auto node = t.map.extract(slot);
    node.key() = d.fresh[i];
    slot = t.map.insert(std::move(node));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StdMultimapFill)->Arg(kKeys)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMultimapLookup)->Arg(kKeys);
BENCHMARK(BM_StdMultimapChurn)->Arg(kKeys);

// ---- Boost.Intrusive rbtree ----
#ifdef ZIL_BENCH_HAVE_BOOST

struct BoostNode : boost::intrusive::set_base_hook<boost::intrusive::optimize_size<false>> {
  uint32_t key;
  bool operator<(const BoostNode &o) const { return key < o.key; }
};
struct KeyOf {
  using type = uint32_t;
  uint32_t operator()(const BoostNode &n) const { return n.key; }
};
using BoostRbtree = boost::intrusive::rbtree<BoostNode, boost::intrusive::key_of_value<KeyOf>>;

struct BoostTree {
  std::vector<BoostNode> nodes;
  BoostRbtree tree;
};

BoostTree &boost_tree(size_t n) {
  static std::map<size_t, std::unique_ptr<BoostTree>> cache;
  std::unique_ptr<BoostTree> &t = cache[n];
  if (t) return *t;
  t = std::make_unique<BoostTree>();
  t->nodes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    t->nodes[i].key = data(n).keys[i];
    t->tree.insert_equal(t->nodes[i]);
  }
  return *t;
}

void BM_BoostRbtreeFill(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  data(n);
  for (auto _ : state) benchmark::DoNotOptimize(&boost_tree(n));
}

void BM_BoostRbtreeLookup(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  BoostTree &t = boost_tree(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.tree.find(t.nodes[d.order[i]].key));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BoostRbtreeChurn(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  BoostTree &t = boost_tree(n);
  size_t i = 0;
  for (auto _ : state) {
    BoostNode &node = t.nodes[d.order[i]];
    t.tree.erase(t.tree.iterator_to(node));
    node.key = d.fresh[i];
    t.tree.insert_equal(node);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BoostRbtreeFill)->Arg(kKeys)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostRbtreeLookup)->Arg(kKeys);
BENCHMARK(BM_BoostRbtreeChurn)->Arg(kKeys);

#endif

}  // namespace

BENCHMARK_MAIN();
