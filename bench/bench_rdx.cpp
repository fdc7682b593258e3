// Radix tree longest-prefix match beside DPDK's rte_lpm (a DIR-24-8 table)
// and a std::map per prefix length: load 1M IPv4 prefixes with a length mix
// like a full Internet routing table, then look up random addresses.
//
// Each table is loaded once (the load is timed as its own benchmark, with
// one iteration): the radix tree in address order, as a routing table dump
// arrives, rte_lpm shortest prefix first. A lookup benchmark iteration is
// one lookup, cycling through 10M random unicast addresses. The prefix
// count is the argument.
#include <benchmark/benchmark.h>
#include <zil/zil_rdx.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#ifdef ZIL_BENCH_HAVE_DPDK
#include <rte_eal.h>
#include <rte_lcore.h>
#include <rte_lpm.h>
#endif

namespace {

constexpr int64_t kPrefixes = 1 << 20;
// rte_lpm finds an existing rule by scanning every rule of the same length,
// so loading 1M prefixes takes minutes; it is measured with 64K, and the
// radix tree beside it at that size too (a DIR-24-8 lookup costs about the
// same whatever the table holds).
constexpr int64_t kLpmPrefixes = 1 << 16;
constexpr size_t kAddresses = 10'000'000;

struct Prefix {
  uint32_t addr;  // host order, masked
  uint8_t len;
  uint32_t hop;   // 1-based next hop
};

// Share of each prefix length in a full routing table, in parts per 10000.
constexpr std::pair<uint8_t, uint32_t> kLengthMix[] = {
    {8, 1},    {11, 2},   {12, 4},   {13, 8},    {14, 14},  {15, 24},  {16, 130},
    {17, 60},  {18, 110}, {19, 210}, {20, 330},  {21, 380}, {22, 750}, {23, 700},
    {24, 6000}, {25, 20}, {26, 20},  {27, 15},   {28, 15},  {29, 20},  {30, 20},
    {31, 5},   {32, 60}};

uint32_t mask(uint8_t len) { return len ? ~uint32_t{0} << (32 - len) : 0; }

// A unicast address: first octet 1..223.
uint32_t unicast(std::mt19937 &rng) {
  return (rng() % 223 + 1) << 24 | (rng() & 0xFFFFFFu);
}

struct Data {
  std::vector<Prefix> prefixes;
  std::vector<uint32_t> addresses;  // host order
  std::vector<uint32_t> net;        // the same in network order, as the radix tree reads keys
};

const Data &data(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  std::unique_ptr<Data> &d = cache[n];
  if (d) return *d;
  d = std::make_unique<Data>();
  std::mt19937 rng(2026);
  std::vector<uint8_t> lengths;
  for (auto [len, share] : kLengthMix) lengths.insert(lengths.end(), share, len);
  std::unordered_set<uint64_t> seen;
  seen.reserve(2 * n);
  while (d->prefixes.size() < n) {
    const uint8_t len = lengths[rng() % lengths.size()];
    const uint32_t addr = unicast(rng) & mask(len);
    if (seen.insert(uint64_t{addr} << 8 | len).second)
      d->prefixes.push_back({addr, len, static_cast<uint32_t>(d->prefixes.size() + 1)});
  }
  d->addresses.resize(kAddresses);
  d->net.resize(kAddresses);
  for (size_t i = 0; i < kAddresses; ++i) {
    d->addresses[i] = unicast(rng);
    d->net[i] = htonl(d->addresses[i]);
  }
  return *d;
}

// ---- the radix tree ----

zil_rdx_tree *rdx_table(size_t n) {
  static std::map<size_t, zil_rdx_tree *> cache;
  zil_rdx_tree *&t = cache[n];
  if (t) return t;
  zil_rdx_tree_attr attr;
  zil_rdx_tree_attr_init(&attr);
  zil_rdx_tree_attr_set_chunk_size(&attr, 8192);
  zil_rdx_tree_create(&t, &attr);
  // In address order, as a routing table dump arrives.
  std::vector<Prefix> sorted = data(n).prefixes;
  std::sort(sorted.begin(), sorted.end(), [](const Prefix &a, const Prefix &b) {
    return a.addr != b.addr ? a.addr < b.addr : a.len < b.len;
  });
  for (const Prefix &p : sorted) {
    const uint32_t key = htonl(p.addr);
    zil_rdx_insert(t, &key, p.len, p.hop);
  }
  return t;
}

void BM_RdxLoad(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  data(n);
  for (auto _ : state) benchmark::DoNotOptimize(rdx_table(n));
}

void BM_RdxLookup(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  zil_rdx_tree *t = rdx_table(n);
  size_t i = 0;
  uint32_t found = 0, len = 0;
  uintptr_t hop = 0;
  for (auto _ : state) {
    zil_rdx_search(t, &d.net[i], 32, &found, &len, &hop);
    benchmark::DoNotOptimize(hop);
    if (++i == kAddresses) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- a std::map per prefix length, longest first ----

struct MapTable {
  std::map<uint32_t, uint32_t> by_len[33];
  std::vector<uint8_t> lengths;  // the lengths in use, longest first
};

const MapTable &map_table(size_t n) {
  static std::map<size_t, std::unique_ptr<MapTable>> cache;
  std::unique_ptr<MapTable> &t = cache[n];
  if (t) return *t;
  t = std::make_unique<MapTable>();
  for (const Prefix &p : data(n).prefixes) t->by_len[p.len].emplace(p.addr, p.hop);
  for (int len = 32; len >= 0; --len)
    if (!t->by_len[len].empty()) t->lengths.push_back(static_cast<uint8_t>(len));
  return *t;
}

void BM_MapPerLengthLoad(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  data(n);
  for (auto _ : state) benchmark::DoNotOptimize(&map_table(n));
}

void BM_MapPerLengthLookup(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  const MapTable &t = map_table(n);
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t addr = d.addresses[i];
    uint32_t hop = 0;
    for (uint8_t len : t.lengths) {
      auto it = t.by_len[len].find(addr & mask(len));
      if (it != t.by_len[len].end()) {
        hop = it->second;
        break;
      }
    }
    benchmark::DoNotOptimize(hop);
    if (++i == kAddresses) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RdxLoad)->Arg(kLpmPrefixes)->Arg(kPrefixes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RdxLookup)->Arg(kLpmPrefixes)->Arg(kPrefixes);
BENCHMARK(BM_MapPerLengthLoad)->Arg(kPrefixes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapPerLengthLookup)->Arg(kPrefixes);

// ---- DPDK's rte_lpm ----
#ifdef ZIL_BENCH_HAVE_DPDK

bool eal_ready() {
  static const bool ready = [] {
    char a0[] = "bench_rdx", a1[] = "--no-huge", a2[] = "--no-pci", a3[] = "-m", a4[] = "256",
         a5[] = "--no-shconf", a6[] = "--no-telemetry", a7[] = "--log-level=error", a8[] = "-l",
         a9[] = "0";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    return rte_eal_init(static_cast<int>(std::size(argv)), argv) >= 0;
  }();
  return ready;
}

rte_lpm *lpm_table(size_t n) {
  static std::map<size_t, rte_lpm *> cache;
  rte_lpm *&t = cache[n];
  if (t) return t;
  rte_lpm_config config{};
  config.max_rules = static_cast<uint32_t>(n);
  config.number_tbl8s = 1 << 15;  // groups for the /25../32 prefixes: about 2% of them
  char name[32];
  std::snprintf(name, sizeof name, "bench%zu", n);
  t = rte_lpm_create(name, SOCKET_ID_ANY, &config);
  if (!t) return nullptr;
  // rte_lpm keeps its rules in one array grouped by length, shifting the
  // longer groups on each new length: add shortest first.
  std::vector<Prefix> sorted = data(n).prefixes;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Prefix &a, const Prefix &b) { return a.len < b.len; });
  for (const Prefix &p : sorted) rte_lpm_add(t, p.addr, p.len, p.hop);
  return t;
}

void BM_RteLpmLoad(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  data(n);
  if (!eal_ready()) {
    state.SkipWithError("rte_eal_init failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(lpm_table(n));
  if (!lpm_table(n)) state.SkipWithError("rte_lpm_create failed");
}

void BM_RteLpmLookup(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data &d = data(n);
  rte_lpm *t = eal_ready() ? lpm_table(n) : nullptr;
  if (!t) {
    state.SkipWithError("rte_lpm not available");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    uint32_t hop = 0;
    rte_lpm_lookup(t, d.addresses[i], &hop);
    benchmark::DoNotOptimize(hop);
    if (++i == kAddresses) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RteLpmLoad)->Arg(kLpmPrefixes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RteLpmLookup)->Arg(kLpmPrefixes);

#endif

}  // namespace

BENCHMARK_MAIN();
