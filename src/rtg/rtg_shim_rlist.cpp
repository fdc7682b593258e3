// The shim layer's part of a route list: a list of its own routes on a
// queue, or a list that its back end keeps, seen through one route and one
// next-hop record, with the pending item handed to the back end before
// each append and before an update starts.
#include <zil/zil_mem.h>
#include <zil/zil_queue.h>
#include <zil/zil_rtg.h>

#include "rtg_route_int.h"

namespace zil::rtg {

// Keeps a route list in one of two modes, fixed at creation by own_queue. An own list queues its
// routes, each with a chain of next hops; a backed list reuses one Route and one NextHop and calls
// the back end through a table of operations indexed by usage. An append to a backed list only
// returns the record for the caller to fill, and l->pending remembers that it is still to be
// pushed. The next append or shim_rlist_hand_pending pushes it. Creation comes first, and deletion
// releases the records, the queue content and the shim context.
constexpr auto kMem = ZIL_MEM_RTG;

namespace {

// A list operation of the list's shim for its usage, in its own type;
// nullptr when the shim left the slot empty.
template <class Fn>
Fn op(const Rlist *l, int slot) {
  // The usage is the row index into the table, so it is checked before the table is read. Fn must
  // be the slot's real signature, as the cast checks nothing.
  if (l->ops == nullptr || l->usage > ZIL_RTG_RLIST_EVENT) return nullptr;
  // The registration keeps every slot as one generic pointer type.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(l->ops[l->usage][slot]));
}

// Next hops go before the route whose first_nh leads to them. The list's counts are left alone, so
// a caller that keeps the list must zero them.
void free_own_routes(Rlist *l) {
  while (auto *r = static_cast<Route *>(zil_queue_dequeue(&l->routes))) {
    for (NextHop *n = r->first_nh; n != nullptr;) {
      // The link is read first because n must not be used after its deletion.
      NextHop *next = n->link;
      zil_rtg_delete_nh_internal(&n);
      n = next;
    }
    zil_rtg_delete_route_internal(&r);
  }
}

// For records that a walk is about to fill: the next-hop count is marked unset.
// shim_rlist_append_route calls reset_route_fields directly instead, because shim_rlist_append_nh
// increments that count.
void reset_route_record(Rlist *l) {
  reset_route_fields(l->route_type, l->route);
  l->route->num_nhs = kUnsetCount;
}

// Hand the pending item to the shim: 0 (the state is then "handed"), the
// shim's error, or kPendingRefused for a list handed over already.
uint32_t hand_pending(Rlist *l) {
  zil_rtg_shim_rlist_ctx *ctx = l->shim_rlist;
  uint32_t rc = 0;
  switch (l->pending) {
    // The push happens this late because the caller fills the record after the append has returned
    // it.
    case kPendingRoute: {
      auto push = op<zil_rtg_shim_rlist_route_fn>(l, kOpPushRoute);
      rc = push != nullptr ? push(ctx, l->route) : kNotSupported;
      if (rc != 0)
        RTG_ERROR("RTERROR328", "shim failed push back, rlist %p, '%s'", static_cast<void *>(l),
                  code_text(rc));
      break;
    }
    case kPendingNh: {
      auto push = op<zil_rtg_shim_rlist_nh_fn>(l, kOpPushNh);
      rc = push != nullptr ? push(ctx, l->route, l->nh) : kNotSupported;
      // The count already includes the pending hop, so a count of 3 is logged as #2.
      if (rc != 0)
        RTG_ERROR("RTERROR329", "shim failed nh #%d push back, rlist %p, '%s'",
                  static_cast<int>(l->route->num_nhs) - 1, static_cast<void *>(l),
                  code_text(rc));
      break;
    }
    // Stays refused until shim_reset_rlist sets kPendingNone.
    case kPendingHanded:
      RTG_ERROR("RTERROR330", "shim failed push back, rlist %p %d", static_cast<void *>(l),
                static_cast<int>(l->pending));
      return kPendingRefused;
    // kPendingNone and kPendingFull have nothing to push, yet they become handed below too.
    default:
      break;
  }
  // A failed push keeps the old state, so the next call pushes the same item again. An append
  // replaces the handed state at once; it lasts only after shim_rlist_hand_pending.
  if (rc == 0) l->pending = kPendingHanded;
  return rc;
}

// The action a new next hop of the route starts with; kHostFailed for a
// route without action.
uint32_t preset_nh_action(const Route *r, uint8_t *action) {
  switch (r->action) {
    case ZIL_RTG_ROUTE_ADD:
    case ZIL_RTG_ROUTE_REPLACE: *action = ZIL_RTG_NH_ADD; return 0;
    case ZIL_RTG_ROUTE_DELETE: *action = ZIL_RTG_NH_DELETE; return 0;
    case ZIL_RTG_ROUTE_MODIFY: *action = kUnset8; return 0;  // the client sets it
    case kUnset8:
      RTG_ERROR("RTERROR349", "route next hop is appended to has unset action");
      return kHostFailed;
    default:
      RTG_ERROR("RTERROR350", "route next hop is appended to has invalid action %d",
                static_cast<int>(r->action));
      *action = kUnset8;
      // An unknown action does not refuse the append: the next hop is added with its action unset.
      return 0;
  }
}

}  // namespace

uint32_t shim_create_rlist(ShimCtx *shim, zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                           uint32_t client_route_type, uint32_t word, Rlist *l) {
  RTG_CHECK_MAGIC(shim, kShimMagic, "SHIM");
  RTG_CHECK_MAGIC(client, kClientMagic, "CLIENT_BIND");
  if (l->usage != ZIL_RTG_RLIST_EVENT) RTG_CHECK_MAGIC(rtable, kRtableMagic, "RTABLE_BIND");
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  auto *ctx = static_cast<zil_rtg_shim_rlist_ctx *>(
      _zil_named_tcalloc(1, sizeof(zil_rtg_shim_rlist_ctx), kMem));
  if (ctx == nullptr) {
    RTG_ERROR("RTERROR348", "Failed to allocate shim rlist ctx, size %d",
              static_cast<int>(sizeof(zil_rtg_shim_rlist_ctx)));
    return kNoMemory;
  }
  *ctx = zil_rtg_shim_rlist_ctx{l->usage, 0, l, client_route_type, 0};
  l->shim_rlist = ctx;
  l->ops = shim->rlist_ops;
  // Event lists are ruled out before the table is read, so they use their own queue whatever the
  // shim registered.
  const bool backed = l->usage != ZIL_RTG_RLIST_EVENT && shim->rlist_ops[l->usage][kOpCreate] != nullptr;
  // Without a create operation, a list for getting routes fails with kNotSupported below, while
  // other usages fall back to their own queue.
  if (!backed && l->usage != ZIL_RTG_RLIST_GET_ROUTES) {
    l->own_queue = 1;
    zil_queue_init(&l->routes, 0);
    return 0;
  }
  l->own_queue = 0;
  uint32_t rc = 0;
  uint32_t nh_type = 0;
  if (!backed) {
    RTG_ERROR("RTERROR331", "Rlist creation not supported for usage %d", static_cast<int>(l->usage));
    rc = kNotSupported;
  } else if ((rc = zil_rtg_create_route_internal(l->route_type, &l->route)) != 0) {
    RTG_ERROR("RTERROR332", "Failed to create route for rlist %p", static_cast<void *>(l));
  } else if ((rc = zil_rtg_route_type_to_nh_type(l->route_type, &nh_type)) != 0) {
    RTG_ERROR("RTERROR333", "Failed to map route type %d to nh type", static_cast<int>(l->route_type));
  } else if ((rc = zil_rtg_create_nh_internal(nh_type, &l->nh)) != 0) {
    RTG_ERROR("RTERROR334", "Failed to create next hop for rlist %p", static_cast<void *>(l));
  } else {
    // The back links are set before the back end's create runs.
    l->route->rlist = l;
    l->nh->route = l->route;
    auto create = op<zil_rtg_shim_rlist_create_fn>(l, kOpCreate);
    rc = create(client->shim_bind, rtable != nullptr ? rtable->shim_rtable : nullptr, ctx, word);
    if (rc != 0)
      RTG_ERROR("RTERROR335", "Shim failed to create rlist %p, '%s'", static_cast<void *>(l),
                code_text(rc));
  }
  // The chain above stops at its first error, so this one cleanup serves them all. The back end's
  // delete is not called for a failed create.
  if (rc != 0) {
    zil_rtg_delete_nh_internal(&l->nh);
    zil_rtg_delete_route_internal(&l->route);
    zil_named_free(ctx);
    // Makes a later shim_delete_rlist return 0 at once instead of freeing the context again.
    l->shim_rlist = nullptr;
  }
  return rc;
}

uint32_t shim_delete_rlist(Rlist *l) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->shim_rlist == nullptr) return 0;
  uint32_t rc = 0;
  if (l->own_queue != 0) {
    free_own_routes(l);
  } else {
    zil_rtg_delete_nh_internal(&l->nh);
    zil_rtg_delete_route_internal(&l->route);
    // A missing delete operation is not an error. The context is freed after this call, which
    // still needs it, and even when the back end reports a failure.
    if (auto del = op<zil_rtg_shim_rlist_ctx_fn>(l, kOpDelete)) rc = del(l->shim_rlist);
  }
  zil_named_free(l->shim_rlist);
  l->shim_rlist = nullptr;
  return rc;
}

uint32_t shim_reset_rlist(Rlist *l) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0) {
    l->num_routes = 0;
    l->num_nhs = 0;
    free_own_routes(l);
    return 0;
  }
  // Checked before anything is cleared, so an unsupported reset changes nothing.
  auto reset = op<zil_rtg_shim_rlist_ctx_fn>(l, kOpReset);
  if (reset == nullptr || l->shim_rlist == nullptr) {
    RTG_ERROR("RTERROR336", "Rlist reset not supported for usage %d", static_cast<int>(l->usage));
    return kNotSupported;
  }
  l->num_routes = 0;
  l->num_nhs = 0;
  // Drops an item not yet pushed, and lets a list that was handed over take appends again.
  l->pending = kPendingNone;
  reset_route_record(l);
  reset_nh_fields(l->route_type, l->nh);
  return reset(l->shim_rlist);
}

uint32_t shim_rlist_get_num_routes(Rlist *l, uint32_t *count) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0) {
    *count = l->num_routes;
    return 0;
  }
  // The back end's own count is returned; l->num_routes counts appends, including a route still
  // pending.
  auto get = op<zil_rtg_shim_rlist_count_fn>(l, kOpCount);
  if (get == nullptr || l->shim_rlist == nullptr) {
    RTG_ERROR("RTERROR337", "Rlist get_num_routes not supported for usage %d",
              static_cast<int>(l->usage));
    return kNotSupported;
  }
  return get(l->shim_rlist, count);
}

// On a backed list each call returns the same record, so the caller must be done with the previous
// route. There prev only chooses between the first and next operation.
Route *shim_rlist_get_next_route(Rlist *l, Route *prev) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0)
    return prev != nullptr ? prev->link : static_cast<Route *>(zil_queue_peek_head(&l->routes));
  if (l->shim_rlist == nullptr) return nullptr;
  auto walk = op<zil_rtg_shim_rlist_route_fn>(l, prev != nullptr ? kOpNextRoute : kOpFirstRoute);
  if (walk == nullptr) return nullptr;
  reset_route_record(l);
  // Nonzero means a route was found, whereas the push operations return 0 for success.
  return walk(l->shim_rlist, l->route) != 0 ? l->route : nullptr;
}

// A backed list ignores the route argument and passes its own record, as the last route walk left
// it.
NextHop *shim_rlist_get_next_hop(Rlist *l, Route *route, NextHop *prev) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0) return prev != nullptr ? prev->link : route->first_nh;
  if (l->shim_rlist == nullptr) return nullptr;
  auto walk = op<zil_rtg_shim_rlist_nh_fn>(l, prev != nullptr ? kOpNextNh : kOpFirstNh);
  if (walk == nullptr) return nullptr;
  reset_nh_fields(l->route_type, l->nh);
  return walk(l->shim_rlist, l->route, l->nh) != 0 ? l->nh : nullptr;
}

uint32_t shim_rlist_append_route(Rlist *l, uint32_t word, Route **out) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0) {
    Route *r = nullptr;
    if (uint32_t rc = zil_rtg_create_route_internal(l->route_type, &r); rc != 0) {
      RTG_ERROR("RTERROR338", "Failed to create route for rlist %p", static_cast<void *>(l));
      return rc;
    }
    r->rlist = l;
    zil_queue_enqueue(&l->routes, r);
    ++l->num_routes;
    *out = r;
    return 0;
  }
  auto can = op<zil_rtg_shim_rlist_word_fn>(l, kOpCanRoute);
  if (can == nullptr || l->shim_rlist == nullptr) {
    RTG_ERROR("RTERROR339", "Rlist append route not supported for usage %d",
              static_cast<int>(l->usage));
    return kNotSupported;
  }
  // The shim's own error is only logged; the caller sees kPendingRefused.
  if (hand_pending(l) != 0) return kPendingRefused;
  // Asked after the push, so the back end has already received the previous item when it decides.
  if (can(l->shim_rlist, word) == 0) {
    l->pending = kPendingFull;
    return kListFull;
  }
  // The shared record may be overwritten only from here on, since its earlier content has been
  // pushed.
  l->pending = kPendingRoute;
  reset_route_fields(l->route_type, l->route);
  ++l->num_routes;
  *out = l->route;
  return 0;
}

// Appending a route, then hops A and B, to a backed list pushes the route when A is appended, A
// when B is appended, and B at shim_rlist_hand_pending.
uint32_t shim_rlist_append_nh(Rlist *l, Route *route, NextHop **out) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
  // Everything that can refuse is asked before anything changes: a refused
  // append leaves the list, its counts and its pending item as they were.
  uint32_t nh_type = 0;
  zil_rtg_shim_rlist_ctx_fn can = nullptr;
  if (l->own_queue != 0) {
    if (zil_rtg_route_type_to_nh_type(l->route_type, &nh_type) != 0) {
      RTG_ERROR("RTERROR340", "Failed to map route type %d to nh type",
                static_cast<int>(l->route_type));
      return kInvalid;
    }
  } else {
    can = op<zil_rtg_shim_rlist_ctx_fn>(l, kOpCanNh);
    if (can == nullptr || l->shim_rlist == nullptr) {
      RTG_ERROR("RTERROR342", "Rlist append next hop not supported for usage %d",
                static_cast<int>(l->usage));
      return kNotSupported;
    }
  }
  uint8_t action = kUnset8;
  // The preset comes from the route's action, so the caller must set that before appending next
  // hops; an unset action is refused.
  if (uint32_t rc = preset_nh_action(route, &action); rc != 0) return rc;

  NextHop *n = nullptr;
  if (l->own_queue != 0) {
    if (uint32_t rc = zil_rtg_create_nh_internal(nh_type, &n); rc != 0) {
      RTG_ERROR("RTERROR341", "Failed to create next hop for rlist %p", static_cast<void *>(l));
      return rc;
    }
    n->route = route;
    if (route->last_nh != nullptr)
      route->last_nh->link = n;
    else
      route->first_nh = n;
    route->last_nh = n;
  } else {
    if (hand_pending(l) != 0) return kPendingRefused;
    if (can(l->shim_rlist) == 0) {
      // The earlier item is already with the back end, so nothing is left to push.
      l->pending = kPendingFull;
      return kListFull;
    }
    l->pending = kPendingNh;
    n = l->nh;
    reset_nh_fields(l->route_type, n);
  }
  ++l->num_nhs;
  ++route->num_nhs;
  // Set after the fields were reset, so that the preset survives.
  n->action = action;
  *out = n;
  return 0;
}

// Ends the appending to a backed list: later appends, and a second call, get kPendingRefused until
// a reset. An own list has nothing to push and returns 0.
uint32_t shim_rlist_hand_pending(Rlist *l) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0 || l->shim_rlist == nullptr) return 0;
  return hand_pending(l) == 0 ? 0 : kPendingRefused;
}

// Clears only the two shared records; the counts and the pending state stay as they are.
void shim_rlist_reset_records(Rlist *l) {
  RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  if (l->own_queue != 0 || l->route == nullptr) return;
  reset_route_record(l);
  reset_nh_fields(l->route_type, l->nh);
}

}  // namespace zil::rtg

using namespace zil::rtg;

uint32_t zil_rtg_shim_rlist_set_last_in_batch(zil_rtg_rlist *rlist) {
  if (rlist == nullptr || rlist->shim_rlist == nullptr) {
    RTG_ERROR("RTERROR351", "NULL argument");
    return kInvalid;
  }
  RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
  // Own lists have a context too, so the flag can be set in both modes.
  rlist->shim_rlist->last_in_batch = 1;
  return 0;
}

zil_rtg_route *zil_rtg_shim_rlist_get_last_route(zil_rtg_rlist *rlist) {
  if (rlist == nullptr) return nullptr;
  RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
  if (rlist->own_queue != 0 || rlist->shim_rlist == nullptr) return nullptr;
  auto last = op<zil_rtg_shim_rlist_route_fn>(rlist, kOpLastRoute);
  if (last == nullptr) return nullptr;
  // Fills the shared record, so a route obtained earlier from a walk or an append is overwritten.
  return last(rlist->shim_rlist, rlist->route) != 0 ? rlist->route : nullptr;
}
