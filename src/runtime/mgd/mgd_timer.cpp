// Parents and leaves of a managed-timer tree: set-up and release, starts,
// stops and moves (each re-arming the tree), and the reads of one timer.
#include <zil/zil_mgd.h>
#include <zil/zil_ptimer.h>
#include <zil/zil_time.h>

#include "mgd_int.h"

namespace {

using namespace zil::mgd;

// Parents and leaves share one record type and one set of helpers: init_element links a record
// under its parent, or under the tree's own record when no parent is given, and end_element stops
// and unlinks it. Most public calls build a Held, which locks the mutex of the element's tree, and
// work on the host record while it lives. Calls that change an expiry end with
// zil_mgd_timer_adjust_dm under that same lock, so the dispatch timer follows the tree. The stops
// ending in _internal take no lock and rely on the caller to hold it.
void *parent_rec(zil_mgd_timer_tree *tree, zil_mgd_timer *parent) {
  return parent ? rec(parent) : rec(tree);
}

// The element's tree locked around a call; false (nothing held) for a NULL
// element or a failed lock.
class Held {
 public:
  // The tree pointer is read before any lock is held, so the element must already be initialised
  // and must stay alive during the call.
  explicit Held(zil_mgd_timer *t) : tree_(t ? t->tree : nullptr) {
    ok_ = tree_ && lock_tree(tree_) == 0;
  }
  ~Held() {
    if (ok_) unlock_tree(tree_);
  }
  // A copy would unlock the same mutex a second time.
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  explicit operator bool() const { return ok_; }
  zil_mgd_timer_tree *tree() const { return tree_; }

 private:
  zil_mgd_timer_tree *tree_;
  bool ok_ = false;
};

// Only the mutex of tree is taken while the record is linked, so a non-NULL under has to belong to
// that same tree.
int init_element(zil_mgd_timer_tree *tree, zil_mgd_timer *under, zil_mgd_timer *t, bool leaf,
                 uint16_t type, void *context) {
  if (!t || !tree) return EINVAL;
  zil_mgd_timer_init_debug();
  if (lock_tree(tree) != 0) return EINVAL;
  // Held finds the mutex through this field in every later call on the element.
  t->tree = tree;
  if (leaf)
    host::init_leaf(rec(t), parent_rec(tree, under), type, reinterpret_cast<uintptr_t>(context));
  else
    host::init_parent(rec(t), parent_rec(tree, under));
  unlock_tree(tree);
  return 0;
}

zil_mgd_timer *alloc_element(zil_mgd_timer_tree *tree, zil_mgd_timer *under, bool leaf,
                             uint16_t type, void *context) {
  if (!tree) return nullptr;
  auto *t = static_cast<zil_mgd_timer *>(pool_take());
  if (!t) return nullptr;
  if (init_element(tree, under, t, leaf, type, context) != 0) {
    // The caller gets no pointer on failure, so the element goes back to the pool here.
    pool_give(t);
    return nullptr;
  }
  return t;
}

// The caller holds the tree lock. Re-arming follows the stop because this timer may have been the
// one the dispatch timer was waiting for.
void stop_locked(zil_mgd_timer *t) {
  host::stop(rec(t));
  MGD_INFO("stopped timer (%p)", static_cast<void *>(t));
  zil_mgd_timer_adjust_dm(t->tree);
}

// Stop a leaf or parent and take it out of its tree; false when it cannot be locked.
bool end_element(zil_mgd_timer *t) {
  Held held(t);
  if (!held) return false;
  // Stopping comes first, while the record is still linked, so that the tree's remaining time no
  // longer counts it when the dispatch timer is set.
  stop_locked(t);
  host::remove(rec(t));
  return true;
}

int running(zil_mgd_timer *t) {
  Held held(t);
  return held && host::running(rec(t)) ? 1 : 0;
}

int expired(zil_mgd_timer *t) {
  Held held(t);
  // A stopped timer does not count as expired, even if its stored expiry has passed.
  return held && host::running(rec(t)) && host::reached(rec(t)) ? 1 : 0;
}

}  // namespace

// ---- parents ----

zil_mgd_timer_parent *zil_mgd_timer_parent_alloc(zil_mgd_timer_tree *tree, zil_mgd_timer_parent *master) {
  zil_mgd_timer *p = alloc_element(tree, master, false, 0, nullptr);
  if (p)
    MGD_INFO("parent (%p) initialized on tree (%p) under master (%p)", static_cast<void *>(p),
             static_cast<void *>(tree), static_cast<void *>(master));
  return p;
}

int zil_mgd_timer_parent_init(zil_mgd_timer_tree *tree, zil_mgd_timer_parent *master,
                              zil_mgd_timer_parent *parent) {
  return init_element(tree, master, parent, false, 0, nullptr);
}

void zil_mgd_timer_parent_free(zil_mgd_timer_parent **p) {
  // After a failed lock the element stays in its tree and *p keeps its value; after success *p is
  // NULL, so a second call does nothing.
  if (!p || !*p || !end_element(*p)) return;
  MGD_INFO("parent freed (%p)", static_cast<void *>(*p));
  pool_give(*p);
  *p = nullptr;
}

int zil_mgd_timer_parent_uninit(zil_mgd_timer_parent *p) {
  // A NULL parent also ends here, since Held refuses it. The memory stays with the caller, unlike
  // in zil_mgd_timer_parent_free.
  if (!end_element(p)) return EINVAL;
  MGD_INFO("parent uninitialized (%p)", static_cast<void *>(p));
  return 0;
}

void zil_mgd_timer_parent_stop_internal(zil_mgd_timer_parent *p) {
  // For callers that already hold the tree lock, such as code between zil_mgd_timer_parent_lock
  // and its unlock.
  if (p) stop_locked(p);
}

void zil_mgd_timer_parent_stop(zil_mgd_timer_parent *p) {
  Held held(p);
  if (held) stop_locked(p);
}

zil_mgd_timer_tree *zil_mgd_timer_parent_get_tree(zil_mgd_timer_parent *p) {
  Held held(p);
  return held ? held.tree() : nullptr;
}

int zil_mgd_timer_parent_running(zil_mgd_timer_parent *p) { return running(p); }

int zil_mgd_timer_parent_expired(zil_mgd_timer_parent *p) { return expired(p); }

int zil_mgd_timer_parent_remaining(zil_mgd_timer_parent *p, struct timespec *out) {
  // The output is zeroed before the lock is tried, so a failed lock also leaves 0.0 behind.
  if (!out) return 0;
  *out = timespec{0, 0};
  Held held(p);
  return held ? remaining(rec(p), out) : 0;
}

// ---- leaves ----

zil_mgd_timer_leaf *zil_mgd_timer_leaf_alloc(zil_mgd_timer_tree *tree, zil_mgd_timer_parent *parent,
                                             uint16_t type, void *context) {
  zil_mgd_timer *l = alloc_element(tree, parent, true, type, context);
  if (l)
    MGD_INFO("leaf (%p) initialized on tree (%p) under parent (%p) with type (%d) and context (%p)",
             static_cast<void *>(l), static_cast<void *>(tree), static_cast<void *>(parent),
             static_cast<int>(type), context);
  return l;
}

int zil_mgd_timer_leaf_init(zil_mgd_timer_tree *tree, zil_mgd_timer_parent *parent,
                            zil_mgd_timer_leaf *leaf, uint16_t type, void *context) {
  return init_element(tree, parent, leaf, true, type, context);
}

void zil_mgd_timer_leaf_free(zil_mgd_timer_leaf **l) {
  if (!l || !*l || !end_element(*l)) return;
  MGD_INFO("leaf freed (%p)", static_cast<void *>(*l));
  pool_give(*l);
  *l = nullptr;
}

int zil_mgd_timer_leaf_uninit(zil_mgd_timer_leaf *l) {
  if (!end_element(l)) return EINVAL;
  MGD_INFO("leaf uninitialized (%p)", static_cast<void *>(l));
  return 0;
}

int zil_mgd_timer_leaf_start(zil_mgd_timer_leaf *l, uint64_t ms) {
  // host::start takes 32 bits; without this test 4294967296 ms would be cut to 0 and the leaf
  // would be due at once.
  if (ms > UINT32_MAX) return EINVAL;
  Held held(l);
  if (!held) return EINVAL;
  MGD_INFO("leaf (%p) started for %lu msecs", static_cast<void *>(l), static_cast<unsigned long>(ms));
  host::start(rec(l), static_cast<uint32_t>(ms));
  // The result is that of the re-arming: the leaf has been started even when this is not 0.
  return zil_mgd_timer_adjust_dm(l->tree);
}

void zil_mgd_timer_leaf_start_jittered(zil_mgd_timer_leaf *l, uint32_t ms, uint32_t jitter) {
  Held held(l);
  if (!held) return;
  MGD_INFO("leaf (%p) started for %lu msecs, with %lu jitter", static_cast<void *>(l),
           static_cast<unsigned long>(ms), static_cast<unsigned long>(jitter));
  host::start_jittered(rec(l), ms, jitter);
  zil_mgd_timer_adjust_dm(l->tree);
}

void zil_mgd_timer_leaf_update(zil_mgd_timer_leaf *l, uint32_t ms) {
  Held held(l);
  if (!held) return;
  MGD_INFO("leaf (%p) started for %lu msecs", static_cast<void *>(l), static_cast<unsigned long>(ms));
  host::update(rec(l), ms);
  zil_mgd_timer_adjust_dm(l->tree);
}

void zil_mgd_timer_leaf_update_jittered(zil_mgd_timer_leaf *l, uint32_t ms, uint32_t percent) {
  Held held(l);
  if (!held) return;
  timespec t{};
  zil_time_msec_to_timespec(ms, &t);
  zil_time_calculate_jitter(&t, percent, 3);
  // Read back in 64 bits because jitter can lift the time past 32 bits: 4294967300 ms is capped to
  // 4294967295 below, where a plain cast would give 4.
  uint64_t jittered = 0;
  zil_time_timespec_to_msec64(&t, &jittered);
  MGD_INFO("leaf (%p) started for %lu msecs, with %lu jitter", static_cast<void *>(l),
           static_cast<unsigned long>(ms), static_cast<unsigned long>(percent));
  host::update(rec(l), jittered > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(jittered));
  zil_mgd_timer_adjust_dm(l->tree);
}

void zil_mgd_timer_leaf_stop_internal(zil_mgd_timer_leaf *l) {
  if (l) stop_locked(l);
}

void zil_mgd_timer_leaf_stop(zil_mgd_timer_leaf *l) {
  Held held(l);
  if (held) stop_locked(l);
}

int zil_mgd_timer_leaf_running(zil_mgd_timer_leaf *l) { return running(l); }

int zil_mgd_timer_leaf_expired(zil_mgd_timer_leaf *l) { return expired(l); }

int zil_mgd_timer_leaf_running_and_sleeping(zil_mgd_timer_leaf *l) {
  Held held(l);
  // The counterpart of expired() for a running leaf: exactly one of the two holds at a given
  // moment.
  return held && host::running(rec(l)) && !host::reached(rec(l)) ? 1 : 0;
}

uint64_t zil_mgd_timer_leaf_remaining(zil_mgd_timer_leaf *l) {
  Held held(l);
  // 0 also stands for a stopped leaf and for a failed lock.
  return held && host::running(rec(l)) ? host::left_ms(rec(l)) : 0;
}

void zil_mgd_timer_leaf_get_exptime(zil_mgd_timer_leaf *l, struct timespec *out) {
  if (!out) return;
  Held held(l);
  if (!held) return;
  // The stored expiry is on the monotonic clock, the result on the realtime clock. With monotonic
  // now 100 s, expiry 130 s and realtime now 1000 s, left is 30 s and the result 1030 s.
  const timespec expiry = host::expiry(rec(l));
  timespec mono{}, real{}, left{};
  zil_time_get_timespec(&mono);
  zil_time_get_timespec_realtime(&real);
  zil_ptimer_diff_timespec(&left, &mono, &expiry);  // expiry - now
  zil_ptimer_add_timespec(out, &real, &left);
}

void zil_mgd_timer_leaf_set_exptime(zil_mgd_timer_leaf *l, const struct timespec *at) {
  if (!at) return;
  Held held(l);
  if (!held) return;
  // The reverse of zil_mgd_timer_leaf_get_exptime: at 1030 s with realtime now 1000 s gives 30 s
  // ahead, stored as 130 s when monotonic now is 100 s. Later changes of the realtime clock do not
  // move the stored expiry.
  timespec mono{}, real{}, ahead{}, expiry{};
  zil_time_get_timespec(&mono);
  zil_time_get_timespec_realtime(&real);
  zil_ptimer_diff_timespec(&ahead, &real, at);  // at - realtime now
  zil_ptimer_add_timespec(&expiry, &mono, &ahead);
  host::set_exptime(rec(l), &expiry);
  zil_mgd_timer_adjust_dm(l->tree);
}

uintptr_t zil_mgd_timer_leaf_get_context(zil_mgd_timer_leaf *l) {
  Held held(l);
  // The leaf test makes a parent record passed here answer 0.
  return held && host::is_leaf(rec(l)) ? host::context(rec(l)) : 0;
}

void zil_mgd_timer_leaf_set_context(zil_mgd_timer_leaf *l, uintptr_t context) {
  Held held(l);
  if (held) host::set_context(rec(l), context);
}

uint16_t zil_mgd_timer_leaf_get_type(zil_mgd_timer_leaf *l) {
  Held held(l);
  return held ? host::type(rec(l)) : 0;
}

void zil_mgd_timer_leaf_set_type(zil_mgd_timer_leaf *l, uint16_t type) {
  Held held(l);
  if (held) host::set_type(rec(l), type);
}
