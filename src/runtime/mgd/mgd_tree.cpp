// Trees of managed timers: the element pool, the debug set-up, tree calls
// and locks, attachment to a dispatch manager instance, the re-arming of
// the tree's dispatch timer and its expiry handler.
#include <zil/zil_dm.h>
#include <zil/zil_dt_flag.h>
#include <zil/zil_mem.h>
#include <zil/zil_mgd.h>
#include <zil/zil_thread.h>
#include <zil/zil_time.h>

#include <new>

#include "lock_int.h"
#include "mgd_int.h"

// Each attached tree owns one dispatch timer, registered by attach with the tree's guard key as
// its context and kept by zil_mgd_timer_adjust_dm at the time the tree's record has left. When it
// fires, zdm_timer_handler finds the tree through the guard and either queues an event or stops
// each expired leaf and calls the callback with the mutex released, then re-arms. The tree mutex
// covers the attachment fields and the records; the element pool and the debug set-up have mutexes
// of their own. Release goes through end_tree, whose steps depend on their order.
zil_dt_buffer_hdl *zil_mgd_timer_buff_info = nullptr;
zil_dt_flag *zil_mgd_timer_root_flag = nullptr;
zil_dt_flag *zil_mgd_timer_flag = nullptr;
// Becomes 1 at the end of zil_mgd_timer_init_debug, and is read there without the mutex on the
// fast path.
uint32_t zil_mgd_timer_debug_init = 0;

namespace {

using namespace zil::mgd;

constexpr const char *kPoolName = "ZIL Portable API to Managed Timers: Chunk Pool";
constexpr uint32_t kPoolCount = 256;
constexpr uint32_t kPoolFlags = 0x171;  // zero-filled elements, may grow
constexpr const char *kFlagName = "zil_mgd_timers";
constexpr long kNsPerMs = 1000000;

pthread_mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_pool_mutex. NULL until the first pool_take, and again after pool_give has destroyed
// the pool.
zil_mem_chunk_hdl g_pool = nullptr;
pthread_mutex_t g_debug_mutex = PTHREAD_MUTEX_INITIALIZER;

uint64_t msec64(const timespec &t) {
  uint64_t ms = 0;
  zil_time_timespec_to_msec64(&t, &ms);
  return ms;
}

bool attached(const zil_mgd_timer_tree *t) {
  return t->attach_mode == kCallbackMode || t->attach_mode == kExplicitMode;
}

// Deregister the dispatch timer and clear the attachment; the tree is locked.
void detach_locked(zil_mgd_timer_tree *t) {
  if (!attached(t)) return;
  // Registering with a NULL handler is what removes the dispatch timer.
  if (t->zdm_timer) zil_dm_timer_register(t->zdm, &t->zdm_timer, nullptr, nullptr);
  MGD_INFO("timer tree (%p) detached from ZDM (%p)", static_cast<void *>(t),
           reinterpret_cast<void *>(static_cast<uintptr_t>(t->zdm)));
  // A handler that was waiting for the mutex meanwhile tests this mode once it gets the lock, and
  // leaves.
  t->attach_mode = kDetached;
  t->zdm = 0;
  t->zdm_timer = nullptr;
  t->callback = nullptr;
  t->event_id = 0;
}

// Hand one expired leaf to the callback without the tree lock. Returns
// false when the tree was freed by that callback (visit gone): nothing of
// it may be touched any more.
bool call_unlocked(zil_mgd_timer_tree *t, zil_mgd_timer *leaf, zil_mgd_timer_handler cb,
                   const zil::hguard::Visit *visit) {
  MGD_INFO("callback invoked for timer (%p) on tree (%p)", static_cast<void *>(leaf),
           static_cast<void *>(t));
  // Read while the lock is held: once it is released, another thread may change or free the leaf.
  const uintptr_t context = host::context(rec(leaf));
  pthread_mutex_unlock(&t->mutex);
  cb(t, leaf, context);
  // Must come before the mutex is touched, because freeing the tree destroys the mutex. Without a
  // visit the tree has to outlive the callback.
  if (visit && visit->gone()) return false;
  pthread_mutex_lock(&t->mutex);
  return true;
}

// The handler of a tree's dispatch timer; its context is the tree's guard
// key, so a run that starts after the tree was freed finds nothing.
void zdm_timer_handler(zdmh, zil_dm_timer, void *ctx) {
  zil::hguard::Visit visit(ctx);
  auto *t = visit.owner<zil_mgd_timer_tree>();
  if (!t || pthread_mutex_lock(&t->mutex) != 0) return;
  // The tree may have been detached between the firing of the timer and this lock.
  if (!attached(t)) {
    pthread_mutex_unlock(&t->mutex);
    return;
  }
  auto *leaf = static_cast<zil_mgd_timer *>(host::first_expired(rec(t)));
  // Woken with no leaf due yet. The time left only picks the message: 3 ms is logged as a minor
  // readjustment, 20 ms as an error. Both cases re-arm for the rest.
  if (!leaf) {
    timespec rem{};
    zil_mgd_timer_tree_remaining_internal(t, &rem);
    if (rem.tv_sec == 0 && rem.tv_nsec <= 5 * kNsPerMs)
      MGD_INFO("minor clock readjustment to tree (%p) due to NTP for %d ms", static_cast<void *>(t),
               static_cast<int>(rem.tv_nsec / kNsPerMs));
    else
      MGD_ERROR("timer tree (%p) is stuck due to early wakeup (%d.%d secs)", static_cast<void *>(t),
                static_cast<int>(rem.tv_sec), static_cast<int>(rem.tv_nsec));
    zil_mgd_timer_adjust_dm(t);
    pthread_mutex_unlock(&t->mutex);
    return;
  }
  // The leaf is neither stopped nor the dispatch timer re-armed here. It stays running and
  // expired, so the receiver of the event can find it with zil_mgd_timer_tree_first_expired.
  if (t->attach_mode == kExplicitMode) {
    MGD_INFO("explicit dispatch event queued for timer (%p) on tree (%p)", static_cast<void *>(leaf),
             static_cast<void *>(t));
    zil_dm_xd_set(ZIL_DM_XD_MGD_TREE, t->event_id);
    pthread_mutex_unlock(&t->mutex);
    return;
  }
  // While set, zil_mgd_timer_adjust_dm returns at once, so starts and stops made during the
  // callbacks do not each touch the dispatch timer; one re-arming after the loop covers them.
  t->busy = 1;
  while (leaf) {
    // Stopped before the callback, so that the callback can start the leaf again and the next
    // search does not return the same expiry.
    host::stop(rec(leaf));
    MGD_INFO("stopped timer (%p)", static_cast<void *>(leaf));
    // Mode and callback again each time: a callback (or another thread
    // while the lock was let go) may have detached the tree.
    if (t->attach_mode != kCallbackMode || !t->callback) break;
    // Neither busy nor the mutex may be touched on this return, since both went with the tree.
    if (!call_unlocked(t, leaf, t->callback, &visit)) return;
    // Searched afresh from the tree, as the callback may have started, stopped or freed other
    // leaves.
    leaf = static_cast<zil_mgd_timer *>(host::first_expired(rec(t)));
  }
  // Cleared before the re-arming, which would otherwise do nothing.
  t->busy = 0;
  zil_mgd_timer_adjust_dm(t);
  pthread_mutex_unlock(&t->mutex);
}

int attach(zil_mgd_timer_tree *t, zdmh zdm, uint32_t mode, zil_mgd_timer_handler cb,
           uint32_t event_id) {
  zil::ScopedLock hold(&t->mutex);
  if (hold.error() != 0) return EINVAL;
  // A second attachment is refused, not swapped in; the caller detaches first.
  if (t->attach_mode != kDetached) return EBUSY;
  if (zdm == 0 || zil_dm_is_handle(zdm) == 0) return EINVAL;
  // The mode is still kDetached if this fails, so the tree is left unattached.
  if (int rc = zil_dm_timer_register(zdm, &t->zdm_timer, zdm_timer_handler,
                                     zil::hguard::ctx_of(guard_of(t)->key));
      rc != 0)
    return rc;
  // Callback and event id before the mode, which the handler reads first.
  t->zdm = zdm;
  t->callback = cb;
  t->event_id = event_id;
  t->attach_mode = mode;
  MGD_INFO("timer tree (%p) attached to ZDM (%p)", static_cast<void *>(t),
           reinterpret_cast<void *>(static_cast<uintptr_t>(zdm)));
  // Leaves started before the attachment are armed now. A failure here is returned, but the tree
  // stays attached.
  return zil_mgd_timer_adjust_dm(t);
}

// Stop and detach a tree, wait for a handler running on another thread,
// destroy the lock (free and uninit).
int end_tree(zil_mgd_timer_tree *t) {
  if (pthread_mutex_lock(&t->mutex) != 0) return EINVAL;
  // The stop and re-arming run while the tree is still attached, as zil_mgd_timer_adjust_dm
  // ignores a detached tree.
  host::stop(rec(t));
  zil_mgd_timer_adjust_dm(t);
  detach_locked(t);
  // Released before the guard is withdrawn: a handler on another thread needs this mutex to
  // finish, and waiting for it with the mutex held would deadlock.
  pthread_mutex_unlock(&t->mutex);
  zil::hguard::withdraw(&guard_of(t)->entry);
  // Safe to destroy only after the withdrawal, when no other handler run can still lock it.
  pthread_mutex_destroy(&t->mutex);
  return 0;
}

}  // namespace

namespace zil::mgd {

int remaining(const void *t, timespec *out) {
  *out = timespec{0, 0};
  if (!host::running(t)) return 0;
  const uint64_t ms = host::left_ms(t);
  // A running timer that is already due returns 0 with a zero time, just like a stopped one;
  // host::running tells them apart.
  if (ms == 0) return 0;
  // Saturated, not cut to the low 32 bits: a far expiry stays far.
  zil_time_msec_to_timespec(ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms), out);
  return 1;
}

// NULL gives EINVAL, so callers can pass their argument on without testing it first.
int lock_tree(zil_mgd_timer_tree *tree) { return tree ? pthread_mutex_lock(&tree->mutex) : EINVAL; }

void unlock_tree(zil_mgd_timer_tree *tree) { pthread_mutex_unlock(&tree->mutex); }

void *pool_take() {
  zil::ScopedLock hold(&g_pool_mutex);
  // Created on first use. Each chunk has the size of a tree, also when it will hold a parent or a
  // leaf.
  if (!g_pool) g_pool = zil_mem_chunk_create(sizeof(zil_mgd_timer_tree), kPoolCount, kPoolFlags, 0, 0, kPoolName);
  return g_pool ? zil_mem_chunk_malloc(g_pool) : nullptr;
}

void pool_give(void *element) {
  zil::ScopedLock hold(&g_pool_mutex);
  if (!g_pool) return;
  zil_mem_chunk_free(g_pool, element);
  // The handle is cleared only if the destruction succeeded; the next pool_take then creates a new
  // pool.
  if (zil_mem_chunk_is_destroyable(g_pool) && zil_mem_chunk_destroy(g_pool)) g_pool = nullptr;
}

}  // namespace zil::mgd

void zil_mgd_timer_init_debug(void) {
  // The acquire load pairs with the release store below: a thread that sees 1 also sees the buffer
  // and flags set up before it.
  if (__atomic_load_n(&zil_mgd_timer_debug_init, __ATOMIC_ACQUIRE) != 0) return;
  zil::ScopedLock hold(&g_debug_mutex);
  // Tested again under the mutex, since another thread may have finished the set-up while this one
  // waited.
  if (zil_mgd_timer_debug_init != 0) return;
  zil::dt::buffer_get(&zil_mgd_timer_buff_info, kBuffer, kBufferSizeKey, kBufferSize);
  if (!zil_mgd_timer_root_flag) zil_dt_flag_init(&zil_mgd_timer_root_flag, kFlagName, nullptr, nullptr, 0);
  if (!zil_mgd_timer_flag &&
      zil_dt_flag_init(&zil_mgd_timer_flag, kFlagName, zil_mgd_timer_root_flag, nullptr, 0) == 0)
    zil_dt_flag_enable(zil_mgd_timer_flag, nullptr);
  __atomic_store_n(&zil_mgd_timer_debug_init, 1u, __ATOMIC_RELEASE);
}

// ---- trees ----

zil_mgd_timer_tree *zil_mgd_timer_tree_alloc(void) {
  auto *t = static_cast<zil_mgd_timer_tree *>(pool_take());
  if (!t) return nullptr;
  if (zil_mgd_timer_tree_init(t) != 0) {
    pool_give(t);
    return nullptr;
  }
  return t;
}

int zil_mgd_timer_tree_init(zil_mgd_timer_tree *t) {
  if (!t) return EINVAL;
  zil_mgd_timer_init_debug();
  // The tree's own record is a parent with nothing above it: the root that elements without a
  // parent are linked under.
  host::init_parent(rec(t), nullptr);
  // On failure the guard has not been enrolled yet, so the caller has only the memory to release.
  if (int rc = zil_thread_mutex_init(&t->mutex, nullptr); rc != 0) return rc;
  t->context = 0;
  t->attach_mode = kDetached;
  t->zdm = 0;
  t->zdm_timer = nullptr;
  t->callback = nullptr;
  t->event_id = 0;
  t->busy = 0;
  // Built in storage inside the tree, and enrolled last, when the fields a handler would read are
  // set.
  TreeGuard *g = new (t->guard) TreeGuard{};
  g->key = zil::hguard::enroll(&g->entry, t);
  return 0;
}

int zil_mgd_timer_tree_free(zil_mgd_timer_tree **t) {
  if (!t || !*t) return EINVAL;
  // If the lock fails nothing is released, and *t still points to the tree.
  if (int rc = end_tree(*t); rc != 0) return rc;
  pool_give(*t);
  *t = nullptr;
  return 0;
}

int zil_mgd_timer_tree_uninit(zil_mgd_timer_tree *t) {
  if (!t) return EINVAL;
  return end_tree(t);
}

uintptr_t zil_mgd_timer_tree_get_context(zil_mgd_timer_tree *t) {
  if (lock_tree(t) != 0) return 0;
  const uintptr_t c = t->context;
  unlock_tree(t);
  return c;
}

int zil_mgd_timer_tree_set_context(zil_mgd_timer_tree *t, uintptr_t context) {
  if (lock_tree(t) != 0) return EINVAL;
  t->context = context;
  unlock_tree(t);
  return 0;
}

// Takes no lock; the caller holds the tree's.
int zil_mgd_timer_tree_running_internal(zil_mgd_timer_tree *t) {
  return t && host::running(rec(t)) ? 1 : 0;
}

int zil_mgd_timer_tree_running(zil_mgd_timer_tree *t) {
  if (lock_tree(t) != 0) return 0;
  const int r = zil_mgd_timer_tree_running_internal(t);
  unlock_tree(t);
  return r;
}

int zil_mgd_timer_tree_expired(zil_mgd_timer_tree *t) {
  if (lock_tree(t) != 0) return 0;
  const int r = host::running(rec(t)) && host::reached(rec(t)) ? 1 : 0;
  unlock_tree(t);
  return r;
}

int zil_mgd_timer_tree_remaining_internal(zil_mgd_timer_tree *t, struct timespec *out) {
  if (!t || !out) return 0;
  return remaining(rec(t), out);
}

int zil_mgd_timer_tree_remaining(zil_mgd_timer_tree *t, struct timespec *out) {
  // On a failed lock the output is not written, unlike in zil_mgd_timer_parent_remaining.
  if (!out || lock_tree(t) != 0) return 0;
  const int r = zil_mgd_timer_tree_remaining_internal(t, out);
  unlock_tree(t);
  return r;
}

zil_mgd_timer_leaf *zil_mgd_timer_tree_first_expired_internal(zil_mgd_timer_tree *t) {
  return t ? static_cast<zil_mgd_timer *>(host::first_expired(rec(t))) : nullptr;
}

zil_mgd_timer_leaf *zil_mgd_timer_tree_first_expired(zil_mgd_timer_tree *t) {
  if (lock_tree(t) != 0) return nullptr;
  // The lock is gone when the caller gets this pointer, so the caller has to make sure that the
  // leaf is not freed meanwhile.
  zil_mgd_timer *leaf = zil_mgd_timer_tree_first_expired_internal(t);
  unlock_tree(t);
  return leaf;
}

int zil_mgd_timer_tree_first_running(zil_mgd_timer_tree *t, zil_mgd_timer **out) {
  if (!out || lock_tree(t) != 0) return EINVAL;
  *out = static_cast<zil_mgd_timer *>(host::first_running(rec(t)));
  unlock_tree(t);
  return *out ? 0 : ENOENT;
}

int zil_mgd_timer_tree_next_running(zil_mgd_timer *timer, zil_mgd_timer_parent **parent_out,
                                    zil_mgd_timer_leaf **leaf_out) {
  // Both are cleared first, so at most one is non-NULL on return and a failure leaves none set.
  if (parent_out) *parent_out = nullptr;
  if (leaf_out) *leaf_out = nullptr;
  if (!timer || lock_tree(timer->tree) != 0) return EINVAL;
  auto *n = static_cast<zil_mgd_timer *>(host::next_running(rec(timer)));
  int rc = 0;
  if (!n) {
    rc = ENOENT;
  } else {
    // The record's leaf flag tells the kinds apart (a leaf may have a NULL context).
    zil_mgd_timer **out = host::is_leaf(rec(n)) ? leaf_out : parent_out;
    // When the next timer is of a kind the caller gave no pointer for, the answer is EINVAL, not
    // ENOENT: there is a next one.
    if (out)
      *out = n;
    else
      rc = EINVAL;
  }
  unlock_tree(timer->tree);
  return rc;
}

void zil_mgd_timer_tree_stop_internal(zil_mgd_timer_tree *t) {
  if (!t) return;
  host::stop(rec(t));
  MGD_INFO("stopped timer (%p)", static_cast<void *>(t));
  zil_mgd_timer_adjust_dm(t);
}

void zil_mgd_timer_tree_stop(zil_mgd_timer_tree *t) {
  if (lock_tree(t) != 0) return;
  zil_mgd_timer_tree_stop_internal(t);
  unlock_tree(t);
}

// ---- attachment ----

int zil_mgd_timer_attach_zdm(zil_mgd_timer_tree *t, zdmh zdm, zil_mgd_timer_handler cb) {
  if (!t) return EINVAL;
  // No instance and no callback together mean detach, which succeeds even on a tree that was not
  // attached.
  if (zdm == 0 && !cb) {
    zil_mgd_timer_detach_zdm(t);
    return 0;
  }
  if (!cb) return EINVAL;
  return attach(t, zdm, kCallbackMode, cb, 0);
}

int zil_mgd_timer_xd_attach_zdm(zil_mgd_timer_tree *t, zdmh zdm, uint32_t event_id) {
  if (!t || zdm == 0) return EINVAL;
  return attach(t, zdm, kExplicitMode, nullptr, event_id);
}

void zil_mgd_timer_detach_zdm(zil_mgd_timer_tree *t) {
  if (lock_tree(t) != 0) return;
  detach_locked(t);
  unlock_tree(t);
}

// No other kind of dispatch manager can be attached.
int zil_mgd_timer_attach_other_dm(zil_mgd_timer_tree *, uintptr_t) { return EINVAL; }

void zil_mgd_timer_detach_other_dm(zil_mgd_timer_tree *, uintptr_t) {}

// ---- re-arming and the callback call ----

int zil_mgd_timer_adjust_dm(zil_mgd_timer_tree *t) {
  // The caller holds the tree lock. A detached tree needs no arming, which is why starts and stops
  // can call this unconditionally.
  if (!t || t->busy || !attached(t)) return 0;
  timespec rem{};
  zil_mgd_timer_tree_remaining_internal(t, &rem);
  uint64_t ms = msec64(rem);
  const long below_ms = rem.tv_nsec % kNsPerMs;
  if (rem.tv_nsec != 0 && below_ms != 0 && below_ms < kNsPerMs / 2) ++ms;
  // A running tree with 0 ms left has an overdue timer. Left at 0 it would be taken below for a
  // tree with nothing to wait for, and the expiry would not be delivered.
  if (zil_mgd_timer_tree_running_internal(t) && ms == 0) {
    // A running tree is never armed for less than 1 ms.
    ms = 1;
    rem.tv_nsec = kNsPerMs;
  }
  timespec zrem{0, 0};
  const int grc = zil_dm_timer_gettime(t->zdm, t->zdm_timer, &zrem);
  // A result of 1 is accepted like 0.
  if (grc > 1) {
    MGD_ERROR("failed to get the ZDM remaining time for tree (%p), zdm (%p), zdm timer (%p), rc (%d)",
              static_cast<void *>(t), reinterpret_cast<void *>(static_cast<uintptr_t>(t->zdm)),
              static_cast<void *>(t->zdm_timer), grc);
    return grc;
  }
  const uint64_t zms = msec64(zrem);
  // The dispatch timer is counting but the tree has nothing to wait for, so it is disarmed.
  if (zms != 0 && ms == 0) {
    const int rc = zil_dm_timer_settime(t->zdm, t->zdm_timer, nullptr);
    if (rc == 0)
      MGD_INFO("stopping timer tree (%p) with ZDM", static_cast<void *>(t));
    else
      MGD_ERROR("failed to stop the ZDM timer for tree (%p), zdm (%p), zdm timer (%p), rc (%d)",
                static_cast<void *>(t), reinterpret_cast<void *>(static_cast<uintptr_t>(t->zdm)),
                static_cast<void *>(t->zdm_timer), rc);
    return rc;
  }
  // Saves a call when both agree: 250 ms against 250 ms is left alone, 250 ms against 100 ms is
  // set to 100 ms. Two zeros also end here.
  if (zms == ms) return 0;
  const int rc = zil_dm_timer_settime(t->zdm, t->zdm_timer, &rem);
  if (rc == 0)
    MGD_INFO("arming timer tree (%p) with ZDM for %d.%d secs", static_cast<void *>(t),
             static_cast<int>(rem.tv_sec), static_cast<int>(rem.tv_nsec));
  else
    MGD_ERROR("failed to set the ZDM timer for tree (%p), time (%d.%d), rc (%d)", static_cast<void *>(t),
              static_cast<int>(rem.tv_sec), static_cast<int>(rem.tv_nsec), rc);
  return rc;
}

void zil_mgd_timer_invoke_handler(zil_mgd_timer_tree *t, zil_mgd_timer_leaf *leaf) {
  // The caller holds the tree lock: it is released for the callback and taken again before the
  // return. With no visit passed on, the callback must not free the tree, and the leaf is not
  // stopped here.
  if (!t || !leaf || !t->callback) return;
  call_unlocked(t, leaf, t->callback, nullptr);
}

// ---- locks ----

int zil_mgd_timer_tree_lock(zil_mgd_timer_tree *t) { return lock_tree(t); }

int zil_mgd_timer_tree_unlock(zil_mgd_timer_tree *t) { return t ? pthread_mutex_unlock(&t->mutex) : EINVAL; }

// Leaves and parents have no mutex of their own, so this locks the whole tree.
int zil_mgd_timer_leaf_lock(zil_mgd_timer_leaf *l) { return l ? lock_tree(l->tree) : EINVAL; }

int zil_mgd_timer_leaf_unlock(zil_mgd_timer_leaf *l) { return l ? zil_mgd_timer_tree_unlock(l->tree) : EINVAL; }

int zil_mgd_timer_parent_lock(zil_mgd_timer_parent *p) { return p ? lock_tree(p->tree) : EINVAL; }

int zil_mgd_timer_parent_unlock(zil_mgd_timer_parent *p) { return p ? zil_mgd_timer_tree_unlock(p->tree) : EINVAL; }

int zil_mgd_timer_tree_init_lock(zil_mgd_timer_tree *t) { return t ? zil_thread_mutex_init(&t->mutex, nullptr) : EINVAL; }

// Destroys the mutex alone; stopping, detaching and withdrawing the guard are the work of
// end_tree.
int zil_mgd_timer_tree_destroy_lock(zil_mgd_timer_tree *t) { return t ? pthread_mutex_destroy(&t->mutex) : EINVAL; }
