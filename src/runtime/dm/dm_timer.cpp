// Dispatch timers: one-shot timers of an instance on the monotonic clock.
//
// Idle and expired timers sit on rings; armed ones in a pairing heap ordered
// by (expiry, arming sequence), so that the earliest expiry comes first and
// equal expiries come in the order they were armed. Arming is constant time,
// taking the first or moving a timer logarithmic (amortised), and the links
// live in the timer itself: nothing is allocated per arm.
#include <errno.h>

#include <optional>

#include <zil/zil_dm.h>
#include <zil/zil_ptimer.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

bool before(const WorkItem *a, const WorkItem *b) {
  const zil_ptimer &x = a->timer.expiry;
  const zil_ptimer &y = b->timer.expiry;
  if (x.tv_sec != y.tv_sec) return x.tv_sec < y.tv_sec;
  if (x.tv_nsec != y.tv_nsec) return x.tv_nsec < y.tv_nsec;
  return a->timer.sequence < b->timer.sequence;
}

// Meld two heap roots (either may be nullptr) into one.
WorkItem *meld(WorkItem *a, WorkItem *b) {
  if (!a) return b;
  if (!b) return a;
  if (before(b, a)) {
    WorkItem *t = a;
    a = b;
    b = t;
  }
  b->timer.prev = a;
  b->timer.sibling = a->timer.child;
  if (b->timer.sibling) b->timer.sibling->timer.prev = b;
  a->timer.child = b;
  return a;
}

// Meld a list of siblings in two passes: pairs from the left, then the
// pairs from the right.
WorkItem *merge_pairs(WorkItem *first) {
  WorkItem *pairs = nullptr;  // melded pairs, last first, through sibling
  while (first) {
    WorkItem *a = first;
    WorkItem *b = a->timer.sibling;
    first = b ? b->timer.sibling : nullptr;
    a->timer.sibling = a->timer.prev = nullptr;
    if (b) {
      b->timer.sibling = b->timer.prev = nullptr;
      a = meld(a, b);
    }
    a->timer.sibling = pairs;
    pairs = a;
  }
  WorkItem *root = nullptr;
  while (pairs) {
    WorkItem *next = pairs->timer.sibling;
    pairs->timer.sibling = nullptr;
    root = meld(root, pairs);
    pairs = next;
  }
  return root;
}

void heap_insert(Instance *inst, WorkItem *t) {
  t->timer.child = t->timer.sibling = t->timer.prev = nullptr;
  inst->armed = meld(inst->armed, t);
}

void heap_remove(Instance *inst, WorkItem *t) {
  WorkItem *children = merge_pairs(t->timer.child);
  if (t == inst->armed) {
    inst->armed = children;
  } else {
    WorkItem *prev = t->timer.prev;
    if (prev->timer.child == t)
      prev->timer.child = t->timer.sibling;
    else
      prev->timer.sibling = t->timer.sibling;
    if (t->timer.sibling) t->timer.sibling->timer.prev = prev;
    inst->armed = meld(inst->armed, children);
  }
  t->timer.child = t->timer.sibling = t->timer.prev = nullptr;
}

// Take a timer off whatever holds it.
void detach(Instance *inst, WorkItem *t) {
  if (t->timer.state == TimerState::kArmed)
    heap_remove(inst, t);
  else
    ring_unlink(&t->link);
}

void make_idle(Instance *inst, WorkItem *t) {
  t->timer.state = TimerState::kIdle;
  ring_push_back(&inst->idle_timers, &t->link);
}

WorkItem *item_of(zil_dm_timer timer) { return reinterpret_cast<WorkItem *>(timer); }

// The item goes back to the pool without its owner word: a handle kept past
// the deregistration names no timer of the instance then (the pool zeroes
// what it hands out, so an item reused for a call has no owner either).
void timer_free(Instance *inst, WorkItem *t) {
  t->timer.owner = nullptr;
  zil_dm_chunk_free(inst, t);
}

// Deregister a timer of inst: off its list now, freed now or, while a
// handler of it runs (which may still pass its handle), when that ends.
void deregister(Instance *inst, WorkItem *t) {
  detach(inst, t);
  if (inst->timed_waiter == t) inst->timed_waiter = nullptr;
  if (t->timer.running == 0) {
    timer_free(inst, t);
    return;
  }
  t->timer.owner = nullptr;
  t->timer.state = TimerState::kGone;
}

// The instance, retained and locked, when it is live and owns timer;
// otherwise nullptr with nothing held (the caller returns 22).
class TimerCall {
 public:
  TimerCall(zdmh dm, zil_dm_timer timer, const char *tag) : ref_(dm) {
    if (!ref_) {
      ZDM_INVALID(tag, "zdm");
      return;
    }
    if (!timer) {
      ZDM_INVALID(tag, "timer");
      return;
    }
    held_.emplace(ref_.get());
    if (destroy_pending(ref_.get()) || item_of(timer)->timer.owner != ref_.get()) {
      if (!destroy_pending(ref_.get())) ZDM_INVALID(tag, "timer");
      held_.reset();
      return;
    }
  }
  TimerCall(const TimerCall &) = delete;
  TimerCall &operator=(const TimerCall &) = delete;
  Instance *get() const { return held_ ? ref_.get() : nullptr; }

 private:
  // Declared after ref_: the lock is let go before the reference.
  Ref ref_;
  std::optional<InstanceLock> held_;
};

}  // namespace

namespace zil::dm {

WorkItem *armed_first(const Instance *inst) { return inst->armed; }

void expire_first(Instance *inst) {
  WorkItem *t = inst->armed;
  heap_remove(inst, t);
  t->timer.state = TimerState::kExpired;
  ring_push_back(&inst->expired_timers, &t->link);
}

WorkItem *take_expired(Instance *inst) {
  if (ring_empty(&inst->expired_timers)) return nullptr;
  auto *t = reinterpret_cast<WorkItem *>(inst->expired_timers.next);
  ring_unlink(&t->link);
  make_idle(inst, t);
  return t;
}

void handler_starts(WorkItem *t) { ++t->timer.running; }

void handler_ended(Instance *inst, WorkItem *t) {
  if (--t->timer.running == 0 && t->timer.state == TimerState::kGone)
    zil_dm_chunk_free(inst, t);
}

void timers_free(Instance *inst) {
  while (WorkItem *t = inst->armed) {
    heap_remove(inst, t);
    timer_free(inst, t);
  }
  zil_dm_list_free(inst, &inst->idle_timers);
  zil_dm_list_free(inst, &inst->expired_timers);
  inst->timed_waiter = nullptr;
}

}  // namespace zil::dm

int zil_dm_timer_register(zdmh dm, zil_dm_timer *t, zil_dm_timer_handler handler, void *ctx) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM050", "zdm");
    return EINVAL;
  }
  if (!t || (!handler && !*t)) {
    ZDM_INVALID("ZDM051", "timer");
    return EINVAL;
  }
  const InstanceLock held(inst.get());
  int rc = EINVAL;
  if (destroy_pending(inst.get())) {
    // refused below
  } else if (handler) {
    WorkItem *item = zil_dm_chunk_malloc(inst.get());
    if (!item) {
      ZDM_ERROR("%s no memory", "ZDM052");
      rc = ENOMEM;
    } else {
      item->timer.handler = handler;
      item->timer.ctx = ctx;
      item->timer.owner = inst.get();
      make_idle(inst.get(), item);
      *t = reinterpret_cast<zil_dm_timer>(item);
      rc = 0;
    }
  } else if (item_of(*t)->timer.owner != inst.get()) {
    ZDM_INVALID("ZDM053", "timer");
  } else {
    deregister(inst.get(), item_of(*t));
    *t = nullptr;
    rc = 0;
  }
  return rc;
}

int zil_dm_timer_settime(zdmh dm, zil_dm_timer timer, const struct timespec *delay) {
  TimerCall call(dm, timer, "ZDM054");
  Instance *inst = call.get();
  if (!inst) return EINVAL;
  WorkItem *t = item_of(timer);
  detach(inst, t);
  if (!delay) {
    ZDM_EVENT(ZIL_DT_LEVEL_INFO, "stopping ZDM timer, zdm=%p, timer=%p", static_cast<void *>(inst),
              static_cast<void *>(t));
    make_idle(inst, t);
    if (inst->timed_waiter == t) inst->timed_waiter = nullptr;
    zil_ptimer_stop(&t->timer.expiry);
    return 0;
  }
  ZDM_EVENT(ZIL_DT_LEVEL_INFO, "starting new ZDM timer time zdm=%p, timer=%p, delay=%p",
            static_cast<void *>(inst), static_cast<void *>(t),
            static_cast<const void *>(delay));
  zil_ptimer_start(&t->timer.expiry, delay);
  t->timer.sequence = ++inst->arm_sequence;
  t->timer.state = TimerState::kArmed;
  heap_insert(inst, t);
  // A waiting thread must wake to wait again with the new, earlier time-out.
  if (inst->busy != 0 && inst->armed == t) zil_dm_execute_internal(inst, nullptr, nullptr, 0);
  return 0;
}

int zil_dm_timer_gettime(zdmh dm, zil_dm_timer timer, struct timespec *left) {
  if (!left) {
    ZDM_INVALID("ZDM055", "left");
    return EINVAL;
  }
  TimerCall call(dm, timer, "ZDM056");
  Instance *inst = call.get();
  if (!inst) return EINVAL;
  WorkItem *t = item_of(timer);
  if (t->timer.state != TimerState::kArmed) return 1;
  zil_ptimer_left_sleeping(left, &t->timer.expiry);
  return 0;
}
