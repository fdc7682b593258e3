// Request contexts: creation, references, the end of a request and the
// pool's destructor.
#include <zil/zil_async.h>
#include <zil/zil_cerr.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_thread.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "async_int.h"

namespace zil::async {

zil_dt_buffer_hdl *event_buffer = nullptr;

constexpr uint32_t kMem = ZIL_MEM_ASYNC;

namespace {

// Generation of each pool slot (index = pool identifier), advanced for each
// request that takes the slot; 1..255, so an op id is never just a pool id.
// A slot's entries are written only by the request that holds the slot, and
// the pool's mutex orders one holder after the next.
uint8_t g_generation[ZIL_ASYNC_MAX_OPS + 1];

uint32_t next_op_id(uint32_t pool_id) {
  uint8_t &g = g_generation[pool_id];
  g = static_cast<uint8_t>(g % 255 + 1);
  return (uint32_t{g} << kGenerationShift) | pool_id;
}

void free_record(Record *r) {
  zil_async_ctx *ctx = &r->ctx;
  if (int rc = pthread_mutex_destroy(&ctx->op_lock); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR002", "mutex destroy failed, '%s'", errno_text(rc));
  if (int rc = pthread_cond_destroy(&ctx->wait_cond); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR006", "condvar destroy failed, '%s'", errno_text(rc));
  if (ctx->free_fn != nullptr) ctx->free_fn(ctx, ctx->family[ZIL_ASYNC_FAMILY_WORDS - 1]);
  r->~Record();
  zil_named_free(r);
}

}  // namespace

std::atomic<zil_idm_pool_hdl> g_pool{ZIL_IDM_NO_POOL};
std::atomic<zdmh> g_async_zdm{0};
std::atomic<zdmh> g_sync_zdm{0};
std::atomic<bool> g_stopping{false};

void destroy_ctx(void *ctx, void *) {
  auto *r = static_cast<Record *>(ctx);
  ZIL_ASYNC_EVENT("ADEVENT008", "OP ID 0x%x opcode %d being freed", r->ctx.op_id,
                  static_cast<int>(r->ctx.opcode));
  free_record(r);
}

const char *errno_text(int e) {
  const char *text = strerrordesc_np(e);
  return text != nullptr ? text : "unknown error";
}

const char *code_text(uint32_t code) { return cerr_strerror(code); }

Record *walk_next_and_retain(zil_idm_id *pool_id) {
  const zil_idm_pool_hdl pool = g_pool.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL) return nullptr;
  for (;;) {
    auto *r = static_cast<Record *>(zil_idm_lookup_next_and_retain(pool, *pool_id, pool_id));
    if (r == nullptr) return nullptr;
    // A context still being created is not a request yet.
    if (r->live_op_id.load(std::memory_order_acquire) != 0) return r;
    zil_idm_release_id(pool, *pool_id);
  }
}

Record *lookup_and_retain(uint32_t op_id) {
  if ((op_id & kForeignBits) != 0 || (op_id >> kGenerationShift) == 0) return nullptr;
  const zil_idm_pool_hdl pool = g_pool.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL) return nullptr;
  auto *r = static_cast<Record *>(zil_idm_lookup_and_retain_id(pool, pool_id_of(op_id)));
  if (r == nullptr) return nullptr;
  // The slot may hold a later request than the one this op id named.
  if (r->live_op_id.load(std::memory_order_acquire) != op_id) {
    zil_idm_release_id(pool, pool_id_of(op_id));
    return nullptr;
  }
  return r;
}

uint32_t release(Record *r) {
  return zil_idm_release_id(g_pool.load(std::memory_order_acquire), pool_id_of(r->ctx.op_id));
}

uint32_t end_request(Record *r) {
  if (r->ended.exchange(1, std::memory_order_acq_rel) != 0) return kAlreadyEnded;
  return zil_idm_release_and_withdraw_id(g_pool.load(std::memory_order_acquire),
                                         pool_id_of(r->ctx.op_id));
}

}  // namespace zil::async

using namespace zil::async;

uint32_t zil_async_impl_create_ctx(zil_async_opcode opcode, const zil_async_req *req,
                                   future *out, zil_async_ctx **ctx) {
  if (req == nullptr || out == nullptr || ctx == nullptr) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_NULL_ARGUMENT);
    return kInvalid;
  }
  *ctx = nullptr;
  const zil_idm_pool_hdl pool = g_pool.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL || g_stopping.load(std::memory_order_acquire)) return kNotFound;

  void *mem = _zil_named_tcalloc(1, sizeof(Record), kMem);
  if (mem == nullptr) {
    ZIL_ASYNC_ERROR("ADERROR019", "Failed to allocate async context, size %d",
                    static_cast<int>(sizeof(Record)));
    return kNoMemory;
  }
  auto *r = new (mem) Record{};
  zil_async_ctx *c = &r->ctx;
  // A request whose lock or condition is unusable could never be waited
  // for or settled safely: refuse it. The op lock's holds are short, and
  // its provider and its waiter run on two threads that meet on it when a
  // result arrives: one that finds it taken spins a little before it
  // sleeps, instead of a futex round trip.
  pthread_mutexattr_t spinning;
  pthread_mutexattr_init(&spinning);
  pthread_mutexattr_settype(&spinning, PTHREAD_MUTEX_ADAPTIVE_NP);
  const int lock_rc = zil_thread_mutex_init(&c->op_lock, &spinning);
  pthread_mutexattr_destroy(&spinning);
  if (int rc = lock_rc; rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR001", "mutex init failed, '%s'", errno_text(rc));
    r->~Record();
    zil_named_free(r);
    return kErrBase | static_cast<uint32_t>(rc);
  }
  if (int rc = pthread_cond_init(&c->wait_cond, nullptr); rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR005", "condvar init failed, '%s'", errno_text(rc));
    pthread_mutex_destroy(&c->op_lock);
    r->~Record();
    zil_named_free(r);
    return kErrBase | static_cast<uint32_t>(rc);
  }
  c->opcode = opcode;
  c->callback = req->callback;
  c->user1 = req->user1;
  c->user2 = req->user2;

  zil_idm_id pool_id = 0;
  if (uint32_t rc = zil_idm_get_id(pool, r, &pool_id); rc != 0) {
    char used[16] = "?";
    uint32_t count = 0;
    if (zil_idm_get_count(pool, &count) == 0) snprintf(used, sizeof used, "%u", count);
    ZIL_ASYNC_ERROR("ADERROR020", "Failed to allocate ID for operation %d, '%s', %s IDs used",
                    static_cast<int>(opcode), code_text(rc), used);
    free_record(r);
    return rc;
  }
  c->op_id = next_op_id(pool_id);
  r->live_op_id.store(c->op_id, std::memory_order_release);
  *out = future{c->op_id, opcode, c->user1, c->user2};
  *ctx = c;
  return 0;
}

uint32_t zil_async_impl_discard_ctx(zil_async_ctx *ctx) {
  if (ctx == nullptr) return kInvalid;
  const uint32_t op_id = ctx->op_id;
  const uint32_t rc = end_request(record_of(ctx));
  if (rc != 0)
    ZIL_ASYNC_ERROR("ADERROR028", "OP ID 0x%x failed to be withdrawn, '%s'", op_id, code_text(rc));
  return rc;
}

void zil_async_impl_withdrawn_ctx(zil_async_ctx *ctx) {
  if (ctx == nullptr) return;
  Record *r = record_of(ctx);
  const uint32_t op_id = ctx->op_id;
  const zil_async_opcode opcode = ctx->opcode;
  zil_async_impl_unlock_op(ctx);
  // Read what the traces need first: the caller's reference may be the last.
  if (uint32_t rc = end_request(r); rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR024", "OP ID 0x%x failed to be withdrawn, '%s'", op_id,
                    code_text(rc));
  } else {
    ZIL_ASYNC_EVENT("ADEVENT009", "OP ID 0x%x opcode %d withdrawn", op_id,
                    static_cast<int>(opcode));
  }
  if (uint32_t rc = release(r); rc != 0)
    ZIL_ASYNC_ERROR("ADERROR025", "OP ID 0x%x failed to be released, '%s'", op_id,
                    code_text(rc));
}

uint32_t zil_async_req_init(zil_async_req *req) {
  if (req == nullptr) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_NULL_ARGUMENT);
    return kInvalid;
  }
  *req = zil_async_req{ZIL_ASYNC_REQ_MAGIC, nullptr, 0, 0};
  return 0;
}

uint32_t zil_async_get_stats(zil_async_stats *stats) {
  if (stats == nullptr) {
    ZIL_DT_ERROR_TEXT(ZIL_ASYNC_NULL_ARGUMENT);
    return kInvalid;
  }
  *stats = zil_async_stats{ZIL_ASYNC_MAX_OPS, 0};
  const zil_idm_pool_hdl pool = g_pool.load(std::memory_order_acquire);
  if (pool == ZIL_IDM_NO_POOL) return 0;
  uint32_t count = 0;
  if (uint32_t rc = zil_idm_get_count(pool, &count); rc != 0) return rc;
  stats->in_use = count;
  return 0;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_async_req) == 16);
static_assert(sizeof(future) == 16);
#endif
