// Reaching a request by op id: the provider's guard and yield, the result
// fetch's retain and lock, and the op lock.
#include <zil/zil_async.h>

#include <pthread.h>

#include "async_int.h"

using namespace zil::async;

// On success the caller owns one reference, to be given back with zil_async_impl_op_yield; the op
// lock is not taken here. On kNotFound *ctx is nullptr and nothing is owed.
uint32_t zil_async_impl_op_guard(uint32_t op_id, zil_async_ctx **ctx) {
  if (ctx == nullptr) return kInvalid;
  Record *r = lookup_and_retain(op_id);
  *ctx = r != nullptr ? &r->ctx : nullptr;
  if (r == nullptr) {
    ZIL_ASYNC_ERROR("ADERROR026", "Failed to guard operation ID 0x%x", op_id);
    return kNotFound;
  }
  return 0;
}

// Also drops the reference that zil_async_impl_submit took for its job, since op_job ends here.
uint32_t zil_async_impl_op_yield(zil_async_ctx *ctx) {
  if (ctx == nullptr) return kInvalid;
  // Copied first, because the release may free the context before the trace needs them.
  const uint32_t op_id = ctx->op_id;
  const zil_async_opcode opcode = ctx->opcode;
  const uint32_t rc = release(record_of(ctx));
  if (rc != 0)
    ZIL_ASYNC_ERROR("ADERROR027", "Failed to yield operation ID 0x%x opcode %d, '%s'", op_id,
                    static_cast<int>(opcode), code_text(rc));
  return rc;
}

uint32_t zil_async_impl_retain_and_lock_ctx(uint32_t op_id, zil_async_ctx **ctx) {
  if (ctx == nullptr) return kInvalid;
  Record *r = lookup_and_retain(op_id);
  if (r == nullptr) {
    *ctx = nullptr;
    ZIL_ASYNC_ERROR("ADERROR022", "Failed to lookup op ID 0x%x", op_id);
    return kNotFound;
  }
  // The reference is taken before blocking on the mutex, so the context cannot be freed during the
  // wait.
  zil_async_impl_lock_op(&r->ctx);
  *ctx = &r->ctx;
  return 0;
}

void zil_async_impl_release_and_unlock_ctx(zil_async_ctx *ctx) {
  if (ctx == nullptr) return;
  const uint32_t op_id = ctx->op_id;
  // Unlock before releasing: the mutex lies inside the context, which the last release frees.
  zil_async_impl_unlock_op(ctx);
  if (uint32_t rc = release(record_of(ctx)); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR023", "Failed to release operation ID 0x%x, '%s'", op_id,
                    code_text(rc));
}

void zil_async_impl_lock_op(zil_async_ctx *ctx) {
  if (ctx == nullptr) return;
  // pthread calls return their error instead of setting errno, so rc itself is translated.
  if (int rc = pthread_mutex_lock(&ctx->op_lock); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR003", "mutex lock failed, '%s'", errno_text(rc));
}

void zil_async_impl_unlock_op(zil_async_ctx *ctx) {
  if (ctx == nullptr) return;
  if (int rc = pthread_mutex_unlock(&ctx->op_lock); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR004", "mutex unlock failed, '%s'", errno_text(rc));
}
