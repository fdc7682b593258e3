// Route-table updates: an update list of routes and next hops with their
// actions, sent to the back end of the list's table, and its result.
#include <zil/zil_async.h>
#include <zil/zil_rtg.h>

#include "rtg_route_int.h"

using namespace zil::rtg;

// Checks a client's request to update a route table, hands it to the back end and later collects
// the outcome. zil_rtg_rtable_upd_async takes the table from the list itself, retains the client
// and table behind that handle, and starts the request with shim_rtable_upd_async. The future it
// fills then goes to zil_rtg_rtable_upd_get_result, which returns the status and gives the list
// back. An option record needs the magic that the init function stamps, though a null option is
// accepted.
uint32_t zil_rtg_rtable_upd_option_init(zil_rtg_rtable_upd_option *option) {
  if (option == nullptr) {
    RTG_ERROR("RTERROR190", "NULL options");
    return kInvalid;
  }
  *option = zil_rtg_rtable_upd_option{ZIL_RTG_MAGIC, 0};
  return 0;
}

uint32_t zil_rtg_rtable_upd_async(zil_rtg_rlist *rlist, const zil_rtg_rtable_upd_option *option,
                                  const zil_async_req *req, future *f) {
  if (rlist == nullptr || req == nullptr || f == nullptr) {
    RTG_ERROR("RTERROR191", "NULL argument");
    return kInvalid;
  }
  if (option != nullptr && option->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR192", "Invalid magic in options");
    return kBadMagic;
  }
  if (req->magic != ZIL_ASYNC_REQ_MAGIC) {
    RTG_ERROR("RTERROR193", "Invalid magic in async_req");
    return kBadMagic;
  }
  RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
  // A getter's or an event's list is no update: its back end would read
  // it as one.
  if (rlist->usage != ZIL_RTG_RLIST_UPDATE) {
    RTG_ERROR("RTERROR194", "Rlist %p of usage %d is not an update list",
              static_cast<void *>(rlist), static_cast<int>(rlist->usage));
    return kInvalid;
  }
  uint32_t rtableh = 0;
  if (uint32_t rc = zil_rtg_rlist_get_route_table(rlist, &rtableh); rc != 0) return rc;
  zil_rtg_client_bind_ctx *client = nullptr;
  RtableCtx *rtable = nullptr;
  // Both bindings are held from here on, so the refusals below set rc instead of returning:
  // release_bindings has to run on each of those paths.
  if (uint32_t rc = retain_and_check_bindings(rtableh, &client, &rtable); rc != 0) {
    RTG_ERROR("RTERROR195", "Failed to retain bindings from rtable handle 0x%x", rtableh);
    return rc;
  }
  RTG_EVENT("RTEVENT190",
            "Updating rtable, client handle 0x%x rtable handle 0x%x table ID 0x%x rlist %p has "
            "%d routes %d nhs",
            client->clienth, rtableh, rtable->table_id, static_cast<void *>(rlist),
            static_cast<int>(rlist->num_routes), static_cast<int>(rlist->num_nhs));
  uint32_t rc = 0;
  // The callback is tested first, so a read-only client without one gets kNotFound, not
  // kIncompatible.
  if (client->repopulate_cb == nullptr) {
    RTG_ERROR("RTERROR196", "NULL repopulate cb");
    rc = kNotFound;
  } else if ((client->options & ZIL_RTG_OPTION_READ_ONLY) != 0) {
    RTG_ERROR("RTERROR197", "Permission denied, readonly bind");
    rc = kIncompatible;
  } else {
    rc = shim_rtable_upd_async(client, rtable, rlist, rlist->shim_rlist, option, req, f);
  }
  release_bindings(&client, &rtable);
  return rc;
}

uint32_t zil_rtg_rtable_upd_get_result(const future *f, zil_rtg_rtable_upd_result *result) {
  if (f == nullptr || result == nullptr) {
    RTG_ERROR("RTERROR198", "NULL argument");
    return kInvalid;
  }
  RtableResult r;
  const uint32_t rc = collect_rtable_result(f, ZIL_RTG_OP_RTABLE_UPD, kRlist, &r);
  auto *l = reinterpret_cast<Rlist *>(r.taken);
  // A list its client deleted meanwhile goes with the request's hold.
  if (l != nullptr && rlist_unhold(l)) l = nullptr;
  // Without r.bound the caller's record stays untouched. The update's own outcome is op_status,
  // while rc tells how the collection went; the list is null when the unhold above ended it.
  if (r.bound) *result = zil_rtg_rtable_upd_result{r.op_status, l};
  return rc;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_rtg_rtable_upd_option) == 8);
static_assert(sizeof(zil_rtg_rtable_upd_result) == 8);
#endif
