// Hash set and hash map beside std::unordered_map and absl::flat_hash_map:
// insert, hit and miss lookups, and remove by key, on pointer keys and
// string keys, with 1k and 1M elements.
//
// Every container holds the same elements: an Item per key, with its link
// for the intrusive set. Pointer keys are the items' addresses; string keys
// are "key-<n>" texts that outlive the containers (string_view for the
// peers, so no container copies text). Lookups run in a shuffled order.
#include <benchmark/benchmark.h>
#include <zil/zil_hash.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef ZIL_BENCH_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

// Times insert, hit, miss and remove for several hash containers through one shared interface of
// ok, insert, find and erase. register_all instantiates the four timed templates for each pairing
// of container adapter and key policy, lists them as Entry rows and registers them in reporting
// order. A running benchmark asks data() for the element set of its size, fills a container from
// it and times its loop over that set. The key policies turn one Item into the form each container
// wants and supply the hash and equality callbacks. Containers keep addresses or views into the
// cached Data, so its vectors must not be resized once filled.
struct Item {
  zil_hashset_link link;
  uintptr_t address;  // the pointer key: the item's own address
  const char *text;   // the string key, NUL-terminated
  uint32_t len;
};

struct Data {
  std::vector<std::string> texts;
  std::vector<Item> items;   // in the containers
  std::vector<Item> misses;  // never in them
  std::vector<uint32_t> order;
};

// Makes n items from texts[first] onwards, so with n = 1000 the misses start at first = 1000 and
// misses[0] gets "miss-0". The resize comes first because each item records its own address, which
// a later reallocation would make stale.
void fill(std::vector<Item> &items, std::vector<std::string> &texts, size_t first, size_t n) {
  items.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string &t = texts[first + i];
    items[i] = Item{{}, reinterpret_cast<uintptr_t>(&items[i]), t.c_str(),
                    static_cast<uint32_t>(t.size())};
  }
}

// Builds the elements for a size on the first call and returns the same object afterwards, so all
// containers of that size see identical keys. The benchmarks call it before their timed loop,
// which keeps the building out of the results.
const Data &data(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  std::unique_ptr<Data> &d = cache[n];
  if (!d) {
    d = std::make_unique<Data>();
    // All 2n texts go in before fill takes their c_str() pointers: a growing vector moves its
    // strings, and a short string may hold its characters inside the object that moves.
    for (size_t i = 0; i < n; ++i) d->texts.push_back("key-" + std::to_string(i));
    for (size_t i = 0; i < n; ++i) d->texts.push_back("miss-" + std::to_string(i));
    fill(d->items, d->texts, 0, n);
    fill(d->misses, d->texts, n, n);
    for (uint32_t i = 0; i < n; ++i) d->order.push_back(i);
    // The fixed seed gives the same permutation for a given n on each run with the same standard
    // library, so runs stay comparable.
    std::shuffle(d->order.begin(), d->order.end(), std::mt19937(42));
  }
  return *d;
}

// Fold the pointer's alignment bits away; the prime bucket count spreads the rest.
uint32_t address_hash(uintptr_t a) { return static_cast<uint32_t>((a >> 4) ^ (a >> 36)); }

// Key policy comparing items by address. The map callbacks receive the key itself, the set
// callbacks receive whole items, and both hash through address_hash.
struct PointerKey {
  static constexpr const char *kName = "ptr";
  using Std = uintptr_t;
  static Std std_key(const Item &i) { return i.address; }
  static uintptr_t map_key(const Item &i) { return i.address; }
  static uint32_t map_hash(uintptr_t key, uintptr_t) { return address_hash(key); }
  static uint32_t map_equal(uintptr_t a, uintptr_t b, uintptr_t) { return a == b; }
  static uint32_t set_hash(const void *o, uintptr_t) {
    return address_hash(static_cast<const Item *>(o)->address);
  }
  static uint32_t set_equal(const void *p, const void *o, uintptr_t) {
    return static_cast<const Item *>(p)->address == static_cast<const Item *>(o)->address;
  }
  // Only the address is filled in, because set_hash and set_equal read nothing else.
  static Item probe(const Item &i) { return Item{{}, i.address, nullptr, 0}; }
};

// Key policy comparing items by their characters, so equal texts at different addresses are the
// same key.
struct StringKey {
  static constexpr const char *kName = "str";
  using Std = std::string_view;
  static Std std_key(const Item &i) { return {i.text, i.len}; }
  // The map key is the text's address carried as an integer; map_hash and map_equal cast it back
  // and read the text, which must therefore stay alive while the key is in the map.
  static uintptr_t map_key(const Item &i) { return reinterpret_cast<uintptr_t>(i.text); }
  static uint32_t map_hash(uintptr_t key, uintptr_t) {
    const char *s = reinterpret_cast<const char *>(key);
    // The key carries no length, so it is measured on each hash, while set_hash can use the stored
    // len. Both cover the same characters.
    return zil_hash_calculate(s, static_cast<int32_t>(std::strlen(s)));
  }
  static uint32_t map_equal(uintptr_t a, uintptr_t b, uintptr_t) {
    return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0;
  }
  static uint32_t set_hash(const void *o, uintptr_t) {
    const auto *i = static_cast<const Item *>(o);
    return zil_hash_calculate(i->text, static_cast<int32_t>(i->len));
  }
  static uint32_t set_equal(const void *p, const void *o, uintptr_t) {
    const auto *a = static_cast<const Item *>(p);
    const auto *b = static_cast<const Item *>(o);
    // Comparing the lengths first keeps memcmp within both texts.
    return a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0;
  }
  static Item probe(const Item &i) { return Item{{}, 0, i.text, i.len}; }
};

// Owns one intrusive set. Creation can leave set_ null, so callers check ok() before the other
// methods.
template <class K>
class ZilSet {
 public:
  static constexpr const char *kName = "zil_hashset";
  ZilSet() { zil_hashset_create(&set_, 0, offsetof(Item, link), K::set_hash, K::set_equal, 0); }
  ~ZilSet() { zil_hashset_free(&set_); }
  bool ok() const { return set_ != nullptr; }
  // The set links through a field inside the Item, so it needs a mutable pointer although Data is
  // handed out as const. The items themselves were not created const, which makes the cast legal.
  void insert(const Item &i) { zil_hashset_insert(set_, const_cast<Item *>(&i)); }
  bool find(const Item &i) const {
    const Item probe = K::probe(i);
    return zil_hashset_get(set_, &probe) != nullptr;
  }
  // The probe merely equals the stored element, so the element is looked up first and that pointer
  // is removed. The timed cost is thus a lookup plus a removal.
  void erase(const Item &i) {
    const Item probe = K::probe(i);
    zil_hashset_remove(set_, zil_hashset_get(set_, &probe));
  }

 private:
  zil_hashset *set_ = nullptr;
};

// Same interface over the map, with a constant 1 as the value of each key.
template <class K>
class ZilMap {
 public:
  static constexpr const char *kName = "zil_hashmap";
  ZilMap() { zil_hashmap_create(&map_, 0, K::map_hash, K::map_equal, 0); }
  ~ZilMap() { zil_hashmap_free(&map_); }
  bool ok() const { return map_ != nullptr; }
  void insert(const Item &i) { zil_hashmap_insert(map_, K::map_key(i), 1); }
  bool find(const Item &i) const { return zil_hashmap_get(map_, K::map_key(i)) != nullptr; }
  void erase(const Item &i) { zil_hashmap_remove(map_, K::map_key(i)); }

 private:
  zil_hashmap *map_ = nullptr;
};

// Adapter for maps with the standard interface. The parameter pack in M accepts templates whose
// hash, equality and allocator have defaults, and ok() exists just to match the other adapters.
template <class K, template <class...> class M>
class Peer {
 public:
  bool ok() const { return true; }
  void insert(const Item &i) { map_.emplace(K::std_key(i), 1); }
  bool find(const Item &i) const { return map_.find(K::std_key(i)) != map_.end(); }
  void erase(const Item &i) { map_.erase(K::std_key(i)); }

 private:
  M<typename K::Std, uintptr_t> map_;
};

template <class K>
struct StdMap : Peer<K, std::unordered_map> {
  static constexpr const char *kName = "std_unordered_map";
};

#ifdef ZIL_BENCH_HAVE_ABSL
template <class K, class V>
using AbslFlat = absl::flat_hash_map<K, V>;
template <class K>
struct AbslMap : Peer<K, AbslFlat> {
  static constexpr const char *kName = "absl_flat_hash_map";
};
#endif

template <class C>
void fill_container(C &c, const Data &d) {
  for (const Item &i : d.items) c.insert(i);
}

// Create, then insert every element; tearing down is not measured.
template <class C>
void insert(benchmark::State &state) {
  const Data &d = data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The optional lets construction fall inside the timed part and c.reset() inside the paused
    // part; a plain local would be destroyed at the end of the body, with the clock running.
    std::optional<C> c;
    c.emplace();
    if (!c->ok()) {
      state.SkipWithError("table not made");
      break;
    }
    fill_container(*c, d);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The member pointer picks which items to look up, while the container always holds d.items. Both
// vectors have n entries, so one shuffled order indexes either.
template <class C>
void lookup(benchmark::State &state, const std::vector<Item> Data::*probes) {
  const Data &d = data(static_cast<size_t>(state.range(0)));
  C c;
  if (!c.ok()) {
    state.SkipWithError("table not made");
    return;
  }
  fill_container(c, d);
  const std::vector<Item> &keys = d.*probes;
  for (auto _ : state) {
    for (uint32_t i : d.order) benchmark::DoNotOptimize(c.find(keys[i]));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class C>
void hit(benchmark::State &state) { lookup<C>(state, &Data::items); }

template <class C>
void miss(benchmark::State &state) { lookup<C>(state, &Data::misses); }

// Remove every element by key, the table shrinking as it empties; putting
// them back is not measured.
template <class C>
void remove(benchmark::State &state) {
  const Data &d = data(static_cast<size_t>(state.range(0)));
  C c;
  if (!c.ok()) {
    state.SkipWithError("table not made");
    return;
  }
  fill_container(c, d);
  for (auto _ : state) {
    for (uint32_t i : d.order) c.erase(d.items[i]);
    state.PauseTiming();
    // The loop above emptied the container, so the same items go back in and the next iteration
    // again starts full.
    fill_container(c, d);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

using BenchFn = void (*)(benchmark::State &);

struct Entry {
  const char *op;
  const char *key;
  const char *container;
  BenchFn fn;
};

// Adds four rows, one per operation, each pointing at the template instantiated for this container
// and key.
template <template <class> class C, class K>
void add(std::vector<Entry> &out) {
  using Container = C<K>;
  out.push_back({"insert", K::kName, Container::kName, insert<Container>});
  out.push_back({"hit", K::kName, Container::kName, hit<Container>});
  out.push_back({"miss", K::kName, Container::kName, miss<Container>});
  out.push_back({"remove", K::kName, Container::kName, remove<Container>});
}

template <class K>
void add_key(std::vector<Entry> &out) {
  add<ZilSet, K>(out);
  add<ZilMap, K>(out);
  add<StdMap, K>(out);
#ifdef ZIL_BENCH_HAVE_ABSL
  add<AbslMap, K>(out);
#endif
}

// Registered by operation and key, so that the peers of one measurement
// are printed together.
void register_all() {
  std::vector<Entry> entries;
  add_key<PointerKey>(entries);
  add_key<StringKey>(entries);
  // Operation is the outer loop and container the inner, giving "insert/ptr/zil_hashset", then
  // "insert/ptr/zil_hashmap" and so on. Without absl, 4 operations, 2 keys and 3 containers make
  // 24 names, each run at two sizes.
  for (const char *op : {"insert", "hit", "miss", "remove"})
    for (const char *key : {PointerKey::kName, StringKey::kName})
      for (const Entry &e : entries)
        if (std::string_view(e.op) == op && std::string_view(e.key) == key)
          benchmark::RegisterBenchmark((std::string(op) + "/" + key + "/" + e.container).c_str(),
                                       e.fn)
              ->Arg(1000)
              ->Arg(1000000);
}

}  // namespace

int main(int argc, char **argv) {
  // Must precede RunSpecifiedBenchmarks, which runs what has been registered by then.
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
