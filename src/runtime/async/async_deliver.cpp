// Waking the waiters of a request, waiting for a result, and settling the
// requests of a client that goes away.
#include <zil/zil_async.h>
#include <zil/zil_idm.h>
#include <zil/zil_thread.h>

#include <pthread.h>

#include "async_int.h"

namespace zil::async {

bool settle_without_result(Record *r, uint32_t wait_result) {
  zil_async_ctx *ctx = &r->ctx;
  zil_async_impl_lock_op(ctx);
  const bool settled = ctx->done == 0;
  if (settled) {
    ctx->done = 1;
    r->wait_result = wait_result;
    zil_async_impl_signal_op(ctx);
  }
  zil_async_impl_unlock_op(ctx);
  return settled;
}

}  // namespace zil::async

using namespace zil::async;

uint32_t zil_async_impl_signal_op(zil_async_ctx *ctx) {
  if (ctx == nullptr) return 0;
  ZIL_ASYNC_EVENT("ADEVENT010", "OP ID 0x%x opcode %d signaled", ctx->op_id,
                  static_cast<int>(ctx->opcode));
  // Several threads may wait on one future: wake them all.
  if (int rc = pthread_cond_broadcast(&ctx->wait_cond); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR007", "condvar signal failed, '%s'", errno_text(rc));
  return 0;
}

uint32_t zil_async_wait(const future *f) {
  if (f == nullptr) {
    ZIL_ASYNC_ERROR("ADERROR012", "NULL future argument");
    return kInvalid;
  }
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_async_impl_retain_and_lock_ctx(f->op_id, &ctx); rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR013", "Failed to lookup op ID 0x%x opcode %d in zil_async_wait, '%s'",
                    f->op_id, static_cast<int>(f->opcode), code_text(rc));
    return rc;
  }
  uint32_t result = 0;
  if (ctx->callback != nullptr) {
    ZIL_ASYNC_ERROR("ADERROR014", "OP ID 0x%x opcode %d trying wait while set for callback",
                    ctx->op_id, static_cast<int>(ctx->opcode));
    result = kCallbackSet;
  } else {
    ZIL_ASYNC_EVENT("ADEVENT002", "OP ID 0x%x opcode %d before wait", ctx->op_id,
                    static_cast<int>(ctx->opcode));
    while (ctx->done == 0) {
      if (int rc = zil_thread_cond_wait(&ctx->wait_cond, &ctx->op_lock); rc != 0)
        ZIL_ASYNC_ERROR("ADERROR008", "condvar wait failed, '%s'", errno_text(rc));
    }
    ZIL_ASYNC_EVENT("ADEVENT003", "OP ID 0x%x opcode %d after wait", ctx->op_id,
                    static_cast<int>(ctx->opcode));
    result = record_of(ctx)->wait_result;
  }
  zil_async_impl_release_and_unlock_ctx(ctx);
  return result;
}

void zil_async_impl_walk_and_cleanup(zil_async_match_fn match, void *arg) {
  if (match == nullptr) return;
  zil_idm_id pool_id = 0;
  while (Record *r = walk_next_and_retain(&pool_id)) {
    zil_async_ctx *ctx = &r->ctx;
    // The family may still be filling a new request's words: match reads
    // them under the op lock, as the family writes them.
    zil_async_impl_lock_op(ctx);
    const bool selected = match(ctx, arg) != 0;
    zil_async_impl_unlock_op(ctx);
    if (selected) {
      // Marking it done also turns away a provider that guarded it before
      // this walk. A request without a callback and without a result would
      // otherwise look like a success with empty result words: end it, after
      // waking its waiters; one whose result is there stays to be collected.
      const bool settled = settle_without_result(r, 0);
      if (ctx->callback != nullptr || settled) zil_async_impl_discard_ctx(ctx);
    }
    const uint32_t op_id = ctx->op_id;
    if (uint32_t rc = release(r); rc != 0)
      ZIL_ASYNC_ERROR("ADERROR029", "OP ID 0x%x failed to be released, '%s'", op_id,
                      code_text(rc));
  }
}
