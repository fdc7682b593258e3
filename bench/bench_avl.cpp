// AVL trees beside std::set and Boost.Intrusive's avl_set: insert, search
// and in-order walk of 1k and 1M nodes with distinct 32-bit keys.
//
// The intrusive trees hold the same kind of element: a node, then the key,
// all in one array in a shuffled key order, so that the walk in key order
// jumps through memory as it would for objects allocated over time. Inserts
// take that shuffled order; searches use a second shuffle. Emptying a tree
// between insert rounds is not measured.
#include <benchmark/benchmark.h>
#include <zil/zil_avl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef ZIL_BENCH_HAVE_BOOST
#include <boost/intrusive/avl_set.hpp>
#endif

namespace {

struct Data {
  std::vector<uint32_t> keys;    // distinct, shuffled: the insert order
  std::vector<uint32_t> lookup;  // indexes into keys, in another order
};

const Data &data(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  std::unique_ptr<Data> &d = cache[n];
  if (!d) {
    d = std::make_unique<Data>();
    std::mt19937 rng(42);
    d->keys.resize(n);
    // Spread the keys over the 32-bit range: key = i x an odd stride.
    for (size_t i = 0; i < n; ++i) d->keys[i] = static_cast<uint32_t>(i * 2654435761u);
    std::shuffle(d->keys.begin(), d->keys.end(), rng);
    d->lookup.resize(n);
    std::iota(d->lookup.begin(), d->lookup.end(), 0u);
    std::shuffle(d->lookup.begin(), d->lookup.end(), rng);
  }
  return *d;
}

struct ZilItem {
  zil_avl_node node;
  uint32_t key;
};

uint32_t zil_compare(const void *a, const void *b) {
  const uint32_t x = static_cast<const ZilItem *>(a)->key;
  const uint32_t y = static_cast<const ZilItem *>(b)->key;
  return x == y ? 0 : x > y ? 1 : 2;
}

uint32_t zil_add(zil_avl_node *n, uintptr_t arg) {
  *reinterpret_cast<uint64_t *>(arg) += reinterpret_cast<ZilItem *>(n)->key;
  return 0;
}

class ZilTree {
 public:
  static constexpr const char *kName = "zil_avl";
  explicit ZilTree(const Data &d) : items_(d.keys.size()) {
    for (size_t i = 0; i < items_.size(); ++i) items_[i].key = d.keys[i];
    clear();
  }
  void fill() {
    for (ZilItem &i : items_) zil_avl_insert(&tree_, &i.node);
  }
  void clear() {
    zil_avl_tree_init(&tree_, zil_compare);
    for (ZilItem &i : items_) zil_avl_init(&i.node);
  }
  bool find(uint32_t key) {
    ZilItem probe;
    probe.key = key;
    zil_avl_node *out;
    return zil_avl_search(&tree_, &probe.node, &out) == 0;
  }
  uint64_t sum() {
    uint64_t s = 0;
    zil_avl_tree_walk(&tree_, zil_add, reinterpret_cast<uintptr_t>(&s));
    return s;
  }

 private:
  std::vector<ZilItem> items_;
  zil_avl_tree tree_{};
};

class StdSet {
 public:
  static constexpr const char *kName = "std_set";
  explicit StdSet(const Data &d) : keys_(d.keys) {}
  void fill() {
    for (uint32_t k : keys_) set_.insert(k);
  }
  void clear() { set_.clear(); }
  bool find(uint32_t key) { return set_.find(key) != set_.end(); }
  uint64_t sum() {
    uint64_t s = 0;
    for (uint32_t k : set_) s += k;
    return s;
  }

 private:
  const std::vector<uint32_t> &keys_;
  std::set<uint32_t> set_;
};

#ifdef ZIL_BENCH_HAVE_BOOST
namespace bi = boost::intrusive;

struct BoostItem : bi::avl_set_base_hook<> {
  uint32_t key;
  bool operator<(const BoostItem &o) const { return key < o.key; }
};

struct KeyLess {
  bool operator()(uint32_t k, const BoostItem &i) const { return k < i.key; }
  bool operator()(const BoostItem &i, uint32_t k) const { return i.key < k; }
};

class BoostAvl {
 public:
  static constexpr const char *kName = "boost_intrusive_avl_set";
  explicit BoostAvl(const Data &d) : items_(d.keys.size()) {
    for (size_t i = 0; i < items_.size(); ++i) items_[i].key = d.keys[i];
  }
  ~BoostAvl() { set_.clear(); }
  void fill() {
    for (BoostItem &i : items_) set_.insert(i);
  }
  void clear() { set_.clear(); }
  bool find(uint32_t key) { return set_.find(key, KeyLess()) != set_.end(); }
  uint64_t sum() {
    uint64_t s = 0;
    for (const BoostItem &i : set_) s += i.key;
    return s;
  }

 private:
  std::vector<BoostItem> items_;
  bi::avl_set<BoostItem> set_;
};
#endif

template <class T>
void insert(benchmark::State &state) {
  const Data &d = data(static_cast<size_t>(state.range(0)));
  T tree(d);
  for (auto _ : state) {
    tree.fill();
    state.PauseTiming();
    tree.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class T>
void search(benchmark::State &state) {
  const Data &d = data(static_cast<size_t>(state.range(0)));
  T tree(d);
  tree.fill();
  for (auto _ : state)
    for (uint32_t i : d.lookup) benchmark::DoNotOptimize(tree.find(d.keys[i]));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class T>
void walk(benchmark::State &state) {
  const Data &d = data(static_cast<size_t>(state.range(0)));
  T tree(d);
  tree.fill();
  for (auto _ : state) benchmark::DoNotOptimize(tree.sum());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

using BenchFn = void (*)(benchmark::State &);

struct Entry {
  const char *op;
  const char *container;
  BenchFn fn;
};

template <class T>
void add(std::vector<Entry> &out) {
  out.push_back({"insert", T::kName, insert<T>});
  out.push_back({"search", T::kName, search<T>});
  out.push_back({"walk", T::kName, walk<T>});
}

// Registered by operation, so that the peers of one measurement are
// printed together.
void register_all() {
  std::vector<Entry> entries;
  add<ZilTree>(entries);
#ifdef ZIL_BENCH_HAVE_BOOST
  add<BoostAvl>(entries);
#endif
  add<StdSet>(entries);
  for (const char *op : {"insert", "search", "walk"})
    for (const Entry &e : entries)
      if (std::string(e.op) == op)
        benchmark::RegisterBenchmark((std::string(op) + "/" + e.container).c_str(), e.fn)
            ->Arg(1000)
            ->Arg(1000000);
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
