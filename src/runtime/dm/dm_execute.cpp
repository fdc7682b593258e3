// Deferred calls and the self-pipe that wakes the loop for them.
//
// The pipe holds a byte exactly while a deferred call is queued (and from
// the start of a destroy on): the byte is written when a call enters an
// empty queue and read when the queue runs empty, both under the instance
// mutex. The read end is registered one-shot and re-armed before a call
// runs, so a second thread can take the next call meanwhile.
//
// The queue is two parts: the ring `calls`, which the serving threads take
// from under the mutex, and the stack `incoming`, onto which producers push
// without the mutex while the queue is not empty (the byte is in the pipe
// then, so nothing is written). A serving thread that finds the ring empty
// moves the whole stack into it, oldest first, and leaves kInRing as the
// stack's bottom: "empty" is the stack being nullptr, over both parts. Only
// the step from nullptr (a call into the empty queue, which writes the
// byte) and the step back to it (the queue ran empty, the pipe is read) are
// taken under the mutex.
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <zil/zil_dm.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

void zdm_noop_handler(zdmh, void *, uint64_t) {}

constexpr uint32_t kSpinsPerYield = 64;

// The bottom of the incoming stack while the ring holds the queued calls.
WorkItem g_in_ring;
WorkItem *const kInRing = &g_in_ring;

// Caller holds the mutex, so no byte can be written meanwhile: a short read
// means that the pipe is empty.
void drain_pipe(Instance *inst) {
  char bytes[8];
  ssize_t n;
  do n = read(inst->pipe_rd, bytes, sizeof bytes);
  while (n == static_cast<ssize_t>(sizeof bytes));
}

// ---- call items: the spare stack, the pool behind it ----

// A spare item, or nullptr. Takers go one at a time: the one holding
// spare_taken pops its own list, refilled by taking the whole given-back
// stack at once; givers push onto that stack whenever they like.
WorkItem *take_spare(Instance *inst) {
  if (inst->spare_own.load(std::memory_order_relaxed) == nullptr &&
      inst->spare.load(std::memory_order_relaxed) == nullptr)
    return nullptr;
  for (uint32_t spins = 1; inst->spare_taken.exchange(true, std::memory_order_acquire); ++spins)
    if (spins % kSpinsPerYield == 0) sched_yield();
  WorkItem *item = inst->spare_own.load(std::memory_order_relaxed);
  if (!item) item = inst->spare.exchange(nullptr, std::memory_order_acquire);
  if (item) inst->spare_own.store(item->call.pushed, std::memory_order_relaxed);
  inst->spare_taken.store(false, std::memory_order_release);
  return item;
}

// Give back the chain first .. last (linked through call.pushed).
void give_spare_chain(Instance *inst, WorkItem *first, WorkItem *last) {
  WorkItem *top = inst->spare.load(std::memory_order_relaxed);
  do last->call.pushed = top;
  while (!inst->spare.compare_exchange_weak(top, first, std::memory_order_release,
                                            std::memory_order_relaxed));
}

void give_spare(Instance *inst, WorkItem *item) { give_spare_chain(inst, item, item); }

// A call item for a caller that holds the mutex.
WorkItem *item_locked(Instance *inst) {
  WorkItem *item = take_spare(inst);
  if (!item) item = zil_dm_chunk_malloc(inst);
  if (!item) ZDM_ERROR("%s no memory", "ZDM020");
  return item;
}

void fill(WorkItem *item, zil_dm_exec_handler handler, void *data, uint64_t modifier) {
  item->call.handler = handler ? handler : zdm_noop_handler;
  item->call.data = data;
  item->call.modifier = modifier;
}

// ---- the incoming stack ----

// Push onto a queue that is not empty; false (nothing pushed) when it is.
bool push_queued(Instance *inst, WorkItem *item) {
  WorkItem *top = inst->incoming.load(std::memory_order_relaxed);
  while (top) {
    item->call.pushed = top;
    if (inst->incoming.compare_exchange_weak(top, item, std::memory_order_release,
                                             std::memory_order_relaxed))
      return true;
  }
  return false;
}

// Queue a filled item; the caller holds the mutex. When the queue was
// empty, the byte is written first: a call whose wake-up fails is never
// seen by a serving thread, and goes back.
int queue_locked(Instance *inst, WorkItem *item, bool *wake) {
  *wake = false;
  if (push_queued(inst, item)) return 0;
  // Empty, and it stays so: the step from nullptr is only taken under the
  // mutex, and producers without it only push onto a queued call.
  const int rc = zil_dm_pf_sched_handler(inst, 1);
  if (rc != 0) {
    ZDM_ERROR("%s dm_execute pf_sched_handler rc=%d", "ZDM021", rc);
    give_spare(inst, item);
    return rc;
  }
  *wake = true;
  item->call.pushed = nullptr;
  inst->incoming.store(item, std::memory_order_release);
  return 0;
}

// The oldest queued call, off the queue, or nullptr when none is queued;
// *emptied tells whether the queue ran empty (the pipe is read then). The
// caller holds the mutex.
WorkItem *take_oldest(Instance *inst, bool *emptied) {
  *emptied = false;
  if (ring_empty(&inst->calls)) {
    WorkItem *top = inst->incoming.load(std::memory_order_acquire);
    if (!top) return nullptr;
    if (top == kInRing) {
      // Nothing pushed since the ring was filled, and the ring ran empty.
      if (inst->incoming.compare_exchange_strong(top, nullptr, std::memory_order_acq_rel)) {
        drain_pipe(inst);
        *emptied = true;
        return nullptr;
      }
    }
    // Newest first: appending each at the back leaves the oldest there.
    top = inst->incoming.exchange(kInRing, std::memory_order_acq_rel);
    for (WorkItem *at = top; at && at != kInRing; at = at->call.pushed)
      ring_push_back(&inst->calls, &at->link);
  }
  WorkItem *item = ring_take_back(&inst->calls);
  if (ring_empty(&inst->calls)) {
    WorkItem *bottom = kInRing;
    if (inst->incoming.compare_exchange_strong(bottom, nullptr, std::memory_order_acq_rel)) {
      drain_pipe(inst);
      *emptied = true;
    }
  }
  return item;
}

void trace_queued(const WorkItem *item, void *data, bool wake, int rc) {
  ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "ZDM executed: msg %p, data %#x, wakeup_needed %d, err %#x\n",
            static_cast<const void *>(item),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), wake ? 1 : 0,
            static_cast<unsigned>(rc));
}

}  // namespace

namespace zil::dm {

int zil_dm_pf_sched_handler(Instance *inst, int wake) {
  if (!wake) return 0;
  static const char kWake = 'H';
  // A full pipe is readable already.
  if (write(inst->pipe_wr, &kWake, 1) < 0 && errno != EAGAIN) return errno;
  return 0;
}

int zil_dm_pf_stop_threads(Instance *inst) { return zil_dm_pf_sched_handler(inst, 1); }

int rearm_pipe(Instance *inst) {
  epoll_event ev = inst->pipe_event;
  return epoll_ctl(inst->epfd, EPOLL_CTL_MOD, inst->pipe_rd, &ev) == 0 ? 0 : errno;
}

int zil_dm_execute_internal(Instance *inst, zil_dm_exec_handler handler, void *data,
                            uint64_t modifier) {
  WorkItem *item = item_locked(inst);
  if (!item) return ENOMEM;
  fill(item, handler, data, modifier);
  bool wake = false;
  const int rc = queue_locked(inst, item, &wake);
  trace_queued(item, data, wake, rc);
  return rc;
}

void calls_free(Instance *inst) {
  zil_dm_list_free(inst, &inst->calls);
  WorkItem *top = inst->incoming.exchange(nullptr, std::memory_order_acquire);
  while (top && top != kInRing) {
    WorkItem *older = top->call.pushed;
    zil_dm_chunk_free(inst, top);
    top = older;
  }
  for (WorkItem *at : {inst->spare.exchange(nullptr, std::memory_order_acquire),
                        inst->spare_own.exchange(nullptr, std::memory_order_acquire)}) {
    while (at) {
      WorkItem *older = at->call.pushed;
      zil_dm_chunk_free(inst, at);
      at = older;
    }
  }
}

void run_deferred_calls(Instance *inst, ThreadCtx *tc) {
  bool rearmed = false;
  // Once this thread emptied the pipe with the queue, the pipe stays empty
  // while the queue does: whoever empties the queue again reads the byte.
  bool drained = false;
  InstanceLock held(inst);
  while (!destroy_pending(inst)) {
    bool emptied = false;
    WorkItem *item = take_oldest(inst, &emptied);
    if (!item) {
      if (!emptied && !drained) drain_pipe(inst);
      break;
    }
    drained = emptied;
    // One call per hold: the next one stays queued for a second thread.
    const zil_dm_exec_handler handler = item->call.handler;
    void *const data = item->call.data;
    const uint64_t modifier = item->call.modifier;
    give_spare(inst, item);
    if (!handler) continue;
    held.unlock();
    if (!rearmed) {
      const int rc = rearm_pipe(inst);
      if (rc == 0)
        rearmed = true;
      else
        ZDM_ERROR("%s zil_dm_fd_register rc=%d", "ZDM022", rc);
    }
    handler(inst->self, data, modifier);
    const bool explicit_event = tc && tc->xd_code != 0;
    held.lock();
    // The calls behind stay queued; the pipe still holds its byte and is
    // armed, so a thread wakes for them.
    if (explicit_event) break;
  }
  const bool pending = destroy_pending(inst);
  held.unlock();
  if (!rearmed && !pending) {
    const int rc = rearm_pipe(inst);
    if (rc != 0) ZDM_ERROR("%s zil_dm_fd_register rc=%d", "ZDM023", rc);
  }
}

void zdm_local_pipe_handler(zdmh dm, int, uint32_t, void *ctx) {
  Ref inst(dm);
  if (inst) run_deferred_calls(inst.get(), static_cast<ThreadCtx *>(ctx));
}

}  // namespace zil::dm

int zil_dm_execute(zdmh dm, zil_dm_exec_handler handler, void *data, uint64_t modifier) {
  if (!handler) {
    ZDM_INVALID("ZDM024", "handler");
    return EINVAL;
  }
  Ref inst(dm);
  if (!inst) {
    ZDM_INVALID("ZDM025", "zdm_or_h");
    return EINVAL;
  }
  WorkItem *item = destroy_pending(inst.get()) ? nullptr : take_spare(inst.get());
  if (item) {
    fill(item, handler, data, modifier);
    if (push_queued(inst.get(), item)) {
      trace_queued(item, data, false, 0);
      return 0;
    }
  }
  // The queue is empty (or there was no spare item): under the mutex.
  InstanceLock held(inst.get());
  int rc = EINVAL;
  bool wake = false;
  if (destroy_pending(inst.get())) {
    if (item) give_spare(inst.get(), item);
    item = nullptr;
  } else {
    if (!item) item = item_locked(inst.get());
    if (!item) {
      rc = ENOMEM;
    } else {
      fill(item, handler, data, modifier);
      rc = queue_locked(inst.get(), item, &wake);
    }
  }
  held.unlock();
  if (item) trace_queued(item, data, wake, rc);
  return rc;
}
