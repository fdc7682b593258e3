// Private to the network families' shim layers (routing, policy, interfaces)
// and the asynchronous request machinery: the end that every provide
// function of a family shares. Never installed.
//
// A provide function stores its result words and delivers the result once:
//
//   uint32_t provide_bind_result(zil_async_ctx *ctx, uint32_t status) {
//     return zil::async::provide(ctx, kRtgDelivery, [&](zil_async_ctx *c) {
//       c->family[kOpStatus] = status;
//     });
//   }
//
// The sequence, whose order the families must not vary: take the op lock;
// refuse a request that is done already (0xA0000072, the client is not
// called twice); store the result words and set done, under the op lock;
// then, without a callback, wake the waiters and release the op lock; with
// a callback, release the op lock first and either call the callback on
// this thread (a client without a dispatch instance) or queue the result to
// the client's dispatch instance, discarding the request when that fails
// (its callback never runs, its _get_result is refused).
//
// It calls only the exported entries of the machinery and the dispatch
// manager, and the trace macros.
#pragma once

#include <zil/zil_async.h>
#include <zil/zil_dm.h>

#include <cstdint>

#include "dt_log_int.h"
#include "status_int.h"

namespace zil::async {

// How one family's results reach its clients.
struct Delivery {
  // The family's tag for "Result for operation ID 0x%x opcode %d already
  // provided", the text every family traces for a second provide.
  const char *provided_twice_tag;
  // The dispatch instance of the request's client, read with the op lock
  // held; 0 when the client gave none.
  zdmh (*client_zdm)(const zil_async_ctx *ctx);
  // Queue a job that calls callback with f on the client's dispatch
  // instance (through the family's client job queue); runs after the op
  // lock was released. Returns 0, or the error after tracing it with the
  // family's own tag; the request is then discarded.
  uint32_t (*queue)(zil_async_ctx *ctx, zdmh client, zil_async_callback callback,
                    const future &f);
};

// Store the result of a guarded request with store(ctx) (op lock held,
// request not done yet) and deliver it once, as described above.
// Returns: 0; 0xA0000072 when the result was provided before (nothing
// stored); the queue's error (the request discarded).
template <class Store>
uint32_t provide(zil_async_ctx *ctx, const Delivery &delivery, Store &&store) {
  zil_async_impl_lock_op(ctx);
  const future f{ctx->op_id, ctx->opcode, ctx->user1, ctx->user2};
  if (ctx->done != 0) {
    zil_async_impl_unlock_op(ctx);
    ZIL_DT_ERROR(delivery.provided_twice_tag,
                 "Result for operation ID 0x%x opcode %d already provided", f.op_id,
                 static_cast<int>(f.opcode));
    return status::kAlready;
  }
  store(ctx);
  ctx->done = 1;
  const zil_async_callback callback = ctx->callback;
  if (callback == nullptr) {
    zil_async_impl_signal_op(ctx);
    zil_async_impl_unlock_op(ctx);
    return 0;
  }
  const zdmh client = delivery.client_zdm(ctx);
  zil_async_impl_unlock_op(ctx);
  if (client == 0) {
    callback(&f);
    return 0;
  }
  if (const uint32_t rc = delivery.queue(ctx, client, callback, f); rc != 0) {
    zil_async_impl_discard_ctx(ctx);
    return rc;
  }
  return 0;
}

}  // namespace zil::async
