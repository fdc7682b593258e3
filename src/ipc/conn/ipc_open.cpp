// Opening a channel: creating or joining its control block, taking an
// endpoint, starting its signal endpoint, opening rings and heap, and the
// ready event; opening the endpoints of peers in this process.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <zil/zil_hash.h>
#include <zil/zil_ipc.h>
#include <zil/zil_mem.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>

#include "conn_int.h"
#include "heap_int.h"
#include "ipc_trace_int.h"
#include "lock_int.h"
#include "ring_access_int.h"

extern "C" {
// The process's name in the open trace, when the application sets it.
ZIL_API const char *zil_ipc_proc_name = nullptr;
}

namespace zil::ipc {

namespace {

// Each poll of a block still being initialised sleeps 100 ms, so map_block waits about one second
// in all before it stops polling.
constexpr uint32_t kMagicPolls = 10;
// check_server enforces this before the counts are cast to uint16_t; without the check, 70000
// messages would be stored as 4464.
constexpr uint32_t kMaxTotal = 0xFFFF;  // ring sizes and the total are u16

// How deeply this thread is inside lock_ipc. It is thread-local, so ipc_held answers for the
// calling thread and not for other holders of the mutex.
thread_local int t_ipc_held = 0;

// Traces the failure and hands the same code back, so a check can report and return in one
// statement.
uint32_t fail(const char *text, uint32_t rc) {
  ZIL_IPC_ERROR("zil_ipc_open", text, rc);
  return rc;
}

// Runs before anything is mapped or taken from the context table, so a rejected attribute needs no
// cleanup. The order of the tests matters: the last one relies on an earlier one.
uint32_t check_server(const zil_ipc_attr *a) {
  if (a->heap_size > ZIL_IPC_HEAP_MAX || a->max_msg_count > kMaxTotal || a->inline_size > ZIL_IPC_INLINE_MAX)
    return fail("invalid memory attributes", status::kInvalid);
  if (a->max_msg_count < 8) return fail("max_msg_count too small", status::kInvalid);
  // Zero is accepted here; otherwise at least 8 are needed, so 1 to 7 is refused.
  if (a->overflow_count >= 1 && a->overflow_count <= 7) return fail("overflow_count too small", status::kInvalid);
  // The low mark must lie strictly below the high one: 50/50 is refused, 50/51 passes. With flow
  // control percentages disabled, neither value is looked at.
  if (!a->fc_pct_disabled && (a->low_water_pct >= a->high_water_pct || a->high_water_pct > 100))
    return fail("invalid low/high water percent", status::kInvalid);
  // The server takes endpoint 0 in addition to the clients, so the largest channel has 31 + 1 = 32
  // endpoints.
  if (a->max_clients > 31) return fail("max_clients too large", status::kInvalid);
  // The subtraction cannot wrap, as counts below 8 have already been refused. With 20 messages, up
  // to 12 may be overflow, which leaves at least 8 ordinary ones.
  if (a->overflow_count > a->max_msg_count - 8) return fail("overflow_count too large", status::kInvalid);
  return 0;
}

// A channel name of the control block, bounded: the stored bytes may lack a NUL.
void stored_name(const zil_ipc_shm_ctx *cb, char (&out)[kNameMax]) {
  std::memcpy(out, cb->name, kNameMax);
  out[kNameMax - 1] = '\0';
}

void set_app_id(zil_ipc_ep_shm &ep, uint64_t id) {
  ep.app_id_zero[0] = ep.app_id_zero[1] = 0;
  ep.app_id.set(id);
}

// Creator of a new control block.
uint32_t create_block(zil_ipc_shm_ctx *cb, const char *name, const zil_ipc_attr *a) {
  // A client that creates the block does not know the message count and leaves the field alone;
  // server_setup stores it when the server arrives.
  if (a->role == ZIL_IPC_ROLE_SERVER) cb->total_msgs = static_cast<uint16_t>(a->max_msg_count);
  // The hash below covers all kNameMax bytes, not just the text, so the tail has to be zero for
  // equal names to hash alike.
  std::memset(cb->name, 0, kNameMax);
  std::strncpy(cb->name, name, kNameMax - 1);
  cb->name_hash = zil_hash_calculate(cb->name, kNameMax);
  uint32_t rc = zil_init_shared_mutex(&cb->ipc_mutex);
  if (rc != 0) return fail("init_shared ipc_mutex", rc);
  // Failing to initialise a mutex ends the open, but a failure of this second step is only traced
  // and the open goes on.
  if (zil_revive_and_monitor_mutex(&cb->ipc_mutex) != 0) ZIL_IPC_ERROR("zil_ipc_open", "revive ipc_mutex", 0);
  rc = zil_init_shared_mutex(&cb->fc_lock);
  if (rc != 0) return fail("init_shared fc_lock", rc);
  if (zil_revive_and_monitor_mutex(&cb->fc_lock) != 0) ZIL_IPC_ERROR("zil_ipc_open", "revive fc_lock", 0);
  // Covers every possible endpoint and not just those in use, because endpoint_count is only set
  // by the server, which may come later than the creator.
  for (uint32_t u = 0; u < kEndpointMax; ++u) {
    rc = zil_sep_shm_init_once(&cb->ep[u].sep);
    if (rc != 0) return fail("zil_sep_shm_init_once", rc);
  }
  // Stored last, with release order: a process whose acquire load in map_block sees kMagicReady
  // also sees the initialised mutexes and signal blocks.
  shared(cb->magic).store(kMagicReady, std::memory_order_release);
  return 0;
}

// Map the control block and create or join it.
uint32_t map_block(zil_ipc_proc_ctx *ctx, const char *name, const zil_ipc_attr *a) {
  uint32_t existed = 0;
  uint32_t rc = zil_shm_open(name, sizeof(zil_ipc_shm_ctx), &ctx->shm, &existed);
  if (rc != 0) return rc;
  auto *cb = static_cast<zil_ipc_shm_ctx *>(ctx->shm.addr);
  ctx->cb = cb;
  bool creator = false, ready = false;
  for (uint32_t i = 0; i < kMagicPolls && !ready && !creator; ++i) {
    uint32_t m = shared(cb->magic).load(std::memory_order_acquire);
    if (m == kMagicReady) {
      ready = true;
    } else if (m == kMagicNew) {
      // The atomic swap lets just one of several processes that saw kMagicNew become the creator.
      if (!shared(cb->magic).compare_exchange_strong(m, kMagicInitialising)) rc = status::kInvalid;
      else creator = true;
      if (rc) break;
    } else if (m == kMagicInitialising) {
      const timespec pause{0, 100 * 1000 * 1000L};
      nanosleep(&pause, nullptr);
    } else {
      // A value outside the three known ones means the memory does not hold a usable control
      // block, so nothing more is read from it.
      rc = status::kInvalid;
      break;
    }
  }
  // Reached when every poll found the block still initialising. Whether the shared memory existed
  // before this open then decides between joining and creating.
  if (rc == 0 && !ready && !creator) {
    if (existed) ready = true;
    else creator = true;
  }
  if (rc == 0 && creator) {
    rc = create_block(cb, name, a);
    if (rc != 0) {
      // The name is removed as well as the mapping: this block never reached kMagicReady, and
      // later openers would otherwise find it half built.
      zil_shm_close(&ctx->shm);
      zil_shm_unlink(name);
      ctx->cb = nullptr;
      return rc;
    }
  } else if (rc == 0) {
    if (zil_revive_and_monitor_mutex(&cb->ipc_mutex) != 0) ZIL_IPC_ERROR("zil_ipc_open", "revive shm_mutex", 0);
    if (zil_revive_and_monitor_mutex(&cb->fc_lock) != 0) ZIL_IPC_ERROR("zil_ipc_open", "revive fc_lock", 0);
    // Zero means no server has set the count yet, so any server may join. A non-zero count must
    // match, because open_ring sizes the rings from it.
    const uint32_t stored = cb->total_msgs;
    if (a->role == ZIL_IPC_ROLE_SERVER && stored != 0 && stored != a->max_msg_count) {
      ZIL_IPC_TRACE("ERROR: %s: %s got=0x%x exp=0x%x", "zil_ipc_open", "shm reuse, msg count mismatch",
                    a->max_msg_count, stored);
      rc = status::kInvalid;
    }
  }
  // Only the mapping goes here, not the name, since other processes may be using the block.
  if (rc != 0) {
    zil_shm_close(&ctx->shm);
    ctx->cb = nullptr;
  }
  return rc;
}

// Publishes the server's attributes in the control block, where clients read them. It runs under
// ipc_mutex and only while the channel is new or has just clients; a restarting server keeps the
// stored values.
void server_setup(zil_ipc_shm_ctx *cb, const zil_ipc_attr *a) {
  cb->mode_flag = 0;
  cb->server_set_up = 1;
  cb->ext_cs = a->ext_cs ? 1 : 0;
  cb->ep[0].restart_count = 0;
  cb->copied = static_cast<uint16_t>(a->copied);
  // Zero stays zero and means the channel has no heap; other sizes grow by 2048, so 4096 is stored
  // as 6144.
  cb->heap_size = a->heap_size ? a->heap_size + 2048 : 0;
  cb->max_msg_count = a->max_msg_count;
  cb->inline_size = a->inline_size;
  cb->overflow_size = static_cast<uint16_t>(a->overflow_count);
  cb->total_msgs = static_cast<uint16_t>(a->max_msg_count);
  cb->high_water_pct = a->high_water_pct;
  cb->low_water_pct = a->low_water_pct;
  // The extra one is the server's endpoint 0: 4 clients give 5 endpoints, while 0 clients stands
  // for the maximum.
  cb->endpoint_count = static_cast<uint16_t>(a->max_clients == 0 ? kEndpointMax : a->max_clients + 1);
  set_ep_state(cb, 0, kEpActive);
}

// The server's part of an open (ipc_mutex held).
uint32_t open_server(zil_ipc_proc_ctx *ctx, const zil_ipc_attr *a, bool *restart) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t st = chan_state(cb);
  // Clients that came first leave kChanClientsOnly, in which no server has set the attributes yet,
  // so it is handled like a new channel.
  if (st == kChanNew || st == kChanClientsOnly) {
    server_setup(cb, a);
  } else {
    cb->ep[0].restart_count += 1;
    set_ep_state(cb, 0, kEpRestarting);
    cb->ep[0].restricted = 0;
    ZIL_IPC_TRACE("%s %s", "open_server: IPC already inited,assume restart", cb->name);
    *restart = true;
  }
  set_app_id(cb->ep[0], a->app_id);
  ctx->ep_id = 0;
  // Must precede open_ep_local for endpoint 0, which does not open the signal endpoint of its own
  // context. The handler is given the numeric handle rather than a context pointer.
  uint32_t rc = zil_sep_init(0, &ctx->sep, &ctx->ep[0].sep, &cb->ep[0].sep, ctx->dm, dm_handler,
                             reinterpret_cast<void *>(uintptr_t{ctx->handle.load()}));
  if (rc != 0) {
    ZIL_IPC_ERROR("zil_ipc_open", "zil_sep_init failed", rc);
    return rc == EAGAIN ? kNotReady : status::from_errno(static_cast<int>(rc));
  }
  // Endpoint 0 comes first because its ring is passed as the owner when the other rings are
  // opened.
  rc = open_ep_local(ctx, 0);
  if (rc != 0) return rc;
  if (*restart) set_ep_state(cb, 0, kEpActive);
  // Picks up clients that arrived before the server. Results are ignored because an unused
  // endpoint simply returns kGone.
  for (uint32_t u = 1; u < ep_count(cb); ++u) open_ep_local(ctx, u);
  lock_fc(ctx);
  fc_recalc(ctx);
  unlock_fc(ctx);
  // Stored only once ring 0 is open and the flow figures are computed, since clients open their
  // rings on seeing kChanReady.
  shared(cb->state).store(kChanReady, std::memory_order_release);
  if (cb->heap_size != 0) rc = open_heap(ctx);
  // Clients that opened early have no rings yet; this tells them to look at the endpoints again.
  signal_clients(ctx, kSigEpUpdate);
  return rc;
}

// The client's part of an open (ipc_mutex held). *delayed: its server's
// endpoint is down, no ready event yet.
uint32_t open_client(zil_ipc_proc_ctx *ctx, const zil_ipc_attr *a, bool *restart, bool *delayed) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t st = chan_state(cb);
  // Until the server has set up the channel the endpoint count is not valid, so the whole table is
  // searched.
  const uint32_t last = st == kChanReady ? ep_count(cb) : kEndpointMax;
  int match = -1, free_ep = -1;
  for (uint32_t u = 1; u < last; ++u) {
    const uint32_t s = ep_state(cb, u);
    // The same app_id marks a returning client. The search runs past free endpoints to find it:
    // with 1 free and 2 down under this id, the client gets 2 and not 1.
    if ((s == kEpActive || s == kEpDown || s == kEpRestarting) && cb->ep[u].app_id.get() == a->app_id) {
      match = static_cast<int>(u);
      break;
    }
    // An endpoint whose close is still pending is passed over even though its state is free.
    if (s == kEpFree && cb->ep[u].close_pending == 0 && free_ep < 0) free_ep = static_cast<int>(u);
  }
  // fc_lock is taken inside ipc_mutex, the same nesting zil_ipc_open uses; taking them the other
  // way round could deadlock.
  lock_fc(ctx);
  bool claimed = false;
  if (match < 0 && free_ep < 0) {
    unlock_fc(ctx);
    ZIL_IPC_TRACE("ERROR: %s %s", "open_client: no EP available", cb->name);
    return status::kNoRoom;
  }
  if (match < 0) {
    zil_ipc_ep_shm &ep = cb->ep[free_ep];
    set_app_id(ep, a->app_id);
    // The counters belong to the endpoint's last user and are cleared before the state turns
    // active.
    ep.restart_count = ep.close_pending = ep.restricted = ep.alloc = 0;
    ep.high_water_crossings = ep.low_water_crossings = 0;
    ep.sent.set(0);
    ep.received.set(0);
    ep.input_events.set(0);
    set_ep_state(cb, free_ep, kEpActive);
    match = free_ep;
    claimed = true;
  } else {
    // Another context of this process with this endpoint of this channel?
    for (uint32_t i = 0; i < kContextCount; ++i) {
      zil_ipc_proc_ctx *o = &g_contexts.contexts()[i];
      if (o == ctx || o->handle.load() == 0 || !o->cb || o->ep_id != match) continue;
      // The endpoint number is only unique within a channel, so the channel names are compared
      // too.
      if (std::strncmp(o->cb->name, cb->name, kNameMax) != 0) continue;
      unlock_fc(ctx);
      ZIL_IPC_ERROR("zil_ipc_open", "end point with same app_id already opened by this process", 1);
      ZIL_IPC_TRACE("%s %s", "open_client: IPC matching unique endpoint with appid found, assume restart", cb->name);
      return status::kIncompatible;
    }
    ZIL_IPC_TRACE("%s %s", "open_client: IPC matching unique endpoint with appid found, assume restart", cb->name);
    cb->ep[match].restart_count += 1;
    set_ep_state(cb, match, kEpRestarting);
    cb->ep[match].restricted = 0;
    *restart = true;
  }
  unlock_fc(ctx);
  const uint32_t u = static_cast<uint32_t>(match);
  ctx->ep_id = static_cast<uint16_t>(u);
  uint32_t rc = zil_sep_init(static_cast<uint16_t>(u), &ctx->sep, &ctx->ep[u].sep, &cb->ep[u].sep, ctx->dm,
                             dm_handler, reinterpret_cast<void *>(uintptr_t{ctx->handle.load()}));
  if (rc != 0) {
    ZIL_IPC_ERROR("zil_ipc_open", "sig end point init", rc);
    // Only an endpoint claimed by this call is freed again. One that was matched by app_id keeps
    // its state.
    if (claimed) set_ep_state(cb, u, kEpFree);
    return rc == EAGAIN ? kNotReady : status::from_errno(static_cast<int>(rc));
  }
  if (st == kChanReady) {
    rc = open_ep(ctx, u);
    // Counts as success: the client holds its endpoint and handle, and zil_ipc_open returns 0
    // without opening the heap or sending a ready event.
    if (rc == kServerDown) {
      set_ep_state(cb, u, kEpActive);
      ZIL_IPC_TRACE("%s: server down, client delaying ready epid=%d", "zil_ipc_open", u);
      *delayed = true;
      return 0;
    }
    if (rc != 0) {
      ZIL_IPC_ERROR("zil_ipc_open", "open local EP failed", rc);
      if (claimed) set_ep_state(cb, u, kEpFree);
      return rc;
    }
    lock_fc(ctx);
    fc_recalc(ctx);
    unlock_fc(ctx);
    if (cb->trace_level > 1)
      ZIL_IPC_TRACE("[%x:%d:%d] sending signal flags=0x%x", ctx->handle.load(), u, 0, kSigEpUpdate);
    // Lets the server open this client's endpoint in its own process.
    signal_ep(ctx, 0, kSigEpUpdate);
  } else if (st == kChanNew) {
    // Tells the next opener that clients are waiting, while open_server still sees that it must
    // store the attributes.
    shared(cb->state).store(kChanClientsOnly, std::memory_order_release);
  }
  return 0;
}

// A restart or an adoption: give back what the endpoint's previous owner
// held, each message credited to the endpoint that allocated it: the slots
// it held allocated (its unsent messages and the replies it was building),
// then the messages it had consumed, oldest first. Every loop is bounded by
// the ring's size, as the slots are shared and may be damaged. True when
// its ring still holds produced messages, which the new owner is told of.
bool reclaim(zil_ipc_proc_ctx *ctx) {
  const uint32_t own = ctx->ep_id;
  zil_ring_ctx *ring = ctx->ep[own].ring, *ring0 = ctx->ep[0].ring;
  if (!ring || !ring0) return false;
  const uint32_t size = ring0->size;
  zil_ring_msg_cb *slot;
  uint32_t n;
  for (uint32_t left = size; left > 0 && zil_ring_msg_reclaim_alloc(ring, &slot) == 0; --left) {
    if (!ring::slot_number(ring0, slot, &n)) break;
    // Read before the slot goes back to the pool, as the next allocator may overwrite it from then
    // on.
    const uint32_t alloc_ep = ring::shared(slot->alloc_ring).load(std::memory_order_relaxed);
    release_buffers(ctx, slot, n);
    if (zil_ring_msg_add_to_free_pool(ring0, slot) != 0) break;
    fc_add_credit(ctx, alloc_ep);
  }
  for (uint32_t left = size; left > 0 && zil_ring_msg_reclaim_consumed(ring, &slot) == 0; --left) {
    if (!ring::slot_number(ring0, slot, &n)) break;
    const uint32_t alloc_ep = ring::shared(slot->alloc_ring).load(std::memory_order_relaxed);
    release_buffers(ctx, slot, n);
    if (zil_ring_msg_free(ring, slot) != 0) break;
    // A client's ring is not ring 0, so the freed slot must also be handed to ring 0's pool. For
    // the server the two rings are the same and the free above is the only step.
    if (own != 0) zil_ring_msg_add_to_free_pool(ring0, slot);
    fc_add_credit(ctx, alloc_ep);
  }
  return zil_ring_get_produced_count(ring) != 0;
}

// Undo a failed open from the point the control block was mapped.
void unwind(zil_ipc_proc_ctx *ctx) {
  zil_sep_destroy(&ctx->sep);
  lock_ipc(ctx);
  // Counts down so that ring 0, the owner of the others, is closed last. Endpoints that were never
  // opened are skipped by close_ep_local.
  for (uint32_t u = kEndpointMax; u-- > 0;) close_ep_local(ctx, u, true);
  unlock_ipc(ctx);
  if (ctx->heap) heap::detach(&ctx->heap);
  zil_shm_close(&ctx->shm);
  ctx->cb = nullptr;
  zil_hashset_free(&ctx->sync_waiters);
}

}  // namespace

void lock_ipc(zil_ipc_proc_ctx *ctx) {
  pthread_mutex_lock(&ctx->cb->ipc_mutex);
  ++t_ipc_held;
}
void unlock_ipc(zil_ipc_proc_ctx *ctx) {
  --t_ipc_held;
  pthread_mutex_unlock(&ctx->cb->ipc_mutex);
}
bool ipc_held() { return t_ipc_held > 0; }

zil_ipc_proc_ctx *lock_ctx(ipch handle, const char *op) {
  zil_ipc_proc_ctx *ctx = g_contexts.lock(handle);
  if (!ctx) ZIL_IPC_TRACE("ERROR: %s: invalid handle ipch=0x%x", op, handle);
  return ctx;
}

// Does nothing when the heap is already open. Sizes come from the control block and not from the
// caller's attributes, so clients use what the server stored.
uint32_t open_heap(zil_ipc_proc_ctx *ctx) {
  if (ctx->heap != 0) return 0;
  char name[kNameMax];
  stored_name(ctx->cb, name);
  return zil_ipc_init_large_data_heap(name, ctx->cb->inline_size, ctx->cb->heap_size, &ctx->heap);
}

// Safe to repeat: an open endpoint returns 0. Otherwise kServerDown means the endpoint is down,
// kGone that nobody uses it, and kNotReady that the open may succeed later.
uint32_t open_ep_local(zil_ipc_proc_ctx *ctx, uint32_t u) {
  zil_ipc_shm_ctx *cb = ctx->cb;
  if (u >= ep_count(cb)) return status::kInvalid;
  // Records this process on its own endpoint, even when u names a peer.
  cb->ep[ctx->ep_id].owner_pid = static_cast<uint32_t>(getpid());
  const uint32_t st = ep_state(cb, u);
  if (st == kEpDown) return kServerDown;
  if (st != kEpActive && st != kEpRestarting) return kGone;
  zil_ipc_ep_entry &e = ctx->ep[u];
  // Sampled before the opens, so a restart counted while they run leaves the saved count behind
  // the shared one instead of hiding it.
  const uint32_t rc_seen = shared(cb->ep[u].restart_count).load();
  if (e.open) {
    // A peer that has ever restarted gets its signal endpoint opened again on each call, while its
    // ring stays as it is.
    if (u == ctx->ep_id || rc_seen == 0) return 0;
    zil_sep_open(&ctx->sep, &e.sep, &cb->ep[u].sep);
    e.restart_count = rc_seen;
    return 0;
  }
  if (u != ctx->ep_id && zil_sep_open(&ctx->sep, &e.sep, &cb->ep[u].sep) != 0) {
    ZIL_IPC_ERROR("zil_ipc_open_ep", "zil_sep_open failed", EAGAIN);
    return kNotReady;
  }
  // Other rings need ring 0 as their owner. The peer's signal pointer is dropped again so that a
  // failed open leaves no half-open entry.
  if (u != 0 && !ctx->ep[0].ring) {
    if (u != ctx->ep_id) e.sep = nullptr;
    return kNotReady;
  }
  const uint32_t rc = open_ring(cb, u, u == 0 ? nullptr : ctx->ep[0].ring, &e.ring);
  if (rc != 0) {
    ZIL_IPC_ERROR("zil_ipc_open_ep", "zil_ipc_open_ring failed", rc);
    if (u != ctx->ep_id) e.sep = nullptr;
    return rc;
  }
  e.open = 1;
  e.restart_count = rc_seen;
  e.shm = &cb->ep[u];
  e.hdl = make_hdl(ctx, u);
  if (!e.hdl) ZIL_IPC_ERROR("zil_ipc_open_ep", "EP handle calloc failed", 0);
  if (cb->trace_level > 0) ZIL_IPC_TRACE("[%x:%d:%d] EP open OK", ctx->handle.load(), ctx->ep_id, u);
  return 0;
}

uint32_t open_ep(zil_ipc_proc_ctx *ctx, uint32_t u) {
  if (u >= kEndpointMax) return status::kInvalid;
  if (u == 0) return ctx->ep[0].open ? open_ep_local(ctx, 0) : 0;
  // Endpoint 0 is opened, or renewed after a restart, before any other. This is where a client
  // learns kServerDown.
  if (!(ctx->ep[0].open && shared(ctx->cb->ep[0].restart_count).load() == 0)) {
    const uint32_t rc = open_ep_local(ctx, 0);
    if (rc != 0) return rc;
    if (!ctx->ep[0].open) return 0;
  }
  return open_ep_local(ctx, u);
}

void close_ep_local(zil_ipc_proc_ctx *ctx, uint32_t u, bool free_hdl) {
  zil_ipc_ep_entry &e = ctx->ep[u];
  if (!e.open) return;
  zil_ring_close(&e.ring);
  // The context's own pointer is left for zil_sep_destroy, which clears it after stopping the
  // thread.
  if (u != ctx->ep_id) e.sep = nullptr;
  if (free_hdl && e.hdl) zil_named_free(e.hdl);
  e.hdl = nullptr;
  e.open = 0;
  e.shm = nullptr;
}


uint32_t open_ring(zil_ipc_shm_ctx *cb, uint32_t u, zil_ring_ctx *owner, zil_ring_ctx **ring) {
  char name[kNameMax], ring_name[kNameMax + 8];
  stored_name(cb, name);
  // The values come from shared memory, so they are checked again here. A zero message count means
  // no server has set the ring size.
  if (u >= kEndpointMax || cb->inline_size > ZIL_IPC_INLINE_MAX || cb->total_msgs == 0) return status::kInvalid;
  // Each endpoint has its own ring, named after the channel: endpoint 3 of "abc" is "abc.3".
  std::snprintf(ring_name, sizeof ring_name, "%s.%u", name, u);
  return zil_ring_open(ring_name, static_cast<uint16_t>(u), cb->total_msgs, static_cast<uint16_t>(cb->inline_size),
                       owner, ring);
}

}  // namespace zil::ipc

// Returns 0 with a handle in *out even when the channel is not usable yet; the ready event is then
// left for later. A failure after the context is taken undoes the work done so far and gives the
// context back.
extern "C" uint32_t zil_ipc_open(ipch *out, const char *name, const zil_ipc_attr *attr, zdmh dm,
                                 zil_ipc_handler handler, void *arg) {
  using namespace zil::ipc;
  using zil::status::kInvalid;
  {
    zil::ScopedLock hold(&g_ipc_mutex);
    if (contexts_init() != 0) return fail("Failed to allocate memory for global IPC array", zil::status::kNoMemory);
  }
  if (!out || !attr || !handler) return fail("null ipc handle, attribute, or ipc handler", kInvalid);
  if (dm == 0) dm = zil_dm_get_handle();
  if (dm == 0) return fail("null dm handle", kInvalid);
  *out = 0;
  uint32_t rc = zil_ipc_attr_is_valid(attr);
  if (rc != 0) return fail("invalid IPC attributes", rc);
  // A name needs 1 to kNameMax - 1 characters, leaving room for the NUL. The bounded scan never
  // reads past kNameMax bytes.
  const size_t len = name ? strnlen(name, kNameMax) : 0;
  if (len == 0 || len >= kNameMax) return fail("invalid IPC name", kInvalid);
  const bool server = attr->role == ZIL_IPC_ROLE_SERVER;
  if (server && (rc = check_server(attr)) != 0) return rc;
  if (zil_ipc_proc_name)
    ZIL_IPC_TRACE("zil_ipc_open name=%s role=%d appid=0x%lx, proc=%s", name, attr->role,
                  static_cast<unsigned long>(attr->app_id), zil_ipc_proc_name);
  else
    ZIL_IPC_TRACE("zil_ipc_open name=%s role=%d appid=0x%lx", name, attr->role,
                  static_cast<unsigned long>(attr->app_id));

  zil::ScopedLock table(&g_ipc_mutex);
  if (!retrieve_key_init()) return zil::status::from_errno(EAGAIN);
  zil_ipc_proc_ctx *ctx = g_contexts.take();
  if (!ctx) return fail("no IPC ctx available", zil::status::kNoRoom);
  zil::ScopedLock hold(&ctx->mutex);
  // Released only once the context's own mutex is held, so no other thread can get at the context
  // in between.
  table.unlock();
  const ipch handle = ctx->handle.load();
  // Everything but the mutex and the handle starts clear.
  ctx->role = attr->role;
  ctx->mode = attr->mode;
  ctx->shm = zil_shm_hdl{};
  ctx->cb = nullptr;
  ctx->sep = zil_sep{};
  ctx->ep_id = 0;
  ctx->closing = 0;
  std::memset(ctx->ep, 0, sizeof ctx->ep);
  ctx->heap = 0;
  ctx->sync_waiters = nullptr;
  ctx->outstanding = 0;
  ctx->ready = 0;
  ctx->local_reply = nullptr;
  ctx->local_reply_slots = 0;
  // Captures by reference and returns the current rc, so rc must be set before the call.
  auto release = [&] {
    ContextTable<kContextCount>::release(ctx);
    return rc;
  };

  rc = map_block(ctx, name, attr);
  if (rc != 0) return release();
  zil_ipc_shm_ctx *cb = ctx->cb;
  ctx->close_flags = attr->close_flags;
  if ((attr->mode == ZIL_IPC_MODE_SYNC || attr->mode == ZIL_IPC_MODE_SYNC_ALT) && (rc = waiter_set_create(ctx)) != 0) {
    unwind(ctx);
    return release();
  }
  ctx->dm = dm;
  ctx->handler = handler;
  ctx->handler_arg = arg;

  bool restart = false, delayed = false;
  lock_ipc(ctx);
  if (chan_state(cb) == kChanDestroying) {
    unlock_ipc(ctx);
    ZIL_IPC_ERROR("zil_ipc_open", "destroy pending", 0);
    rc = kNotReady;
    unwind(ctx);
    return release();
  }
  rc = server ? open_server(ctx, attr, &restart) : open_client(ctx, attr, &restart, &delayed);
  // Read while ipc_mutex is still held, so it matches what the open just did.
  const bool ready = chan_state(cb) == kChanReady;
  unlock_ipc(ctx);
  if (rc != 0) {
    unwind(ctx);
    return release();
  }
  *out = handle;
  // A client ahead of its server stops here, with a handle but no rings, heap or ready event.
  if (!ready) return 0;
  if (!server && cb->heap_size != 0 && !delayed && (rc = open_heap(ctx)) != 0) {
    ZIL_IPC_TRACE("ERROR: %s: %s err=%d", "zil_ipc_open", "variable size heap initialization failed", rc);
    *out = 0;
    unwind(ctx);
    return release();
  }
  if (delayed) return 0;
  // Reclaimed before the flow is evaluated, so the ready event carries the
  // flow of what the endpoint holds now.
  const bool replay = restart && reclaim(ctx);
  uint32_t events = ZIL_IPC_EV_READY;
  if (!server || cb->ext_cs) {
    lock_fc(ctx);
    events |= fc_get_flags(ctx);
    unlock_fc(ctx);
  }
  if (server) {
    lock_ipc(ctx);
    lock_fc(ctx);
    const bool freed = fc_release_closed(ctx);
    unlock_fc(ctx);
    unlock_ipc(ctx);
    (void)freed;
    signal_clients(ctx, kSigRecalc);
  }
  if (replay) {
    events |= ZIL_IPC_EV_MESSAGES;
    ZIL_IPC_TRACE("open_replay: produced ipch=0x%x", handle);
  }
  // Set before the event is sent, so the flag is already up when the handler runs.
  ctx->ready = 1;
  send_local_event(ctx, events);
  ZIL_IPC_TRACE("[%x:%d] zil_ipc_open OK name=%s ipch=0x%x role=%d state=%d", handle, ctx->ep_id, name, handle,
                attr->role, chan_state(cb));
  return 0;
}
