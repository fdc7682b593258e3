// Route lists as a client sees them: making one for a bound table,
// appending routes and next hops, walking, resetting and freeing; how the
// routes are kept is the shim layer's (rtg_shim_rlist.cpp).
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <new>

#include "rtg_route_int.h"

namespace zil::rtg {

// Checks the arguments of the client's route-list calls and passes the work on routes and next
// hops to the shim layer. A list is made while its client and table are retained, but its record
// stores the table's handle, which zil_rtg_rlist_get_route_table gives back. Its life ends in
// destroy_rlist, reached from zil_rtg_delete_rlist or, when an operation still holds the list,
// from the last rlist_unhold after the delete was asked.
constexpr auto kMem = ZIL_MEM_RTG;

// The caller keeps client and rtable retained across the call. The list's route type is the
// client's, not word, which goes to the shim layer as it is: the getter passes 0,
// zil_create_rlist_internal its route_type argument. *out is written on success only.
uint32_t create_rlist_ctx(zil_rtg_rlist_usage usage, uint32_t word,
                          zil_rtg_client_bind_ctx *client, RtableCtx *rtable, Rlist **out) {
  void *mem = _zil_named_tcalloc(1, sizeof(Rlist), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR150", "Failed to allocate rlist context, size %d",
              static_cast<int>(sizeof(Rlist)));
    return kNoMemory;
  }
  auto *l = new (mem) Rlist{};
  l->magic = kRlistMagic;
  l->usage = static_cast<uint8_t>(usage);
  l->route_type = static_cast<uint8_t>(client->route_type);
  l->rtableh = rtable->rtableh;
  if (uint32_t rc = shim_create_rlist(client->shim, client, rtable, client->route_type, word, l);
      rc != 0) {
    // Freed directly and not through destroy_rlist, which would call shim_delete_rlist for a list
    // whose creation there has just failed.
    l->magic = 0;
    zil_named_free(l);
    return rc;
  }
  RTG_EVENT("RTEVENT150", "Created rlist %p for route type %d rtable handle 0x%x",
            static_cast<void *>(l), static_cast<int>(word), l->rtableh);
  *out = l;
  return 0;
}

namespace {

// The shim layer's part, then the list; the shim layer's code.
uint32_t destroy_rlist(Rlist *l) {
  // Goes first because shim_delete_rlist still needs the list record. A failure code does not stop
  // the free; it is only passed back.
  const uint32_t rc = shim_delete_rlist(l);
  l->magic = 0;
  l->~Rlist();
  zil_named_free(l);
  return rc;
}

}  // namespace

void rlist_hold(Rlist *l) { l->hold.hold(); }

// True means the list is gone and l must not be used again. The code of destroy_rlist is dropped
// here; the delete call has already returned 0 to the client.
bool rlist_unhold(Rlist *l) {
  if (!l->hold.unhold()) return false;
  destroy_rlist(l);
  return true;
}

}  // namespace zil::rtg

using namespace zil::rtg;

uint32_t zil_create_rlist_internal(zil_rtg_rlist_usage usage, zil_rtg_route_type route_type,
                                   uint32_t rtableh, zil_rtg_rlist **rlist) {
  if (rlist == nullptr || usage > ZIL_RTG_RLIST_EVENT) {
    RTG_ERROR("RTERROR151", "NULL argument");
    return kInvalid;
  }
  *rlist = nullptr;
  zil_rtg_client_bind_ctx *client = nullptr;
  RtableCtx *rtable = nullptr;
  if (uint32_t rc = retain_and_check_bindings(rtableh, &client, &rtable); rc != 0) {
    RTG_ERROR("RTERROR152", "Failed to retain bindings from rtable handle 0x%x", rtableh);
    return rc;
  }
  const uint32_t rc = create_rlist_ctx(usage, route_type, client, rtable, rlist);
  release_bindings(&client, &rtable);
  return rc;
}

uint32_t zil_rtg_create_rlist(uint32_t rtableh, zil_rtg_route_type route_type,
                              zil_rtg_rlist **rlist) {
  if (rlist == nullptr || rtableh == 0) {
    RTG_ERROR("RTERROR151", "NULL argument");
    return kInvalid;
  }
  return zil_create_rlist_internal(ZIL_RTG_RLIST_UPDATE, route_type, rtableh, rlist);
}

// With one update outstanding, ask_delete gives false: the caller's pointer is cleared, the call
// returns 0 and the list stays until rlist_unhold. With none, the list is freed here and the shim
// layer's code is returned.
uint32_t zil_rtg_delete_rlist(zil_rtg_rlist **rlist) {
  if (rlist == nullptr) {
    RTG_ERROR("RTERROR153", "NULL argument");
    return kInvalid;
  }
  Rlist *l = *rlist;
  RTG_EVENT("RTEVENT151", "Deleting rlist %p", static_cast<void *>(l));
  if (l == nullptr) return 0;
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  *rlist = nullptr;
  // An update still outstanding reads and resets the list: the last of
  // them frees it when it ends.
  return l->hold.ask_delete() ? destroy_rlist(l) : 0;
}

uint32_t zil_rtg_reset_rlist(zil_rtg_rlist *rlist) {
  if (rlist == nullptr) {
    RTG_ERROR("RTERROR154", "NULL argument");
    return kInvalid;
  }
  RTG_EVENT("RTEVENT152", "Resetting rlist %p", static_cast<void *>(rlist));
  return shim_reset_rlist(rlist);
}

uint32_t zil_rtg_rlist_get_route_table(const zil_rtg_rlist *rlist, uint32_t *rtableh) {
  if (rlist == nullptr || rtableh == nullptr) return kInvalid;
  RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
  // A list without a table handle answers kIncompatible and leaves *rtableh untouched.
  if (rlist->rtableh == 0) return kIncompatible;
  *rtableh = rlist->rtableh;
  return 0;
}

uint32_t zil_rtg_rlist_get_num_routes(zil_rtg_rlist *rlist, uint32_t *count) {
  if (rlist == nullptr || count == nullptr) return kInvalid;
  return shim_rlist_get_num_routes(rlist, count);
}

uint32_t zil_rtg_rlist_append_route(zil_rtg_rlist *rlist, uint32_t num_nhs,
                                    zil_rtg_route **route) {
  if (rlist == nullptr || route == nullptr) {
    RTG_ERROR("RTERROR155", "NULL argument");
    return kInvalid;
  }
  return shim_rlist_append_route(rlist, num_nhs, route);
}

zil_rtg_route *zil_rtg_rlist_get_next_route(zil_rtg_rlist *rlist, zil_rtg_route *prev) {
  if (rlist == nullptr) {
    RTG_ERROR("RTERROR156", "NULL argument");
    return nullptr;
  }
  return shim_rlist_get_next_route(rlist, prev);
}

uint32_t zil_rtg_route_append_next_hop(zil_rtg_route *route, zil_rtg_next_hop **nh) {
  if (route == nullptr || nh == nullptr) {
    RTG_ERROR("RTERROR157", "NULL argument");
    return kInvalid;
  }
  // The list to append to is found through the route itself, so a route outside a list has nowhere
  // to keep a next hop.
  if (route->rlist == nullptr) {
    RTG_ERROR("RTERROR158", "Cannot append nh in route %p, route not in rlist",
              static_cast<void *>(route));
    return kIncompatible;
  }
  return shim_rlist_append_nh(route->rlist, route, nh);
}

zil_rtg_next_hop *zil_rtg_route_get_next_hop(zil_rtg_route *route, zil_rtg_next_hop *prev) {
  if (route == nullptr) {
    RTG_ERROR("RTERROR159", "NULL argument");
    return nullptr;
  }
  // A free-standing route has no next hops: they are kept by a list.
  if (route->rlist == nullptr) return nullptr;
  return shim_rlist_get_next_hop(route->rlist, route, prev);
}

uint32_t zil_rtg_rlist_set_last_in_batch(zil_rtg_rlist *rlist) {
  if (rlist == nullptr) return kInvalid;
  rlist->last_in_batch = 1;
  return 0;
}

// The values are stored as given, without a range check, in the fields zil_rtg_wbt_rlist_get_pred
// reads: set 300, 1, 2 and it yields 300, 1, 2.
uint32_t zil_rtg_wbt_rlist_set_pred(zil_rtg_rlist *rlist, uint16_t w16, uint8_t w8a,
                                    uint8_t w8b) {
  if (rlist == nullptr) return kInvalid;
  rlist->pred16 = w16;
  rlist->pred8a = w8a;
  rlist->pred8b = w8b;
  return 0;
}

uint32_t zil_rtg_wbt_rlist_get_pred(const zil_rtg_rlist *rlist, uint16_t *w16, uint8_t *w8a,
                                    uint8_t *w8b) {
  if (rlist == nullptr || w16 == nullptr || w8a == nullptr || w8b == nullptr) return kInvalid;
  *w16 = rlist->pred16;
  *w8a = rlist->pred8a;
  *w8b = rlist->pred8b;
  return 0;
}
