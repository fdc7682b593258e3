// Routing events on the client's side: the callback registration, the
// filter requests that attach event notification to a table, the event
// contexts behind event handles, and the walk that hands an event's routes
// to the client and then ends the event.
#include <zil/zil_async.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <new>

#include "lock_int.h"
#include "rtg_int.h"
#include "rtg_route_int.h"

namespace zil::rtg {

constexpr auto kMem = ZIL_MEM_RTG;

namespace {

// The code a caller finds in the walk result when zil_rtg_event_walk gives up before it has
// claimed the event.
constexpr uint32_t kNotWalked = status::from_errno(ECANCELED);  // 0xA000007D
// Pins the value at build time: a platform whose ECANCELED is not 125 (0x7D) fails to compile
// instead of handing clients a different code.
static_assert(kNotWalked == 0xA000007Du);

// The shim's destructor (when a client is given), then the withdrawal of the
// handle, which drops the caller's reference, and the creation reference.
// The withdrawal's code.
uint32_t finish_event(zil_rtg_client_bind_ctx *client, EventCtx *e) {
  // Copied first, because the releases below may free the event.
  const uint32_t id = e->event;
  if (client != nullptr) {
    // A destructor error is only logged. The withdrawal still goes ahead, so the handle does not
    // outlive a failing shim.
    if (uint32_t rc = shim_event_dtor(client, e); rc != 0)
      RTG_ERROR("RTERROR220", "Shim dtor error event 0x%x: %s", id, code_text(rc));
  }
  const zil_idm_pool_hdl pool = g_event_pool.load(std::memory_order_acquire);
  const uint32_t rc = zil_idm_release_and_withdraw_id(pool, id);
  if (rc != 0) RTG_ERROR("RTERROR221", "Failed to withdraw event 0x%x: %s", id, code_text(rc));
  zil_idm_release_id(pool, id);
  return rc;
}

// Tells whether a filter names a single protocol bit, or all protocols through ZIL_RTG_UNSET, in
// which case no mask may be given. For a single bit, 0x4 & 0x3 is 0 and passes, while 0x6 & 0x5 is
// 0x4 and fails; the separate test for 0 is needed because 0 has no bit set yet would pass the
// AND.
bool one_protocol_or_all(uint32_t protocol, const char *mask) {
  if (protocol == ZIL_RTG_UNSET) return mask == nullptr;
  return protocol != 0 && (protocol & (protocol - 1)) == 0;
}

// Keeps a null mask out of the %s of the trace lines, where it would be undefined behaviour.
const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// The checks both filter requests start with: the table and its client
// retained, the request's client the table's.
template <class Req>
uint32_t retain_request_bindings(const Req *req, const zil_async_req *areq, const future *f,
                                 zil_rtg_client_bind_ctx **client, RtableCtx **rtable) {
  // The future is not used here; it is tested so that both requests reject a null one before
  // anything is retained.
  if (req == nullptr || areq == nullptr || f == nullptr) {
    RTG_ERROR("RTERROR222", "NULL argument");
    return kInvalid;
  }
  if (req->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR223", "Invalid magic in request");
    return kBadMagic;
  }
  if (areq->magic != ZIL_ASYNC_REQ_MAGIC) {
    RTG_ERROR("RTERROR224", "Invalid magic in async_req");
    return kBadMagic;
  }
  // From here the caller owns both references once 0 is returned and must give them back with
  // release_bindings. After a non-zero return it releases nothing.
  if (uint32_t rc = retain_and_check_bindings(req->rtableh, client, rtable); rc != 0) {
    RTG_ERROR("RTERROR225", "Failed to retain rtable handle");
    return rc;
  }
  // The client retained comes from the table, not from the request, so a request that pairs one
  // client's handle with another client's table has to be caught here.
  if ((*rtable)->clienth != req->clienth) {
    RTG_ERROR("RTERROR226", "Failed to retain rtable handle 0x%x != 0x%x", (*rtable)->clienth,
              req->clienth);
    release_bindings(client, rtable);
    return kInvalid;
  }
  return 0;
}

// The common exit for a request whose fields fail validation after retain_request_bindings
// succeeded, so both references are dropped here.
uint32_t invalid_request(zil_rtg_client_bind_ctx **client, RtableCtx **rtable) {
  RTG_ERROR("RTERROR227", "Invalid request");
  release_bindings(client, rtable);
  return kInvalid;
}

// Two codes come back: the operation's own status through op_status, and the internal status as
// the return value. A caller has to look at both, and op_status is written only if the client
// could still be retained.
uint32_t filter_get_result(const future *f, zil_async_opcode opcode, uint32_t *op_status) {
  if (f == nullptr || op_status == nullptr) {
    RTG_ERROR("RTERROR228", "NULL argument");
    return kInvalid;
  }
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = get_op_result_ctx(f, opcode, &ctx); rc != 0) return rc;
  // All three values are copied out of the context up front, since both exits below hand it to
  // zil_async_impl_withdrawn_ctx and it must not be read after that.
  const auto clienth = static_cast<zil_rtg_clienth>(ctx->family[kClienth]);
  const auto status = static_cast<uint32_t>(ctx->family[kOpStatus]);
  const auto internal = static_cast<uint32_t>(ctx->family[kInternalStatus]);
  zil_rtg_client_bind_ctx *c = nullptr;
  // The client is retained only to learn whether it still exists. If it is gone the result is
  // dropped and kNotFound returned, but the async context is withdrawn all the same.
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR229", "Failed to get client bind handle 0x%x, op_id %d opcode %d, '%s'",
              clienth, static_cast<int>(f->op_id), static_cast<int>(opcode), code_text(rc));
    zil_async_impl_withdrawn_ctx(ctx);
    return kNotFound;
  }
  *op_status = status;
  zil_rtg_release_client_ctx(clienth);
  zil_async_impl_withdrawn_ctx(ctx);
  return internal;
}

}  // namespace

// Returns a copy taken under the lock, so the function pointers and the cookie belong to the same
// registration even if another thread is registering or deregistering. The copy does not follow
// later changes.
EventCallbacks callbacks_of(const zil_rtg_client_bind_ctx *c) {
  ScopedLock hold(&c->reg_mutex);
  return c->callbacks;
}

// Takes no hold, unlike hold_registration. A caller that uses the context while a deregistration
// may run needs a hold taken beforehand.
zil_rtg_shim_reg_ctx *registration_of(const zil_rtg_client_bind_ctx *c) {
  ScopedLock hold(&c->reg_mutex);
  return c->reg_ctx;
}

// The hold counts against the client, not against one context, and is taken even when the result
// is null. Each call therefore needs exactly one drop_registration.
zil_rtg_shim_reg_ctx *hold_registration(zil_rtg_client_bind_ctx *c) {
  ScopedLock hold(&c->reg_mutex);
  ++c->reg_holds;
  return c->reg_ctx;
}

namespace {

// Drop a hold, retiring a registration context first (nullptr: none); the
// last hold frees every context retired meanwhile.
void drop_retiring(zil_rtg_client_bind_ctx *c, zil_rtg_shim_reg_ctx *retiring) {
  RegBlock *chain = nullptr;
  {
    ScopedLock hold(&c->reg_mutex);
    // The cast relies on the registration context sitting at the start of its RegBlock, as
    // publish_registration hands out the address of that member. A null pointer stays null and
    // skips the block.
    if (auto *r = reinterpret_cast<RegBlock *>(retiring)) {
      r->next = c->reg_retired;
      c->reg_retired = r;
    }
    // Example: a walk holds the registration (1) and a deregistration adds its own hold (2). The
    // deregistration's drop leaves 1, so its context waits on the retired list; the walk's drop
    // reaches 0 and takes the list.
    if (--c->reg_holds == 0) {
      chain = c->reg_retired;
      c->reg_retired = nullptr;
    }
  }
  // The chain was detached under the lock, so no other thread can reach it and the freeing needs
  // no lock. The link is read before its block is freed.
  while (chain != nullptr) {
    RegBlock *next = chain->next;
    zil_named_free(chain);
    chain = next;
  }
}

}  // namespace

void drop_registration(zil_rtg_client_bind_ctx *c) { drop_retiring(c, nullptr); }

// Makes the block's context the client's current one. A context already there is not freed on the
// spot, since a holder may still be using it; it is put on the retired list instead.
void publish_registration(zil_rtg_client_bind_ctx *c, RegBlock *reg) {
  ScopedLock hold(&c->reg_mutex);
  // One published by a registration that raced a deregistration is kept
  // until the client goes.
  if (auto *old = reinterpret_cast<RegBlock *>(c->reg_ctx)) {
    old->next = c->reg_retired;
    c->reg_retired = old;
  }
  c->reg_ctx = &reg->reg;
}

// Builds an event in the given state and gives it a handle. On failure nothing is left behind and
// the out pointer is untouched.
uint32_t create_event_ctx(const zil_rtg_client_bind_ctx *client, uint32_t state, EventCtx **out) {
  const zil_idm_pool_hdl pool = g_event_pool.load(std::memory_order_acquire);
  void *mem = _zil_named_tcalloc(1, sizeof(EventCtx), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR200", "Failed to allocate event context, size %d",
              static_cast<int>(sizeof(EventCtx)));
    return kNoMemory;
  }
  // The memory comes from a C-style allocator, so the object is constructed in place and, on the
  // error path, destroyed by hand before the memory is freed.
  auto *e = new (mem) EventCtx{};
  e->magic = kEventMagic;
  e->clienth = client->clienth;
  // Relaxed is enough because no other thread can know the event before it has an id.
  e->state.store(state, std::memory_order_relaxed);
  e->cookie = callbacks_of(client).cookie;
  // Comes last on purpose: once the id exists, other threads can look the event up, so the other
  // fields have to be filled in by then.
  if (uint32_t rc = zil_idm_get_id(pool, e, &e->event); rc != 0) {
    RTG_ERROR("RTERROR020", "Failed to get ID from pool 0x%x, '%s'", pool, code_text(rc));
    e->~EventCtx();
    zil_named_free(e);
    return rc;
  }
  *out = e;
  return 0;
}

// Ends an event nobody has walked. The exchange from new to done lets one party win against a walk
// or another ender. On true the caller's reference has been consumed and the event must not be
// touched again; on false the caller still holds it.
bool end_new_event(zil_rtg_client_bind_ctx *client, EventCtx *e) {
  uint32_t expected = kEventNew;
  if (!e->state.compare_exchange_strong(expected, kEventDone, std::memory_order_acq_rel))
    return false;
  finish_event(client, e);
  return true;
}

}  // namespace zil::rtg

using namespace zil::rtg;

// Stamps the magic that zil_rtg_register_callbacks insists on and clears the callbacks, so the
// client sets just the ones it wants.
void zil_rtg_event_reg_info_init(zil_rtg_event_reg_info *info) {
  if (info == nullptr) {
    RTG_ERROR("RTERROR201", "NULL info");
    return;
  }
  *info = zil_rtg_event_reg_info{ZIL_RTG_MAGIC, nullptr, nullptr, nullptr, nullptr};
}

// The zeroed request means attach (direction 0), but class_id and attribute must still be filled
// in, as zil_rtg_event_rte_upd_async rejects zero for either.
void zil_rtg_event_rte_req_init(zil_rtg_event_rte_req *req) {
  if (req == nullptr) {
    RTG_ERROR("RTERROR202", "NULL request");
    return;
  }
  *req = zil_rtg_event_rte_req{};
  req->magic = ZIL_RTG_MAGIC;
}

void zil_rtg_event_tbl_req_init(zil_rtg_event_tbl_req *req) {
  if (req == nullptr) {
    RTG_ERROR("RTERROR202", "NULL request");
    return;
  }
  *req = zil_rtg_event_tbl_req{};
  req->magic = ZIL_RTG_MAGIC;
}

// A client has one set of callbacks at a time. The handle given back is the client handle itself,
// written only on success.
uint32_t zil_rtg_register_callbacks(zil_rtg_clienth clienth, const zil_rtg_event_reg_info *info,
                                    void *cookie, uint32_t *regh) {
  if (clienth == 0 || info == nullptr || regh == nullptr) {
    RTG_ERROR("RTERROR203", "NULL argument");
    return kInvalid;
  }
  if (info->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR204", "Invalid magic in reg info");
    return kBadMagic;
  }
  // Counts the optional callbacks. The event callback plus a result callback gives 1 and is
  // accepted; the event callback alone gives 0 and is refused.
  const int others = (info->tbl_event_cb != nullptr) + (info->rte_event_cb != nullptr) +
                     (info->result_cb != nullptr);
  if (info->event_cb == nullptr || others == 0) {
    RTG_ERROR("RTERROR205", "Missing callbacks: cb %p total: %d",
              reinterpret_cast<void *>(info->event_cb), others);
    return kInvalid;
  }
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR206", "Failed to retain client handle");
    return rc;
  }
  if (uint32_t rc = zil_rtg_is_client_bind_up(c); rc != 0) {
    zil_rtg_release_client_ctx(clienth);
    return rc;
  }
  // The callbacks are claimed under the lock: of two registrations at once
  // one finds them taken.
  const EventCallbacks wanted{info->event_cb, cookie, info->tbl_event_cb, info->rte_event_cb,
                              info->result_cb};
  EventCallbacks had{};
  {
    zil::ScopedLock hold(&c->reg_mutex);
    had = c->callbacks;
    // A non-null event callback marks the set as taken, which works because the check above
    // refuses a registration without one.
    if (had.event == nullptr) c->callbacks = wanted;
  }
  if (had.event != nullptr) {
    RTG_ERROR("RTERROR207", "Callbacks registered: cb %p tbl %p rte %p res %p",
              reinterpret_cast<void *>(had.event), reinterpret_cast<void *>(had.tbl_event),
              reinterpret_cast<void *>(had.rte_event), reinterpret_cast<void *>(had.result));
    zil_rtg_release_client_ctx(clienth);
    return kExists;
  }
  RTG_EVENT("RTEVENT220", "Registering callbacks: client 0x%x cb %p tbl %p rte %p res %p",
            clienth, reinterpret_cast<void *>(info->event_cb),
            reinterpret_cast<void *>(info->tbl_event_cb),
            reinterpret_cast<void *>(info->rte_event_cb),
            reinterpret_cast<void *>(info->result_cb));
  // Called without reg_mutex held. The claim is already in place, so a second registration
  // arriving meanwhile gets kExists.
  const uint32_t rc = shim_register_callbacks(c);
  if (rc != 0) {
    // Gives the claim back, so that the client can try to register again.
    zil::ScopedLock hold(&c->reg_mutex);
    c->callbacks = EventCallbacks{};
  } else {
    *regh = clienth;
  }
  zil_rtg_release_client_ctx(clienth);
  return rc;
}

// The handle is the client handle that registration wrote. Once the client has been retained, the
// caller's handle is cleared whatever the shim returns.
uint32_t zil_rtg_deregister_callbacks(uint32_t *regh) {
  if (regh == nullptr) {
    RTG_ERROR("RTERROR208", "NULL argument");
    return kInvalid;
  }
  const zil_rtg_clienth clienth = *regh;
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR209", "Failed to retain client handle - %s", code_text(rc));
    return rc;
  }
  RTG_EVENT("RTEVENT221", "Deregistering callbacks, reg handle 0x%x", clienth);
  // The registration is taken off the client under the lock; a report or
  // walk that still holds its context keeps it until it lets go.
  zil_rtg_shim_reg_ctx *reg = nullptr;
  {
    zil::ScopedLock hold(&c->reg_mutex);
    c->callbacks = EventCallbacks{};
    reg = c->reg_ctx;
    c->reg_ctx = nullptr;
    // Balances the decrement that drop_retiring makes below. Without it the count would fall under
    // the holds really taken, and contexts still in use could be freed.
    ++c->reg_holds;
  }
  // Without a registration context the shim has nothing to drop.
  const uint32_t rc = reg != nullptr ? shim_deregister_callbacks(c, reg) : 0;
  // The context is retired even if the shim reported an error, since the client no longer points
  // to it.
  drop_retiring(c, reg);
  zil_rtg_release_client_ctx(clienth);
  *regh = 0;
  return rc;
}

uint32_t zil_rtg_event_rte_upd_async(const zil_rtg_event_rte_req *req, const zil_async_req *areq,
                                     future *f) {
  zil_rtg_client_bind_ctx *c = nullptr;
  RtableCtx *r = nullptr;
  if (uint32_t rc = retain_request_bindings(req, areq, f, &c, &r); rc != 0) return rc;
  // Direction 0 attaches and 1 detaches; anything higher is refused. A route filter also needs a
  // class and an attribute.
  if (req->direction > 1 || !one_protocol_or_all(req->protocol, req->mask) ||
      req->class_id == 0 || req->attribute == 0)
    return invalid_request(&c, &r);
  RTG_EVENT("RTEVENT222",
            "Updating rte event, clienth 0x%x rtableh 0x%x table ID 0x%x%stach protocol 0x%x "
            "mask %s class 0x%x attr 0x%x",
            req->clienth, req->rtableh, r->table_id, req->direction == 0 ? "at" : "de",
            req->protocol, text_or_empty(req->mask), req->class_id, req->attribute);
  // Only the struct is copied: the mask still points at the caller's string. The cast is there
  // because the shim's field is not const.
  const zil_rtg_shim_event_rte_req copy{req->direction, req->protocol,
                                        const_cast<char *>(req->mask), req->class_id,
                                        req->attribute, 0};
  const uint32_t rc = shim_event_rte_upd_async(c, r, copy, areq, f);
  // The references cover just the starting of the operation. The get_result call retains the
  // client afresh from the handle kept in the async context.
  release_bindings(&c, &r);
  return rc;
}

uint32_t zil_rtg_event_tbl_upd_async(const zil_rtg_event_tbl_req *req, const zil_async_req *areq,
                                     future *f) {
  zil_rtg_client_bind_ctx *c = nullptr;
  RtableCtx *r = nullptr;
  if (uint32_t rc = retain_request_bindings(req, areq, f, &c, &r); rc != 0) return rc;
  // Unlike a route filter, a table filter has no class or attribute to check.
  if (req->direction > 1 || !one_protocol_or_all(req->protocol, req->mask))
    return invalid_request(&c, &r);
  RTG_EVENT("RTEVENT223",
            "Updating tbl event, clienth 0x%x rtableh 0x%x table ID 0x%x%stach protocol 0x%x "
            "mask %s events 0x%x",
            req->clienth, req->rtableh, r->table_id, req->direction == 0 ? "at" : "de",
            req->protocol, text_or_empty(req->mask), req->events);
  const zil_rtg_shim_event_tbl_req copy{req->direction, req->events, req->protocol,
                                        const_cast<char *>(req->mask), 0};
  const uint32_t rc = shim_event_tbl_upd_async(c, r, copy, areq, f);
  release_bindings(&c, &r);
  return rc;
}

uint32_t zil_rtg_event_rte_upd_get_result(const future *f, uint32_t *op_status) {
  return filter_get_result(f, ZIL_RTG_OP_EVENT_RTE_UPD, op_status);
}

uint32_t zil_rtg_event_tbl_upd_get_result(const future *f, uint32_t *op_status) {
  return filter_get_result(f, ZIL_RTG_OP_EVENT_TBL_UPD, op_status);
}

// The event starts as new, the one state from which a walk or end_new_event can claim it.
uint32_t zil_rtg_create_event_ctx(const zil_rtg_client_bind_ctx *bind, zil_rtg_event_ctx **ctx) {
  if (bind == nullptr || ctx == nullptr) return kInvalid;
  return create_event_ctx(bind, kEventNew, ctx);
}

// Walks an event once and ends it. Exits before the claim leave the event's state alone and the
// result at kNotWalked; after the claim the event is finished whatever the walk returned.
uint32_t zil_rtg_event_walk(uint32_t event, void *cookie, zil_rtg_event_walk_result *result) {
  if (cookie == nullptr || result == nullptr) {
    RTG_ERROR("RTERROR210", "Invalid Args for Event 0x%x", event);
    return kInvalid;
  }
  *result = zil_rtg_event_walk_result{kNotWalked, 0};
  uint32_t withdrawn = 0;
  if (uint32_t rc =
          zil_idm_is_id_withdrawn(g_event_pool.load(std::memory_order_acquire), event, &withdrawn);
      rc != 0) {
    RTG_ERROR("RTERROR211", "Failed to check event handle 0x%x. '%s'", event, code_text(rc));
    // A handle that cannot be checked is treated like a withdrawn one, so the caller gets
    // kNotFound in both cases.
    withdrawn = 1;
  }
  if (withdrawn != 0) {
    RTG_ERROR("RTERROR212", "Unable to walk withdrawn event 0x%x", event);
    return kNotFound;
  }
  EventCtx *e = nullptr;
  if (uint32_t rc = zil_rtg_retain_event_ctx(event, &e); rc != 0) {
    // Withdrawn since the test above: it is gone as well.
    RTG_ERROR("RTERROR213", "Failed to retain event 0x%x: %s", event, code_text(kNotFound));
    return kNotFound;
  }
  // The client first: an event whose client has gone stays new, for the
  // client's unbind to end.
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(e->clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR214", "Failed to retain client 0x%x: %s", e->clienth, code_text(rc));
    zil_rtg_release_event_ctx(event);
    return rc;
  }
  // Claiming the event makes this walk the one party that ends it: an
  // unbind or a bind going down meanwhile leaves it to the walk.
  uint32_t state = kEventNew;
  // When the exchange fails it writes the state it found into the local variable, which is what
  // the log line prints.
  if (!e->state.compare_exchange_strong(state, kEventWalked, std::memory_order_acq_rel)) {
    RTG_ERROR("RTERROR215", "Event already processed 0x%x: %d", event, static_cast<int>(state));
    zil_rtg_release_client_ctx(c->clienth);
    zil_rtg_release_event_ctx(event);
    return kBusy;
  }
  RTG_EVENT("RTEVENT224", "Walking rte event 0x%x", event);
  // Replaces the registration's cookie stored at creation with the one for this walk. Writing it
  // after the claim keeps a losing walk from overwriting it.
  e->cookie = cookie;
  e->client_result = 0;
  *result = zil_rtg_event_walk_result{0, 0};
  const uint32_t walked = shim_event_walk(c, e);
  // Read before finish_event, after which the event may be gone.
  const uint32_t client_result = e->client_result;
  // A client result takes precedence over the shim's code: with a walk code of 5 and a client
  // result of 7, the result carries 7 and the function returns kStopped.
  if (walked == 0 || client_result != 0) {
    RTG_EVENT("RTEVENT225", "Walked rte event 0x%x rte %lu client result (%s)", event,
              static_cast<unsigned long>(e->num_routes), code_text(client_result));
    *result = zil_rtg_event_walk_result{client_result, 0};
  } else {
    RTG_ERROR("RTERROR216", "Failed to walk event 0x%x: %s", event, code_text(walked));
  }
  e->state.store(kEventDone, std::memory_order_release);
  const zil_rtg_clienth clienth = c->clienth;
  // Also drops the reference taken by zil_rtg_retain_event_ctx above, which is why this path,
  // unlike the early exits, has no zil_rtg_release_event_ctx.
  const uint32_t rc = finish_event(c, e);
  zil_rtg_release_client_ctx(clienth);
  return client_result != 0 ? kStopped : rc;
}
