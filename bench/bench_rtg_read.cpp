// Reading routes through the MORV routing shim beside reading the same host
// table directly with kelt_get_next_route (the floor): a table of 1M IPv4
// routes (16K when the run is a one-shot check, --benchmark_min_time below
// 0.01), read batch by batch as a getter does. An iteration is one batch of
// 256 routes; the read starts over at the table's end.
#include <benchmark/benchmark.h>

#include <morv/host_ctl.h>
#include <morv/kbq.h>
#include <morv/kelt.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

BENCHMARK(BM_KeltGetNextRoute);
BENCHMARK(BM_MorvShimRead);

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string flag = "--benchmark_min_time=";
    if (arg.rfind(flag, 0) == 0 && std::strtod(arg.c_str() + flag.size(), nullptr) < 0.01)
      g_routes = 1u << 14;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
