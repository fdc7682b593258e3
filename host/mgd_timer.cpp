// Managed-timer stand-in: each record keeps its children on a list, and
// every change of a leaf recomputes the earliest running expiry of each of
// its ancestors by a scan of their children. Small trees are what the
// library's tests use; the walks scan too. The host's own jitter shortens
// a start at random by up to the given percent.
#include <morv/mgd_timer.h>

#include <cstdlib>

namespace {

// An expiry of {0, 0} means stopped, and one with tv_nsec above 999999999 counts as not running
// either.
bool running(const mgd_timer *t) {
  return (t->expiry.tv_sec != 0 || t->expiry.tv_nsec != 0) && t->expiry.tv_nsec <= 999999999;
}

// a before b: earlier expiry, ties by address.
bool before(const mgd_timer *a, const mgd_timer *b) {
  if (a->expiry.tv_sec != b->expiry.tv_sec) return a->expiry.tv_sec < b->expiry.tv_sec;
  if (a->expiry.tv_nsec != b->expiry.tv_nsec) return a->expiry.tv_nsec < b->expiry.tv_nsec;
  // The address tie-break gives siblings with equal expiries a strict order, so
  // mgd_timer_next_running can step through them without skipping or repeating one.
  return a < b;
}

mgd_timer *earliest_child(const mgd_timer *p) {
  mgd_timer *best = nullptr;
  for (mgd_timer *c = p->first_child; c; c = c->next_sibling)
    if (running(c) && (!best || before(c, best))) best = c;
  return best;
}

void propagate(mgd_timer *from) {
  // Goes upward from the parent, so each level scans children whose expiries are already current.
  for (mgd_timer *p = from->parent; p; p = p->parent) {
    const mgd_timer *e = earliest_child(p);
    // With no running child the parent becomes {0, 0} and itself reads as stopped one level up.
    p->expiry = e ? e->expiry : timespec{0, 0};
  }
}

void link(mgd_timer *t, mgd_timer *parent) {
  t->parent = parent;
  if (!parent) return;
  t->next_sibling = parent->first_child;
  if (parent->first_child) parent->first_child->prev_sibling = t;
  parent->first_child = t;
}

// Leaves the ancestors stale; the caller must propagate afterwards.
void stop_below(mgd_timer *t) {
  t->expiry = {0, 0};
  for (mgd_timer *c = t->first_child; c; c = c->next_sibling) stop_below(c);
}

void start_in(mgd_timer *t, uint64_t ns) {
  sys_timestamp now{};
  get_timestamp(&now);
  // Summing in nanoseconds carries into seconds: 5 s 900000000 ns plus 200 ms gives 6100000000,
  // stored as {6, 100000000}.
  const uint64_t at = static_cast<uint64_t>(now.sec) * 1000000000u + static_cast<uint64_t>(now.nsec) + ns;
  t->expiry = {static_cast<time_t>(at / 1000000000u), static_cast<long>(at % 1000000000u)};
  // An expiry of exactly zero would read as stopped, so it moves on by 1 ns.
  if (t->expiry.tv_sec == 0 && t->expiry.tv_nsec == 0) t->expiry.tv_nsec = 1;
  propagate(t);
}

// Overwrites the record without unlinking it, so a timer still on a parent's list must be deleted
// first.
void init(mgd_timer *t, mgd_timer *parent) {
  *t = mgd_timer{};
  link(t, parent);
}

}  // namespace

void mgd_timer_init_parent(mgd_timer *t, mgd_timer *parent) { init(t, parent); }

void mgd_timer_init_leaf(mgd_timer *t, mgd_timer *parent, uint16_t type, uintptr_t context,
                         uint32_t) {
  init(t, parent);
  t->type = type;
  t->context = context;
  t->flags = MGD_TIMER_LEAF;
}

void mgd_timer_delete(mgd_timer *t) {
  // Must come before the unlinking, since propagate reaches the ancestors through t->parent.
  mgd_timer_stop(t);
  if (mgd_timer *p = t->parent) {
    if (t->prev_sibling)
      t->prev_sibling->next_sibling = t->next_sibling;
    else
      p->first_child = t->next_sibling;
    if (t->next_sibling) t->next_sibling->prev_sibling = t->prev_sibling;
  }
  t->parent = t->next_sibling = t->prev_sibling = nullptr;
}

void mgd_timer_start(mgd_timer *t, uint32_t ms) { start_in(t, uint64_t{ms} * 1000000u); }

void mgd_timer_start_jittered(mgd_timer *t, uint32_t ms, uint32_t jitter) {
  // For 1000 ms and 20 percent, range is 200 and cut is 0 to 199, so the timer starts with 801 to
  // 1000 ms. A zero range skips the modulo.
  const uint64_t range = uint64_t{ms} * (jitter > 100 ? 100 : jitter) / 100;
  const uint64_t cut = range ? static_cast<uint64_t>(random()) % range : 0;
  start_in(t, (ms - cut) * 1000000u);
}

void mgd_timer_update(mgd_timer *t, uint32_t ms) { mgd_timer_start(t, ms); }

void mgd_timer_stop(mgd_timer *t) {
  stop_below(t);
  propagate(t);
}

void mgd_timer_set_exptime(mgd_timer *t, const sys_timestamp *at) {
  t->expiry = {at->sec, at->nsec};
  if (t->expiry.tv_sec == 0 && t->expiry.tv_nsec == 0) t->expiry.tv_nsec = 1;
  propagate(t);
}

void mgd_timer_set_context(mgd_timer *t, uintptr_t context) { t->context = context; }

void mgd_timer_set_type(mgd_timer *t, uint16_t type) { t->type = type; }

mgd_timer *mgd_timer_first_expired(mgd_timer *t) {
  if (!running(t) || !timestamp_awake(&t->expiry)) return nullptr;
  // A parent's expiry is copied from its earliest child, so this descent follows the expiry just
  // tested down to its leaf.
  while (!(t->flags & MGD_TIMER_LEAF)) {
    t = earliest_child(t);
    if (!t) return nullptr;
  }
  return t;
}

mgd_timer *mgd_timer_first_running(mgd_timer *t) { return earliest_child(t); }

mgd_timer *mgd_timer_next_running(mgd_timer *t) {
  if (!t->parent || !running(t)) return nullptr;
  mgd_timer *best = nullptr;
  // Picks the smallest sibling that sorts after t; no position is kept between calls, so t must
  // still be running with its expiry unchanged.
  for (mgd_timer *c = t->parent->first_child; c; c = c->next_sibling)
    if (c != t && running(c) && before(t, c) && (!best || before(c, best))) best = c;
  return best;
}
