// Routing benchmarks: the table's size for the run, a client's bound
// table, and one getter batch asked for, waited for and walked.
#pragma once

#include <benchmark/benchmark.h>
#include <zil/zil_async.h>
#include <zil/zil_rtg.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zil::bench {

// `full` routes, or 16K when the run is a one-shot check
// (--benchmark_min_time below 0.01).
inline uint32_t route_count(int argc, char **argv, uint32_t full) {
  const std::string flag = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) == 0 && std::strtod(arg.c_str() + flag.size(), nullptr) < 0.01)
      return 1u << 14;
  }
  return full;
}

// Bind an up client of the afi (unicast, protocol 0x400) and its table
// `table`: the table's handle, or 0 when either bind failed.
inline uint32_t bind_table(uint32_t afi, const char *tag, uint32_t table) {
  zil_rtg_bind_attr attr;
  zil_rtg_bind_attr_init(&attr);
  attr.protocol = 0x400;
  attr.tag = tag;
  attr.afi = afi;
  attr.safi = ZIL_RTG_SAFI_UNICAST;
  zil_async_req req;
  zil_async_req_init(&req);
  zil_rtg_clienth client = 0;
  future f{};
  zil_rtg_bind_result bound{};
  if (zil_rtg_bind_async(&attr, nullptr, &req, &client, &f) != 0 || zil_async_wait(&f) != 0 ||
      zil_rtg_bind_get_result(&f, &bound) != 0 || bound.op_status != 0)
    return 0;
  uint32_t rtableh = 0;
  zil_rtg_bind_rtable_result bound_table{};
  if (zil_rtg_bind_rtable_async(client, table, &req, &rtableh, &f) != 0 ||
      zil_async_wait(&f) != 0 || zil_rtg_bind_rtable_get_result(&f, &bound_table) != 0 ||
      bound_table.op_status != 0)
    return 0;
  return rtableh;
}

// The getter's next batch: asked for, waited for, and its list walked with
// each route's next hops. The number of routes read, or -1 when the batch
// failed.
inline int64_t read_batch(zil_rtg_getter *getter) {
  zil_async_req req;
  zil_async_req_init(&req);
  future f{};
  zil_rtg_get_routes_result result{};
  if (zil_rtg_get_routes_async(getter, &req, &f) != 0 || zil_async_wait(&f) != 0 ||
      zil_rtg_get_routes_get_result(&f, &result) != 0 || result.op_status != 0)
    return -1;
  zil_rtg_rlist *list = nullptr;
  zil_rtg_getter_get_rlist(getter, &list);
  int64_t routes = 0;
  for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(list, nullptr); r != nullptr;
       r = zil_rtg_rlist_get_next_route(list, r)) {
    for (zil_rtg_next_hop *nh = zil_rtg_route_get_next_hop(r, nullptr); nh != nullptr;
         nh = zil_rtg_route_get_next_hop(r, nh))
      benchmark::DoNotOptimize(zil_rtg_downcast_l3_ucast_next_hop(nh)->ifh);
    ++routes;
  }
  return routes;
}

}  // namespace zil::bench
