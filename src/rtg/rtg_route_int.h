// Private to the routing family (src/rtg/): the route, next-hop and route-
// list records behind the public handles, and the helpers that the route
// tables, routes, route lists and the shim layer share. Never installed.
#pragma once

#include <zil/zil_queue.h>
#include <zil/zil_rtg.h>

#include <atomic>
#include <cstdint>

#include "rtg_int.h"

namespace zil::rtg {

constexpr uint32_t kRlistMagic = 0x6910FE95u;
constexpr uint32_t kRouteMagic = 0x6910FE96u;
constexpr uint32_t kNhMagic = 0x6910FE97u;

constexpr uint32_t kNoData = status::from_errno(ENODATA);         // 0xA000003D
constexpr uint32_t kPendingRefused = status::from_errno(EIO);     // 0xA0000005
constexpr uint32_t kTooBig = status::from_errno(E2BIG);           // 0xA0000007
constexpr uint32_t kListFull = 0x40000000u | ENOBUFS;             // 0x40000069
using status::kHostFailed;
using status::kIncompatible;
static_assert(kNoData == 0xA000003Du && kPendingRefused == 0xA0000005u && kTooBig == 0xA0000007u &&
              kListFull == 0x40000069u && kHostFailed == 0xA000000Eu);

constexpr uint8_t kUnset8 = ZIL_RTG_UNSET8;
constexpr uint16_t kUnsetCount = 0xFFFFu;

// Pending state of a list kept by its back end.
enum Pending : uint32_t {
  kPendingNone = 0,    // nothing appended since creation or reset
  kPendingRoute = 1,   // the route record waits to be handed over
  kPendingNh = 2,      // the next-hop record waits
  kPendingFull = 3,    // the back end refused the last append
  kPendingHanded = 4,  // handed over (an update started): reset before refilling
};

// The hold of a record that outstanding requests may still name after its
// owner asked to delete it: the number of such requests, and a bit for the
// delete asked meanwhile. Whoever leaves the word at kDeleteAsked alone
// frees the record.
constexpr uint32_t kDeleteAsked = 0x80000000u;
class DeleteHold {
 public:
  void hold() { word_.fetch_add(1, std::memory_order_acq_rel); }
  // True: the caller was the last holder of a deleted record and frees it.
  [[nodiscard]] bool unhold() {
    return word_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kDeleteAsked;
  }
  // True: nothing holds the record and the caller frees it now; else the
  // last holder does.
  [[nodiscard]] bool ask_delete() {
    return (word_.fetch_or(kDeleteAsked, std::memory_order_acq_rel) & ~kDeleteAsked) == 0;
  }

 private:
  std::atomic<uint32_t> word_{0};
};

// Slots of a shim's list operations (ShimCtx::rlist_ops[usage]).
enum RlistSlot : int {
  kOpCreate = 0, kOpDelete = 1, kOpReset = 2, kOpCount = 3, kOpPushRoute = 4, kOpPushNh = 5,
  kOpCanRoute = 6, kOpCanNh = 7, kOpFirstRoute = 8, kOpNextRoute = 9, kOpLastRoute = 10,
  kOpFirstNh = 11, kOpNextNh = 12, kOpSlots = 13,
};

}  // namespace zil::rtg

// A route (kind "ROUTE"): the link first, so a list queues it.
struct zil_rtg_route {
  zil_rtg_route *link;
  uint32_t magic;              // kRouteMagic
  uint8_t type;
  uint8_t action;              // 0..3; 255 unset
  uint8_t status;              // 255 unset
  uint8_t last_nh_action;      // 255 unset
  uint16_t num_nhs;            // 65535 unset
  uint32_t status_code;
  zil_proto owner_protocol;
  const char *owner_tag;
  zil_rtg_next_hop *first_nh;  // in a list of its own routes
  zil_rtg_next_hop *last_nh;
  zil_rtg_rlist *rlist;        // nullptr: free-standing
  uintptr_t spare;
  zil_rtg_l3_ucast_route l3;
};

// A next hop (kind "NH").
struct zil_rtg_next_hop {
  zil_rtg_next_hop *link;
  uint32_t magic;              // kNhMagic
  uint8_t type;
  uint8_t action;              // 10..12; 255 unset
  uint8_t flags;               // kNhStatusSet
  uint32_t status;
  zil_rtg_route *route;
  zil_rtg_l3_ucast_next_hop l3;
};

// A route list (kind "RLIST"): its routes on its own queue, or kept by the
// back end and seen through one route and one next-hop record.
struct zil_rtg_rlist {
  uint32_t magic;              // kRlistMagic
  uint8_t usage;
  uint8_t route_type;
  uint8_t own_queue;           // 1: routes on `routes`; 0: kept by the back end
  uint8_t last_in_batch;
  uint32_t rtableh;
  uint16_t pred16;
  uint8_t pred8a, pred8b;
  uint32_t num_routes;
  uint32_t num_nhs;
  zil_rtg_shim_rlist_fn (*ops)[zil::rtg::kOpSlots];  // the shim's vectors, by usage
  zil_queue routes;            // own queue
  uint32_t pending;            // back end: Pending
  zil_rtg_route *route;        // back end: the current route record
  zil_rtg_next_hop *nh;        // back end: the current next-hop record
  zil_rtg_shim_rlist_ctx *shim_rlist;
  zil::rtg::DeleteHold hold;   // updates that still name the list
};

namespace zil::rtg {

constexpr uint8_t kNhStatusSet = 0x1;

using Route = zil_rtg_route;
using NextHop = zil_rtg_next_hop;
using Rlist = zil_rtg_rlist;

// A route table and its client, both retained, for a table that is bound:
// 0, or kNotUp / the retain's code with nothing held.
uint32_t retain_and_check_bindings(uint32_t rtableh, zil_rtg_client_bind_ctx **client,
                                   RtableCtx **rtable);
// Release both contexts of retain_and_check_bindings and clear the pointers.
void release_bindings(zil_rtg_client_bind_ctx **client, RtableCtx **rtable);

// Make a list of a usage for a table whose bindings the caller holds; the
// client's word goes to the back end's create.
uint32_t create_rlist_ctx(zil_rtg_rlist_usage usage, uint32_t word,
                          zil_rtg_client_bind_ctx *client, RtableCtx *rtable, Rlist **out);

// Mark an update list as named by an outstanding update, and give that
// back (from the result, or the request's free hook); true when the list
// was deleted meanwhile and the give-back freed it.
void rlist_hold(Rlist *rlist);
bool rlist_unhold(Rlist *rlist);

// The shim layer's list part (rtg_shim_rlist.cpp).
uint32_t shim_create_rlist(ShimCtx *shim, zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                           uint32_t client_route_type, uint32_t word, Rlist *rlist);
uint32_t shim_delete_rlist(Rlist *rlist);
uint32_t shim_reset_rlist(Rlist *rlist);
uint32_t shim_rlist_get_num_routes(Rlist *rlist, uint32_t *count);
Route *shim_rlist_get_next_route(Rlist *rlist, Route *prev);
NextHop *shim_rlist_get_next_hop(Rlist *rlist, Route *route, NextHop *prev);
uint32_t shim_rlist_append_route(Rlist *rlist, uint32_t word, Route **out);
uint32_t shim_rlist_append_nh(Rlist *rlist, Route *route, NextHop **out);
// Hand a back-end list's pending item to its shim (before an update);
// 0 for a list of its own routes; kPendingRefused.
uint32_t shim_rlist_hand_pending(Rlist *rlist);
// Reset a back-end list's current records once its update has a result.
void shim_rlist_reset_records(Rlist *rlist);

// The field resets behind zil_rtg_reset_route and zil_rtg_reset_nh, inline
// for the list walks, which reset a record for every route and next hop
// (the exported entries would be calls through the PLT).
inline void reset_route_fields(uint32_t type, Route *route) {
  route->type = static_cast<uint8_t>(type);
  route->action = kUnset8;
  route->status = kUnset8;
  route->last_nh_action = kUnset8;
  route->num_nhs = 0;
  if (type == ZIL_RTG_ROUTE_L3_UCAST) {
    route->l3.prefix.addr.ss_family = 0;
    route->l3.metric = 0;
    route->l3.route_type = 0;
  }
}

inline void reset_nh_fields(uint32_t type, NextHop *nh) {
  nh->type = static_cast<uint8_t>(type);
  nh->action = kUnset8;
  nh->flags = 0;
  if (type == ZIL_RTG_ROUTE_L3_UCAST) {
    for (uintptr_t &w : nh->l3.shim_words) w = 0;
    nh->l3.addr.ss_family = 0;
    nh->l3.ifh = 0;
  }
}

}  // namespace zil::rtg
