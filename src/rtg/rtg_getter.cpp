// Getters: reading a bound table in batches. A getter keeps where the next
// batch starts, how many routes a batch may hold and a filter; the back end
// fills the getter's own route list for each get, and getter_next moves the
// start past the batch's last route.
#include <zil/zil_async.h>
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <new>

#include "rtg_getter_int.h"

namespace zil::rtg {

constexpr auto kMem = ZIL_MEM_RTG;

namespace {

constexpr uint32_t kMaxPrefixMatch = ZIL_RTG_PREFIX_MATCH_AFTER;

void free_getter(Getter *g) {
  RTG_CHECK_MAGIC(g, kGetterMagic, "GETTER");
  g->magic = 0;
  if (g->rlist != nullptr) zil_rtg_delete_rlist(&g->rlist);
  g->~Getter();
  zil_named_free(g);
}

// An argument of a call; a missing one is traced.
bool present(const void *p) {
  if (p != nullptr) return true;
  RTG_ERROR("RTERROR170", "NULL argument");
  return false;
}

}  // namespace

void getter_hold(Getter *g) { g->hold.hold(); }

void getter_unhold(Getter *g) {
  // The last get to let go of a deleted getter frees it.
  if (g->hold.unhold()) free_getter(g);
}

}  // namespace zil::rtg

using namespace zil::rtg;

uint32_t zil_rtg_create_getter(uint32_t rtableh, zil_rtg_getter **getter) {
  if (rtableh == 0 || getter == nullptr) {
    RTG_ERROR("RTERROR171", "NULL argument");
    return kInvalid;
  }
  *getter = nullptr;
  zil_rtg_client_bind_ctx *client = nullptr;
  RtableCtx *rtable = nullptr;
  if (uint32_t rc = retain_and_check_bindings(rtableh, &client, &rtable); rc != 0) {
    RTG_ERROR("RTERROR172", "Failed to retain bindings from rtable handle 0x%x", rtableh);
    return rc;
  }
  if (client->route_type != ZIL_RTG_ROUTE_L3_UCAST) {
    RTG_ERROR("RTERROR173", "Unsupported route type %d", static_cast<int>(client->route_type));
    release_bindings(&client, &rtable);
    return kNotSupported;
  }
  void *mem = _zil_named_tcalloc(1, sizeof(Getter), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR174", "Failed to allocate getter, size %d", static_cast<int>(sizeof(Getter)));
    release_bindings(&client, &rtable);
    return kNoMemory;
  }
  auto *g = new (mem) Getter{};
  g->magic = kGetterMagic;
  g->rtableh = rtableh;
  g->route_type = client->route_type;
  g->prefix_match = 0;
  g->max_routes = 0;
  const uint32_t rc = create_rlist_ctx(ZIL_RTG_RLIST_GET_ROUTES, 0, client, rtable, &g->rlist);
  if (rc != 0) {
    free_getter(g);
    g = nullptr;
  } else {
    RTG_EVENT("RTEVENT170", "Created getter %p for rtable handle 0x%x", static_cast<void *>(g),
              rtableh);
  }
  release_bindings(&client, &rtable);
  *getter = g;
  return rc;
}

uint32_t zil_rtg_delete_getter(zil_rtg_getter **getter) {
  if (getter == nullptr) {
    RTG_ERROR("RTERROR175", "NULL argument");
    return kInvalid;
  }
  Getter *g = *getter;
  RTG_EVENT("RTEVENT171", "Deleting getter %p", static_cast<void *>(g));
  if (g == nullptr) return 0;
  RTG_CHECK_MAGIC(g, kGetterMagic, "GETTER");
  *getter = nullptr;
  // An outstanding get still names the getter and its list: the last of
  // them frees it when it ends.
  if (g->hold.ask_delete()) free_getter(g);
  return 0;
}

zil_rtg_l3_ucast_getter *zil_rtg_downcast_l3_ucast_getter(zil_rtg_getter *getter) {
  if (getter == nullptr) return nullptr;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  return getter->route_type == ZIL_RTG_ROUTE_L3_UCAST ? &getter->l3 : nullptr;
}

uint32_t zil_rtg_getter_get_rlist(const zil_rtg_getter *getter, zil_rtg_rlist **rlist) {
  if (!present(getter) || !present(rlist)) return kInvalid;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  *rlist = getter->rlist;
  return 0;
}

uint32_t zil_rtg_getter_get_filter(const zil_rtg_getter *getter, zil_rtg_filter **filter) {
  if (!present(getter) || !present(filter)) return kInvalid;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  *filter = getter->filter;
  return 0;
}

uint32_t zil_rtg_getter_set_filter(zil_rtg_getter *getter, zil_rtg_filter *filter) {
  if (!present(getter) || !present(filter)) return kInvalid;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  RTG_CHECK_MAGIC(filter, kFilterMagic, "FILTER");
  if (filter->route_type != getter->route_type) return kIncompatible;
  getter->filter = filter;
  return 0;
}

uint32_t zil_rtg_getter_get_max_routes(const zil_rtg_getter *getter, uint32_t *count) {
  if (!present(getter) || !present(count)) return kInvalid;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  *count = getter->max_routes;
  return 0;
}

uint32_t zil_rtg_getter_set_max_routes(zil_rtg_getter *getter, uint32_t count) {
  if (!present(getter)) return kInvalid;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  getter->max_routes = count;
  RTG_EVENT("RTEVENT172", "Getter %p set with %d max routes", static_cast<void *>(getter),
            static_cast<int>(count));
  return 0;
}

uint32_t zil_rtg_getter_set_prefix_match(zil_rtg_getter *getter, uint32_t mode) {
  if (!present(getter)) return kInvalid;
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  if (mode > kMaxPrefixMatch) {
    RTG_ERROR("RTERROR176", "Wrong prefix match %d", static_cast<int>(mode));
    return kInvalid;
  }
  getter->prefix_match = mode;
  return 0;
}

uint32_t zil_rtg_get_routes_async(zil_rtg_getter *getter, const zil_async_req *req, future *f) {
  if (getter == nullptr || req == nullptr || f == nullptr) {
    RTG_ERROR("RTERROR177", "NULL argument");
    return kInvalid;
  }
  if (req->magic != ZIL_ASYNC_REQ_MAGIC) {
    RTG_ERROR("RTERROR178", "Invalid magic in get routes async_req");
    return kBadMagic;
  }
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  if (getter->state == kGetterBusy) {
    RTG_ERROR("RTERROR179", "Getter %p is busy", static_cast<void *>(getter));
    return kBusy;
  }
  zil_rtg_client_bind_ctx *client = nullptr;
  RtableCtx *rtable = nullptr;
  if (uint32_t rc = retain_and_check_bindings(getter->rtableh, &client, &rtable); rc != 0) {
    RTG_ERROR("RTERROR180", "Failed to retain bindings from rtable handle 0x%x", getter->rtableh);
    return rc;
  }
  RTG_EVENT("RTEVENT173", "Getting routes, client handle 0x%x rtable handle 0x%x getter %p",
            client->clienth, rtable->rtableh, static_cast<void *>(getter));
  // Busy before the start: a result delivered on this thread may let the
  // client call getter_next and start its next get before the start returns.
  getter->state = kGetterBusy;
  const uint32_t rc = shim_get_routes_async(client, rtable, getter->rlist,
                                            getter->rlist->shim_rlist, getter, req, f);
  release_bindings(&client, &rtable);
  return rc;
}

uint32_t zil_rtg_get_routes_get_result(const future *f, zil_rtg_get_routes_result *result) {
  if (f == nullptr || result == nullptr) {
    RTG_ERROR("RTERROR181", "NULL argument");
    return kInvalid;
  }
  // The request gives the getter back here, not in its free hook.
  RtableResult r;
  const uint32_t rc = collect_rtable_result(f, ZIL_RTG_OP_GET_ROUTES, kGetter, &r);
  auto *g = reinterpret_cast<Getter *>(r.taken);
  if (r.bound) *result = zil_rtg_get_routes_result{r.op_status, g};
  if (g != nullptr) getter_unhold(g);
  return rc;
}

uint32_t zil_rtg_getter_next(zil_rtg_getter *getter) {
  if (getter == nullptr) {
    RTG_ERROR("RTERROR183", "NULL argument");
    return kInvalid;
  }
  RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
  if (getter->state == kGetterNew) return 0;
  getter->state = kGetterIdle;
  // The back end answers where the next batch starts, or none at the end.
  zil_rtg_route *last = zil_rtg_shim_rlist_get_last_route(getter->rlist);
  if (last == nullptr) {
    RTG_EVENT("RTEVENT174", "Getter %p finished iterating", static_cast<void *>(getter));
    return 0;
  }
  if (getter->route_type != ZIL_RTG_ROUTE_L3_UCAST) return 0;
  // Copied before the reset: the last route is the list's own record.
  getter->l3.prefix = zil_rtg_downcast_l3_ucast_route(last)->prefix;
  if (uint32_t rc = zil_rtg_reset_rlist(getter->rlist); rc != 0) {
    RTG_ERROR("RTERROR184", "Resetting rlist failed, '%s'", code_text(rc));
    return 0;
  }
  RTG_EVENT("RTEVENT175", "Getter %p has more", static_cast<void *>(getter));
  return 1;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_rtg_get_routes_result) == 8);
#endif
