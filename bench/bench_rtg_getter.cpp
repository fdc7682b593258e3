// Reading routes through a getter in batches of 1, 64 and 1024, beside a
// plain walk of the same back end's table that copies each route and its
// next hop into the reader's records (the floor). The back end is the
// benchmark's own: 1M IPv4 routes in one sorted table (16K when the run is
// a one-shot check, --benchmark_min_time below 0.01), read lazily while the
// client walks the getter's list. Its get_routes runs on "ZIL Sync ZDM"
// (as the MORV back end's does) or answers on the caller's thread; the
// client waits for each batch with zil_async_wait. The read starts over at
// the table's end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <zil/zil_async.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_rtg.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_rtg.h"
#include "bench_run_root.h"

namespace {

struct Entry {
  uint32_t addr;  // host order
  uint32_t len;
  uint32_t metric;
  uint32_t nh;    // host order
};
bool operator<(const Entry &a, const Entry &b) {
  return a.addr != b.addr ? a.addr < b.addr : a.len < b.len;
}

uint32_t g_routes = 1u << 20;
std::vector<Entry> g_table;

void load_table() {
  if (!g_table.empty()) return;
  g_table.reserve(g_routes);
  // /28 routes from 16.0.0.0: 1M of them stay below 2^32.
  for (uint32_t i = 0; i < g_routes; ++i)
    g_table.push_back(Entry{0x10000000u + (i << 4), 28, i % 16, 0xC0000201u});
}

void fill_route(zil_rtg_l3_ucast_route *v, const Entry &e) {
  auto *sin = reinterpret_cast<sockaddr_in *>(&v->prefix.addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(e.addr);
  v->prefix.len = static_cast<uint16_t>(e.len);
  v->metric = e.metric;
}
void fill_nh(zil_rtg_l3_ucast_next_hop *v, const Entry &e) {
  auto *sin = reinterpret_cast<sockaddr_in *>(&v->addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(e.nh);
}

// ---- the back end ----

// One getter list's batch.
struct Cursor {
  size_t at = 0;      // the current route
  size_t start = 0;   // where the batch begins
  uint32_t max = 0;
  uint32_t taken = 0;
  bool end = false;   // the walk reached the table's end
  bool nh_given = false;
};
Cursor *cursor(zil_rtg_shim_rlist_ctx *c) { return reinterpret_cast<Cursor *>(c->shim_word); }

uint32_t read_at(Cursor *c, size_t i, zil_rtg_route *r) {
  if (c->taken >= c->max) return 0;
  if (i >= g_table.size()) {
    c->end = true;
    return 0;
  }
  c->at = i;
  ++c->taken;
  fill_route(zil_rtg_downcast_l3_ucast_route(r), g_table[i]);
  zil_rtg_shim_route_set_num_next_hops(r, 1);
  return 1;
}

uint32_t l_create(zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *, zil_rtg_shim_rlist_ctx *c,
                  uint32_t) {
  c->shim_word = reinterpret_cast<uintptr_t>(new Cursor);
  return 0;
}
uint32_t l_delete(zil_rtg_shim_rlist_ctx *c) {
  delete cursor(c);
  return 0;
}
uint32_t l_reset(zil_rtg_shim_rlist_ctx *c) {
  *cursor(c) = Cursor{};
  return 0;
}
uint32_t l_count(zil_rtg_shim_rlist_ctx *c, uint32_t *n) {
  *n = cursor(c)->taken;
  return 0;
}
uint32_t l_first(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *r) {
  Cursor *k = cursor(c);
  k->taken = 0;
  return read_at(k, k->start, r);
}
uint32_t l_next(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *r) {
  Cursor *k = cursor(c);
  return read_at(k, k->at + 1, r);
}
uint32_t l_last(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *r) {
  Cursor *k = cursor(c);
  if (k->end || k->taken == 0) return 0;
  fill_route(zil_rtg_downcast_l3_ucast_route(r), g_table[k->at]);
  return 1;
}
uint32_t l_first_nh(zil_rtg_shim_rlist_ctx *c, zil_rtg_route *, zil_rtg_next_hop *n) {
  cursor(c)->nh_given = true;
  fill_nh(zil_rtg_downcast_l3_ucast_next_hop(n), g_table[cursor(c)->at]);
  return 1;
}
uint32_t l_next_nh(zil_rtg_shim_rlist_ctx *, zil_rtg_route *, zil_rtg_next_hop *) { return 0; }

// Where the batch begins: the first route at (or after) the start prefix.
uint32_t prepare(void *rlist, void *getter, uint32_t prefix_match) {
  auto *g = static_cast<zil_rtg_getter *>(getter);
  Cursor *k = cursor(static_cast<zil_rtg_shim_rlist_ctx *>(rlist));
  const zil_rtg_l3_ucast_prefix &p = zil_rtg_downcast_l3_ucast_getter(g)->prefix;
  Entry key{0, 0, 0, 0};
  if (p.addr.ss_family == AF_INET)
    key = Entry{ntohl(reinterpret_cast<const sockaddr_in *>(&p.addr)->sin_addr.s_addr), p.len, 0, 0};
  *k = Cursor{};
  k->start = static_cast<size_t>(
      (prefix_match != 0 ? std::upper_bound(g_table.begin(), g_table.end(), key)
                         : std::lower_bound(g_table.begin(), g_table.end(), key)) -
      g_table.begin());
  zil_rtg_getter_get_max_routes(g, &k->max);
  if (k->max == 0) k->max = 1000000;
  return 0;
}

uint32_t get_routes_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *,
                         void *rlist, void *getter, uint32_t prefix_match) {
  return prepare(rlist, getter, prefix_match);
}
uint32_t get_routes_inline(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *,
                           void *rlist, void *getter, uint32_t prefix_match, uint32_t op_id) {
  const uint32_t rc = prepare(rlist, getter, prefix_match);
  zil_async_ctx *ctx = nullptr;
  if (zil_rtg_shim_op_guard(op_id, &ctx) != 0) return rc;
  zil_rtg_shim_provide_get_routes_result(ctx, rc);
  zil_rtg_shim_op_yield(ctx);
  return 0;
}

uint32_t op_ok(zil_rtg_shim_info *) { return 0; }
uint32_t op_bind(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *) { return 0; }
uint32_t op_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *) {
  return 0;
}
uint32_t op_upd(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, zil_rtg_shim_rtable_ctx *, void *,
                const zil_rtg_rtable_upd_option *) {
  return 0;
}

template <class Fn>
zil_rtg_shim_rlist_fn slot(Fn fn) {
  return reinterpret_cast<zil_rtg_shim_rlist_fn>(reinterpret_cast<void (*)()>(fn));
}

// Shim 1 serves IPv4 clients on "ZIL Sync ZDM", shim 2 IPv6 clients on the
// caller's thread; both read the one table.
bool register_shim(uint32_t id, uint32_t afi_mask, bool inline_reply) {
  zil_rtg_shim_registration r;
  zil_rtg_shim_registration_init(&r);
  r.shim_id = id;
  r.name = inline_reply ? "bench inline" : "bench sync";
  r.afi_mask = afi_mask;
  r.safi_mask = 1;
  r.ops.init = op_ok;
  r.ops.fini = op_ok;
  r.ops.bind_sync = op_bind;
  r.ops.unbind = op_bind;
  r.ops.bind_rtable_sync = op_rtable;
  r.ops.unbind_rtable = op_rtable;
  r.ops.rtable_upd_sync = op_upd;
  if (inline_reply)
    r.ops.get_routes_async = get_routes_inline;
  else
    r.ops.get_routes_sync = get_routes_sync;
  if (zil_rtg_shim_register(&r) != 0) return false;
  zil_rtg_shim_registration_rlist rl;
  zil_rtg_shim_registration_rlist_init(&rl);
  const zil_rtg_shim_rlist_fn get[9] = {slot(l_create), slot(l_reset), slot(l_delete),
                                        slot(l_count),  slot(l_first), slot(l_next),
                                        slot(l_last),   slot(l_first_nh), slot(l_next_nh)};
  memcpy(rl.get, get, sizeof get);
  return zil_rtg_shim_register_rlist(id, &rl) == 0;
}

// ---- the client ----

// A bound table of an up client of the afi, made once per afi.
uint32_t table_for(uint32_t afi) {
  static bool started = false;
  static uint32_t tables[3] = {};
  if (!started) {
    started = true;
    zil::bench::use_run_root();
    if (!register_shim(1, 1, false) || !register_shim(2, 2, true) || zil_netinfra_init(0) != 0)
      return 0;
  }
  if (tables[afi] != 0) return tables[afi];
  const uint32_t t = zil::bench::bind_table(afi, afi == 1 ? "bench v4" : "bench v6", 3);
  tables[afi] = t;
  return t;
}

// The floor: the same walk over the table, batch by batch, each route and
// its next hop copied into the reader's records.
void BM_PlainWalk(benchmark::State &state) {
  load_table();
  const auto batch = static_cast<size_t>(state.range(0));
  zil_rtg_l3_ucast_route route{};
  zil_rtg_l3_ucast_next_hop nh{};
  size_t at = 0;
  uint64_t routes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i, ++at) {
      if (at >= g_table.size()) at = 0;  // the table's end: start over
      memset(&route, 0, sizeof route);
      fill_route(&route, g_table[at]);
      memset(&nh.addr, 0, sizeof nh.addr);
      fill_nh(&nh, g_table[at]);
      benchmark::DoNotOptimize(route);
      benchmark::DoNotOptimize(nh);
    }
    routes += batch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(routes));
}

// One iteration: one batch asked for, waited for, collected and walked.
void BM_Getter(benchmark::State &state, uint32_t afi) {
  load_table();
  const uint32_t t = table_for(afi);
  zil_rtg_getter *g = nullptr;
  if (t == 0 || zil_rtg_create_getter(t, &g) != 0) {
    state.SkipWithError("no table or getter");
    return;
  }
  zil_rtg_getter_set_max_routes(g, static_cast<uint32_t>(state.range(0)));
  uint64_t routes = 0;
  for (auto _ : state) {
    const int64_t read = zil::bench::read_batch(g);
    if (read < 0) {
      state.SkipWithError("get refused");
      break;
    }
    routes += static_cast<uint64_t>(read);
    if (zil_rtg_getter_next(g) != 1) {  // the table's end: a new getter
      zil_rtg_delete_getter(&g);
      zil_rtg_create_getter(t, &g);
      zil_rtg_getter_set_max_routes(g, static_cast<uint32_t>(state.range(0)));
    }
  }
  zil_rtg_delete_getter(&g);
  state.SetItemsProcessed(static_cast<int64_t>(routes));
}

void BM_GetterSyncZdm(benchmark::State &state) { BM_Getter(state, 1); }
void BM_GetterInline(benchmark::State &state) { BM_Getter(state, 2); }

BENCHMARK(BM_PlainWalk)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_GetterSyncZdm)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_GetterInline)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  g_routes = zil::bench::route_count(argc, argv, g_routes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zil_netinfra_fini();
  return 0;
}
