// Packets: a get and return pair, the ones'-complement sum and a context
// lookup from one and eight threads, beside calloc and free and, when
// installed, DPDK's mbufs, raw checksum and mbuf dynamic fields.
#include <benchmark/benchmark.h>
#include <zil/zil_dt.h>
#include <zil/zil_mem.h>
#include <zil/zil_pak.h>

#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef ZIL_BENCH_HAVE_DPDK
#include <rte_eal.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#endif

namespace {

// --- get and return ---

void BM_ZilPakGetReturn(benchmark::State &state) {
  const auto len = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    zil_pak *pak = nullptr;
    if (zil_pak_get_buffer(len, &pak) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(pak);
    zil_pak_return_buffer(&pak);
  }
}
BENCHMARK(BM_ZilPakGetReturn)->Arg(64)->Arg(1500);

// The same block as ours (header, default headroom, data), zero-filled.
void BM_CallocFree(benchmark::State &state) {
  const size_t bytes = sizeof(zil_pak) + ZIL_PAK_DEFAULT_HEADROOM + static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = std::calloc(1, bytes);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_CallocFree)->Arg(64)->Arg(1500);

// The library's tracked allocator on the same block: the floor under a pair.
void BM_TrackedCallocFree(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(sizeof(zil_pak) + ZIL_PAK_DEFAULT_HEADROOM + state.range(0));
  for (auto _ : state) {
    void *p = _zil_named_tcalloc(1, bytes, ZIL_MEM_PAK);
    benchmark::DoNotOptimize(p);
    zil_named_free(p);
  }
}
BENCHMARK(BM_TrackedCallocFree)->Arg(64)->Arg(1500);

// --- the sum ---

std::vector<unsigned char> payload(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 2463534242u;
  for (auto &b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return v;
}

void BM_ZilPakCrc(benchmark::State &state) {
  const auto data = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t sum = zil_pak_crc(data.data(), static_cast<int32_t>(data.size()));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZilPakCrc)->Arg(64)->Arg(1500)->Arg(9000)->Arg(65535);

// --- context lookups, each thread on its own packet ---

uint32_t g_kind = 0;  // registered in main

// events_quiet 1: the event buffer keeps errors only, so the lookup's
// always-traced event is dropped at the level test.
void BM_ZilPakCtxGet(benchmark::State &state) {
  zil_pak *pak = nullptr;
  zil_pak_get_buffer(64, &pak);
  const uint64_t value = 0x1122334455667788ull + static_cast<uint64_t>(state.thread_index());
  zil_pak_ctx_set(g_kind, pak, &value, sizeof value);
  if (state.thread_index() == 0 && zil_pak_event_buffer)
    zil_dt_buffer_set_level(zil_pak_event_buffer, state.range(0) ? 3 : 4);
  for (auto _ : state) {
    uint64_t got = 0;
    uint32_t len = sizeof got;
    if (zil_pak_ctx_get(g_kind, pak, &got, &len) != 0 || got != value) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  zil_pak_return_buffer(&pak);
}
BENCHMARK(BM_ZilPakCtxGet)->ArgName("events_quiet")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The same table lookup and packet walk without the event that every
// zil_pak_ctx_get writes: what the lookup itself costs.
void BM_ZilPakCtxExist(benchmark::State &state) {
  zil_pak *pak = nullptr;
  zil_pak_get_buffer(64, &pak);
  const uint64_t value = 1;
  zil_pak_ctx_set(g_kind, pak, &value, sizeof value);
  for (auto _ : state) {
    if (zil_pak_ctx_exist(g_kind, pak) != 1) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  zil_pak_return_buffer(&pak);
}
BENCHMARK(BM_ZilPakCtxExist)->Threads(1)->Threads(8)->UseRealTime();

#ifdef ZIL_BENCH_HAVE_DPDK
bool g_eal = false;
rte_mempool *g_pool = nullptr;

void BM_DpdkMbufAllocAppendFree(benchmark::State &state) {
  if (!g_pool) return state.SkipWithError("no EAL");
  const auto len = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    rte_mbuf *m = rte_pktmbuf_alloc(g_pool);
    char *data = rte_pktmbuf_append(m, len);
    benchmark::DoNotOptimize(data);
    rte_pktmbuf_free(m);
  }
}
BENCHMARK(BM_DpdkMbufAllocAppendFree)->Arg(64)->Arg(1500);

void BM_DpdkRawCksum(benchmark::State &state) {
  const auto data = payload(static_cast<size_t>(state.range(0)));
  // Bit-equal before timing.
  if (rte_raw_cksum(data.data(), data.size()) !=
      zil_pak_crc(data.data(), static_cast<int32_t>(data.size())))
    return state.SkipWithError("sums differ");
  for (auto _ : state) {
    uint16_t sum = rte_raw_cksum(data.data(), data.size());
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DpdkRawCksum)->Arg(64)->Arg(1500)->Arg(9000)->Arg(65535);

int g_dynfield = -1;

void BM_DpdkMbufDynfield(benchmark::State &state) {
  if (!g_pool || g_dynfield < 0) return state.SkipWithError("no EAL");
  rte_mbuf *m = rte_pktmbuf_alloc(g_pool);
  const uint64_t value = 0x1122334455667788ull + static_cast<uint64_t>(state.thread_index());
  *RTE_MBUF_DYNFIELD(m, g_dynfield, uint64_t *) = value;
  for (auto _ : state) {
    uint64_t got = *RTE_MBUF_DYNFIELD(m, g_dynfield, uint64_t *);
    if (got != value) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  rte_pktmbuf_free(m);
}
BENCHMARK(BM_DpdkMbufDynfield)->Threads(1)->Threads(8)->UseRealTime();

// No hugepages, no devices, no shared files: the peer runs anywhere it
// can start, and is skipped where it cannot.
void start_dpdk() {
  const char *args[] = {"bench_pak", "--no-huge", "--no-pci", "-m", "256", "--no-shconf",
                        "--log-level=*:error"};
  // The EAL pins the calling thread to one core, and the benchmark threads
  // made later would inherit that: every peer and our own threaded runs get
  // the process's cores back afterwards.
  cpu_set_t cores;
  const bool saved = sched_getaffinity(0, sizeof cores, &cores) == 0;
  const int rc = rte_eal_init(static_cast<int>(std::size(args)), const_cast<char **>(args));
  if (saved) sched_setaffinity(0, sizeof cores, &cores);
  if (rc < 0) {
    std::fprintf(stderr, "DPDK EAL did not start: its benchmarks are skipped\n");
    return;
  }
  g_eal = true;
  g_pool = rte_pktmbuf_pool_create("bench_pak", 8191, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                   SOCKET_ID_ANY);
  const rte_mbuf_dynfield field = {"bench_pak_flow", sizeof(uint64_t), alignof(uint64_t), 0};
  g_dynfield = rte_mbuf_dynfield_register(&field);
}
#endif

}  // namespace

int main(int argc, char **argv) {
  zil_pak_ctx_register("bench.flow", sizeof(uint64_t), &g_kind);
#ifdef ZIL_BENCH_HAVE_DPDK
  start_dpdk();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef ZIL_BENCH_HAVE_DPDK
  if (g_eal) rte_eal_cleanup();
#endif
  return 0;
}
