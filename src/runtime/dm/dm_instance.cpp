// Dispatch manager instances: the process-wide state, creation, lookup,
// destruction and the work-item pool.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <new>

#include <zil/zil_cerr.h>
#include <zil/zil_dm.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_ppm.h>

#include "dm_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_ZDM;
constexpr const char *kMaxInstancesKey = "zil.zdm.max.instances";
constexpr int32_t kMaxInstancesDefault = 32;
constexpr uint32_t kItemsPerSlab = 32;
constexpr const char *kPrivateName = "PRIVATE ZDM";
constexpr const char *kPublicName = "PUBLIC ZDM";
// Returned for an unknown handle, so zil_dm_get_name gives a printable string in that case too.
constexpr const char *kInvalidName = "Invalid ZDM";

}  // namespace

uint32_t zdm_global_idm_pool = ZIL_IDM_NO_POOL;
pthread_mutex_t zdm_global_mutex = PTHREAD_MUTEX_INITIALIZER;
// The initial value is no usable key; g_key_made tells whether pthread_key_create has filled it
// in.
pthread_key_t zdm_key = static_cast<pthread_key_t>(-1);
uint32_t zdm_debug_enabled = 0;
uint32_t zdm_wq_idm_pool = ZIL_IDM_NO_POOL;
zil_dt_buffer_hdl *zil_dm_event_buffer = nullptr;

namespace {

using namespace zil::dm;

// Guarded by zdm_global_mutex.
Instance *g_first = nullptr;
Instance *g_last = nullptr;
// Cached answer of zil_dm_get_handle; 0 means that the list has to be searched.
zdmh g_public = 0;

// The exported words are written once under zdm_global_mutex and read
// without it on every lookup.
uint32_t pool_handle() {
  // Pairs with the release store in make_process_state: whoever sees the handle also sees a pool
  // whose destructor is set.
  return std::atomic_ref<uint32_t>(zdm_global_idm_pool).load(std::memory_order_acquire);
}

// Set only after zdm_key is valid, so a thread that reads true with acquire may use the key
// without the mutex.
std::atomic<bool> g_key_made{false};

void zdm_tls_destructor(void *ctx) {
  zil_named_free(ctx);
  pthread_setspecific(zdm_key, nullptr);
}

// Frees whatever a creation got as far as making; also the pool destructor.
void instance_free(Instance *inst) {
  // Each step tests what was made, since make_record can fail at several points. The registration
  // records go before the table that holds them.
  if (inst->fds) {
    kbq_records_free(inst);
    fd_table_free(inst);
  }
  if (inst->items) {
    // Queued items belong to the chunk pool, so they are returned before the pool is destroyed
    // below.
    zil_dm_list_free(inst, &inst->calls);
    zil_dm_list_free(inst, &inst->messages);
  }
  zil_dm_pf_cleanup(inst);
  zil_named_free(inst->thread_attr);
  if (inst->items) zil_mem_chunk_destroy(inst->items);
  if (inst->cond_made) pthread_cond_destroy(&inst->cond);
  if (inst->mutex_made) pthread_mutex_destroy(&inst->mutex);
  // The record was built with placement new in named memory, so its destructor and the release of
  // the memory are separate steps.
  inst->~Instance();
  zil_named_free(inst);
}

void zdm_instance_destructor(void *ctx, void *) { instance_free(static_cast<Instance *>(ctx)); }

// The first creation's share: the handle pool and the thread key.
int make_process_state() {
  // Held throughout, so that threads racing to create the first instance end up with one pool and
  // one key.
  const zil::ScopedLock hold(&zdm_global_mutex);
  int rc = 0;
  if (pool_handle() == kNoPool) {
    int32_t capacity = kMaxInstancesDefault;
    zil_ppm_get_integer(kMaxInstancesKey, kMaxInstancesDefault, &capacity);
    zil_idm_pool_hdl pool = 0;
    // The test for a positive capacity comes before the cast, which would turn -1 into 4294967295.
    if (capacity <= 0 ||
        zil_idm_pool_create("ZDM id manager", static_cast<uint32_t>(capacity), 0, &pool) != 0 ||
        zil_idm_set_destructor(pool, zdm_instance_destructor, nullptr) != 0) {
      // The pool exists but got no destructor. The global word is left unset, so a later creation
      // tries again.
      if (pool != 0) zil_idm_pool_destroy(&pool);
      rc = ENOMEM;
    } else {
      std::atomic_ref<uint32_t>(zdm_global_idm_pool).store(pool, std::memory_order_release);
    }
  }
  if (rc == 0) zil::dt::buffer_get(&zil_dm_event_buffer, kEventBuffer, nullptr, kEventBufferSize);
  if (rc == 0 && !g_key_made.load(std::memory_order_relaxed)) {
    // If this fails the pool stays published, and the next creation retries just the key.
    rc = pthread_key_create(&zdm_key, zdm_tls_destructor);
    if (rc != 0)
      ZDM_ERROR("%s create TLS key rc=%d", "ZDM001", rc);
    else
      g_key_made.store(true, std::memory_order_release);
  }
  return rc;
}

// The record with its lock, condition, item pool, fd table and queues; the
// epoll layer comes later, once the record has its handle.
int make_record(Instance **out, const char *name, uint32_t flags) {
  // Zeroed memory matters: instance_free reads null pointers and false flags as parts not made
  // yet.
  void *mem = _zil_named_tcalloc(1, sizeof(Instance), kMem);
  if (!mem) {
    ZDM_ERROR("%s no memory", "ZDM002");
    return ENOMEM;
  }
  auto *inst = new (mem) Instance();
  // 0 is a valid descriptor number, so -1 marks these as not open.
  inst->epfd = inst->pipe_rd = inst->pipe_wr = -1;
  // An empty ring points at itself; with zeroed links ring_empty would report an element and
  // ring_take_back would follow a null pointer.
  ring_init(&inst->calls);
  ring_init(&inst->messages);
  ring_init(&inst->idle_timers);
  ring_init(&inst->expired_timers);
  int rc = zil_thread_mutex_init(&inst->mutex, nullptr);
  if (rc != 0) {
    ZDM_ERROR("%s zil_thread_mutex_init rc=%d", "ZDM003", rc);
  } else {
    // Tells instance_free that there is a mutex to destroy; cond_made does the same for the
    // condition.
    inst->mutex_made = true;
    rc = pthread_cond_init(&inst->cond, nullptr);
    if (rc != 0) ZDM_ERROR("%s zil_thread_cond_init rc=%d", "ZDM004", rc);
  }
  if (rc == 0) {
    inst->cond_made = true;
    inst->items = zil_mem_chunk_create(sizeof(WorkItem), kItemsPerSlab,
                                       ZIL_MEM_CHUNK_GROW | ZIL_MEM_CHUNK_ZEROED, 0, 0,
                                       "ZDM chunks");
    if (!inst->items) {
      ZDM_ERROR("%s no memory", "ZDM005");
      rc = ENOMEM;
    }
  }
  if (rc == 0) {
    // Entries are linked through the hash field inside WorkItem, hence the offset passed here.
    rc = static_cast<int>(zil_hashset_create(&inst->fds, 0, offsetof(WorkItem, key.hash),
                                             zdm_fd_hash, zdm_fd_equal, 0));
    if (rc != 0) ZDM_ERROR("%s zil_hashset_create rc=%d", "ZDM006", rc);
  }
  if (rc != 0) {
    instance_free(inst);
    return rc;
  }
  // The pointer is stored, not the text: a name given by the caller has to outlive the instance.
  inst->name = name ? name : (flags & ZIL_DM_FLAG_PRIVATE) ? kPrivateName : kPublicName;
  *out = inst;
  return 0;
}

// Called last in a creation, so zil_dm_get_handle cannot find an instance whose setup is
// unfinished.
void list_append(Instance *inst) {
  const zil::ScopedLock hold(&zdm_global_mutex);
  inst->next = nullptr;
  if (g_last)
    g_last->next = inst;
  else
    g_first = inst;
  g_last = inst;
}

// A second destroy of the same instance finds it unlinked already.
void list_remove(Instance *inst) {
  // With A, B, C listed, removing C stops with prev at B: B's next becomes null and g_last moves
  // back to B. An instance that is not listed changes nothing.
  const zil::ScopedLock hold(&zdm_global_mutex);
  Instance *prev = nullptr;
  for (Instance *at = g_first; at; prev = at, at = at->next) {
    if (at != inst) continue;
    (prev ? prev->next : g_first) = at->next;
    if (g_last == at) g_last = prev;
    at->next = nullptr;
    break;
  }
  // Forgetting the cached handle makes the next zil_dm_get_handle search for another public
  // instance.
  if (g_public == inst->self) g_public = 0;
}

}  // namespace

namespace zil::dm {

namespace {

// A failure is only traced; the caller carries on as if it held the mutex.
void trace_lock(int rc) {
  if (rc != 0) ZDM_ERROR("ZDM Error locking mutex err=%d\n", rc);
}

void trace_unlock(int rc) {
  if (rc != 0) ZDM_ERROR("ZDM Error unlocking mutex err=%d\n", rc);
}

}  // namespace

void lock(Instance *inst) { trace_lock(pthread_mutex_lock(&inst->mutex)); }

void unlock(Instance *inst) { trace_unlock(pthread_mutex_unlock(&inst->mutex)); }

InstanceLock::InstanceLock(Instance *inst) : hold_(&inst->mutex) { trace_lock(hold_.error()); }

void InstanceLock::lock() { trace_lock(hold_.lock()); }

void InstanceLock::unlock() { trace_unlock(hold_.unlock()); }

// Lookup and retain are one pool operation, so the record cannot be freed between them. Each
// non-null result needs one release of the same handle.
Instance *retain(zdmh h) {
  if (h == 0) return nullptr;
  const uint32_t pool = pool_handle();
  if (pool == kNoPool) return nullptr;
  return static_cast<Instance *>(zil_idm_lookup_and_retain_id(pool, h));
}

// This may drop the last reference and free the record through the pool's destructor, so the
// caller must not touch the instance afterwards.
void release(zdmh h) { zil_idm_release_id(pool_handle(), h); }

ThreadCtx *thread_ctx() {
  // pthread_getspecific is undefined for a key that was never created, hence the test first.
  if (!g_key_made.load(std::memory_order_acquire)) return nullptr;
  return static_cast<ThreadCtx *>(pthread_getspecific(zdm_key));
}

// The calling thread's context, made on first use.
ThreadCtx *thread_ctx_make() {
  ThreadCtx *tc = thread_ctx();
  if (tc || !g_key_made.load(std::memory_order_acquire)) return tc;
  tc = static_cast<ThreadCtx *>(_zil_named_tcalloc(1, sizeof(ThreadCtx), kMem));
  if (tc && pthread_setspecific(zdm_key, tc) != 0) zil_named_free(tc);
  // Reading the slot back covers all outcomes: the new context, or nullptr when the allocation or
  // pthread_setspecific failed.
  return static_cast<ThreadCtx *>(pthread_getspecific(zdm_key));
}

WorkItem *zil_dm_chunk_malloc(Instance *inst) {
  return static_cast<WorkItem *>(zil_mem_chunk_malloc(inst->items));
}

void zil_dm_chunk_free(Instance *inst, WorkItem *item) {
  if (zil_mem_chunk_free(inst->items, item) == 0)
    ZDM_ERROR("ZDM ZDM chunk elem free failed data=%lx",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(item)));
}

// Leaves the head as a valid empty ring, which can be filled or freed again.
void zil_dm_list_free(Instance *inst, zil_dqueue *head) {
  while (WorkItem *item = ring_take_back(head)) zil_dm_chunk_free(inst, item);
}

}  // namespace zil::dm

int zil_dm_create(zdmh *out, const char *name, uint32_t flags) {
  return zil_dm_create_from_native_dm(out, name, flags, 0);
}

int zil_dm_create_from_native_dm(zdmh *out, const char *name, uint32_t flags, int native) {
  if (!out) {
    ZDM_INVALID("ZDM007", "zdmh");
    return EINVAL;
  }
  *out = 0;
  int rc = make_process_state();
  if (rc != 0) return rc;
  Instance *inst = nullptr;
  rc = make_record(&inst, name, flags);
  if (rc != 0) return rc;
  zil_idm_id id = 0;
  const uint32_t idrc = zil_idm_get_id(pool_handle(), inst, &id);
  // No handle refers to the record yet, so it is freed directly. Once the id exists the pool owns
  // the record, and failures release the id instead.
  if (idrc != 0) {
    ZDM_ERROR("ZDM zil_dm_create_handle(): %s", cerr_strerror(idrc));
    instance_free(inst);
    return ENOMEM;
  }
  inst->self = id;
  ZDM_EVENT(ZIL_DT_LEVEL_ERR, "initializing a new ZDM zdmh=%p, name=%s, flags=0x%x", static_cast<void *>(inst),
            inst->name, flags);
  rc = zil_dm_pf_init(inst, native);
  if (rc != 0) {
    // The last reference goes: the pool's destructor frees the record.
    zil_idm_release_id(pool_handle(), id);
    return rc;
  }
  // Must precede list_append: a listed instance without this bit could be picked as the public
  // one.
  if (flags & ZIL_DM_FLAG_PRIVATE) inst->state.store(kStatePrivate, std::memory_order_release);
  list_append(inst);
  *out = id;
  return 0;
}

int zil_dm_destroy(zdmh *handle) {
  if (!handle) {
    ZDM_INVALID("ZDM008", "zdmh");
    return EINVAL;
  }
  const zdmh h = *handle;
  // This reference keeps the record and its mutex valid until the release at the end, whatever
  // other threads drop meanwhile.
  Instance *inst = retain(h);
  if (!inst) {
    ZDM_INVALID("ZDM009", "zdm");
    return EINVAL;
  }
  ZDM_EVENT(ZIL_DT_LEVEL_ERR, "ending ZDM instance zdm=%p", static_cast<void *>(inst));
  // Unlinked before the wait, so that zil_dm_get_handle stops offering an instance that is going
  // away.
  list_remove(inst);
  InstanceLock held(inst);
  if (destroy_pending(inst)) {
    ZDM_ERROR("%s destroy pending %s", "ZDM010", "dm destroy");
    // Unlock comes before release, which could free the record together with its mutex.
    held.unlock();
    release(h);
    return EINVAL;
  }
  // Or-ing keeps the private bit: 0x0001 becomes 0x8001. From here on fd_register refuses new
  // work, and a second destroy returns EINVAL.
  inst->state.fetch_or(kStateDestroyPending, std::memory_order_acq_rel);
  int rc = zil_dm_pf_stop_threads(inst);
  // A failure is traced and the teardown goes on.
  if (rc != 0) ZDM_ERROR("%s stop threads rc=%d", "ZDM011", rc);
  // A thread may have taken the pipe's one-shot event before the flag was
  // set and then dropped it: re-arm here, so that the byte just written
  // reaches a thread that is blocked in epoll_wait, which passes it on.
  rc = rearm_pipe(inst);
  if (rc != 0) ZDM_ERROR("ZDM re-arming local pipe during shutdown fd=%d, errno=0x%x",
                         inst->pipe_rd, static_cast<unsigned>(rc));
  while (inst->busy > 0 || inst->threads > 0) zil_thread_cond_wait(&inst->cond, &inst->mutex);
  // Reached with busy and threads both 0; the condition wait gave up the mutex meanwhile, so that
  // leaving threads could lower them.
  held.unlock();
  release(h);
  // Two references go: the one retained above, then the one from creation. If another thread still
  // holds a Ref, the record lives until that ends.
  zil_idm_release_and_withdraw_id(pool_handle(), h);
  *handle = 0;
  return 0;
}

zdmh zil_dm_get_handle(void) {
  // With private A, then public B and C listed, this returns B until B is destroyed, then C; 0 if
  // none is public. The handle is not retained, so its instance may be destroyed before the caller
  // uses it.
  const zil::ScopedLock hold(&zdm_global_mutex);
  if (g_public == 0) {
    for (Instance *at = g_first; at; at = at->next) {
      // Relaxed is enough: the private bit is set before list_append takes the mutex held here.
      if (!(at->state.load(std::memory_order_relaxed) & kStatePrivate)) {
        g_public = at->self;
        break;
      }
    }
  }
  return g_public;
}

zdmh zil_dm_is_handle(zdmh dm) {
  Ref inst(dm);
  // The handle itself serves as the true value; one whose destruction has begun already counts as
  // invalid.
  return inst && !destroy_pending(inst.get()) ? dm : 0;
}

const char *zil_dm_get_name(zdmh dm) {
  Ref inst(dm);
  // The reference ends on return, but the name is either a constant or the creator's own string,
  // not part of the record.
  return inst ? inst->name : kInvalidName;
}

void *zil_dm_get_native_evm(void) { return nullptr; }

void zdm_debug_enable(uint32_t on) {
  // The switch guards no other data, so relaxed order suffices; other threads may notice a change
  // slightly later.
  std::atomic_ref<uint32_t>(zdm_debug_enabled).store(on, std::memory_order_relaxed);
}

int zdm_debug_print_(const char *format, ...) {
  // Returns 0 without formatting when printing is off; otherwise the result is vfprintf's,
  // negative on an output error.
  if (std::atomic_ref<uint32_t>(zdm_debug_enabled).load(std::memory_order_relaxed) == 0) return 0;
  va_list args;
  va_start(args, format);
  const int rc = vfprintf(stdout, format, args);
  va_end(args);
  return rc;
}
