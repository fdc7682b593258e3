// Thread pools of an instance: threads that wait and dispatch in a loop,
// growing one at a time when the idle ones are used up and ending when too
// many are idle or the instance is destroyed.
#include <errno.h>
#include <pthread.h>

#include <cstring>

#include <zil/zil_dm.h>
#include <zil/zil_mem.h>
#include <zil/zil_ppm.h>
#include <zil/zil_thread.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

constexpr uint32_t kMem = ZIL_MEM_ZDM;
constexpr uint32_t kJoinCaller = 0x1;
// The instance keeps its limits and counts in 16 signed bits.
constexpr int32_t kLimitMax = INT16_MAX;

struct LimitKey {
  const char *name;
  int32_t fallback;
  uint16_t zil_dm_threadpool_attr::*field;
};
constexpr LimitKey kLimitKeys[] = {
    {"zil.dm.threads.min_wait", 2, &zil_dm_threadpool_attr::min_wait},
    {"zil.dm.threads.max_wait", 4, &zil_dm_threadpool_attr::max_wait},
    {"zil.dm.threads.max", 10, &zil_dm_threadpool_attr::max},
};
constexpr const char *kEnforceMaxKey = "zil.dm.threads.enforce.max";

uint16_t key_value(const LimitKey &key) {
  int32_t value = key.fallback;
  zil_ppm_get_integer(key.name, key.fallback, &value);
  if (value < 0) value = 0;
  if (value > UINT16_MAX) value = UINT16_MAX;
  return static_cast<uint16_t>(value);
}

int16_t limit(uint16_t value) { return static_cast<int16_t>(value > kLimitMax ? kLimitMax : value); }

void *zdm_threadpool_worker(void *arg);

void *zdm_threadpool_thread_start(void *arg) {
  const auto dm = static_cast<zdmh>(reinterpret_cast<uintptr_t>(arg));
  Instance *inst = retain(dm);
  if (!inst) return nullptr;
  InstanceLock held(inst);
  if (inst->min_wait == 0) {
    // The creation failed and joins this thread.
    --inst->threads;
    --inst->waiting;
    if (destroy_pending(inst)) pthread_cond_broadcast(&inst->cond);
    held.unlock();
    release(dm);
    return nullptr;
  }
  held.unlock();
  release(dm);
  return zdm_threadpool_worker(arg);
}

int start_thread(Instance *inst, pthread_t *id, zil_thread_fn fn) {
  return zil_thread_create(id, inst->thread_attr, fn,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(inst->self)),
                           inst->name, 0);
}

// The loop of every pool thread; a thread that joined at creation runs it
// with joined set and is not detached (its joinability is its owner's).
[[noreturn]] void worker_loop(zdmh dm, bool joined) {
  Instance *inst = retain(dm);
  if (!joined) zil_thread_detach(pthread_self());
  if (!inst) zil_thread_exit(nullptr);
  InstanceLock held(inst);
  for (;;) {
    const zil_dm_wait_fn wait_fn = inst->wait_fn;
    const zil_dm_dispatch_fn dispatch_fn = inst->dispatch_fn;
    held.unlock();
    // The thread's own reference serves the default functions.
    const int rc = wait_fn == zil_dm_wait ? wait_retained(inst, dm) : wait_fn(dm);
    held.lock();
    --inst->waiting;
    if (destroy_pending(inst)) break;
    if (rc != 0) {
      ZDM_ERROR("%s thread pool wait handler rc=%d", "ZDM060", rc);
      break;
    }
    if (inst->waiting < inst->min_wait && inst->threads < inst->max) {
      ++inst->threads;
      ++inst->waiting;
      held.unlock();
      pthread_t id;
      const int started = start_thread(inst, &id, zdm_threadpool_worker);
      held.lock();
      if (started != 0) {
        ZDM_ERROR("%s zil_thread_create rc=%d", "ZDM061", started);
        --inst->threads;
        --inst->waiting;
      }
      if (destroy_pending(inst)) break;
    }
    held.unlock();
    if (dispatch_fn == zil_dm_dispatch)
      dispatch_retained(inst, dm);
    else
      dispatch_fn(dm);
    held.lock();
    if (destroy_pending(inst)) break;
    if (++inst->waiting > inst->max_wait) {
      --inst->waiting;
      break;
    }
  }
  --inst->threads;
  if (destroy_pending(inst)) {
    ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "signaling thread of pending destruction =%p", static_cast<void *>(inst));
    pthread_cond_broadcast(&inst->cond);
  }
  held.unlock();
  ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "thread-pool thread zdm=%p", static_cast<void *>(inst));
  release(dm);
  zil_thread_exit(nullptr);
}

void *zdm_threadpool_worker(void *arg) {
  worker_loop(static_cast<zdmh>(reinterpret_cast<uintptr_t>(arg)), false);
}

// Leave the instance without a pool again; the mutex is held.
void clear_pool(Instance *inst) {
  inst->min_wait = inst->max_wait = inst->max = 0;
  inst->wait_fn = nullptr;
  inst->dispatch_fn = nullptr;
  zil_named_free(inst->thread_attr);
  inst->thread_attr = nullptr;
}

// Take back the calling thread's share of the counts. Also when a destroy
// has begun: the destroy waits for the thread count to reach 0.
void drop_caller(Instance *inst, uint32_t flags) {
  if (flags & kJoinCaller) {
    --inst->threads;
    --inst->waiting;
  }
  if (destroy_pending(inst)) pthread_cond_broadcast(&inst->cond);
}

// End a creation that could not start every thread: the threads started so
// far find the pool cleared, end, and are joined. Called with the mutex
// held; returns with it released.
void abort_creation(Instance *inst, InstanceLock &held, pthread_t *ids, uint32_t started,
                    uint32_t flags) {
  clear_pool(inst);
  held.unlock();
  ZDM_ERROR("ZDM threadpool aborting, joining %d threads", static_cast<int>(started));
  for (uint32_t i = 0; i < started; ++i) {
    const int rc = pthread_join(ids[i], nullptr);
    if (rc != 0) ZDM_ERROR("ZDM threadpool[%d]: %s", static_cast<int>(i), strerror(rc));
  }
  held.lock();
  drop_caller(inst, flags);
  if (!destroy_pending(inst) && (inst->threads != 0 || inst->waiting != 0))
    ZDM_ERROR("ZDM threadpool unexpected: threads %d, waiting %d", inst->threads, inst->waiting);
  held.unlock();
  ZDM_EVENT(ZIL_DT_LEVEL_ERR, "threadpool creation aborted");
}

// Set up the pool and start its threads; the caller holds a reference.
int create_pool(Instance *inst, uint32_t flags, zil_dm_threadpool_attr *attr,
                zil_thread_attr *thread_attr) {
  zil_dm_threadpool_attr own{};
  if (!attr) attr = &own;
  int32_t enforce = 0;
  zil_ppm_get_integer(kEnforceMaxKey, 0, &enforce);
  for (const LimitKey &key : kLimitKeys) {
    uint16_t &value = attr->*key.field;
    if (value == 0) value = key_value(key);
    if (enforce > 0 && value > enforce) value = static_cast<uint16_t>(enforce);
  }
  InstanceLock held(inst);
  if (destroy_pending(inst)) return EINVAL;
  if (inst->min_wait != 0) {
    ZDM_ERROR("ZDM ZDM thread pool create - already created");
    return EBUSY;
  }
  if (thread_attr) {
    // An initialised record always reads a stack size: its percent of 0
    // is what stands for "no stack size set".
    if (thread_attr->stack_percent == 0) zil_thread_attr_setstacksize(thread_attr, 1);
    inst->thread_attr =
        static_cast<zil_thread_attr *>(_zil_named_tmalloc(sizeof(zil_thread_attr), kMem));
    if (!inst->thread_attr) {
      ZDM_ERROR("%s no memory", "ZDM064");
      return ENOMEM;
    }
    *inst->thread_attr = *thread_attr;
  }
  inst->min_wait = limit(attr->min_wait);
  if (inst->min_wait < 1) inst->min_wait = 1;
  inst->max_wait = limit(attr->max_wait);
  if (inst->max_wait < inst->min_wait) inst->max_wait = inst->min_wait;
  inst->max = limit(attr->max);
  if (inst->max < inst->max_wait) inst->max = inst->max_wait;
  inst->wait_fn = attr->wait_fn ? attr->wait_fn : zil_dm_wait;
  inst->dispatch_fn = attr->dispatch_fn ? attr->dispatch_fn : zil_dm_dispatch;

  uint32_t count = static_cast<uint32_t>(inst->min_wait) + (inst->min_wait < inst->max_wait);
  if (flags & kJoinCaller) {
    inst->waiting = inst->threads = 1;
    --count;
  }
  ZDM_EVENT(ZIL_DT_LEVEL_ERR, "threadpool init: calculated thread count=%d maxwait=%d", static_cast<int>(count),
            inst->max_wait);
  pthread_t *ids = nullptr;
  if (count != 0) {
    ids = static_cast<pthread_t *>(_zil_named_tcalloc(count, sizeof(pthread_t), kMem));
    if (!ids) {
      ZDM_ERROR("%s no memory", "ZDM065");
      clear_pool(inst);
      drop_caller(inst, flags);
      return ENOMEM;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const int rc = start_thread(inst, &ids[i], zdm_threadpool_thread_start);
    if (rc != 0) {
      ZDM_ERROR("%s zil_thread_create rc=%d", "ZDM066", rc);
      abort_creation(inst, held, ids, i, flags);
      zil_named_free(ids);
      return EAGAIN;
    }
    ++inst->threads;
    ++inst->waiting;
  }
  held.unlock();
  zil_named_free(ids);
  return 0;
}

}  // namespace

int zil_dm_threadpool_attr_init(zil_dm_threadpool_attr *attr) {
  if (!attr) {
    ZDM_INVALID("ZDM062", "attr");
    return EINVAL;
  }
  for (const LimitKey &key : kLimitKeys) attr->*key.field = key_value(key);
  attr->wait_fn = nullptr;
  attr->dispatch_fn = nullptr;
  return 0;
}

int zil_dm_threadpool_create(zdmh dm, uint32_t flags, zil_dm_threadpool_attr *attr,
                             zil_thread_attr *thread_attr) {
  int rc;
  {
    Ref inst(dm);
    if (!inst) {
      ZDM_INVALID("ZDM063", "zdm");
      return EINVAL;
    }
    rc = create_pool(inst.get(), flags, attr, thread_attr);
  }
  if (rc != 0 || !(flags & kJoinCaller)) return rc;
  // The caller's share of the thread count keeps the instance alive.
  ZDM_EVENT(ZIL_DT_LEVEL_ERR, "start zdm execution");
  worker_loop(dm, true);
}
