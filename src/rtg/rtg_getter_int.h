// Private to the routing family (src/rtg/): the getter and filter records
// behind the public handles, shared by the getter and filter calls and the
// shim layer's get_routes front end. Never installed.
#pragma once

#include <zil/zil_rtg.h>

#include <atomic>
#include <cstdint>

#include "rtg_route_int.h"

namespace zil::rtg {

constexpr uint32_t kGetterMagic = 0x6910FE98u;
constexpr uint32_t kFilterMagic = 0x6910FE99u;

// A getter's state.
enum GetterState : uint32_t {
  kGetterNew = 0,   // never run
  kGetterBusy = 1,  // a get was started (also when its start failed)
  kGetterIdle = 2,  // after zil_rtg_getter_next
};

}  // namespace zil::rtg

// A getter (kind "GETTER").
struct zil_rtg_getter {
  uint32_t magic;              // kGetterMagic
  uint32_t rtableh;
  zil_rtg_rlist *rlist;        // usage 1, made and deleted with the getter
  zil_rtg_filter *filter;      // not owned
  uint32_t route_type;         // the client's
  uint32_t state;              // GetterState
  uint32_t prefix_match;       // 0 or 1
  uint32_t max_routes;
  uint32_t batch_count;        // gets started successfully (the shim layer counts)
  zil_rtg_l3_ucast_getter l3;  // the start prefix
  zil::rtg::DeleteHold hold;   // gets that still name it
};

// A filter (kind "FILTER").
struct zil_rtg_filter {
  uint32_t magic;              // kFilterMagic
  uint8_t route_type;
  zil_rtg_l3_ucast_filter l3;
};

namespace zil::rtg {

using Getter = zil_rtg_getter;

// Mark a getter as named by an outstanding get, and give that back (from
// the result, or the request's free hook); a getter whose delete was asked
// meanwhile is freed by the give-back.
void getter_hold(Getter *g);
void getter_unhold(Getter *g);

}  // namespace zil::rtg
