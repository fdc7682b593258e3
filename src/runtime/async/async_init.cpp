// Start-up, draining and shut-down of the machinery: its two private
// dispatch managers and the pool of op ids.
#include <zil/zil_async.h>
#include <zil/zil_dm.h>
#include <zil/zil_idm.h>
#include <zil/zil_thread.h>
#include <zil/zil_time.h>

#include "async_int.h"
#include "thread_int.h"

namespace {

using namespace zil::async;

constexpr const char *kAsyncZdmName = "ZIL Async ZDM";
constexpr const char *kSyncZdmName = "ZIL Sync ZDM";
constexpr const char *kPoolName = "ZIL Request IDs";

constexpr uint32_t kDrainPollMs = 10;
constexpr uint32_t kDrainMaxSleeps = 400;
// After the shut-down has ended every request, only woken waiters and
// providers finishing a call still hold references; they give them back
// at once, so this wait is short.
constexpr uint32_t kReleasePollMs = 1;
constexpr uint32_t kReleaseMaxSleeps = 200;

// One private dispatch manager served by exactly one pool thread.
uint32_t create_zdm(const char *name, zdmh *out) {
  zil_dm_threadpool_attr pool_attr;
  if (int rc = zil_dm_threadpool_attr_init(&pool_attr); rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR015", "Failed to init thread pool attrs for ZDM '%s', '%s'", name,
                    errno_text(rc));
    return kErrBase | static_cast<uint32_t>(rc);
  }
  zil_thread_attr thread_attr;
  if (int rc = zil_thread_attr_init(&thread_attr); rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR030", "Failed to init thread attrs for ZDM '%s', '%s'", name,
                    errno_text(rc));
    return kErrBase | static_cast<uint32_t>(rc);
  }
  int rc = 0;
  if (zil::thread::is_nrt_process()) {
    rc = zil_thread_attr_setsched_mode(&thread_attr, ZIL_THREAD_SCHED_NON_PREEMPTIVE);
    if (rc != 0)
      ZIL_ASYNC_ERROR("ADERROR031", "Failed to set sched mode for ZDM '%s', '%s'", name,
                      errno_text(rc));
  }
  zdmh h = 0;
  if (rc == 0) {
    rc = zil_dm_create(&h, name, 1);
    if (rc != 0)
      ZIL_ASYNC_ERROR("ADERROR016", "Failed to create ZDM '%s', '%s'", name, errno_text(rc));
  }
  if (rc == 0) {
    pool_attr.min_wait = 1;
    pool_attr.max_wait = 1;
    pool_attr.max = 1;
    rc = zil_dm_threadpool_create(h, 0, &pool_attr, &thread_attr);
    if (rc != 0) {
      ZIL_ASYNC_ERROR("ADERROR017", "Failed to create thread pool for ZDM '%s', '%s'", name,
                      errno_text(rc));
      zil_dm_destroy(&h);
    }
  }
  // The pool never starts a second thread, so it needs the attributes no
  // longer.
  if (int drc = zil_thread_attr_destroy(&thread_attr); drc != 0)
    ZIL_ASYNC_ERROR("ADERROR031", "Failed to destroy thread attrs for ZDM '%s', '%s'", name,
                    errno_text(drc));
  if (rc != 0) return kErrBase | static_cast<uint32_t>(rc);
  *out = h;
  return 0;
}

void destroy_zdm(std::atomic<zdmh> &word) {
  zdmh h = word.load(std::memory_order_acquire);
  if (h != 0 && zil_dm_is_handle(h) != 0) zil_dm_destroy(&h);
  word.store(0, std::memory_order_release);
}

// Poll the number of op ids in use until it is 0 or max_sleeps sleeps have
// passed. Returns the sleeps and the last count; false when the pool cannot
// count.
bool poll_in_use(zil_idm_pool_hdl pool, uint32_t poll_ms, uint32_t max_sleeps,
                 uint32_t *sleeps, uint32_t *count, bool trace) {
  *sleeps = 0;
  for (;;) {
    if (uint32_t rc = zil_idm_get_count(pool, count); rc != 0) {
      ZIL_ASYNC_ERROR("ADERROR018", "failed to get count from async ID pool 0x%x, %s", pool,
                      code_text(rc));
      return false;
    }
    if (trace && *sleeps == 0)
      ZIL_ASYNC_EVENT("ADEVENT006", "async finishing, %d async ops remain",
                      static_cast<int>(*count));
    if (*count == 0 || *sleeps == max_sleeps) return true;
    zil_time_sleep(poll_ms);
    ++*sleeps;
  }
}

// End every request still outstanding without a result: waiters wake with
// kNotFound, callbacks never run, and the creation references go.
void end_outstanding() {
  zil_idm_id pool_id = 0;
  while (Record *r = walk_next_and_retain(&pool_id)) {
    settle_without_result(r, kNotFound);
    end_request(r);
    release(r);
  }
}

}  // namespace

uint32_t zil_async_impl_init(uint32_t) {
  if (g_pool.load(std::memory_order_acquire) != ZIL_IDM_NO_POOL) return 0;
  g_stopping.store(false, std::memory_order_release);
  zdmh async_zdm = 0;
  zdmh sync_zdm = 0;
  if (uint32_t rc = create_zdm(kAsyncZdmName, &async_zdm); rc != 0) return rc;
  if (uint32_t rc = create_zdm(kSyncZdmName, &sync_zdm); rc != 0) {
    zil_dm_destroy(&async_zdm);
    return rc;
  }
  // One page of 512 slots: pool identifiers stay within bits 0-9.
  zil_idm_pool_hdl pool = ZIL_IDM_NO_POOL;
  uint32_t rc = zil_idm_pool_create_by_slots(kPoolName, 1, ZIL_ASYNC_MAX_OPS, 1, &pool);
  if (rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR009", "Failed to create ID pool size %d, '%s'",
                    static_cast<int>(ZIL_ASYNC_MAX_OPS), code_text(rc));
  } else if (rc = zil_idm_set_destructor(pool, destroy_ctx, nullptr); rc != 0) {
    ZIL_ASYNC_ERROR("ADERROR010", "Failed to set ID pool ctor, '%s'", code_text(rc));
    zil_idm_pool_destroy(&pool);
  }
  if (rc != 0) {
    zil_dm_destroy(&sync_zdm);
    zil_dm_destroy(&async_zdm);
    return rc;
  }
  g_async_zdm.store(async_zdm, std::memory_order_release);
  g_sync_zdm.store(sync_zdm, std::memory_order_release);
  g_pool.store(pool, std::memory_order_release);
  zil::dt::buffer_get(&event_buffer, kEventBufferName, nullptr, kEventBufferSize);
  ZIL_ASYNC_EVENT("ADEVENT001", "Created ID pool 0x%x, size %d", pool,
                  static_cast<int>(ZIL_ASYNC_MAX_OPS));
  ZIL_ASYNC_EVENT("ADEVENT004", "async processing inited");
  return 0;
}

void zil_async_impl_drain_ops(void) {
  const zil_idm_pool_hdl pool = g_pool.load(std::memory_order_acquire);
  uint32_t sleeps = 0;
  uint32_t count = 0;
  if (!poll_in_use(pool, kDrainPollMs, kDrainMaxSleeps, &sleeps, &count, true)) return;
  ZIL_ASYNC_EVENT("ADEVENT006", "async drained after %d retries every %dms, %d async ops remain",
                  static_cast<int>(sleeps), static_cast<int>(kDrainPollMs),
                  static_cast<int>(count));
  zil_idm_id pool_id = 0;
  while (Record *r = walk_next_and_retain(&pool_id)) {
    ZIL_ASYNC_EVENT("ADEVENT999", "OP ID 0x%x remains", r->ctx.op_id);
    release(r);
  }
}

void zil_async_impl_fini(void) {
  ZIL_ASYNC_EVENT("ADEVENT005", "async fini start");
  g_stopping.store(true, std::memory_order_release);
  // Let the jobs still queued run, skipping their operations, so that each
  // gives its reference back before its dispatch manager goes.
  run_queued_jobs();
  destroy_zdm(g_sync_zdm);
  destroy_zdm(g_async_zdm);
  zil_idm_pool_hdl pool = g_pool.load(std::memory_order_acquire);
  if (pool != ZIL_IDM_NO_POOL) {
    end_outstanding();
    uint32_t sleeps = 0;
    uint32_t count = 0;
    poll_in_use(pool, kReleasePollMs, kReleaseMaxSleeps, &sleeps, &count, false);
    g_pool.store(ZIL_IDM_NO_POOL, std::memory_order_release);
    zil_idm_pool_destroy(&pool);
  }
  g_stopping.store(false, std::memory_order_release);
  ZIL_ASYNC_EVENT("ADEVENT005", "async fini end");
}

zdmh zil_async_impl_get_zdm(void) {
  if (g_pool.load(std::memory_order_acquire) == ZIL_IDM_NO_POOL) return 0;
  return g_async_zdm.load(std::memory_order_acquire);
}
