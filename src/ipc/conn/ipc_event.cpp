// Channel events: the handler the signal thread posts, which turns signal
// bits into events for the application and opens and closes endpoints as
// peers come and go; local events; the per-thread retrieve list of
// connection events.
#include <pthread.h>

#include <cstring>

#include <zil/zil_dm.h>
#include <zil/zil_ipc.h>
#include <zil/zil_mem.h>

#include "conn_int.h"
#include "ipc_trace_int.h"

namespace zil::ipc {

namespace {

constexpr auto kMem = ZIL_MEM_IPC;

// One thread's retrieve list: a circular list with a sentinel, and a cursor.
struct RetrieveList {
  // Just the links of this record matter: it is the sentinel, and a cursor resting on it stands
  // before the first entry.
  zil_ipc_ep_hdl head;
  zil_ipc_ep_hdl *cursor;
};

pthread_key_t g_key;
bool g_key_made = false;

// Leaves a valid empty list behind, so the list can be used again at once.
void free_entries(RetrieveList *list) {
  zil_ipc_ep_hdl *e = list->head.next;
  while (e != &list->head) {
    zil_ipc_ep_hdl *next = e->next;
    zil_named_free(e);
    e = next;
  }
  list->head.next = list->head.prev = &list->head;
  list->cursor = &list->head;
}

// Run by pthreads at thread exit for a thread whose list was created.
void key_destructor(void *p) {
  auto *list = static_cast<RetrieveList *>(p);
  free_entries(list);
  zil_named_free(list);
}

// With make false this does not allocate, so readers get NULL on a thread that has queued nothing.
RetrieveList *threadspecific(bool make) {
  if (!g_key_made) return nullptr;
  auto *list = static_cast<RetrieveList *>(pthread_getspecific(g_key));
  if (list || !make) return list;
  list = static_cast<RetrieveList *>(_zil_named_tcalloc(1, sizeof(RetrieveList), kMem));
  if (!list) return nullptr;
  // Zeroed memory is not an empty circular list; the sentinel has to point at itself.
  list->head.next = list->head.prev = &list->head;
  list->cursor = &list->head;
  if (pthread_setspecific(g_key, list) != 0) {
    zil_named_free(list);
    return nullptr;
  }
  return list;
}

// Takes ownership of rec in every case: without a list the record is freed and its event is lost.
// The list is the calling thread's, which is why dm_handler queues and calls the application on
// the same thread.
void append(zil_ipc_ep_hdl *rec) {
  RetrieveList *list = threadspecific(true);
  if (!list) {
    zil_named_free(rec);
    return;
  }
  rec->prev = list->head.prev;
  rec->next = &list->head;
  list->head.prev->next = rec;
  list->head.prev = rec;
  ZIL_IPC_TRACE("[SIG%d] %s 0x%x", rec->ep_id, "Queued ep handle in retrieve list state=", rec->state);
}

void empty_retrieve_list() {
  if (RetrieveList *list = threadspecific(false)) free_entries(list);
}

// Called with the context unlocked, so the handler may call back into the channel. Queued
// connection events last until the handler returns and are then freed.
void invoke(ipch handle, zil_ipc_handler handler, void *arg, uint32_t events, uint8_t level) {
  if (level != 0 || (events & (ZIL_IPC_EV_EP_UPDATE | ZIL_IPC_EV_READY)))
    ZIL_IPC_TRACE("[%x:%d] invoking handler events=0x%x", handle, handle & 0xFFFF, events);
  handler(handle, events, arg);
  empty_retrieve_list();
}

// The event bits travel in modifier and the context as a handle, so a job that runs after the
// close finds nothing and returns.
void local_job(zdmh, void *data, uint64_t modifier) {
  const auto handle = static_cast<ipch>(reinterpret_cast<uintptr_t>(data));
  zil_ipc_proc_ctx *ctx = g_contexts.lock(handle);
  if (!ctx) return;
  zil_ipc_handler handler = ctx->handler;
  void *arg = ctx->handler_arg;
  const uint8_t level = ctx->cb ? ctx->cb->trace_level : 0;
  zil_ipc_unlock(ctx);
  if (handler) invoke(handle, handler, arg, static_cast<uint32_t>(modifier), level);
}

// Endpoint updates of a client (ipc_mutex held): first contact, or a
// restarted server.
uint32_t client_update(zil_ipc_proc_ctx *ctx) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  zil_ipc_ep_entry &e0 = ctx->ep[0];
  // First contact: a call of the client may have opened endpoint 0 already.
  if (!ctx->ready) {
    // Set at once, so later updates take the restart check below.
    ctx->ready = 1;
    if (cb->heap_size != 0 && ctx->heap == 0 && open_heap(ctx) != 0) {
      ZIL_IPC_ERROR("ipc_dm_handler", "client got EP_UPD heap init failed", 0);
      return ZIL_IPC_EV_CLOSING;
    }
    if (open_ep(ctx, ctx->ep_id) != 0) ZIL_IPC_ERROR("ipc_dm_handler", "Client got EP_UPD zil_ipc_open_ep failed", 0);
    uint32_t events = ZIL_IPC_EV_READY;
    lock_fc(ctx);
    events |= fc_get_flags(ctx);
    unlock_fc(ctx);
    // Messages already in the ring when it was opened are reported here.
    if (ctx->ep[ctx->ep_id].ring && zil_ring_get_produced_count(ctx->ep[ctx->ep_id].ring) != 0) {
      events |= ZIL_IPC_EV_MESSAGES;
      ZIL_IPC_TRACE("open_replay: produced ipch=0x%x", ctx->handle.load());
    }
    return events;
  }
  // An unchanged count means the server is the one already known.
  if (shared(cb->ep[0].restart_count).load() == e0.restart_count) return 0;
  zil_sep_close(&ctx->sep, &e0.sep);
  // State 2 is queued before state 3, so the application reads the restart first and the reopening
  // second.
  if (e0.hdl) queue_copy(e0.hdl, 2);
  if (open_ep(ctx, ctx->ep_id) != 0) ZIL_IPC_ERROR("ipc_dm_handler", "Client got EP_UPD zil_ipc_open_ep failed", 0);
  set_ep_state(cb, 0, kEpActive);
  if (e0.hdl) queue_copy(e0.hdl, 3);
  return ZIL_IPC_EV_EP_UPDATE;
}

// Endpoint updates of a server (ipc_mutex held). *freed: endpoints released.
uint32_t server_update(zil_ipc_proc_ctx *ctx, bool *freed) {
  // Compares each client record with what this context has open. If a client was opened at
  // restart_count 1 and the record now says 2, its old signal block is closed and a restart
  // queued; after the reopening its state is queued as well, 3 reading as restarted-open, and then
  // set to active.
  zil_ipc_shm_ctx *cb = ctx->cb;
  uint32_t events = 0;
  for (uint32_t u = 1; u < ep_count(cb); ++u) {
    zil_ipc_ep_entry &e = ctx->ep[u];
    const uint32_t st = ep_state(cb, u);
    if (st == kEpActive || st == kEpRestarting) {
      const uint32_t rc = shared(cb->ep[u].restart_count).load();
      if (e.open && e.restart_count == rc) continue;
      // A restarted endpoint keeps its ring and its handle: only its signal
      // block is opened again, for its new owner.
      if (e.open && rc != 0 && rc != e.restart_count) {
        zil_sep_close(&ctx->sep, &e.sep);
        if (e.hdl) queue_copy(e.hdl, 2);
      }
      if (open_ep_local(ctx, u) == 0 && e.hdl) {
        queue_copy(e.hdl, st);
        events |= ZIL_IPC_EV_EP_UPDATE;
      }
      set_ep_state(cb, u, kEpActive);
    } else if (st == kEpFree || st == kEpClosing) {
      // Done even for an endpoint not open here, since a sender may still be waiting on it.
      wake_waiters(ctx, u, false);
      if (!e.open) continue;
      zil_ipc_ep_hdl *rec = e.hdl;
      // The record is detached first and close_ep_local told not to free it, because queue_record
      // hands it to the retrieve list.
      e.hdl = nullptr;
      close_ep_local(ctx, u, false);
      if (rec) {
        queue_record(rec, st);
        events |= ZIL_IPC_EV_EP_UPDATE;
      }
    }
  }
  lock_fc(ctx);
  *freed = fc_release_closed(ctx);
  unlock_fc(ctx);
  return events;
}

}  // namespace

bool retrieve_key_init() {
  if (g_key_made) return true;
  if (pthread_key_create(&g_key, key_destructor) != 0) return false;
  g_key_made = true;
  return true;
}

// The generation makes a reused endpoint id distinguishable: generation 5 on endpoint 3 gives
// 0x00050003. The 16-byte application id is put together from the 8-byte first half and the two
// counter words.
zil_ipc_ep_hdl *make_hdl(zil_ipc_proc_ctx *ctx, uint32_t u) {
  auto *rec = static_cast<zil_ipc_ep_hdl *>(_zil_named_tcalloc(1, sizeof(zil_ipc_ep_hdl), kMem));
  if (!rec) return nullptr;
  ctx->ep_generation = static_cast<uint16_t>(ctx->ep_generation + 1);
  rec->handle = uint32_t{ctx->ep_generation} << 16 | u;
  rec->ep_id = u;
  std::memcpy(rec->app_id, ctx->cb->ep[u].app_id_zero, 8);
  rec->app_id[2] = ctx->cb->ep[u].app_id.lo;
  rec->app_id[3] = ctx->cb->ep[u].app_id.hi;
  return rec;
}

// The context keeps its own record, as the endpoint stays open; the list gets a separate one to
// free. Without memory the event is dropped.
void queue_copy(const zil_ipc_ep_hdl *rec, uint32_t state) {
  auto *copy = static_cast<zil_ipc_ep_hdl *>(_zil_named_tcalloc(1, sizeof(zil_ipc_ep_hdl), kMem));
  if (!copy) return;
  copy->handle = rec->handle;
  copy->ep_id = rec->ep_id;
  std::memcpy(copy->app_id, rec->app_id, sizeof copy->app_id);
  copy->state = state;
  append(copy);
}

void queue_record(zil_ipc_ep_hdl *rec, uint32_t state) {
  rec->state = state;
  append(rec);
}

// Passes the handle, not the pointer, so that local_job can tell whether the context still exists.
void send_local_event(zil_ipc_proc_ctx *ctx, uint32_t events) {
  if (!ctx->handler || ctx->dm == 0) return;
  zil_dm_execute(ctx->dm, local_job, reinterpret_cast<void *>(uintptr_t{ctx->handle.load()}), events);
}

// An id out of range is ignored and answered with 0.
uint32_t signal_ep(zil_ipc_proc_ctx *ctx, uint32_t u, uint32_t bits) {
  if (u >= kEndpointMax) return 0;
  return zil_sep_signal(&ctx->ep[u].sep, bits);
}

void signal_clients(zil_ipc_proc_ctx *ctx, uint32_t bits) {
  for (uint32_t u = 1; u < ep_count(ctx->cb); ++u)
    if (ctx->ep[u].open && ep_state(ctx->cb, u) == kEpActive) signal_ep(ctx, u, bits);
}

// Turns the signal bits of the own endpoint into application events under the context mutex, then
// calls the handler without it.
void dm_handler(zdmh, void *data, uint64_t) {
  const auto handle = static_cast<ipch>(reinterpret_cast<uintptr_t>(data));
  zil_ipc_proc_ctx *ctx = g_contexts.lock(handle);
  if (!ctx) {
    ZIL_IPC_TRACE("ipc_dm_handler: ignore (invalid ipch=0x%x)", handle);
    return;
  }
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t own = ctx->ep_id;
  const uint32_t bits = zil_sep_get_signals(&cb->ep[own].sep);
  if (cb->trace_level > 1) ZIL_IPC_TRACE("[%x:%d] ipc_dm_handler called flags=0x%x", handle, own, bits);
  // Teardown by this process is under way, so peers' updates no longer matter.
  if (chan_state(cb) == kChanDestroying && ctx->closing) {
    zil_ipc_unlock(ctx);
    return;
  }
  uint32_t events = 0;
  bool recalc_clients = false;
  if (bits & kSigMessage) {
    bump(cb->ep[own].input_events);
    events = ZIL_IPC_EV_MESSAGES;
  }
  if (bits & kSigRecalc) {
    lock_fc(ctx);
    events |= fc_get_flags(ctx);
    unlock_fc(ctx);
  }
  if (bits & kSigLowWater) events |= ZIL_IPC_EV_FLOW_OPEN;
  // Credits are shared among clients, so the server passes the news on for each to recompute its
  // flags.
  if ((bits & kSigClientCredit) && own == 0) recalc_clients = true;
  if (bits & kSigClose) {
    events |= ZIL_IPC_EV_CLOSING;
    wake_waiters(ctx, 0, false);
  }
  // The endpoint walk needs ipc_mutex, taken after the context mutex as the lock order demands.
  if (bits & kSigEpUpdate) {
    lock_ipc(ctx);
    if (chan_state(cb) == kChanReady) {
      bool freed = false;
      events |= own == 0 ? server_update(ctx, &freed) : client_update(ctx);
      recalc_clients |= freed;
    }
    unlock_ipc(ctx);
  }
  if (recalc_clients) signal_clients(ctx, kSigRecalc);
  // Copied out before the unlock, since a close on another thread may then unmap cb and free the
  // context.
  zil_ipc_handler handler = ctx->handler;
  void *arg = ctx->handler_arg;
  const uint8_t level = cb->trace_level;
  zil_ipc_unlock(ctx);
  // Updates may have been queued even when no handler runs, so the list is emptied on both paths.
  if (events != 0 && handler) invoke(handle, handler, arg, events, level);
  else empty_retrieve_list();
}

}  // namespace zil::ipc

extern "C" {

// Steps through the calling thread's list, so it yields events just inside a handler call. After
// the last entry it returns kNotReady with the cursor on the sentinel, and the next call starts
// over from the first.
uint32_t zil_ipc_get_connection_event(ipch, uint32_t *event, uint32_t *ep_handle) {
  using namespace zil::ipc;
  if (!event || !ep_handle) return zil::status::kInvalid;
  RetrieveList *list = threadspecific(false);
  if (!list) return kNotReady;
  list->cursor = list->cursor->next;
  if (list->cursor == &list->head) return kNotReady;
  switch (list->cursor->state) {
    case kEpFree:
    case kEpClosing: *event = ZIL_IPC_CONN_CLOSED; break;
    case kEpActive: *event = ZIL_IPC_CONN_OPEN; break;
    // 2 and 3 are the values the update functions queue for a restart.
    case 2: *event = ZIL_IPC_CONN_RESTARTED; break;
    case 3: *event = ZIL_IPC_CONN_RESTARTED_OPEN; break;
    default: break;
  }
  *ep_handle = list->cursor->handle;
  return 0;
}

// For the server's context; others get kIncompatible. The count is the number of handles written,
// so with cap 2 and five open clients it is 2.
uint32_t zil_ipc_ep_get_list(ipch handle, uint32_t *eps, uint32_t cap, uint32_t *count) {
  using namespace zil::ipc;
  if (!eps || !count) return zil::status::kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, "zil_ipc_ep_get_list");
  if (!ctx) return zil::status::kInvalid;
  if (ctx->ep_id != 0) {
    zil_ipc_unlock(ctx);
    return zil::status::kIncompatible;
  }
  uint32_t n = 0;
  for (uint32_t u = 1; u < ep_count(ctx->cb) && n < cap; ++u)
    if (ctx->ep[u].open && ctx->ep[u].hdl) eps[n++] = ctx->ep[u].hdl->handle;
  *count = n;
  zil_ipc_unlock(ctx);
  return 0;
}

uint32_t zil_ipc_ep_get_app_id(ipch handle, uint32_t ep_handle, void *record) {
  using namespace zil::ipc;
  if (!record) return zil::status::kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, "zil_ipc_ep_get_app_id");
  if (!ctx) return zil::status::kInvalid;
  // The low half picks the endpoint, but the whole handle is compared, so one from an earlier
  // generation does not match the present peer.
  const uint32_t u = ep_handle & 0xFFFF;
  uint32_t rc = zil::status::kNotFound;
  if (u >= ep_count(ctx->cb)) {
    rc = zil::status::kInvalid;
  } else if (ctx->ep[u].open && ctx->ep[u].hdl && ctx->ep[u].hdl->handle == ep_handle) {
    std::memcpy(record, ctx->ep[u].hdl->app_id, 16);
    rc = 0;
  } else if (RetrieveList *list = threadspecific(false)) {
    // A closed endpoint's record has left the context and is found here while its handler call
    // lasts.
    for (zil_ipc_ep_hdl *e = list->head.next; e != &list->head; e = e->next) {
      if (e->handle != ep_handle) continue;
      std::memcpy(record, e->app_id, 16);
      rc = 0;
      break;
    }
  }
  zil_ipc_unlock(ctx);
  return rc;
}

}  // extern "C"
