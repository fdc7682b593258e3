// Deferred calls and the self-pipe that wakes the loop for them.
//
// The pipe holds a byte exactly while the deferred-call queue is not empty
// (and from the start of a destroy on): the byte is written when a call
// enters the empty queue and read when the queue runs empty, both under the
// instance mutex. The read end is registered one-shot and re-armed before a
// call runs, so a second thread can take the next call meanwhile.
#include <errno.h>
#include <unistd.h>

#include <zil/zil_dm.h>

#include "dm_int.h"

namespace {

using namespace zil::dm;

void zdm_noop_handler(zdmh, void *, uint64_t) {}

// Caller holds the mutex, so no byte can be written meanwhile: a short read
// means that the pipe is empty.
void drain_pipe(Instance *inst) {
  char bytes[8];
  ssize_t n;
  do n = read(inst->pipe_rd, bytes, sizeof bytes);
  while (n == static_cast<ssize_t>(sizeof bytes));
}

// What a queued call leaves for its trace record, which is written after
// the mutex is released on the producers' path: tracing takes a lock of
// its own that would otherwise lengthen every hold.
struct QueuedCall {
  WorkItem *item = nullptr;
  bool wake = false;
};

int queue_call(Instance *inst, zil_dm_exec_handler handler, void *data, uint64_t modifier,
               QueuedCall *out) {
  WorkItem *item = zil_dm_chunk_malloc(inst);
  if (!item) {
    ZDM_ERROR("%s no memory", "ZDM020");
    return ENOMEM;
  }
  item->call.handler = handler ? handler : zdm_noop_handler;
  item->call.data = data;
  item->call.modifier = modifier;
  const bool wake = ring_empty(&inst->calls);
  ring_push_front(&inst->calls, &item->link);
  const int rc = zil_dm_pf_sched_handler(inst, wake);
  if (rc != 0) {
    ZDM_ERROR("%s dm_execute pf_sched_handler rc=%d", "ZDM021", rc);
    ring_unlink(&item->link);
    zil_dm_chunk_free(inst, item);
  }
  out->item = item;
  out->wake = wake;
  return rc;
}

void trace_queued(const QueuedCall &queued, void *data, int rc) {
  if (!queued.item) return;
  ZDM_EVENT(ZIL_DT_LEVEL_DEBUG, "ZDM executed: msg %p, data %#x, wakeup_needed %d, err %#x\n",
            static_cast<void *>(queued.item),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), queued.wake ? 1 : 0,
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
  QueuedCall queued;
  const int rc = queue_call(inst, handler, data, modifier, &queued);
  trace_queued(queued, data, rc);
  return rc;
}

void run_deferred_calls(Instance *inst, ThreadCtx *tc) {
  bool rearmed = false;
  // Once this thread emptied the pipe with the queue, the pipe stays empty
  // while the queue does: whoever empties the queue again reads the byte.
  bool drained = false;
  InstanceLock held(inst);
  while (!destroy_pending(inst)) {
    WorkItem *item = ring_take_back(&inst->calls);
    if (!item) {
      if (!drained) drain_pipe(inst);
      break;
    }
    drained = false;
    // The item goes back in the same hold that took it: one hold per call.
    const zil_dm_exec_handler handler = item->call.handler;
    void *const data = item->call.data;
    const uint64_t modifier = item->call.modifier;
    zil_dm_chunk_free(inst, item);
    if (!handler) continue;
    if (ring_empty(&inst->calls)) {
      drain_pipe(inst);
      drained = true;
    }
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
  QueuedCall queued;
  InstanceLock held(inst.get());
  int rc = EINVAL;
  if (!destroy_pending(inst.get())) rc = queue_call(inst.get(), handler, data, modifier, &queued);
  held.unlock();
  trace_queued(queued, data, rc);
  return rc;
}
