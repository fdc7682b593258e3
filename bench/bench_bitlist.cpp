// Bit lists of 4096 bits: setting and testing every bit in a scattered
// order, counting, and walking the set bits with find, beside
// boost::dynamic_bitset doing the same work.
#include <benchmark/benchmark.h>

#include <zil/zil_bitlist.h>

#include <cstdlib>
#include <vector>

#ifdef ZIL_BENCH_HAVE_BOOST
#include <boost/dynamic_bitset.hpp>
#endif

namespace {

// Shared size of the lists and bitsets on both sides. It also bounds the values order() yields, so
// no index from it falls outside a list.
constexpr uint32_t kBits = 4096;

// Every bit once, in a scattered order (7 is coprime to 4096).
const std::vector<uint32_t> &order() {
  // Built on the first call and shared afterwards, so both libraries are driven through the
  // identical sequence.
  static const std::vector<uint32_t> bits = [] {
    std::vector<uint32_t> v(kBits);
    // Steps of 7 from 3, wrapping: 3, 10, 17 and so on up to 4095 at i = 584, then 2 at i = 585.
    // The product stays below 2^32, so only the modulo wraps.
    for (uint32_t i = 0; i < kBits; ++i) v[i] = (i * 7 + 3) % kBits;
    return v;
  }();
  return bits;
}

// One bit in eight set, so that a find walk has runs and gaps.
bool sparse(uint32_t bit) { return bit % 8 == 3 || bit % 64 == 9; }

// Aborts when allocation fails, so callers use the result unchecked; they own it and release it
// with zil_bitlist_free. Each 64 bits hold nine set ones (3, 9, 11, 19, ... 59), 576 in total.
zil_bitlist *sparse_list() {
  zil_bitlist *list = zil_bitlist_alloc(kBits, 0);
  if (!list) std::abort();
  for (uint32_t b = 0; b < kBits; ++b) {
    if (sparse(b)) zil_bitlist_set(list, b);
  }
  return list;
}

void BM_ZilBitlistSet(benchmark::State &state) {
  zil_bitlist *list = zil_bitlist_alloc(kBits, 0);
  for (auto _ : state) {
    for (uint32_t b : order()) zil_bitlist_set(list, b);
    // Makes the compiler treat the stores as observed, so that the sets can't be dropped as
    // overwritten by the clear.
    benchmark::ClobberMemory();
    // Timed along with the sets, but not counted as items; it makes each round start from an empty
    // list.
    zil_bitlist_clearall(list);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
  zil_bitlist_free(list);
}
BENCHMARK(BM_ZilBitlistSet);

void BM_ZilBitlistTest(benchmark::State &state) {
  zil_bitlist *list = sparse_list();
  for (auto _ : state) {
    uint32_t n = 0;
    for (uint32_t b : order()) n += zil_bitlist_get(list, b) ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
  zil_bitlist_free(list);
}
BENCHMARK(BM_ZilBitlistTest);

void BM_ZilBitlistCount(benchmark::State &state) {
  zil_bitlist *list = sparse_list();
  for (auto _ : state) benchmark::DoNotOptimize(zil_bitlist_count(list));
  // One item is a count of the whole list, so this rate doesn't compare with the per-bit rates of
  // set and test.
  state.SetItemsProcessed(state.iterations());
  zil_bitlist_free(list);
}
BENCHMARK(BM_ZilBitlistCount);

void BM_ZilBitlistFindWalk(benchmark::State &state) {
  zil_bitlist *list = sparse_list();
  for (auto _ : state) {
    uint32_t n = 0;
    // Each hit is the starting point of the next search: 576 hits take one find_first and 576
    // find_after calls, the last of which returns ZIL_BITLIST_NONE.
    for (uint32_t b = zil_bitlist_find_first(list); b != ZIL_BITLIST_NONE; b = zil_bitlist_find_after(list, b)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  zil_bitlist_free(list);
}
BENCHMARK(BM_ZilBitlistFindWalk);

#ifdef ZIL_BENCH_HAVE_BOOST
// Uses the same predicate as sparse_list(), so both sides count and walk the same bits.
boost::dynamic_bitset<> sparse_bitset() {
  boost::dynamic_bitset<> set(kBits);
  for (uint32_t b = 0; b < kBits; ++b) {
    if (sparse(b)) set.set(b);
  }
  return set;
}

void BM_BoostDynamicBitsetSet(benchmark::State &state) {
  boost::dynamic_bitset<> set(kBits);
  for (auto _ : state) {
    for (uint32_t b : order()) set.set(b);
    benchmark::ClobberMemory();
    // Zeroes the bits but keeps the size, so the next round's set() calls stay in range; timed,
    // like the clear on the other side.
    set.reset();
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}
BENCHMARK(BM_BoostDynamicBitsetSet);

void BM_BoostDynamicBitsetTest(benchmark::State &state) {
  const boost::dynamic_bitset<> set = sparse_bitset();
  for (auto _ : state) {
    uint32_t n = 0;
    for (uint32_t b : order()) n += set.test(b) ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}
BENCHMARK(BM_BoostDynamicBitsetTest);

void BM_BoostDynamicBitsetCount(benchmark::State &state) {
  const boost::dynamic_bitset<> set = sparse_bitset();
  for (auto _ : state) benchmark::DoNotOptimize(set.count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostDynamicBitsetCount);

void BM_BoostDynamicBitsetFindWalk(benchmark::State &state) {
  const boost::dynamic_bitset<> set = sparse_bitset();
  for (auto _ : state) {
    uint32_t n = 0;
    // npos plays the part of ZIL_BITLIST_NONE, ending the walk after the same 576 hits.
    for (size_t b = set.find_first(); b != boost::dynamic_bitset<>::npos; b = set.find_next(b)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostDynamicBitsetFindWalk);
#endif

}  // namespace

BENCHMARK_MAIN();
