// The routing shim layer's requests: the front ends that start a request
// at the chosen shim, the runners of synchronous operations on "ZIL Sync
// ZDM", the provide functions, and the helpers a shim uses while it works.
#include <zil/zil_async.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_reg.h>
#include <zil/zil_rtg.h>

#include <new>

#include "async_provide_int.h"
#include "rtg_getter_int.h"
#include "rtg_int.h"
#include "rtg_route_int.h"

namespace zil::rtg {

// Turns client requests into calls of the client's chosen shim and carries the answers back. A
// front end fills a request through start_request, which calls the shim's asynchronous operation
// when there is one and otherwise submits a runner that calls the synchronous one. A started
// request ends in a provide function, which stores the status and delivers it through kDelivery.
// Client and table references looked up for a request are counted in it under the op lock, until
// zil_rtg_shim_op_yield or trace_sync_end releases them. Unbinding, events, registration and table
// lookups need no request and call the shim directly.
constexpr auto kMem = ZIL_MEM_RTG;

namespace {

// Both the size of a mask copy and the bound given to sstrncpy, so the two cannot drift apart.
constexpr uint32_t kMaskBuffer = 128;

// Reads the handle that start_request copied into the request, so delivery does not need the
// client's context to be retained first.
zdmh client_zdm_of(const zil_async_ctx *ctx) { return static_cast<zdmh>(ctx->family[kClientZdm]); }

// Delivers a result through the client's job queue instead of calling the callback here. The
// future is copied into the job, so the caller's record need not outlive this call.
uint32_t queue_result(zil_async_ctx *ctx, zdmh zdm, zil_async_callback callback,
                      const future &f) {
  const auto clienth = static_cast<zil_rtg_clienth>(ctx->family[kClienth]);
  // The zeroed record matters to the failure path: free_job yields job->request only when it is
  // not null.
  auto *job = static_cast<Job *>(_zil_named_tcalloc(1, sizeof(Job), kMem));
  if (job == nullptr) {
    RTG_ERROR("RTERROR326", RTG_ALLOC_JOB_FAILED, static_cast<int>(sizeof(Job)));
    return kNoMemory;
  }
  job->kind = kJobResult;
  job->fn.result = callback;
  job->payload.result = f;
  // The job keeps its request: its op id cannot pass to a later request
  // while the job waits.
  uint32_t rc = zil_async_impl_op_guard(f.op_id, &job->request);
  if (rc == 0) rc = queue_client_job(clienth, zdm, job);
  if (rc != 0) {
    RTG_ERROR("RTERROR327", "Failed to submit 0x%x, op_id 0x%x opcode %d, '%s'", clienth,
              f.op_id, static_cast<int>(f.opcode), code_text(rc));
    // queue_client_job leaves a refused job with its caller, so it is freed here; free_job also
    // yields the guard taken above. After a success the job belongs to the queue and must not be
    // touched.
    free_job(job);
  }
  return rc;
}

// The one delivery setup for all provides here: the trace tag, where to find the client's dispatch
// manager, and how to queue a result for it.
constexpr async::Delivery kDelivery{"RTERROR325", client_zdm_of, queue_result};

// before(ctx) runs first in the same hold of the op lock, for a request
// not done yet.
template <class Before>
uint32_t provide_status(zil_async_ctx *ctx, uint32_t status, Before before) {
  if (ctx == nullptr) return kInvalid;
  return async::provide(ctx, kDelivery, [&](zil_async_ctx *c) {
    before(c);
    // A submitted request gets its end trace from trace_sync_end once its runner is through, so
    // tracing it here too would report the end twice.
    if (c->submitted == 0) {
      const auto *shim = reinterpret_cast<const ShimCtx *>(c->family[kShim]);
      RTG_EVENT("RTEVENT313",
                "OP ID 0x%x async opcode %d shim %d ended, internal status '%s' op status '%s'",
                c->op_id, static_cast<int>(c->opcode),
                shim != nullptr ? static_cast<int>(shim->shim_id) : -1,
                code_text(static_cast<uint32_t>(c->family[kInternalStatus])), code_text(status));
    }
    // Only the op status is set. kInternalStatus keeps what a failed lookup may have stored, so
    // the trace can show a lookup failure next to the shim's own answer.
    c->family[kOpStatus] = status;
  });
}

uint32_t provide_status(zil_async_ctx *ctx, uint32_t status) {
  return provide_status(ctx, status, [](zil_async_ctx *) {});
}

ShimCtx *shim_of(zil_async_ctx *ctx) {
  auto *s = reinterpret_cast<ShimCtx *>(ctx->family[kShim]);
  RTG_CHECK_MAGIC(s, kShimMagic, "SHIM");
  return s;
}

// The operations that run without a request pass 0 as op_id.
void trace_start(const char *handler, uint32_t op_id, uint32_t clienth, const ShimCtx *s) {
  RTG_EVENT("RTEVENT314", "OP ID 0x%x handler '%s' client handle 0x%x shim %d starting", op_id,
            handler, clienth, static_cast<int>(s->shim_id));
}

void trace_end(const char *handler, uint32_t op_id, const ShimCtx *s, uint32_t rc) {
  if (rc == 0)
    RTG_EVENT("RTEVENT315", "OP ID 0x%x handler '%s' shim %d ended, status 'success'", op_id,
              handler, static_cast<int>(s->shim_id));
  else
    ZIL_DT_ERROR_TEXT(RTG_HANDLER_FAILED, op_id, handler, static_cast<int>(s->shim_id),
                      code_text(rc));
}

// The client and route-table references that the lookups below counted
// for a request, taken off it (op lock held) to be released after.
struct Counted {
  // One handle of each kind is enough, because all counted references of a request are to the same
  // client and the same table.
  uint32_t clienth;
  uint32_t rtableh;
  // How many times clienth was retained for the request; release_taken releases it that many
  // times.
  uint32_t clients;
  uint32_t rtables;
};

// Reads and clears the counts in one hold of the op lock, so no reference is released twice. With
// 2 client references and 1 table reference, the first taker gets 2 and 1 and a second taker gets
// 0 and 0.
Counted take_counted_locked(zil_async_ctx *ctx) {
  const Counted c{static_cast<uint32_t>(ctx->family[kClienth]),
                  static_cast<uint32_t>(ctx->family[kRtableh]),
                  static_cast<uint32_t>(ctx->family[kClientRefs]),
                  static_cast<uint32_t>(ctx->family[kRtableRefs])};
  ctx->family[kClientRefs] = 0;
  ctx->family[kRtableRefs] = 0;
  return c;
}

// Works on the copied handles and counts alone, so it needs neither the op lock nor the request.
void release_taken(const Counted &c) {
  for (uint32_t i = 0; i < c.clients; ++i) zil_rtg_release_client_ctx(c.clienth);
  for (uint32_t i = 0; i < c.rtables; ++i)
    zil_idm_release_id(g_rtable_pool.load(std::memory_order_acquire), c.rtableh);
}

// The shim's way to give the references back, through zil_rtg_shim_op_yield; a submitted request
// has the same done by trace_sync_end.
void release_counted(zil_async_ctx *ctx) {
  zil_async_impl_lock_op(ctx);
  const Counted c = take_counted_locked(ctx);
  zil_async_impl_unlock_op(ctx);
  release_taken(c);
}

// The client of a request, retained and counted; nullptr when it is gone.
// The op lock is held.
zil_rtg_client_bind_ctx *counted_client_locked(zil_async_ctx *ctx, const char *tag) {
  const auto clienth = static_cast<zil_rtg_clienth>(ctx->family[kClienth]);
  zil_rtg_client_bind_ctx *c = nullptr;
  const uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c);
  if (rc == 0) {
    // Counted in the same hold of the lock as the lookup, so a concurrent take cannot miss the
    // reference. Three lookups for one request leave 3 here, and three releases follow.
    ++ctx->family[kClientRefs];
  } else {
    // Only noted for the traces: the request goes on, and the caller decides from the null return
    // whether to end it.
    ctx->family[kInternalStatus] = kNotFound;
    RTG_ERROR(tag, "Failed to get client bind handle 0x%x, opcode %d, '%s'", clienth,
              static_cast<int>(ctx->opcode), code_text(rc));
  }
  return rc == 0 ? c : nullptr;
}

// The form for callers without the op lock. Code that holds it already, such as gather, has to use
// the _locked form.
zil_rtg_client_bind_ctx *counted_client(zil_async_ctx *ctx, const char *tag) {
  zil_async_impl_lock_op(ctx);
  zil_rtg_client_bind_ctx *c = counted_client_locked(ctx, tag);
  zil_async_impl_unlock_op(ctx);
  return c;
}

// The route table's shim context, retained and counted; the op lock is held.
zil_rtg_shim_rtable_ctx *counted_rtable_locked(zil_async_ctx *ctx) {
  const auto rtableh = static_cast<uint32_t>(ctx->family[kRtableh]);
  auto *r = static_cast<RtableCtx *>(
      zil_idm_lookup_and_retain_id(g_rtable_pool.load(std::memory_order_acquire), rtableh));
  if (r != nullptr) {
    // The count stands for the table context, not for its shim context: should shim_rtable be
    // null, the caller gets null but the reference is still released later.
    ++ctx->family[kRtableRefs];
  } else {
    ctx->family[kInternalStatus] = kNotFound;
    RTG_ERROR("RTERROR345", "Failed to get rtable bind handle 0x%x, opcode %d, '%s'", rtableh,
              static_cast<int>(ctx->opcode), code_text(kNotFound));
  }
  return r != nullptr ? r->shim_rtable : nullptr;
}

zil_rtg_shim_rtable_ctx *counted_rtable(zil_async_ctx *ctx) {
  zil_async_impl_lock_op(ctx);
  zil_rtg_shim_rtable_ctx *r = counted_rtable_locked(ctx);
  zil_async_impl_unlock_op(ctx);
  return r;
}

// The registration is reached through the client, so what gets counted is a client reference. A
// null return can mean that the client is gone or that it has no registration; in the second case
// the reference stays counted.
zil_rtg_shim_reg_ctx *counted_reg_locked(zil_async_ctx *ctx) {
  zil_rtg_client_bind_ctx *c = counted_client_locked(ctx, "RTERROR346");
  return c != nullptr ? registration_of(c) : nullptr;
}

zil_rtg_shim_reg_ctx *counted_reg(zil_async_ctx *ctx) {
  zil_async_impl_lock_op(ctx);
  zil_rtg_shim_reg_ctx *r = counted_reg_locked(ctx);
  zil_async_impl_unlock_op(ctx);
  return r;
}

// ---- runners on "ZIL Sync ZDM" ----

// The contexts a runner hands the shim; false (and the request failed with
// 0xA0000002) when one is gone.
struct RunnerArgs {
  // The back end's registration record, whose ops table and info pointer the runner uses.
  ShimCtx *shim;
  zil_rtg_shim_bind_ctx *bind;
  zil_rtg_shim_rtable_ctx *rtable;
  zil_rtg_shim_reg_ctx *reg;
  zil_rtg_client_bind_ctx *held;  // whose registration is held (drop before the provide)
};

// Looks up what a runner needs: the bind context in any case, the table and the registration on
// demand. The record must come in zeroed, since held is tested even when no registration was asked
// for. The client and table references stay counted in the request after a failure, and
// trace_sync_end releases them.
bool gather(zil_async_ctx *ctx, RunnerArgs *a, bool rtable, bool reg) {
  a->shim = shim_of(ctx);
  // One hold of the op lock for all the lookups: the client may be taking
  // it on its own thread meanwhile.
  zil_async_impl_lock_op(ctx);
  zil_rtg_client_bind_ctx *c = counted_client_locked(ctx, "RTERROR344");
  a->bind = c != nullptr ? c->shim_bind : nullptr;
  // Each lookup runs only if those before it succeeded, so c is not null when its registration is
  // held below.
  bool ok = a->bind != nullptr;
  if (ok && rtable) ok = (a->rtable = counted_rtable_locked(ctx)) != nullptr;
  if (ok && reg) {
    // Held while the shim runs: a deregistration meanwhile keeps it.
    a->reg = hold_registration(c);
    // Set even when hold_registration gave null, so that the failure path below pairs the hold
    // with a drop.
    a->held = c;
    ok = a->reg != nullptr;
  }
  zil_async_impl_unlock_op(ctx);
  if (!ok && a->held != nullptr) {
    drop_registration(a->held);
    a->held = nullptr;
  }
  // Comes after the unlock because a provide takes the op lock itself. It ends the request, so a
  // runner that gets false returns without providing again.
  if (!ok) zil_rtg_shim_provide_error_result(ctx, kNotFound);
  return ok;
}

// Wraps the shim's synchronous call in its two traces. The caller provides the returned status
// afterwards, so the request is still pending while the end is traced.
template <class Call>
uint32_t run_sync(zil_async_ctx *ctx, const char *handler, const RunnerArgs &a, Call call) {
  trace_start(handler, ctx->op_id, a.bind->clienth, a.shim);
  const uint32_t rc = call();
  trace_end(handler, ctx->op_id, a.shim, rc);
  return rc;
}

void bind_runner(zil_async_ctx *ctx, void *) {
  RunnerArgs a{};
  if (!gather(ctx, &a, false, false)) return;
  uint32_t rc = run_sync(ctx, "bind.sync", a, [&] { return a.shim->ops.bind_sync(a.shim->info, a.bind); });
  // A synchronous bind may also leave the client's status for later. The client then gets
  // kNotReady as its result, and the back end reports the change with
  // zil_rtg_shim_report_bind_status.
  if (rc == kShimBindPending) rc = kNotReady;
  zil_rtg_shim_provide_bind_result(ctx, rc);
}

// The call is an argument of the provide, so the shim has returned, and its end is traced, before
// the result is delivered.
void bind_rtable_runner(zil_async_ctx *ctx, void *) {
  RunnerArgs a{};
  if (!gather(ctx, &a, true, false)) return;
  zil_rtg_shim_provide_bind_rtable_result(
      ctx, run_sync(ctx, "bind_rtable.sync", a,
                    [&] { return a.shim->ops.bind_rtable_sync(a.shim->info, a.bind, a.rtable); }));
}

void rtable_upd_runner(zil_async_ctx *ctx, void *) {
  RunnerArgs a{};
  if (!gather(ctx, &a, true, false)) return;
  // The shim works on its own form of the list, kShimRlist; the client's list stays under kRlist
  // for the provide and the free hook.
  auto *rlist = reinterpret_cast<void *>(ctx->family[kShimRlist]);
  auto *option = reinterpret_cast<const zil_rtg_rtable_upd_option *>(ctx->family[kUpdOption]);
  zil_rtg_shim_provide_rtable_upd_result(
      ctx, run_sync(ctx, "rtable_upd.sync", a, [&] {
        return a.shim->ops.rtable_upd_sync(a.shim->info, a.bind, a.rtable, rlist, option);
      }));
}

void get_routes_runner(zil_async_ctx *ctx, void *) {
  RunnerArgs a{};
  if (!gather(ctx, &a, true, false)) return;
  auto *rlist = reinterpret_cast<void *>(ctx->family[kShimRlist]);
  auto *getter = reinterpret_cast<void *>(ctx->family[kGetter]);
  // Fixed by shim_get_routes_async when the batch started, so the getter's own prefix_match is not
  // read again here.
  const auto prefix_match = static_cast<uint32_t>(ctx->family[kPrefixMatch]);
  zil_rtg_shim_provide_get_routes_result(
      ctx, run_sync(ctx, "get_routes.sync", a, [&] {
        return a.shim->ops.get_routes_sync(a.shim->info, a.bind, a.rtable, rlist, getter,
                                           prefix_match);
      }));
}

void event_rte_runner(zil_async_ctx *ctx, void *) {
  RunnerArgs a{};
  if (!gather(ctx, &a, true, true)) return;
  // The request's own copy, not the client's record, which may be gone by the time the runner gets
  // to it.
  auto *copy = reinterpret_cast<zil_rtg_shim_event_rte_req *>(ctx->family[kRequestCopy]);
  const uint32_t rc = run_sync(ctx, "event_rte_upd.sync", a, [&] {
    return a.shim->ops.event_rte_upd_sync(a.shim->info, a.bind, a.reg, a.rtable, copy);
  });
  // Dropped before the provide: once the client hears the result, this request no longer holds its
  // registration.
  drop_registration(a.held);
  zil_rtg_shim_provide_event_rte_upd_result(ctx, rc);
}

void event_tbl_runner(zil_async_ctx *ctx, void *) {
  RunnerArgs a{};
  if (!gather(ctx, &a, true, true)) return;
  auto *copy = reinterpret_cast<zil_rtg_shim_event_tbl_req *>(ctx->family[kRequestCopy]);
  const uint32_t rc = run_sync(ctx, "event_tbl_upd.sync", a, [&] {
    return a.shim->ops.event_tbl_upd_sync(a.shim->info, a.bind, a.reg, a.rtable, copy);
  });
  // The drop goes before the provide here too, through a.held, which gather leaves set when it
  // succeeds.
  drop_registration(a.held);
  zil_rtg_shim_provide_event_tbl_upd_result(ctx, rc);
}

// Handed to zil_async_impl_submit with the runner, to close a synchronous request. It copies what
// the trace needs, takes the counted references in the same hold, and works on the copies after
// unlocking.
void trace_sync_end(zil_async_ctx *ctx) {
  // One short hold of the op lock: the client, woken by the result, takes
  // it on its own thread while this runs. The trace and the releases follow.
  zil_async_impl_lock_op(ctx);
  const auto *shim = reinterpret_cast<const ShimCtx *>(ctx->family[kShim]);
  const uint32_t op_id = ctx->op_id;
  const int opcode = static_cast<int>(ctx->opcode);
  const auto internal = static_cast<uint32_t>(ctx->family[kInternalStatus]);
  const auto op_status = static_cast<uint32_t>(ctx->family[kOpStatus]);
  const Counted counted = take_counted_locked(ctx);
  zil_async_impl_unlock_op(ctx);
  RTG_EVENT("RTEVENT311",
            "OP ID 0x%x sync opcode %d shim %d ended, internal status '%s' op status '%s'",
            op_id, opcode, static_cast<int>(shim->shim_id), code_text(internal),
            code_text(op_status));
  release_taken(counted);
}

// ---- the front ends' common road ----

struct Start {
  // What differs between the kinds of request: the opcode, the name for the traces, which forms
  // the shim offers, and the runner for the synchronous form.
  zil_async_opcode opcode;
  const char *async_handler;
  bool has_async;
  bool has_sync;
  zil_async_op_fn runner;
};

// Make the request, fill its family words with fill(ctx) (op lock held),
// then call the shim's asynchronous operation with call(op_id) or submit
// the runner. On failure the request is discarded and nothing is left.
template <class Fill, class Call>
uint32_t start_request(zil_rtg_client_bind_ctx *client, uint32_t rtableh, const Start &s,
                       const zil_async_req *req, future *f, Fill fill, Call call) {
  // Taken from the client, so shim_bind_async has to choose and store the shim before it calls
  // this.
  ShimCtx *shim = client->shim;
  RTG_CHECK_MAGIC(shim, kShimMagic, "SHIM");
  // Tested before the request is made, so kNotSupported leaves nothing to discard and fill never
  // runs.
  if (!s.has_async && !s.has_sync) return kNotSupported;
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_async_impl_create_ctx(s.opcode, req, f, &ctx); rc != 0) return rc;
  // A cleanup walk may look at the request already: fill it under its lock.
  zil_async_impl_lock_op(ctx);
  // These words let the request be delivered and its contexts be found from handles alone. They
  // have to be set before the start, since the shim or the runner may use them at once.
  ctx->family[kClientZdm] = client->zdm;
  ctx->family[kClienth] = client->clienth;
  ctx->family[kRtableh] = rtableh;
  ctx->family[kShim] = reinterpret_cast<uintptr_t>(shim);
  fill(ctx);
  zil_async_impl_unlock_op(ctx);
  // Copied before the start: an asynchronous operation may provide its result before it returns,
  // and the trace after the call then must not depend on the request.
  const uint32_t op_id = ctx->op_id;
  uint32_t rc = 0;
  // A shim that offers both forms gets the asynchronous one; the runner serves only as the
  // fallback.
  if (s.has_async) {
    RTG_EVENT("RTEVENT312", "OP ID 0x%x async opcode %d shim %d starting", op_id,
              static_cast<int>(s.opcode), static_cast<int>(shim->shim_id));
    trace_start(s.async_handler, op_id, client->clienth, shim);
    rc = call(ctx, op_id);
    trace_end(s.async_handler, op_id, shim, rc);
  } else {
    RTG_EVENT("RTEVENT310", "OP ID 0x%x sync opcode %d shim %d starting", op_id,
              static_cast<int>(s.opcode), static_cast<int>(shim->shim_id));
    rc = zil_async_impl_submit(ctx, trace_sync_end, s.runner, nullptr);
  }
  // Discarding ends the request through the free hook that fill may have set. A shim must
  // therefore return an error only for a request it has not ended and will not end later.
  if (rc != 0) zil_async_impl_discard_ctx(ctx);
  return rc;
}

// Chooses the first shim, in slot order, that serves the client.
ShimCtx *choose_shim(const zil_rtg_client_bind_ctx *c) {
  for (uint32_t slot = 0; slot < ZIL_RTG_MAX_SHIMS; ++slot) {
    // Slots may be empty. A registration has to share at least one bit with the client in both
    // masks: afi 2 against mask 3 gives 2 and passes, while afi 4 against mask 3 gives 0 and the
    // slot is skipped.
    const zil_rtg_shim_registration *reg = registration_at(slot);
    if (reg == nullptr || (reg->afi_mask & c->afi) == 0 || (reg->safi_mask & c->safi) == 0)
      continue;
    // ZIL_RTG_OPTION_READ_ONLY plays no part in the choice. With no other option set, only a shim
    // registered with options 0 fits. With others set, the client must have bit 2 and the shim bit
    // 1, so such a client never gets a shim registered with options 0.
    const bool fits = (c->options & ~ZIL_RTG_OPTION_READ_ONLY) != 0
                          ? (c->options & 2u) != 0 && (reg->options & 1u) != 0
                          : reg->options == 0;
    if (fits) return shim_at(slot);
  }
  return nullptr;
}

// The request's copy of an event filter request and its mask (the two
// kinds keep the mask at different offsets).
template <class Req>
void free_request_copy(zil_async_ctx *, uintptr_t arg) {
  // Used as a free hook, with the word stored under kRequestCopy as arg, and directly by
  // start_event_upd when the request did not take the copy over.
  auto *copy = reinterpret_cast<Req *>(arg);
  // start_event_upd also comes here when the allocation of the copy itself failed.
  if (copy == nullptr) return;
  // The mask goes first, because its pointer is in the record freed next.
  zil_named_free(copy->mask);
  zil_named_free(copy);
}

// The getter of a get whose result was never collected.
void unhold_getter(zil_async_ctx *ctx, uintptr_t) {
  // The nonzero word means that the hold from shim_get_routes_async is still the request's to give
  // back.
  if (uintptr_t g = ctx->family[kGetter]; g != 0) getter_unhold(reinterpret_cast<Getter *>(g));
}

// The option copy of an update, and its list when the result was never
// collected.
void end_update(zil_async_ctx *ctx, uintptr_t option_copy) {
  zil_named_free(reinterpret_cast<void *>(option_copy));
  // Undoes the rlist_hold of shim_rtable_upd_async. When the client does collect,
  // zil_rtg_rtable_upd_get_result does the unhold instead, so the hold is given back once.
  if (uintptr_t l = ctx->family[kRlist]; l != 0) rlist_unhold(reinterpret_cast<Rlist *>(l));
}

// A null return has two meanings, which is why failed exists: a request without a mask is valid
// and gives null with failed false, a failed allocation gives null with failed true.
char *copy_mask(const char *mask, bool *failed) {
  *failed = false;
  if (mask == nullptr) return nullptr;
  auto *buf = static_cast<char *>(_zil_named_tcalloc(1, kMaskBuffer, kMem));
  if (buf == nullptr) {
    *failed = true;
    return nullptr;
  }
  return sstrncpy(buf, mask, kMaskBuffer);
}

}  // namespace

// ---- front ends ----

uint32_t shim_bind_async(zil_rtg_client_bind_ctx *client, const zil_async_req *req, future *f) {
  // Chooses the client's shim, builds the bind context it will see and starts the bind. The later
  // operations of the client use client->shim and client->shim_bind as set here.
  RTG_CHECK_MAGIC(client, kClientMagic, "CLIENT_BIND");
  ShimCtx *shim = choose_shim(client);
  if (shim == nullptr) {
    RTG_ERROR("RTERROR343",
              "Failed to find available shim for client '%s', afi 0x%x safi 0x%x options 0x%x",
              client->tag != nullptr ? client->tag : "", client->afi, client->safi,
              client->options);
    return kNotFound;
  }
  client->shim = shim;
  auto *b = static_cast<zil_rtg_shim_bind_ctx *>(
      _zil_named_tcalloc(1, sizeof(zil_rtg_shim_bind_ctx), kMem));
  if (b == nullptr) {
    RTG_ERROR("RTERROR302", "Failed to allocate bind context for client '%s' size %d",
              client->tag != nullptr ? client->tag : "",
              static_cast<int>(sizeof(zil_rtg_shim_bind_ctx)));
    return kNoMemory;
  }
  *b = zil_rtg_shim_bind_ctx{client->protocol, client->tag, client->afi, client->scheme,
                             client->safi, client->options, client->attr6, client->attr7,
                             client->hold_time, client->clienth,
                             client->watch.callback != nullptr ? 1u : 0u, 0};
  // Stored before the start, because bind_runner finds the context through the client and may run
  // before start_request returns.
  client->shim_bind = b;
  const Start s{ZIL_RTG_OP_BIND, "bind.async", shim->ops.bind_async != nullptr,
                shim->ops.bind_sync != nullptr, bind_runner};
  // A bind has no route table, so the table handle is 0 and bind_runner asks gather for none.
  const uint32_t rc = start_request(
      client, 0, s, req, f, [](zil_async_ctx *) {},
      [&](zil_async_ctx *ctx, uint32_t op_id) {
        const uint32_t r = shim->ops.bind_async(shim->info, b, op_id);
        // The shim reports the bind status later: the request completes now.
        if (r == kShimBindPending) return zil_rtg_shim_provide_bind_result(ctx, kNotReady);
        return r;
      });
  // The back end did not take the bind, so its context goes and shim_unbind will not call the shim
  // for it.
  if (rc != 0) shim_bind_fini(client);
  return rc;
}

// Makes the shim's context for a table and starts its bind. After a success the context stays with
// the table until shim_unbind_rtable frees it.
uint32_t shim_bind_rtable_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                                const zil_async_req *req, future *f) {
  RTG_CHECK_MAGIC(client, kClientMagic, "CLIENT_BIND");
  RTG_CHECK_MAGIC(rtable, kRtableMagic, "RTABLE_BIND");
  auto *r = static_cast<zil_rtg_shim_rtable_ctx *>(
      _zil_named_tcalloc(1, sizeof(zil_rtg_shim_rtable_ctx), kMem));
  if (r == nullptr) {
    RTG_ERROR("RTERROR303", "Failed to allocate rtable context for table ID %d size %d",
              static_cast<int>(rtable->table_id),
              static_cast<int>(sizeof(zil_rtg_shim_rtable_ctx)));
    return kNoMemory;
  }
  *r = zil_rtg_shim_rtable_ctx{rtable->table_id, rtable->rtableh, 0, 0};
  // Set before the start, since the runner and the shim's lookups reach it through the table
  // handle; gather fails the request while it is null.
  rtable->shim_rtable = r;
  ShimCtx *shim = client->shim;
  const Start s{ZIL_RTG_OP_BIND_RTABLE, "bind_rtable.async",
                shim->ops.bind_rtable_async != nullptr, shim->ops.bind_rtable_sync != nullptr,
                bind_rtable_runner};
  const uint32_t rc = start_request(
      client, rtable->rtableh, s, req, f, [](zil_async_ctx *) {},
      [&](zil_async_ctx *, uint32_t op_id) {
        return shim->ops.bind_rtable_async(shim->info, client->shim_bind, r, op_id);
      });
  // The pointer is cleared as well as freed, or shim_unbind_rtable would hand the dead context to
  // the shim and free it again.
  if (rc != 0) {
    zil_named_free(r);
    rtable->shim_rtable = nullptr;
  }
  return rc;
}

// Starts an update from the client's list and the back end's form of it. The request keeps an
// option copy and a hold on the list until it ends or the client collects the result.
uint32_t shim_rtable_upd_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable, void *rlist,
                               void *shim_rlist, const zil_rtg_rtable_upd_option *option,
                               const zil_async_req *req, future *f) {
  ShimCtx *shim = client->shim;
  // The list's last item reaches the back end before the update starts.
  if (auto *l = static_cast<Rlist *>(rlist); l != nullptr && shim_rlist_hand_pending(l) != 0)
    return kPendingRefused;
  // The back end reads the option while the update runs, after the
  // client's record may be gone: it gets the request's own copy.
  zil_rtg_rtable_upd_option *copy = nullptr;
  // A missing option stays null all the way to the shim, so the back end can tell it from a record
  // with no flags set.
  if (option != nullptr) {
    copy = static_cast<zil_rtg_rtable_upd_option *>(
        _zil_named_tcalloc(1, sizeof(zil_rtg_rtable_upd_option), kMem));
    if (copy == nullptr) return kNoMemory;
    *copy = *option;
  }
  const Start s{ZIL_RTG_OP_RTABLE_UPD, "rtable_upd.async", shim->ops.rtable_upd_async != nullptr,
                shim->ops.rtable_upd_sync != nullptr, rtable_upd_runner};
  // Tells who frees the copy. If start_request fails before fill runs, owned is false and the copy
  // is freed below; after fill the free hook does it, even when the start then fails.
  bool owned = false;
  const uint32_t rc = start_request(
      client, rtable->rtableh, s, req, f,
      [&](zil_async_ctx *ctx) {
        // The same copy is stored twice: kUpdOption is what the runner reads, and kRequestCopy
        // below is what the free hook gets as its argument.
        ctx->family[kUpdOption] = reinterpret_cast<uintptr_t>(copy);
        ctx->family[kRlist] = reinterpret_cast<uintptr_t>(rlist);
        ctx->family[kShimRlist] = reinterpret_cast<uintptr_t>(shim_rlist);
        // A delete of the list meanwhile waits for the request's end.
        rlist_hold(static_cast<Rlist *>(rlist));
        // Set together with the hold, so a request that is discarded or never collected still
        // gives the list back.
        ctx->free_fn = end_update;
        ctx->family[kRequestCopy] = reinterpret_cast<uintptr_t>(copy);
        owned = true;
      },
      [&](zil_async_ctx *, uint32_t op_id) {
        return shim->ops.rtable_upd_async(shim->info, client->shim_bind, rtable->shim_rtable,
                                          shim_rlist, copy, op_id);
      });
  if (!owned) zil_named_free(copy);
  return rc;
}

uint32_t shim_get_routes_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable, void *rlist,
                               void *shim_rlist, Getter *getter, const zil_async_req *req,
                               future *f) {
  ShimCtx *shim = client->shim;
  // A resumed read begins strictly after the last route of the batch
  // before, so that route never comes twice.
  const uint32_t prefix_match = getter->batch_count == 0 ? getter->prefix_match : 1u;
  // Counted before the start: a result delivered on this thread may run
  // the client's next get before the start returns.
  ++getter->batch_count;
  // Held for the request, so the getter outlives a read that is still running at the back end.
  getter_hold(getter);
  const Start s{ZIL_RTG_OP_GET_ROUTES, "get_routes.async", shim->ops.get_routes_async != nullptr,
                shim->ops.get_routes_sync != nullptr, get_routes_runner};
  // The request gives the getter back when it ends, through its free hook.
  bool owned = false;
  const uint32_t rc = start_request(
      client, rtable->rtableh, s, req, f,
      [&](zil_async_ctx *ctx) {
        ctx->family[kRlist] = reinterpret_cast<uintptr_t>(rlist);
        ctx->family[kPrefixMatch] = prefix_match;
        ctx->family[kGetter] = reinterpret_cast<uintptr_t>(getter);
        ctx->family[kShimRlist] = reinterpret_cast<uintptr_t>(shim_rlist);
        ctx->free_fn = unhold_getter;
        owned = true;
      },
      [&](zil_async_ctx *, uint32_t op_id) {
        return shim->ops.get_routes_async(shim->info, client->shim_bind, rtable->shim_rtable,
                                          shim_rlist, getter, prefix_match, op_id);
      });
  // Takes the count back so that a retry starts as this call did. If the first get fails, the
  // count returns from 1 to 0 and the next one uses the getter's own prefix_match again instead of
  // 1.
  if (rc != 0) {
    --getter->batch_count;
    // Needed only if fill never ran; otherwise the discard has already given the hold back through
    // unhold_getter.
    if (!owned) getter_unhold(getter);
  }
  return rc;
}

namespace {

// An event filter request: the request gets its own copy of the client's
// record and mask, freed by its free hook; the shim's asynchronous
// operation is handed the client's registration context, held meanwhile.
template <class Req, class AsyncOp>
uint32_t start_event_upd(zil_rtg_client_bind_ctx *client, RtableCtx *rtable, const Req &req_copy,
                         const Start &s, AsyncOp async_op, const zil_async_req *req, future *f) {
  // The caller's record is const and may end with the call, so what the shim sees, now or on the
  // runner's thread, is the copy made here.
  ShimCtx *shim = client->shim;
  auto *copy = static_cast<Req *>(_zil_named_tcalloc(1, sizeof(Req), kMem));
  bool failed = copy == nullptr;
  if (!failed) {
    *copy = req_copy;
    copy->reserved = 0;
    // The assignment above also copied the client's mask pointer. It is replaced even when the
    // copy fails, so free_request_copy never frees memory that is the client's.
    copy->mask = copy_mask(req_copy.mask, &failed);
  }
  if (failed) {
    free_request_copy<Req>(nullptr, reinterpret_cast<uintptr_t>(copy));
    return kNoMemory;
  }
  // The request owns the copy once it exists: its free hook frees it.
  bool owned = false;
  const uint32_t rc = start_request(
      client, rtable->rtableh, s, req, f,
      [&](zil_async_ctx *ctx) {
        ctx->free_fn = free_request_copy<Req>;
        ctx->family[kRequestCopy] = reinterpret_cast<uintptr_t>(copy);
        owned = true;
      },
      [&](zil_async_ctx *, uint32_t op_id) {
        // Covers the call only. A shim that goes on working after it returns gets the registration
        // again with zil_rtg_shim_get_reg_ctx.
        const RegistrationHold reg(client);
        return async_op(shim->info, client->shim_bind, reg.reg(), rtable->shim_rtable, copy,
                        op_id);
      });
  if (!owned) free_request_copy<Req>(nullptr, reinterpret_cast<uintptr_t>(copy));
  return rc;
}

}  // namespace

uint32_t shim_event_rte_upd_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                                  const zil_rtg_shim_event_rte_req &req_copy,
                                  const zil_async_req *req, future *f) {
  // Either operation may be null: the two tests below pass that on to start_request, which calls
  // the asynchronous one only if it exists.
  const zil_rtg_shim_ops &ops = client->shim->ops;
  const Start s{ZIL_RTG_OP_EVENT_RTE_UPD, "event_rte_upd.async", ops.event_rte_upd_async != nullptr,
                ops.event_rte_upd_sync != nullptr, event_rte_runner};
  return start_event_upd(client, rtable, req_copy, s, ops.event_rte_upd_async, req, f);
}

uint32_t shim_event_tbl_upd_async(zil_rtg_client_bind_ctx *client, RtableCtx *rtable,
                                  const zil_rtg_shim_event_tbl_req &req_copy,
                                  const zil_async_req *req, future *f) {
  // Differs from the route form in the record type, and with it in where the mask lies, so the
  // copy, the free hook and the runner all have to be those for tables.
  const zil_rtg_shim_ops &ops = client->shim->ops;
  const Start s{ZIL_RTG_OP_EVENT_TBL_UPD, "event_tbl_upd.async", ops.event_tbl_upd_async != nullptr,
                ops.event_tbl_upd_sync != nullptr, event_tbl_runner};
  return start_event_upd(client, rtable, req_copy, s, ops.event_tbl_upd_async, req, f);
}

// ---- synchronous operations ----

void shim_bind_fini(zil_rtg_client_bind_ctx *client) {
  // The pointer is cleared so that shim_unbind, after a failed bind, sees that there is no bind to
  // undo.
  zil_named_free(client->shim_bind);
  client->shim_bind = nullptr;
}

// Ends the bind at the shim, if one was made, and frees its context in any case. The shim's status
// is traced but not returned, so a refusal does not stop the unbind.
void shim_unbind(zil_rtg_client_bind_ctx *client) {
  ShimCtx *shim = client->shim;
  if (shim != nullptr && client->shim_bind != nullptr) {
    RTG_CHECK_MAGIC(shim, kShimMagic, "SHIM");
    trace_start("unbind", 0, client->clienth, shim);
    // The unbind runs as an argument of trace_end, so it comes between the two traces.
    trace_end("unbind", 0, shim, shim->ops.unbind(shim->info, client->shim_bind));
  }
  shim_bind_fini(client);
}

uint32_t shim_unbind_rtable(zil_rtg_client_bind_ctx *client, RtableCtx *rtable) {
  ShimCtx *shim = client->shim;
  zil_rtg_shim_rtable_ctx *r = rtable->shim_rtable;
  uint32_t rc = 0;
  if (shim != nullptr && r != nullptr) {
    // Copied just before the call, since the shim sees only its own context and the reason is not
    // known when that is made.
    r->unbind_reason = rtable->unbind_reason;
    trace_start("unbind_rtable", 0, client->clienth, shim);
    rc = shim->ops.unbind_rtable(shim->info, client->shim_bind, r);
    trace_end("unbind_rtable", 0, shim, rc);
  }
  // Freed whatever the shim answered: after an error the caller gets the code, but the table has
  // no shim context left to try again with.
  zil_named_free(rtable->shim_rtable);
  rtable->shim_rtable = nullptr;
  return rc;
}

// Lets the shim end an event it reported, given its record. The record is not freed here.
// kNotSupported means that the shim was not called at all.
uint32_t shim_event_dtor(zil_rtg_client_bind_ctx *client, EventCtx *event) {
  ShimCtx *shim = client->shim;
  RTG_CHECK_MAGIC(event, kEventMagic, "EVENT");
  if (shim == nullptr || shim->ops.event_dtor == nullptr) return kNotSupported;
  const RegistrationHold reg(client);
  trace_start("event_dtor", 0, client->clienth, shim);
  const uint32_t rc =
      shim->ops.event_dtor(shim->info, client->shim_bind, reg.reg(), event->record);
  trace_end("event_dtor", 0, shim, rc);
  return rc;
}

// Runs the shim's walk on the calling thread. During it the shim reports routes and tables, and
// those reports are refused unless the event's state is kEventWalked, which the caller has to set
// before coming here.
uint32_t shim_event_walk(zil_rtg_client_bind_ctx *client, EventCtx *event) {
  ShimCtx *shim = client->shim;
  RTG_CHECK_MAGIC(client, kClientMagic, "CLIENT_BIND");
  RTG_CHECK_MAGIC(event, kEventMagic, "EVENT");
  if (shim == nullptr || shim->ops.event_walk == nullptr) return kNotSupported;
  // Held for the whole walk: the client may deregister from its callbacks.
  const RegistrationHold reg(client);
  trace_start("event_walk", 0, client->clienth, shim);
  const uint32_t rc =
      shim->ops.event_walk(shim->info, client->shim_bind, reg.reg(), event->record);
  trace_end("event_walk", 0, shim, rc);
  return rc;
}

// Registers at the shim first and publishes afterwards, so a registration can be found through the
// client only once the shim has accepted it.
uint32_t shim_register_callbacks(zil_rtg_client_bind_ctx *client) {
  ShimCtx *shim = client->shim;
  RTG_CHECK_MAGIC(client, kClientMagic, "CLIENT_BIND");
  if (shim == nullptr || shim->ops.register_callbacks == nullptr) return kNotSupported;
  auto *block = static_cast<RegBlock *>(_zil_named_tcalloc(1, sizeof(RegBlock), kMem));
  if (block == nullptr) {
    RTG_ERROR("RTERROR304", "Failed to allocate callback registration context size %d",
              static_cast<int>(sizeof(zil_rtg_shim_reg_ctx)));
    return kNoMemory;
  }
  // The shim is handed the reg part inside the block, so the block must stay in place for as long
  // as the registration is in use.
  block->reg.clienth = client->clienth;
  trace_start("register_callbacks", 0, client->clienth, shim);
  const uint32_t rc = shim->ops.register_callbacks(shim->info, client->shim_bind, &block->reg);
  trace_end("register_callbacks", 0, shim, rc);
  // A refused registration keeps nothing: the client may register again.
  if (rc != 0)
    zil_named_free(block);
  else
    publish_registration(client, block);
  return rc;
}

// Only tells the shim. The registration context is neither unpublished nor freed here, so that
// remains for the caller whatever the returned status.
uint32_t shim_deregister_callbacks(zil_rtg_client_bind_ctx *client, zil_rtg_shim_reg_ctx *reg) {
  ShimCtx *shim = client->shim;
  RTG_CHECK_MAGIC(client, kClientMagic, "CLIENT_BIND");
  if (shim == nullptr || shim->ops.deregister_callbacks == nullptr) return kNotSupported;
  trace_start("deregister_callbacks", 0, client->clienth, shim);
  const uint32_t rc = shim->ops.deregister_callbacks(shim->info, client->shim_bind, reg);
  trace_end("deregister_callbacks", 0, shim, rc);
  return rc;
}

// Request and result pass through unread; their types are a matter between the caller and the
// shim. The answer is there when this returns, with no future involved.
uint32_t shim_l3_ucast_rtable_find_id(zil_rtg_client_bind_ctx *client, const void *request,
                                      void *result) {
  ShimCtx *shim = client->shim;
  if (shim == nullptr || shim->ops.rtable_find_id == nullptr) return kNotSupported;
  trace_start("l3_ucast.rtable_find_id", 0, client->clienth, shim);
  const uint32_t rc = shim->ops.rtable_find_id(shim->info, client->shim_bind, request, result);
  trace_end("l3_ucast.rtable_find_id", 0, shim, rc);
  return rc;
}

// Takes a table ID rather than a handle, so the table need not be bound by this client.
uint32_t shim_l3_ucast_rtable_get_attr(zil_rtg_client_bind_ctx *client, uint32_t table_id,
                                       void *result) {
  ShimCtx *shim = client->shim;
  if (shim == nullptr || shim->ops.rtable_get_attr == nullptr) return kNotSupported;
  trace_start("l3_ucast.rtable_get_attr", 0, client->clienth, shim);
  const uint32_t rc = shim->ops.rtable_get_attr(shim->info, client->shim_bind, table_id, result);
  trace_end("l3_ucast.rtable_get_attr", 0, shim, rc);
  return rc;
}

}  // namespace zil::rtg

using namespace zil::rtg;

// ---- provide functions ----

uint32_t zil_rtg_shim_provide_bind_result(zil_async_ctx *ctx, uint32_t status) {
  if (ctx == nullptr) return kInvalid;
  zil_async_impl_lock_op(ctx);
  // Read before the provide, after which the request may be gone while the handle is still needed
  // for the status report.
  const auto clienth = static_cast<zil_rtg_clienth>(ctx->family[kClienth]);
  zil_async_impl_unlock_op(ctx);
  // With kNotReady the report below is left out: that client hears of its bind when the shim
  // reports the status itself.
  const uint32_t rc = provide_status(ctx, status);
  // The bind result goes first; a watch then hears that the client is up.
  if (rc == 0 && status == 0) {
    zil_rtg_shim_bind_status st;
    zil_rtg_shim_bind_status_init(&st);
    st.clienth = clienth;
    zil_rtg_shim_report_bind_status(&st);
  }
  return rc;
}

// A null request is refused with kInvalid inside provide_status.
uint32_t zil_rtg_shim_provide_bind_rtable_result(zil_async_ctx *ctx, uint32_t status) {
  return provide_status(ctx, status);
}

namespace {

// The request's route list, for a request not done yet (a late second
// provide must not touch a list its client has taken back).
Rlist *rlist_of_pending(zil_async_ctx *ctx) {
  zil_async_impl_lock_op(ctx);
  // Once done is set the client may have collected the list and be filling it again, so the caller
  // gets null and leaves it alone.
  auto *l = ctx->done == 0 ? reinterpret_cast<Rlist *>(ctx->family[kRlist]) : nullptr;
  zil_async_impl_unlock_op(ctx);
  return l;
}

}  // namespace

// The records are reset before the provide, because delivering the result hands the list back to
// the client, which may reuse it at once.
uint32_t zil_rtg_shim_provide_rtable_upd_result(zil_async_ctx *ctx, uint32_t status) {
  if (ctx == nullptr) return kInvalid;
  // The back end has read the list: its records are reset for the client.
  if (Rlist *l = rlist_of_pending(ctx)) shim_rlist_reset_records(l);
  return provide_status(ctx, status);
}

uint32_t zil_rtg_shim_provide_get_routes_result(zil_async_ctx *ctx, uint32_t status) {
  if (ctx == nullptr) return kInvalid;
  // The list of a request not done yet is checked in the provide's own
  // hold of the op lock.
  return provide_status(ctx, status, [](zil_async_ctx *c) {
    // A request without a list is let through. For one already done the check does not run, so a
    // late provide does not read a list that may have been freed.
    if (auto *l = reinterpret_cast<Rlist *>(c->family[kRlist])) RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
  });
}

uint32_t zil_rtg_shim_provide_event_rte_upd_result(zil_async_ctx *ctx, uint32_t status) {
  return provide_status(ctx, status);
}

uint32_t zil_rtg_shim_provide_event_tbl_upd_result(zil_async_ctx *ctx, uint32_t status) {
  return provide_status(ctx, status);
}

// Ends a request that failed on the way to or inside the shim. Unlike the other provides it sets
// both status words, so the traces show the code as the internal status too; gather uses it with
// kNotFound.
uint32_t zil_rtg_shim_provide_error_result(zil_async_ctx *ctx, uint32_t code) {
  if (ctx == nullptr) return kInvalid;
  return zil::async::provide(ctx, kDelivery, [&](zil_async_ctx *c) {
    c->family[kOpStatus] = code;
    c->family[kInternalStatus] = code;
  });
}

// ---- helpers for shims ----

uint32_t zil_rtg_shim_op_guard(uint32_t op_id, zil_async_ctx **ctx) {
  // Keeps the request and its op id for a shim that works on after its operation returned. Pair it
  // with zil_rtg_shim_op_yield; whatever the failure, the shim gets kNotFound.
  if (ctx == nullptr) return kInvalid;
  return zil_async_impl_op_guard(op_id, ctx) == 0 ? 0 : kNotFound;
}

uint32_t zil_rtg_shim_op_yield(zil_async_ctx *ctx) {
  if (ctx == nullptr) return kInvalid;
  // The counts are in the request, so they are taken before the guard that keeps it is given up.
  // Contexts got through the request's lookups must not be used after this.
  release_counted(ctx);
  zil_async_impl_op_yield(ctx);
  return 0;
}

// Each call counts one more client reference. The pointer is good until the references are
// released, and the shim has no release of its own to make for it.
zil_rtg_shim_bind_ctx *zil_rtg_shim_get_bind_ctx(zil_async_ctx *ctx) {
  if (ctx == nullptr) return nullptr;
  zil_rtg_client_bind_ctx *c = counted_client(ctx, "RTERROR344");
  return c != nullptr ? c->shim_bind : nullptr;
}

// Null stands for a null request, a table that is gone, or a table without a shim context.
zil_rtg_shim_rtable_ctx *zil_rtg_shim_get_rtable_ctx(zil_async_ctx *ctx) {
  return ctx != nullptr ? counted_rtable(ctx) : nullptr;
}

// Counts the client, as zil_rtg_shim_get_bind_ctx does, so using both on one request leaves two
// client references to release.
zil_rtg_shim_reg_ctx *zil_rtg_shim_get_reg_ctx(zil_async_ctx *ctx) {
  return ctx != nullptr ? counted_reg(ctx) : nullptr;
}

// Takes no reference: the list is kept by the request, so the pointer is good only while the
// request is.
void *zil_rtg_shim_get_rlist_ctx(zil_async_ctx *ctx) {
  if (ctx == nullptr) return nullptr;
  zil_async_impl_lock_op(ctx);
  void *rlist = reinterpret_cast<void *>(ctx->family[kShimRlist]);
  zil_async_impl_unlock_op(ctx);
  return rlist;
}

namespace {

// The request copy of an event request of the given opcode.
void *event_copy(zil_async_ctx *ctx, zil_async_opcode opcode, const char *what) {
  if (ctx == nullptr) return nullptr;
  zil_async_impl_lock_op(ctx);
  void *copy = nullptr;
  // The word has other uses: in an update it holds the option copy, and the two event kinds store
  // different records. The opcode has to match before the callers cast it.
  if (ctx->opcode == opcode) {
    copy = reinterpret_cast<void *>(ctx->family[kRequestCopy]);
  } else {
    // Asking for the wrong kind leaves a mark for the traces but does not end the request, which
    // can still be provided normally.
    ctx->family[kInternalStatus] = kNotFound;
    RTG_ERROR("RTERROR347", "Failed to get %s context 0x%x, opcode %d", what, ctx->op_id,
              static_cast<int>(ctx->opcode));
  }
  zil_async_impl_unlock_op(ctx);
  return copy;
}

}  // namespace

zil_rtg_shim_event_rte_req *zil_rtg_shim_get_event_rte_ctx(zil_async_ctx *ctx) {
  return static_cast<zil_rtg_shim_event_rte_req *>(
      event_copy(ctx, ZIL_RTG_OP_EVENT_RTE_UPD, "event rte"));
}

zil_rtg_shim_event_tbl_req *zil_rtg_shim_get_event_tbl_ctx(zil_async_ctx *ctx) {
  return static_cast<zil_rtg_shim_event_tbl_req *>(
      event_copy(ctx, ZIL_RTG_OP_EVENT_TBL_UPD, "event tbl"));
}

// For a shim that has a table handle but no request. The reference is not counted anywhere, so the
// shim has to give it back with zil_rtg_shim_yield_rtable_ctx, once for each success. On failure
// *rtable is left as it was.
uint32_t zil_rtg_shim_get_and_guard_rtable_ctx(uint32_t rtableh,
                                               zil_rtg_shim_rtable_ctx **rtable) {
  if (rtable == nullptr) return kInvalid;
  auto *r = static_cast<RtableCtx *>(
      zil_idm_lookup_and_retain_id(g_rtable_pool.load(std::memory_order_acquire), rtableh));
  if (r == nullptr) {
    RTG_ERROR("RTERROR367", "Failed to get rtable bind context from handle 0x%x, '%s'", rtableh,
              code_text(kNotFound));
    return kNotFound;
  }
  *rtable = r->shim_rtable;
  return 0;
}

// Releases by handle, so the shim need not keep the context pointer for it. Not for contexts from
// zil_rtg_shim_get_rtable_ctx, whose references the request releases.
uint32_t zil_rtg_shim_yield_rtable_ctx(uint32_t rtableh) {
  return zil_idm_release_id(g_rtable_pool.load(std::memory_order_acquire), rtableh);
}

// The client's counterpart, with the same duty: one zil_rtg_shim_yield_bind_ctx for each success.
// *bind may be set to null with a return of 0 when the client has no bind context, and the
// reference is held then as well.
uint32_t zil_rtg_shim_get_and_guard_bind_ctx(zil_rtg_clienth clienth,
                                             zil_rtg_shim_bind_ctx **bind) {
  if (bind == nullptr) return kInvalid;
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR367", "Failed to get client bind context from handle 0x%x, '%s'", clienth,
              code_text(rc));
    return kNotFound;
  }
  *bind = c->shim_bind;
  return 0;
}

// Gives back one reference from zil_rtg_shim_get_and_guard_bind_ctx; a reference counted in a
// request must not be released here.
uint32_t zil_rtg_shim_yield_bind_ctx(zil_rtg_clienth clienth) {
  return zil_idm_release_id(g_client_pool.load(std::memory_order_acquire), clienth);
}

namespace {

// Carries the shim's callback through the client walk, which passes on just one pointer.
struct ShimWalk {
  const zil_rtg_shim_info *info;
  zil_rtg_shim_bind_walk_fn fn;
  void *arg;
};

uint32_t shim_walk_match(zil_rtg_client_bind_ctx *c, void *arg) {
  auto *w = static_cast<ShimWalk *>(arg);
  // A client belongs to the caller when its shim has the very same info record, compared by
  // address. Clients without a shim or a bind context are passed over with 1, and the callback
  // does not hear of them.
  if (c->shim == nullptr || c->shim->info != w->info || c->shim_bind == nullptr) return 1;
  return w->fn(c->shim_bind, w->arg);
}

}  // namespace

// Shows a shim its own clients only, as shim bind contexts, by filtering the walk over all clients
// with shim_walk_match.
uint32_t zil_rtg_shim_walk_bind_ctx(const zil_rtg_shim_info *info, zil_rtg_shim_bind_walk_fn fn,
                                    void *arg) {
  if (info == nullptr || fn == nullptr) return kInvalid;
  ShimWalk w{info, fn, arg};
  return zil_rtg_walk_bind_ctx(shim_walk_match, &w);
}

// Gives shims memory under this layer's tag; it goes back through zil_rtg_shim_free.
void *zil_rtg_shim_malloc(uint32_t size) { return _zil_named_tmalloc(size, kMem); }

void zil_rtg_shim_free(void *p) {
  // Null is accepted and ignored, so a shim can free a pointer it never filled.
  if (p != nullptr) zil_named_free(p);
}
