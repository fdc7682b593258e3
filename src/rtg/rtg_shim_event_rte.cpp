// What a shim reports while a client walks an event: the event's route
// list, made here for the shim, whose routes go to the client's route-event
// callback in order, and table events for its table-event callback.
#include <zil/zil_idm.h>
#include <zil/zil_rtg.h>

#include "rtg_int.h"
#include "rtg_route_int.h"

namespace zil::rtg {
namespace {

// The event and the client a report names, both retained, the event the
// client's; traced on failure.
uint32_t retain_reported_event(uint32_t event, zil_rtg_clienth clienth, EventCtx **e,
                               zil_rtg_client_bind_ctx **c) {
  if (uint32_t rc = zil_rtg_retain_event_ctx(event, e); rc != 0) {
    RTG_ERROR("RTERROR376", "Failed to retain event: %s", code_text(rc));
    return kNotFound;
  }
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, c); rc != 0) {
    RTG_ERROR("RTERROR377", "Failed to retain client: %s", code_text(rc));
    zil_rtg_release_event_ctx(event);
    return kNotFound;
  }
  // Another client's event would hand its walk cookie to this client's
  // callback.
  if ((*e)->clienth != clienth) {
    RTG_ERROR("RTERROR379", "Event 0x%x is not of client 0x%x", event, clienth);
    zil_rtg_release_client_ctx(clienth);
    zil_rtg_release_event_ctx(event);
    return kInvalid;
  }
  // Outside its walk an event has no walk cookie to hand the callback, and
  // its client may be walking it on another thread.
  if ((*e)->state.load(std::memory_order_acquire) != kEventWalked) {
    RTG_ERROR("RTERROR380", "Event 0x%x is not being walked", event);
    zil_rtg_release_client_ctx(clienth);
    zil_rtg_release_event_ctx(event);
    return kInvalid;
  }
  return 0;
}

// Another client's table handle is not for this client's callback. One
// already unbound is passed on: its owner cannot be told any more.
bool table_of_client(uint32_t rtableh, zil_rtg_clienth clienth) {
  const zil_idm_pool_hdl pool = g_rtable_pool.load(std::memory_order_acquire);
  auto *r = static_cast<const RtableCtx *>(zil_idm_lookup_and_retain_id(pool, rtableh));
  if (r == nullptr) return true;
  const bool mine = r->clienth == clienth;
  zil_idm_release_id(pool, rtableh);
  if (!mine) RTG_ERROR("RTERROR381", "Table 0x%x is not of client 0x%x", rtableh, clienth);
  return mine;
}

void release_reported_event(EventCtx *e, zil_rtg_client_bind_ctx *c) {
  zil_rtg_release_client_ctx(c->clienth);
  zil_rtg_release_event_ctx(e->event);
}

// What stops a report before the client's callback: none registered, or
// the client stopped an earlier report of the event.
uint32_t refuse_report(const void *callback, const EventCtx *e) {
  if (callback == nullptr) return kNotUp;
  if (e->client_result != 0) return kPendingRefused;
  return 0;
}

}  // namespace
}  // namespace zil::rtg

using namespace zil::rtg;

void zil_rtg_shim_event_rte_init(zil_rtg_shim_event_rte *ev) {
  if (ev != nullptr) *ev = zil_rtg_shim_event_rte{ZIL_RTG_MAGIC, 0, 0, nullptr};
}

void zil_rtg_shim_event_tbl_init(zil_rtg_shim_event_tbl *ev) {
  if (ev != nullptr) *ev = zil_rtg_shim_event_tbl{ZIL_RTG_MAGIC, 0, 0, 0, 0, 0};
}

uint32_t zil_rtg_shim_event_rte_create_rlist(uint32_t rtableh, uint32_t word,
                                             zil_rtg_shim_event_rte *ev) {
  if (ev == nullptr) {
    RTG_ERROR("RTERROR351", "NULL argument");
    return kInvalid;
  }
  if (ev->rlist != nullptr) {
    RTG_ERROR("RTERROR352", "Already set argument");
    return kExists;
  }
  return zil_create_rlist_internal(ZIL_RTG_RLIST_EVENT, word, rtableh, &ev->rlist);
}

uint32_t zil_rtg_shim_report_event_rte(const zil_rtg_shim_event_rte *ev) {
  if (ev == nullptr) {
    RTG_ERROR("RTERROR373", "Null Arg");
    return kInvalid;
  }
  if (ev->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR374", "Invalid Magic in shim_event_rte");
    return kBadMagic;
  }
  if (ev->clienth == 0 || ev->event == 0 || ev->rlist == nullptr) {
    RTG_ERROR("RTERROR375", "Invalid Args client 0x%d, event 0x%x, rlist %p", ev->clienth,
              ev->event, static_cast<void *>(ev->rlist));
    return kInvalid;
  }
  RTG_CHECK_MAGIC(ev->rlist, kRlistMagic, "RLIST");
  EventCtx *e = nullptr;
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_reported_event(ev->event, ev->clienth, &e, &c); rc != 0) return rc;
  const zil_rtg_rte_event_cb callback = callbacks_of(c).rte_event;
  uint32_t rc = refuse_report(reinterpret_cast<const void *>(callback), e);
  uint32_t rtableh = 0;
  if (rc == 0 && zil_rtg_rlist_get_route_table(ev->rlist, &rtableh) == 0 &&
      !table_of_client(rtableh, ev->clienth))
    rc = kInvalid;
  if (rc == 0) {
    for (zil_rtg_route *route = zil_rtg_rlist_get_next_route(ev->rlist, nullptr);
         route != nullptr; route = zil_rtg_rlist_get_next_route(ev->rlist, route)) {
      ++e->num_routes;
      const zil_rtg_rte_event_info info{rtableh, route, e->cookie};
      if (uint32_t answer = callback(&info); answer != 0) {
        e->client_result = answer;
        rc = kStopped;
        break;
      }
    }
  }
  release_reported_event(e, c);
  return rc;
}

uint32_t zil_rtg_shim_report_event_tbl(const zil_rtg_shim_event_tbl *ev) {
  if (ev == nullptr) {
    RTG_ERROR("RTERROR373", "Null Arg");
    return kInvalid;
  }
  if (ev->clienth == 0 || ev->event == 0) {
    RTG_ERROR("RTERROR374", "Invalid Magic in shim_event_tbl");
    return kBadMagic;
  }
  EventCtx *e = nullptr;
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_reported_event(ev->event, ev->clienth, &e, &c); rc != 0) return rc;
  const zil_rtg_tbl_event_cb callback = callbacks_of(c).tbl_event;
  uint32_t rc = refuse_report(reinterpret_cast<const void *>(callback), e);
  uint32_t rtableh = 0;
  if (rc == 0 && rtable_find_handle(ev->clienth, ev->table_id, &rtableh) != 0) rc = kNotFound;
  if (rc == 0) {
    const zil_rtg_tbl_event_info info{rtableh, ev->word, ZIL_RTG_UNSET, {0, 0}, ev->word2,
                                      e->cookie};
    if (uint32_t answer = callback(&info); answer != 0) {
      e->client_result = answer;
      rc = kStopped;
    }
  }
  release_reported_event(e, c);
  return rc;
}
