// Watched queues: FIFOs of caller items behind handles of their own pool,
// whose first item after an idle period posts one report on the registered
// instance. The queue is disarmed by the post and re-armed when its
// consumer sees it empty.
//
// References: the handle holds one (taken at creation). Destroy withdraws
// the handle; when the queue still holds items after a report was posted,
// the handle's reference stays with the record (keep_alive) until a
// dequeue leaves the queue empty, so the consumer can finish.
#include <errno.h>

#include <new>

#include <zil/zil_dm.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_ppm.h>
#include <zil/zil_queue.h>
#include <zil/zil_thread.h>

#include "dm_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_ZDM;
constexpr const char *kMaxKey = "zil.zdm.wq.max.instances";
constexpr int32_t kMaxDefault = 64;

using namespace zil::dm;

// The fields in the record's order, then the library's own.
struct WatchedQueue {
  zil_queue items;
  const char *name;
  uint32_t max_size;
  uint32_t use_mutex;
  zdmh dm;  // 0: not registered
  uint32_t event_id;
  zil_dm_wq_handler handler;  // NULL with dm set: explicit mode
  void *ctx;
  pthread_mutex_t mutex;
  uint32_t armed;
  // The report last posted: its handler and context, or no handler and the
  // event id.
  zil_dm_wq_handler posted_handler;
  uintptr_t posted_arg;
  bool destroyed;
  bool keep_alive;  // the withdrawn handle's reference is still held
};

uint32_t pool() {
  return std::atomic_ref<uint32_t>(zdm_wq_idm_pool).load(std::memory_order_acquire);
}

void zdm_wq_destructor(void *ctx, void *) {
  auto *wq = static_cast<WatchedQueue *>(ctx);
  if (wq->use_mutex) pthread_mutex_destroy(&wq->mutex);
  wq->~WatchedQueue();
  zil_named_free(wq);
}

int make_pool() {
  const zil::ScopedLock hold(&zdm_global_mutex);
  if (pool() != kNoPool) return 0;
  int32_t capacity = kMaxDefault;
  zil_ppm_get_integer(kMaxKey, kMaxDefault, &capacity);
  zil_idm_pool_hdl made = 0;
  if (capacity <= 0 ||
      zil_idm_pool_create("ZDM watched queue id manager", static_cast<uint32_t>(capacity), 0,
                          &made) != 0 ||
      zil_idm_set_destructor(made, zdm_wq_destructor, nullptr) != 0) {
    if (made != 0) zil_idm_pool_destroy(&made);
    ZDM_ERROR("%s no memory", "ZDM140");
    return ENOMEM;
  }
  std::atomic_ref<uint32_t>(zdm_wq_idm_pool).store(made, std::memory_order_release);
  return 0;
}

// A queue retained for a scope: live handles only, or (any) withdrawn ones
// too; its mutex, when it has one, held for the scope or until unlock().
class Held {
 public:
  Held(uint32_t h, bool any) : h_(h) {
    const uint32_t p = pool();
    if (p == kNoPool || h == 0) return;
    wq_ = static_cast<WatchedQueue *>(any ? zil_idm_lookup_and_retain_any_id(p, h)
                                          : zil_idm_lookup_and_retain_id(p, h));
    if (wq_ && wq_->use_mutex) {
      pthread_mutex_lock(&wq_->mutex);
      locked_ = true;
    }
  }
  ~Held() {
    unlock();
    if (wq_) zil_idm_release_id(pool(), h_);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  void unlock() {
    if (locked_) pthread_mutex_unlock(&wq_->mutex);
    locked_ = false;
  }
  WatchedQueue *get() const { return wq_; }
  WatchedQueue *operator->() const { return wq_; }
  explicit operator bool() const { return wq_ != nullptr; }

 private:
  uint32_t h_;
  WatchedQueue *wq_ = nullptr;
  bool locked_ = false;
};

void zdm_watched_queue_fire(zdmh, void *data, uint64_t) {
  const auto h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  Held wq(h, true);
  if (!wq) {
    ZDM_INVALID("ZDM141", "h");
    return;
  }
  const zil_dm_wq_handler handler = wq->posted_handler;
  const uintptr_t arg = wq->posted_arg;
  wq.unlock();
  if (handler)
    handler(h, reinterpret_cast<void *>(arg));
  else
    zil_dm_xd_set(ZIL_DM_XD_WATCHED_QUEUE, static_cast<uint32_t>(arg));
}

// Post a report for the registration; the caller holds the queue's mutex.
int post(WatchedQueue *wq, uint32_t h) {
  wq->posted_handler = wq->handler;
  wq->posted_arg = wq->handler ? reinterpret_cast<uintptr_t>(wq->ctx) : wq->event_id;
  return zil_dm_execute(wq->dm, zdm_watched_queue_fire,
                        reinterpret_cast<void *>(static_cast<uintptr_t>(h)), 0);
}

int wq_register(zdmh dm, uint32_t h, zil_dm_wq_handler handler, void *ctx, bool explicit_mode) {
  if ((!explicit_mode && !handler) || zil_dm_is_handle(dm) == 0) return EINVAL;
  Held wq(h, false);
  if (!wq || wq->destroyed) {
    ZDM_INVALID("ZDM142", "h");
    return EINVAL;
  }
  if (wq->dm != 0 && wq->dm != dm) {
    if (explicit_mode)
      ZDM_ERROR("ZDM ZDM wq xd reg: other zdm already registered");
    else
      ZDM_ERROR("ZDM ZDM wq reg: other zdm already registered");
    return EINVAL;
  }
  if (wq->dm == dm) {
    if (explicit_mode)
      ZDM_ERROR("ZDM ZDM wq xd reg: same zdm already registered");
    else
      ZDM_ERROR("ZDM ZDM wq reg: same zdm already registered");
    return EBUSY;
  }
  wq->dm = dm;
  wq->handler = handler;
  wq->ctx = ctx;
  if (wq->items.count != 0 && post(wq.get(), h) != 0) {
    ZDM_INVALID("ZDM143", "rc");
    return EINVAL;
  }
  return 0;
}

}  // namespace

void zil_dm_watched_queue_attr_init(zil_dm_watched_queue_attr *attr) {
  if (attr) *attr = zil_dm_watched_queue_attr{};
}

int zil_dm_watched_queue_create(const char *name, uint32_t event_id,
                                const zil_dm_watched_queue_attr *attr, uint32_t *handle) {
  if (!handle) {
    ZDM_INVALID("ZDM144", "handle");
    return EINVAL;
  }
  *handle = 0;
  if (make_pool() != 0) return ENOMEM;
  void *mem = _zil_named_tcalloc(1, sizeof(WatchedQueue), kMem);
  if (!mem) {
    ZDM_ERROR("%s no memory", "ZDM145");
    return ENOMEM;
  }
  auto *wq = new (mem) WatchedQueue();
  wq->name = name;
  wq->max_size = attr ? attr->max_size : 0;
  wq->use_mutex = attr && attr->use_mutex ? 1 : 0;
  wq->event_id = event_id;
  wq->armed = 1;
  zil_queue_init(&wq->items, wq->max_size);
  if (wq->use_mutex) {
    const int rc = zil_thread_mutex_init(&wq->mutex, nullptr);
    if (rc != 0) {
      ZDM_ERROR("%s zil_thread_mutex_init rc=%d", "ZDM146", rc);
      wq->~WatchedQueue();
      zil_named_free(wq);
      return rc;
    }
  }
  zil_idm_id id = 0;
  if (zil_idm_get_id(pool(), wq, &id) != 0) {
    ZDM_ERROR("%s no handle", "ZDM147");
    zdm_wq_destructor(wq, nullptr);
    return ENOMEM;
  }
  *handle = id;
  return 0;
}

int zil_dm_watched_queue_destroy(uint32_t *handle) {
  if (!handle) {
    ZDM_INVALID("ZDM148", "handle");
    return EINVAL;
  }
  const uint32_t h = *handle;
  const uint32_t p = pool();
  auto *wq = p == kNoPool || h == 0
                 ? nullptr
                 : static_cast<WatchedQueue *>(zil_idm_lookup_and_retain_id(p, h));
  if (!wq) {
    ZDM_INVALID("ZDM149", "handle");
    return EINVAL;
  }
  if (wq->use_mutex) pthread_mutex_lock(&wq->mutex);
  // Two destroys may both have found the handle before it was withdrawn.
  const bool again = wq->destroyed;
  bool keep = false;
  if (!again) {
    wq->destroyed = true;
    wq->dm = 0;
    wq->handler = nullptr;
    wq->ctx = nullptr;
    // Items after a posted report that the consumer has not yet seen empty:
    // the consumer still comes for them.
    keep = wq->keep_alive = wq->items.count != 0 && !wq->armed;
  }
  if (wq->use_mutex) pthread_mutex_unlock(&wq->mutex);
  if (again) {
    zil_idm_release_id(p, h);
    ZDM_INVALID("ZDM149", "handle");
    return EINVAL;
  }
  // This call's reference goes with the withdrawal; the handle's own goes
  // now, or with the dequeue that empties the queue.
  zil_idm_release_and_withdraw_id(p, h);
  if (!keep) zil_idm_release_id(p, h);
  *handle = 0;
  return 0;
}

int zil_dm_watched_queue_register(zdmh dm, uint32_t wq, zil_dm_wq_handler handler, void *ctx) {
  return wq_register(dm, wq, handler, ctx, false);
}

int zil_dm_watched_queue_xd_register(zdmh dm, uint32_t wq) {
  return wq_register(dm, wq, nullptr, nullptr, true);
}

int zil_dm_watched_queue_deregister(zdmh dm, uint32_t h) {
  if (zil_dm_is_handle(dm) == 0) {
    ZDM_INVALID("ZDM150", "zdm");
    return EINVAL;
  }
  Held wq(h, false);
  if (!wq) {
    ZDM_INVALID("ZDM151", "h");
    return EINVAL;
  }
  if (wq->dm != dm) {
    ZDM_INVALID("ZDM152", "zdm");
    return EINVAL;
  }
  wq->dm = 0;
  wq->handler = nullptr;
  wq->ctx = nullptr;
  return 0;
}

int zil_dm_watched_queue_enqueue(uint32_t h, void *item) {
  if (!item) {
    ZDM_INVALID("ZDM153", "wq_handle");
    return EINVAL;
  }
  Held wq(h, false);
  if (!wq || wq->destroyed) {
    ZDM_INVALID("ZDM154", "wq_handle");
    return EINVAL;
  }
  // The container never refuses for its bound: the bound is this queue's.
  if (zil_queue_full(&wq->items) || !zil_queue_enqueue(&wq->items, item)) {
    ZDM_INVALID("ZDM155", "p");
    return EINVAL;
  }
  if (wq->dm == 0 || !wq->armed) return 0;
  const int rc = post(wq.get(), h);
  if (rc != 0) {
    zil_queue_unqueue(&wq->items, item);
    return rc;
  }
  wq->armed = 0;
  return 0;
}

int zil_dm_watched_queue_dequeue(uint32_t h, void **out) {
  if (!out) {
    ZDM_INVALID("ZDM156", "wq_handle");
    return EINVAL;
  }
  Held wq(h, true);
  if (!wq) {
    ZDM_INVALID("ZDM157", "wq_handle");
    return EINVAL;
  }
  void *item = zil_queue_dequeue(&wq->items);
  if (!item) wq->armed = 1;
  // The dequeue that leaves a destroyed queue empty gives back the handle's
  // reference; the record goes when this call's own reference does.
  const bool last = wq->keep_alive && wq->items.count == 0;
  if (last) wq->keep_alive = false;
  wq.unlock();
  if (last) zil_idm_release_id(pool(), h);
  if (!item) return EAGAIN;
  *out = item;
  return 0;
}

int zil_dm_watched_queue_peek_head(uint32_t h, void **out) {
  Held wq(h, true);
  if (!out || !wq) {
    ZDM_INVALID("ZDM158", "wq");
    return EINVAL;
  }
  void *item = zil_queue_peek_head(&wq->items);
  if (!item) return EAGAIN;
  *out = item;
  return 0;
}

uint32_t zil_dm_watched_queue_empty(uint32_t h) {
  Held wq(h, true);
  if (!wq) return 1;
  const uint32_t empty = wq->items.count == 0 ? 1 : 0;
  wq->armed = empty;
  return empty;
}

uint32_t zil_dm_watched_queue_full(uint32_t h) {
  Held wq(h, true);
  return wq && zil_queue_full(&wq->items) ? 1 : 0;
}

int zil_dm_watched_queue_get_size(uint32_t h, uint32_t *out) {
  Held wq(h, true);
  if (!out || !wq) {
    ZDM_INVALID("ZDM159", "h");
    return EINVAL;
  }
  *out = wq->items.count;
  return 0;
}

int zil_dm_watched_queue_get_id(uint32_t h, uint32_t *out) {
  Held wq(h, true);
  if (!out || !wq) {
    ZDM_INVALID("ZDM160", "h");
    return EINVAL;
  }
  *out = wq->event_id;
  return 0;
}

int zil_dm_watched_queue_set_id(uint32_t h, uint32_t id) {
  Held wq(h, false);
  if (!wq) {
    ZDM_INVALID("ZDM161", "h");
    return EINVAL;
  }
  wq->event_id = id;
  return 0;
}

const char *zil_dm_watched_queue_get_name(uint32_t h) {
  Held wq(h, true);
  return wq ? wq->name : nullptr;
}
