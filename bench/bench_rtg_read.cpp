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

#include <cstdlib>
#include <cstring>
#include <string>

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
    zil_rtg_bind_attr attr;
    zil_rtg_bind_attr_init(&attr);
    attr.protocol = 0x400;
    attr.tag = "bench";
    attr.afi = ZIL_RTG_AFI_IPV4;
    attr.safi = ZIL_RTG_SAFI_UNICAST;
    zil_async_req req;
    zil_async_req_init(&req);
    zil_rtg_clienth client = 0;
    future f{};
    zil_rtg_bind_result bound{};
    if (zil_rtg_bind_async(&attr, nullptr, &req, &client, &f) != 0 || zil_async_wait(&f) != 0 ||
        zil_rtg_bind_get_result(&f, &bound) != 0 || bound.op_status != 0)
      return 0u;
    uint32_t t = 0;
    zil_rtg_bind_rtable_result table{};
    if (zil_rtg_bind_rtable_async(client, kTable, &req, &t, &f) != 0 || zil_async_wait(&f) != 0 ||
        zil_rtg_bind_rtable_get_result(&f, &table) != 0 || table.op_status != 0)
      return 0u;
    return t;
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
    zil_async_req req;
    zil_async_req_init(&req);
    future f{};
    zil_rtg_get_routes_result result{};
    if (zil_rtg_get_routes_async(getter, &req, &f) != 0 || zil_async_wait(&f) != 0 ||
        zil_rtg_get_routes_get_result(&f, &result) != 0 || result.op_status != 0) {
      state.SkipWithError("a batch failed");
      break;
    }
    zil_rtg_rlist *list = nullptr;
    zil_rtg_getter_get_rlist(getter, &list);
    for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
         r = zil_rtg_rlist_get_next_route(list, r)) {
      for (zil_rtg_next_hop *nh = zil_rtg_route_get_next_hop(r, nullptr); nh != nullptr;
           nh = zil_rtg_route_get_next_hop(r, nh))
        benchmark::DoNotOptimize(zil_rtg_downcast_l3_ucast_next_hop(nh)->ifh);
      ++routes;
    }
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string flag = "--benchmark_min_time=";
    if (arg.rfind(flag, 0) == 0 && std::strtod(arg.c_str() + flag.size(), nullptr) < 0.01)
      g_routes = 1u << 14;
  }
  zil::bench::use_run_root();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zil_netinfra_fini();
  zil::bench::remove_run_objects();
  return 0;
}
