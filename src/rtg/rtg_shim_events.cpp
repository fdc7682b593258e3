// What a shim tells a client outside a request's result (bind status, flow
// control lifted, repopulate, events), and the client's job queue through
// which those reports and every result reach a client with a dispatch
// manager, in order and one at a time.
#include <zil/zil_async.h>
#include <zil/zil_dm.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include "lock_int.h"
#include "rtg_int.h"

namespace zil::rtg {

constexpr auto kMem = ZIL_MEM_RTG;

namespace {

constexpr const char *kJobsMutexName = "bind_ctx->rtg_client_event.mutex";
constexpr const char *kStatusMutexName = "bind_ctx->status_mutex";

// Holds one of a client's mutexes, named in the traces; failures are
// traced and the call goes on.
class TracedLock {
 public:
  TracedLock(pthread_mutex_t *m, const char *name) : hold_(m), name_(name) {
    if (hold_.error() != 0)
      ZIL_DT_ERROR_TEXT(RTG_MUTEX_LOCK_FAILED, name_, errno_text(hold_.error()));
  }
  ~TracedLock() { unlock(); }
  void unlock() {
    if (int rc = hold_.unlock(); rc != 0)
      ZIL_DT_ERROR_TEXT(RTG_MUTEX_UNLOCK_FAILED, name_, errno_text(rc));
  }

 private:
  ScopedLock hold_;
  const char *name_;
};

// The client's job-queue mutex.
struct JobsLock : TracedLock {
  explicit JobsLock(zil_rtg_client_bind_ctx *c) : TracedLock(&c->jobs_mutex, kJobsMutexName) {}
};

// The client's bind-status mutex.
struct StatusLock : TracedLock {
  explicit StatusLock(zil_rtg_client_bind_ctx *c)
      : TracedLock(&c->status_mutex, kStatusMutexName) {}
};

// Call a job's function.
void invoke(const Job &job) {
  switch (job.kind) {
    case kJobResult: {
      // A request that a cleanup ended while its job waited gets no call.
      zil_async_ctx *ctx = nullptr;
      if (zil_async_impl_retain_and_lock_ctx(job.payload.result.op_id, &ctx) != 0) return;
      zil_async_impl_release_and_unlock_ctx(ctx);
      job.fn.result(&job.payload.result);
      return;
    }
    case kJobRepopulate:
      job.fn.repopulate(&job.payload.repopulate);
      return;
    case kJobBindStatus:
      job.fn.bind_status(&job.payload.bind_status);
      return;
    case kJobFlowControl:
      job.fn.flow_control(&job.payload.flow_control);
      return;
    case kJobEvent:
      job.fn.event(job.payload.event.event, job.payload.event.cookie);
      return;
    default:
      RTG_ERROR("RTERROR321", "unknown job %d", static_cast<int>(job.kind));
  }
}

// The deferred call on a client's dispatch manager: works the client's
// queue until it is empty. Only one runs per client at a time.
void event_dispatcher(zdmh, void *data, uint64_t) {
  const auto clienth = static_cast<zil_rtg_clienth>(reinterpret_cast<uintptr_t>(data));
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR320", "%s", code_text(rc));
    return;
  }
  for (;;) {
    JobsLock hold(c);
    auto *job = static_cast<Job *>(zil_queue_dequeue(&c->jobs));
    if (job == nullptr) {
      c->dispatching = false;
      break;
    }
    hold.unlock();
    run_job(job);
  }
  zil_rtg_release_client_ctx(clienth);
}

// A job for a client: allocated when it has a dispatch manager, else the
// caller's local record. nullptr when the allocation failed (traced).
Job *job_for(const zil_rtg_client_bind_ctx *c, Job *local, const char *tag) {
  if (c->zdm == 0) {
    *local = Job{};
    return local;
  }
  auto *job = static_cast<Job *>(_zil_named_tcalloc(1, sizeof(Job), kMem));
  if (job == nullptr) RTG_ERROR(tag, RTG_ALLOC_JOB_FAILED, static_cast<int>(sizeof(Job)));
  return job;
}

// Deliver a job made by job_for: queue it, or call it now. The client's
// reference is released first.
uint32_t deliver(zil_rtg_client_bind_ctx *c, Job *job, Job *local) {
  const zil_rtg_clienth clienth = c->clienth;
  const zdmh zdm = c->zdm;
  zil_rtg_release_client_ctx(clienth);
  if (job == local) {
    invoke(*job);
    return 0;
  }
  const uint32_t rc = queue_client_job(clienth, zdm, job);
  if (rc != 0) free_job(job);
  return rc;
}

// Retain the client a report names; traced with tag on failure.
uint32_t retain_reported(zil_rtg_clienth clienth, const char *tag, zil_rtg_client_bind_ctx **c) {
  if (zil_rtg_retain_client_ctx(clienth, c) == 0) return 0;
  RTG_ERROR(tag, RTG_NO_CLIENT, clienth, code_text(kNotFound));
  return kNotFound;
}

}  // namespace

void free_job(Job *job) {
  if (job->request != nullptr) zil_async_impl_op_yield(job->request);
  zil_named_free(job);
}

void run_job(Job *job) {
  invoke(*job);
  free_job(job);
}

uint32_t queue_client_job(zil_rtg_clienth clienth, zdmh zdm, Job *job) {
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = zil_rtg_retain_client_ctx(clienth, &c); rc != 0) {
    RTG_ERROR("RTERROR322", "No client bind ctx for 0x%x, job id 0x%X: '%s'", clienth, job->kind,
              code_text(rc));
    return rc;
  }
  uint32_t result = 0;
  {
    JobsLock hold(c);
    // The queue's capacity is a figure only: a job is never refused for it.
    zil_queue_enqueue(&c->jobs, job);
    if (!c->dispatching) {
      RTG_EVENT("RTEVENT323", "zdm dispatching, zdmh=%p, numjobs=%d",
                reinterpret_cast<void *>(static_cast<uintptr_t>(zdm)),
                static_cast<int>(c->jobs.count));
      if (int rc = zil_dm_execute(zdm, event_dispatcher,
                                  reinterpret_cast<void *>(static_cast<uintptr_t>(clienth)), 0);
          rc != 0) {
        zil_queue_unqueue(&c->jobs, job);
        RTG_ERROR("RTERROR324", "dropped event clienth 0x%x, zdm=%p, numjobs=%d: %s", clienth,
                  reinterpret_cast<void *>(static_cast<uintptr_t>(zdm)),
                  static_cast<int>(c->jobs.count), errno_text(rc));
        result = status::from_errno(rc);
      } else {
        c->dispatching = true;
      }
    }
  }
  zil_rtg_release_client_ctx(clienth);
  return result;
}

void event_drain_q(zil_rtg_client_bind_ctx *c) {
  if (!c->has_queue) return;
  int drained = 0;
  Job *taken = nullptr;
  {
    JobsLock hold(c);
    Job **tail = &taken;
    while (auto *job = static_cast<Job *>(zil_queue_dequeue(&c->jobs))) {
      ++drained;
      if (job->kind == kJobResult) {
        zil_async_ctx *ctx = nullptr;
        const future &f = job->payload.result;
        if (uint32_t rc = zil_async_impl_retain_and_lock_ctx(f.op_id, &ctx); rc != 0)
          RTG_ERROR("RTERROR317", "op_id: 0x%x opcode: %d : %s", f.op_id,
                    static_cast<int>(f.opcode), code_text(rc));
        else
          zil_async_impl_withdrawn_ctx(ctx);
      }
      job->link = nullptr;
      *tail = job;
      tail = &job->link;
    }
  }
  // Events are ended outside the mutex: their destructor is the shim's.
  while (Job *job = taken) {
    taken = job->link;
    if (job->kind == kJobEvent) {
      const uint32_t event = job->payload.event.event;
      const zil_idm_pool_hdl pool = g_event_pool.load(std::memory_order_acquire);
      // An event that the unbind or a walk has ended already is not found
      // or not new: only one party ends it.
      if (auto *e = static_cast<EventCtx *>(zil_idm_lookup_and_retain_id(pool, event))) {
        if (!end_new_event(c, e)) zil_idm_release_id(pool, event);
      }
    }
    free_job(job);
  }
  RTG_EVENT("RTEVENT319", "drained client queue: %d", drained);
}

}  // namespace zil::rtg

using namespace zil::rtg;

void zil_rtg_shim_event_init(zil_rtg_shim_event *ev) {
  if (ev != nullptr) *ev = zil_rtg_shim_event{ZIL_RTG_MAGIC, 0, 0};
}

uint32_t zil_rtg_shim_bind_status_init(zil_rtg_shim_bind_status *st) {
  if (st == nullptr) return kInvalid;
  *st = zil_rtg_shim_bind_status{ZIL_RTG_MAGIC, 0, 0, 0};
  return 0;
}

uint32_t zil_rtg_shim_flow_control_init(zil_rtg_shim_flow_control *fc) {
  if (fc == nullptr) return kInvalid;
  *fc = zil_rtg_shim_flow_control{ZIL_RTG_MAGIC, 0};
  return 0;
}

uint32_t zil_rtg_shim_repopulate_init(zil_rtg_shim_repopulate *rp) {
  if (rp == nullptr) return kInvalid;
  *rp = zil_rtg_shim_repopulate{ZIL_RTG_MAGIC, 0, 0, 0, 0, nullptr, ZIL_RTG_UNSET};
  return 0;
}

uint32_t zil_rtg_shim_report_bind_status(const zil_rtg_shim_bind_status *st) {
  if (st == nullptr) return kInvalid;
  if (st->magic != ZIL_RTG_MAGIC) return kBadMagic;
  RTG_EVENT("RTEVENT359", "Shim reports client bind status, handle 0x%x status %d", st->clienth,
            static_cast<int>(st->status));
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_reported(st->clienth, "RTERROR360", &c); rc != 0) return rc;
  Job local;
  Job *job = nullptr;
  {
    // One report of a client at a time, from its change of the bind to its
    // job entering the queue: a report that overtook another between the
    // two would let the watch hear "up" last of a client that is down.
    // Only the back end's unbind_rtable and event_dtor run under it.
    StatusLock order(c);
    report_bind_status(c, st->status);
    if (c->watch.callback == nullptr) {
      order.unlock();
      zil_rtg_release_client_ctx(st->clienth);
      return 0;
    }
    job = job_for(c, &local, "RTERROR361");
    if (job == nullptr) {
      order.unlock();
      zil_rtg_release_client_ctx(st->clienth);
      return kNoMemory;
    }
    job->kind = kJobBindStatus;
    job->fn.bind_status = c->watch.callback;
    job->payload.bind_status = zil_rtg_bind_status_info{st->clienth, st->status, st->info,
                                                        c->watch.ctx};
    if (job != &local) {
      if (uint32_t rc = queue_client_job(st->clienth, c->zdm, job); rc != 0) {
        RTG_ERROR("RTERROR362", "Failed to submit bind status event job, %s", code_text(rc));
        free_job(job);
      }
    }
  }
  zil_rtg_release_client_ctx(st->clienth);
  if (job == &local) invoke(local);
  return 0;
}

uint32_t zil_rtg_shim_report_flow_control_lifted(const zil_rtg_shim_flow_control *fc) {
  if (fc == nullptr) return kInvalid;
  if (fc->magic != ZIL_RTG_MAGIC) return kBadMagic;
  RTG_EVENT("RTEVENT363", "Shim reports flow control lifted, bind handle 0x%x", fc->clienth);
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_reported(fc->clienth, "RTERROR364", &c); rc != 0) return rc;
  if (c->flow_control_cb == nullptr) {
    zil_rtg_release_client_ctx(fc->clienth);
    return 0;
  }
  Job local;
  Job *job = job_for(c, &local, "RTERROR365");
  if (job == nullptr) {
    zil_rtg_release_client_ctx(fc->clienth);
    return kNoMemory;
  }
  job->kind = kJobFlowControl;
  job->fn.flow_control = c->flow_control_cb;
  job->payload.flow_control = zil_rtg_flow_control_info{fc->clienth, c->cb_ctx};
  if (uint32_t rc = deliver(c, job, &local); rc != 0)
    RTG_ERROR("RTERROR366", "Failed to submit flow control event job, %s", code_text(rc));
  return 0;
}

uint32_t zil_rtg_shim_report_repopulate(const zil_rtg_shim_repopulate *rp) {
  if (rp == nullptr || rp->protocol == 0) return kInvalid;
  const bool all = rp->protocol == ZIL_RTG_UNSET;
  if (!all && (rp->protocol & (rp->protocol - 1)) != 0) return kInvalid;
  if (all && rp->tag != nullptr) return kInvalid;
  if (rp->magic != ZIL_RTG_MAGIC) return kBadMagic;
  zil_rtg_clienth clienth = 0;
  if (zil_rtg_client_find_handle(rp->protocol, rp->tag, &clienth) != 0) return kNotFound;
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_reported(clienth, "RTERROR357", &c); rc != 0) return rc;
  if (c->repopulate_cb == nullptr) {
    zil_rtg_release_client_ctx(clienth);
    return kNotUp;
  }
  uint32_t rtableh = 0;
  if (rp->table_id != ZIL_RTG_UNSET && rtable_find_handle(clienth, rp->table_id, &rtableh) != 0) {
    zil_rtg_release_client_ctx(clienth);
    return kNoSuchTable;
  }
  Job local;
  Job *job = job_for(c, &local, "RTERROR358");
  if (job == nullptr) {
    zil_rtg_release_client_ctx(clienth);
    return kNoMemory;
  }
  job->kind = kJobRepopulate;
  job->fn.repopulate = c->repopulate_cb;
  job->payload.repopulate = zil_rtg_repopulate_info{rp->table_id, rp->word2, rp->word3, c->cb_ctx};
  return deliver(c, job, &local);
}

uint32_t zil_rtg_shim_report_event(const zil_rtg_shim_event *ev) {
  if (ev == nullptr || ev->clienth == 0) {
    RTG_ERROR("RTERROR368", "NULL argument");
    return kInvalid;
  }
  if (ev->magic != ZIL_RTG_MAGIC) {
    RTG_ERROR("RTERROR369", "Invalid magic in event");
    return kBadMagic;
  }
  zil_rtg_client_bind_ctx *c = nullptr;
  if (uint32_t rc = retain_reported(ev->clienth, "RTERROR370", &c); rc != 0) return rc;
  uint32_t rc = zil_rtg_is_client_bind_up(c);
  const EventCallbacks callbacks = callbacks_of(c);
  if (rc == 0 && callbacks.event == nullptr) rc = kNotUp;
  Job local;
  Job *job = nullptr;
  if (rc == 0 && (job = job_for(c, &local, "RTERROR371")) == nullptr) rc = kNoMemory;
  zil_rtg_shim_event_record *record = nullptr;
  if (rc == 0) {
    record = static_cast<zil_rtg_shim_event_record *>(
        _zil_named_tcalloc(1, sizeof(zil_rtg_shim_event_record), kMem));
    if (record == nullptr) {
      RTG_ERROR("RTERROR372", RTG_ALLOC_JOB_FAILED,
                static_cast<int>(sizeof(zil_rtg_shim_event_record)));
      rc = kNoMemory;
    }
  }
  EventCtx *event = nullptr;
  if (rc == 0) rc = create_event_ctx(c, kEventMaking, &event);
  if (rc != 0) {
    zil_named_free(record);
    if (job != nullptr && job != &local) zil_named_free(job);
    zil_rtg_release_client_ctx(ev->clienth);
    return rc;
  }
  // No other party ends an event while it is being made; this call's own
  // reference keeps it until its delivery is over.
  const uint32_t event_id = event->event;
  const zil_idm_pool_hdl pool = g_event_pool.load(std::memory_order_acquire);
  zil_idm_lookup_and_retain_id(pool, event_id);
  *record = zil_rtg_shim_event_record{ev->clienth, event_id, ev->data};
  event->record = record;
  event->state.store(kEventNew, std::memory_order_release);
  job->kind = kJobEvent;
  job->fn.event = callbacks.event;
  job->payload.event = {event_id, callbacks.cookie};
  const zil_rtg_clienth clienth = ev->clienth;
  if (job == &local) {
    invoke(local);
    // A client that unbound after its unbind ended its events cannot walk
    // this one any more: it is ended here, while the client is still held.
    uint32_t gone = 0;
    zil_idm_is_id_withdrawn(g_client_pool.load(std::memory_order_acquire), clienth, &gone);
    const bool ended = gone != 0 && end_new_event(c, event);
    zil_rtg_release_client_ctx(clienth);
    if (!ended) zil_idm_release_id(pool, event_id);
    return 0;
  }
  const zdmh zdm = c->zdm;
  zil_rtg_release_client_ctx(clienth);
  rc = queue_client_job(clienth, zdm, job);
  if (rc != 0) {
    free_job(job);
    // An event the client will never hear of leaves no handle behind, and
    // the shim keeps its data. When an unbind ended it meanwhile, the
    // shim's destructor has its data: the report then counts as delivered.
    if (end_new_event(nullptr, event)) return rc;
  }
  zil_idm_release_id(pool, event_id);
  return 0;
}
