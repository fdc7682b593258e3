// Reading routes through the MORV routing shim beside reading the same host
// table directly with kelt_get_next_route (the floor): a table of 1M IPv4
// routes (16K when the run is a one-shot check, --benchmark_min_time below
// 0.01), read batch by batch. An iteration is one batch of 256 routes; the
// read starts over at the table's end.
//   BM_KeltGetNextRoute  the floor: one host walk call per route
//   BM_MorvShimRead      the shim's read core alone, on this thread
//   BM_MorvGetterRead    end to end through the routing API: a getter's
//                        zil_rtg_get_routes_async, the result, the walk of
//                        its list with each route's next hops, and
//                        zil_rtg_getter_next, with the network service up
#include <benchmark/benchmark.h>

#include <zil/zil_async.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_rtg.h>
#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>
#include <morv/kbq.h>
#include <morv/kelt.h>

#include <arpa/inet.h>

#include <cstring>

#include "bench_rtg.h"
#include "bench_run_root.h"
#include "rtg_morv_int.h"

namespace {

using namespace zil::rtg::morv;

constexpr uint32_t kTable = 3;
constexpr uint32_t kBatch = 256;
uint32_t g_routes = 1u << 20;
uint32_t g_client = 0;

void load_table() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  const int q = kbq_bind(4, -1, nullptr, "bench rtg read");
  kelt_reg_info reg{};
  strcpy(reg.pib_name, "bench");
  reg.queue = q;
  g_client = kelt_register(reg);
  host_kelt_nh nh{0xC0000201u, {}, 0, 0, 5, 0};
  host_kelt_path path{"static", 2, 1, 0, 7, &nh, 1};
  // /28 routes from 16.0.0.0 keep 1M of them below 2^32.
  host_kelt_load_seq(kTable, 0x10000000u, 28, g_routes, &path);
}

// The floor: one host walk call per route, each taking the route offered.
struct Floor {
  uint32_t addr = 0, len = 0;
  bool took = false;
};
int take(const kelt_route *route, uint32_t addr, uint32_t len, void *arg) {
  auto *f = static_cast<Floor *>(arg);
  benchmark::DoNotOptimize(kelt_get_best_count(route));
  f->addr = addr;
  f->len = len;
  f->took = true;
  return 1;
}

void BM_KeltGetNextRoute(benchmark::State &state) {
  load_table();
  Floor f;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      f.took = false;
      kelt_get_next_route(g_client, kTable, 0, f.addr, f.len, take, &f);
      if (!f.took) f = Floor{};  // the table's end: start over
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MorvShimRead(benchmark::State &state) {
  load_table();
  ReadCtx *ctx = read_ctx_create();
  uint8_t key[16] = {};
  uint8_t len = 0;
  uint32_t batch = 0;
  uint64_t routes = 0;
  ReadRoute route;
  ReadNextHop nh;
  for (auto _ : state) {
    read_prepare(ctx, kAfiIpv4, g_client, kTable, key, len, kBatch, batch++, nullptr);
    for (int ok = read_first_route(ctx, &route); ok; ok = read_next_route(ctx, &route)) {
      for (int more = read_first_next_hop(ctx, &nh); more; more = read_next_next_hop(ctx, &nh))
        benchmark::DoNotOptimize(nh);
      ++routes;
    }
    ReadRoute last;
    if (read_last_route(ctx, &last) != 0) {
      const uint32_t a = ntohl(last.prefix.v4.sin_addr.s_addr);
      memcpy(key, &a, 4);
      len = last.prefix_len;
    } else {
      memset(key, 0, sizeof key);  // the table's end: a new getter
      len = 0;
      batch = 0;
      read_ctx_delete(ctx);
      ctx = read_ctx_create();
      continue;
    }
    read_ctx_reset(ctx);
  }
  read_ctx_delete(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(routes));
}

// The network service with the MORV shim, a client and the table bound.
uint32_t service_table() {
  static uint32_t rtableh = [] {
    load_table();
    if (zil_rtg_register_shim_morv_kelt() != 0 || zil_netinfra_init(0) != 0) return 0u;
    return zil::bench::bind_table(ZIL_RTG_AFI_IPV4, "bench", kTable);
  }();
  return rtableh;
}

void BM_MorvGetterRead(benchmark::State &state) {
  const uint32_t rtableh = service_table();
  if (rtableh == 0) {
    state.SkipWithError("the network service did not start");
    return;
  }
  const auto batch = static_cast<uint32_t>(state.range(0));
  zil_rtg_getter *getter = nullptr;
  uint64_t routes = 0;
  for (auto _ : state) {
    if (getter == nullptr) {
      zil_rtg_create_getter(rtableh, &getter);
      zil_rtg_getter_set_max_routes(getter, batch);
    }
    const int64_t read = zil::bench::read_batch(getter);
    if (read < 0) {
      state.SkipWithError("a batch failed");
      break;
    }
    routes += static_cast<uint64_t>(read);
    if (zil_rtg_getter_next(getter) != 1) zil_rtg_delete_getter(&getter);  // the table's end
  }
  zil_rtg_delete_getter(&getter);
  state.SetItemsProcessed(static_cast<int64_t>(routes));
}

// Real time: the getter's batches are prepared on "ZIL Sync ZDM", whose
// work and hand-offs the benchmark thread's CPU time would leave out.
BENCHMARK(BM_KeltGetNextRoute)->UseRealTime();
BENCHMARK(BM_MorvShimRead)->UseRealTime();
BENCHMARK(BM_MorvGetterRead)->Arg(kBatch)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  g_routes = zil::bench::route_count(argc, argv, g_routes);
  zil::bench::use_run_root();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zil_netinfra_fini();
  zil::bench::remove_run_objects();
  return 0;
}
