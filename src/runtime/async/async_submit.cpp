// Submitted operations: the job on "ZIL Sync ZDM" that runs a request's
// operation and post function.
#include <zil/zil_async.h>
#include <zil/zil_dm.h>
#include <zil/zil_idm.h>
#include <zil/zil_thread.h>

#include <pthread.h>

#include "async_int.h"
#include "lock_int.h"

namespace zil::async {

namespace {

// The job holds a reference of its own from submit until it has run, so its
// op id keeps naming this request (the slot cannot pass to a later request
// meanwhile); that reference serves as the operation's guard.
void op_job(zdmh, void *data, uint64_t modifier) {
  const auto op_id = static_cast<uint32_t>(modifier);
  void *found = nullptr;
  if (zil_idm_id_to_ctx(g_pool.load(std::memory_order_acquire), pool_id_of(op_id), &found) != 0)
    return;
  auto *r = static_cast<Record *>(found);
  zil_async_ctx *ctx = &r->ctx;
  // A discarded request's operation does not run, nor does any during the
  // shut-down: the families behind them may be finalised already.
  if (r->ended.load(std::memory_order_acquire) == 0 &&
      !g_stopping.load(std::memory_order_acquire)) {
    ctx->op_fn(ctx, data);
    if (ctx->post_fn != nullptr) ctx->post_fn(ctx);
  }
  zil_async_impl_op_yield(ctx);
}

struct Fence {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool passed = false;
};

void fence_job(zdmh, void *data, uint64_t) {
  auto *f = static_cast<Fence *>(data);
  const zil::ScopedLock hold(&f->mutex);
  f->passed = true;
  pthread_cond_signal(&f->cond);
}

}  // namespace

void run_queued_jobs() {
  const zdmh sync = g_sync_zdm.load(std::memory_order_acquire);
  if (sync == 0) return;
  Fence f;
  // The one thread runs jobs in order: once the fence has run, so has every
  // job queued before it.
  if (zil_dm_execute(sync, fence_job, &f, 0) != 0) return;
  zil::ScopedLock hold(&f.mutex);
  while (!f.passed) zil_thread_cond_wait(&f.cond, &f.mutex);
  hold.unlock();
  pthread_cond_destroy(&f.cond);
  pthread_mutex_destroy(&f.mutex);
}

}  // namespace zil::async

using namespace zil::async;

uint32_t zil_async_impl_submit(zil_async_ctx *ctx, zil_async_post_fn post, zil_async_op_fn op,
                               void *data) {
  if (ctx == nullptr || op == nullptr) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_NULL_ARGUMENT);
    return kInvalid;
  }
  const zdmh sync = g_sync_zdm.load(std::memory_order_acquire);
  if (sync == 0 || g_stopping.load(std::memory_order_acquire)) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_SUBMIT_FAILED, ctx->op_id, static_cast<int>(ctx->opcode),
                      code_text(kInvalid));
    return kInvalid;
  }
  const uint32_t op_id = ctx->op_id;
  Record *r = lookup_and_retain(op_id);
  if (r == nullptr) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_SUBMIT_FAILED, op_id, static_cast<int>(ctx->opcode),
                      code_text(kNotFound));
    return kNotFound;
  }
  zil_async_impl_lock_op(ctx);
  ctx->submitted = 1;
  ctx->post_fn = post;
  ctx->op_fn = op;
  zil_async_impl_unlock_op(ctx);
  if (int rc = zil_dm_execute(sync, op_job, data, op_id); rc != 0) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_SUBMIT_FAILED, op_id, static_cast<int>(ctx->opcode),
                      errno_text(rc));
    release(r);
    return kErrBase | static_cast<uint32_t>(rc);
  }
  return 0;
}
