// The dispatch loop: the epoll set and self-pipe of an instance, the wait
// with its timer rules, and the dispatch of the event a wait recorded.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <zil/zil_dm.h>
#include <zil/zil_ptimer.h>
#include <zil/zil_thread.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

// A negative value counts as not open, and storing -1 afterwards means a repeated cleanup closes
// nothing, rather than a number the process has since reused.
void close_once(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// epoll_wait's time-out for what a timer has left: milliseconds rounded up,
// at most INT_MAX (a wait that times out looks again).
int timeout_ms(const timespec &left) {
  // The sum is made in 64 bits so that a long delay reaches the clamp without overflowing: 30 days
  // is 2592000000 ms, above INT_MAX, and is cut to it. Rounding up turns 1 ns into 1 ms; rounding
  // down would give 0 and make the wait spin until the expiry.
  const int64_t ms = static_cast<int64_t>(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

uint32_t cond_of(uint32_t events) {
  uint32_t cond = 0;
  if (events & EPOLLIN) cond |= ZIL_DM_COND_READABLE;
  if (events & EPOLLOUT) cond |= ZIL_DM_COND_WRITABLE;
  if (events & EPOLLHUP) cond |= ZIL_DM_COND_HANGUP;
  if (events & EPOLLPRI) cond |= ZIL_DM_COND_PRIORITY;
  return cond;
}

// Takes the oldest expired timer, if there still is one: another thread may have stopped, re-armed
// or deregistered it since the wait recorded the event. take_expired has already made it idle, so
// its handler can arm it again.
void dispatch_timer(Instance *inst) {
  InstanceLock held(inst);
  zil_dm_timer_handler handler = nullptr;
  void *ctx = nullptr;
  WorkItem *timer = destroy_pending(inst) ? nullptr : take_expired(inst);
  if (timer) {
    handler = timer->timer.handler;
    ctx = timer->timer.ctx;
    // The item stays while the handler runs, even when another thread
    // deregisters the timer meanwhile: the handler may still pass it.
    handler_starts(timer);
  }
  held.unlock();
  if (!handler) return;
  handler(inst->self, reinterpret_cast<zil_dm_timer>(timer), ctx);
  // The running count is guarded by the mutex, and handler_ended frees the item if the timer was
  // deregistered while its handler ran.
  held.lock();
  handler_ended(inst, timer);
}

// The tag recorded with the event holds the descriptor in its low 16 bits, and the whole tag must
// equal the one in the entry now. For tag 0x00030007 the descriptor is 7; if its entry now carries
// 0x00040007, the event belongs to another registration and is dropped.
void dispatch_descriptor(Instance *inst, ThreadCtx *tc) {
  const uint32_t tag = static_cast<uint32_t>(tc->event.data.u64);
  const uint32_t events = tc->event.events;
  const int fd = static_cast<int>(tag & 0xFFFF);
  InstanceLock held(inst);
  WorkItem *entry = destroy_pending(inst) ? nullptr : fd_find(inst, fd);
  // Only conditions the entry asks for count, plus EPOLLHUP, which epoll reports unasked.
  // EPOLLONESHOT is a mode flag in the registered mask, not a condition.
  const uint32_t occurred =
      entry && static_cast<uint32_t>(entry->desc.event.data.u64) == tag
          ? events & (entry->desc.event.events | EPOLLHUP) & ~static_cast<uint32_t>(EPOLLONESHOT)
          : 0;
  if (occurred == 0) {
    ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "dropping event, mismatch");
    return;
  }
  // The self-pipe's event runs the deferred calls directly; the handler it was registered with is
  // not called on this path.
  if (fd == inst->pipe_rd) {
    held.unlock();
    run_deferred_calls(inst, tc);
    return;
  }
  // The handler and its context are copied under the mutex, because the entry may change or go
  // once it is released. An fd_handler takes precedence over an io_handler.
  const zil_dm_fd_handler handler =
      entry->desc.fd_handler ? entry->desc.fd_handler : entry->desc.io_handler;
  void *ctx = entry->desc.ctx;
  held.unlock();
  if (handler) handler(inst->self, fd, cond_of(occurred), ctx);
}

// The calling thread's context when it last waited on dm; nullptr otherwise.
ThreadCtx *serving_ctx(zdmh dm) {
  ThreadCtx *tc = thread_ctx();
  // The recorded event belongs to the instance this thread last waited on; dispatching it for
  // another handle would look its descriptor up in the wrong table.
  if (!tc || tc->instance != dm) {
    ZDM_ERROR("ZDM ZDM dm_dispatch thread mismatch tc=%p", static_cast<void *>(tc));
    return nullptr;
  }
  return tc;
}

}  // namespace

namespace zil::dm {

// On failure, what was opened so far stays in the instance's fields, where zil_dm_pf_cleanup finds
// and closes it.
int zil_dm_pf_init(Instance *inst, int native) {
  if (native != 0) return EOPNOTSUPP;
  // The size is only a hint that Linux ignores, but it must be positive.
  inst->epfd = epoll_create(16);
  if (inst->epfd < 0) {
    const int rc = errno;
    ZDM_ERROR("ZDM epoll_create, errno=0x%x", static_cast<unsigned>(rc));
    return rc;
  }
  int ends[2];
  if (pipe(ends) != 0) {
    const int rc = errno;
    ZDM_ERROR("%s pipe rc=%d", "ZDM030", rc);
    return rc;
  }
  inst->pipe_rd = ends[0];
  inst->pipe_wr = ends[1];
  // With both ends non-blocking, writing to a full pipe or reading an empty one returns at once
  // instead of stalling the thread.
  if (!set_nonblocking(inst->pipe_rd) || !set_nonblocking(inst->pipe_wr)) {
    const int rc = errno;
    ZDM_ERROR("%s pipe rc=%d", "ZDM031", rc);
    return rc;
  }
  const int rc = fd_register(inst->self, inst->pipe_rd, ZIL_DM_COND_READABLE,
                             zdm_local_pipe_handler, nullptr, nullptr);
  if (rc != 0) {
    ZDM_ERROR("%s zil_dm_fd_register rc=%d", "ZDM032", rc);
    return rc;
  }
  const InstanceLock held(inst);
  inst->pipe_event = fd_find(inst, inst->pipe_rd)->desc.event;
  return 0;
}

void zil_dm_pf_cleanup(Instance *inst) {
  if (inst->items) timers_free(inst);
  close_once(&inst->epfd);
  close_once(&inst->pipe_rd);
  close_once(&inst->pipe_wr);
}

int zil_dm_pf_wait(Instance *inst, ThreadCtx *tc) { return zil_dm_pf_wait_blocking(inst, tc, 1); }

// Entered and left with the mutex held; it is released only around epoll_wait. The result is left
// in tc->kind, and a return of 0 with kEventNone means that nothing was found or a destroy began.
// A due timer is taken before descriptors are looked at.
int zil_dm_pf_wait_blocking(Instance *inst, ThreadCtx *tc, int blocking) {
  tc->kind = kEventNone;
  int rc = 0;
  // A destroy that begins while this thread waits without a pipe event to
  // pass on is seen after the next time-out at the latest.
  while (!destroy_pending(inst)) {
    WorkItem *chosen = nullptr;
    int timeout = blocking ? -1 : 0;
    if (WorkItem *first = armed_first(inst)) {
      timespec left;
      zil_ptimer_left_sleeping(&left, &first->timer.expiry);
      // A timer within kTimerEarlyNs of its expiry counts as due. One timer is moved per wait,
      // matching the one that dispatch_timer takes.
      if (left.tv_sec == 0 && left.tv_nsec <= kTimerEarlyNs) {
        expire_first(inst);
        tc->kind = kEventTimer;
        break;
      }
      // One thread sleeps with the first timer's time-out and the others wait without one, so an
      // expiry does not wake them all.
      if (first == inst->timed_waiter) {
        ZDM_EVENT(ZIL_DT_LEVEL_INFO, "thread doing non-timed blocking wait, zdm=%p", static_cast<void *>(inst));
      } else {
        inst->timed_waiter = chosen = first;
        if (blocking) timeout = timeout_ms(left);
      }
    }
    unlock(inst);
    if (debug_on()) zdm_debug_print_("ZDM wait zdm=%p timeout=%d\n", static_cast<void *>(inst), timeout);
    zil_thread_before_deschedule();
    int n;
    while ((n = epoll_wait(inst->epfd, &tc->event, 1, timeout)) < 0 && errno == EINTR)
      ZDM_ERROR("ZDM epoll_wait interrupted zdm=%p %s", static_cast<void *>(inst), inst->name);
    // errno is saved here because the calls that follow may overwrite it.
    const int error = n < 0 ? errno : 0;
    zil_thread_after_reschedule();
    if (debug_on()) zdm_debug_print_("ZDM wait zdm=%p returned %d\n", static_cast<void *>(inst), n);
    lock(inst);
    // The claim is dropped only if it is still this thread's. If it slept for T1 and another
    // thread has since claimed an earlier T2, that claim must stand.
    if (chosen && inst->timed_waiter == chosen) inst->timed_waiter = nullptr;
    if (n > 0) {
      tc->kind = kEventDescriptor;
      break;
    }
    if (n < 0) {
      rc = error;
      break;
    }
    // A poll ends here with no event. A blocking wait goes round again and finds the timer due, or
    // waits afresh after a shortened time-out.
    if (!blocking) break;
  }
  // Hand the timed wait over to a thread that waits without a time-out.
  WorkItem *first = armed_first(inst);
  // wait_retained counts the calling thread in busy, so 2 means that another one is there to be
  // woken. The call without a function only serves to wake it.
  if (first && first != inst->timed_waiter && inst->busy >= 2)
    zil_dm_execute_internal(inst, nullptr, nullptr, 0);
  return rc;
}

int zil_dm_pf_event_available(const ThreadCtx *tc) { return tc->kind != kEventNone ? 1 : 0; }

// Called with the mutex held. The pipe's event is one-shot, so the thread that took it must arm
// the pipe again for the next waiting thread to notice the destroy.
void zil_dm_pf_wait_destroy_postamble(Instance *inst, ThreadCtx *tc) {
  ZDM_EVENT(ZIL_DT_LEVEL_ERR, "ZDM destroy in progress, cleaning up zdm=%p, tc=%p", static_cast<void *>(inst),
            static_cast<void *>(tc));
  if (tc->kind != kEventDescriptor ||
      static_cast<int>(tc->event.data.u64 & 0xFFFF) != inst->pipe_rd)
    return;
  const int rc = rearm_pipe(inst);
  if (rc != 0)
    ZDM_ERROR("ZDM re-arming local pipe during shutdown fd=%d, errno=0x%x", inst->pipe_rd,
              static_cast<unsigned>(rc));
}

int zil_dm_pf_dispatch(Instance *inst, ThreadCtx *tc) {
  if (!tc) return EINVAL;
  const uint32_t kind = tc->kind;
  // Cleared before the handler runs, so an event is dispatched at most once and one recorded by a
  // wait inside the handler is not wiped.
  tc->kind = kEventNone;
  if (kind == kEventTimer)
    dispatch_timer(inst);
  else if (kind == kEventDescriptor)
    dispatch_descriptor(inst, tc);
  return 0;
}

}  // namespace zil::dm

namespace zil::dm {

int wait_retained(Instance *inst, zdmh dm) {
  ThreadCtx *tc = thread_ctx_make();
  if (!tc) {
    ZDM_ERROR("%s no memory", "ZDM034");
    return ENOMEM;
  }
  tc->instance = dm;
  const InstanceLock held(inst);
  int rc = EINVAL;
  if (!destroy_pending(inst)) {
    // While busy is raised a destroy holds off, and zil_dm_timer_settime knows that a thread may
    // need waking for an earlier timer.
    ++inst->busy;
    rc = zil_dm_pf_wait(inst, tc);
    --inst->busy;
    // The event is discarded, since the instance is going away, and the broadcast lets the
    // destroying thread look at busy again.
    if (destroy_pending(inst)) {
      if (rc == 0) zil_dm_pf_wait_destroy_postamble(inst, tc);
      tc->kind = kEventNone;
      pthread_cond_broadcast(&inst->cond);
      rc = EINVAL;
    }
  }
  return rc;
}

int dispatch_retained(Instance *inst, zdmh dm) {
  if (destroy_pending(inst)) {
    ZDM_INVALID("ZDM035", "zdm");
    return EINVAL;
  }
  ThreadCtx *tc = serving_ctx(dm);
  if (!tc) return ENOENT;
  tc->xd_code = 0;
  zil_dm_pf_dispatch(inst, tc);
  // A code set during the dispatch is an explicit event, which only zil_dm_xdispatch can hand to
  // its caller.
  if (tc->xd_code != 0) {
    ZDM_ERROR("%s zil_dm_pf_dispatch rc=%d", "ZDM036", EOPNOTSUPP);
    return EOPNOTSUPP;
  }
  return 0;
}

}  // namespace zil::dm

int zil_dm_wait(zdmh dm) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM033", "zdm");
    return EINVAL;
  }
  return wait_retained(inst.get(), dm);
}

int zil_dm_dispatch(zdmh dm) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM039", "zdm");
    return EINVAL;
  }
  return dispatch_retained(inst.get(), dm);
}

// Uses the event of an earlier wait or else polls once without blocking. EAGAIN covers both
// nothing found and an event that an ordinary handler served; 0 means that an explicit event was
// reported.
int zil_dm_xdispatch(zdmh dm, uint32_t *code, uint32_t *id) {
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM037", "zdm");
    return EINVAL;
  }
  if (destroy_pending(inst.get())) return EINVAL;
  ThreadCtx *tc = serving_ctx(dm);
  if (!tc) return ENOENT;
  tc->xd_code = 0;
  if (!zil_dm_pf_event_available(tc)) {
    InstanceLock held(inst.get());
    int rc = EINVAL;
    if (!destroy_pending(inst.get())) {
      rc = zil_dm_pf_wait_blocking(inst.get(), tc, 0);
      // The poll may have taken the pipe's event after a destroy began.
      if (destroy_pending(inst.get())) {
        if (rc == 0) zil_dm_pf_wait_destroy_postamble(inst.get(), tc);
        tc->kind = kEventNone;
        rc = EINVAL;
      }
    }
    held.unlock();
    if (rc != 0) {
      if (rc != EINVAL) ZDM_ERROR("%s zil_dm_pf_wait_blocking rc=%d", "ZDM038", rc);
      return rc;
    }
  }
  zil_dm_pf_dispatch(inst.get(), tc);
  if (tc->xd_code == 0) return EAGAIN;
  if (code) *code = tc->xd_code;
  if (id) *id = tc->xd_id;
  return 0;
}

// Leaves the code in the calling thread's context, where the dispatch function reads it after the
// handler returns. Code 0 stands for no explicit event.
void zil_dm_xd_set(uint32_t code, uint32_t id) {
  ThreadCtx *tc = thread_ctx();
  if (!tc) return;
  tc->xd_code = code;
  tc->xd_id = id;
}
