// Closing a channel: a client gives back every message it holds and tells
// its server; a server destroys the channel and tells its clients.
#include <sched.h>

#include <cstdio>
#include <cstring>

#include <zil/zil_hash.h>
#include <zil/zil_ipc.h>
#include <zil/zil_mem.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>
#include <zil/zil_vchunk.h>

#include "conn_int.h"
#include "heap_int.h"
#include "ipc_trace_int.h"
#include "ring_access_int.h"

namespace zil::ipc {

namespace {

// Copies the name out of shared memory and forces a terminator, so a damaged name cannot run past
// the buffer. Endpoint 3 of "chan" gives "chan.3"; 31 name bytes, a dot, two digits and the NUL
// need 35 of the 40 bytes.
void ring_name(const zil_ipc_shm_ctx *cb, uint32_t u, char (&out)[kNameMax + 8]) {
  char name[kNameMax];
  std::memcpy(name, cb->name, kNameMax);
  name[kNameMax - 1] = '\0';
  std::snprintf(out, sizeof out, "%s.%u", name, u);
}

// Give a consumed or allocated slot of the own endpoint back, with its credit.
void give_back(zil_ipc_proc_ctx *ctx, zil_ring_ctx *ring, zil_ring_msg_cb *slot, uint32_t slot_no) {
  // Both values are read while the slot is still held, because they are needed after
  // zil_ring_msg_free has given it up.
  const uint32_t alloc_ep = shared(slot->alloc_ring).load(std::memory_order_relaxed);
  const bool allocated = ring::state_of(slot) == ZIL_RING_ALLOCATED;
  release_buffers(ctx, slot, slot_no);
  // A slot that could not be freed returns no credit.
  if (zil_ring_msg_free(ring, slot) != 0) return;
  if (!allocated && ring != ctx->ep[0].ring) zil_ring_msg_add_to_free_pool(ctx->ep[0].ring, slot);
  fc_add_credit(ctx, alloc_ep);
}

// A client's own ring and slots (ipc_mutex held).
void drain_client(zil_ipc_proc_ctx *ctx) {
  const uint32_t own = ctx->ep_id;
  zil_ring_ctx *ring = ctx->ep[own].ring;
  if (!ring || !ctx->ep[0].ring) return;
  zil_ring_freeze(ring);
  zil_ring_msg_cb *slot;
  while (zil_ring_msg_consume(ring, &slot) == 0) {
    uint32_t n;
    // A slot that does not resolve to a number in this ring ends the drain, since release_buffers
    // needs a valid number.
    if (!ring::slot_number(ring, slot, &n)) break;
    give_back(ctx, ring, slot, n);
  }
  // Only slots queued nowhere but held by this endpoint: a slot a peer has
  // reallocated for its reply is the peer's now.
  for (uint32_t n = 0; n < ring->owner->size; ++n) {
    slot = ring::slot_at(ring, n);
    if (ring::state_of(slot) != ZIL_RING_ALLOCATED || shared(slot->ring).load() != own ||
        shared(slot->alloc_ring).load() != own)
      continue;
    give_back(ctx, ring, slot, n);
  }
}

}  // namespace

}  // namespace zil::ipc

// Once closing is set, the context mutex is dropped and retaken by handle in places. The local cb
// stays usable across those gaps because closing turns away a second zil_ipc_close before it could
// unmap the block.
extern "C" uint32_t zil_ipc_close(ipch *handle) {
  using namespace zil::ipc;
  if (!handle) return EINVAL;
  const ipch h = *handle;
  zil_ipc_proc_ctx *ctx = lock_ctx(h, "zil_ipc_close");
  if (!ctx) return zil::status::kInvalid;
  zil_ipc_shm_ctx *cb = ctx->cb;
  ZIL_IPC_TRACE("[%x:%d:%d] zil_ipc_close", h, ctx->ep_id, ctx->outstanding);
  // Tested before closing is set, so a refused close leaves the context as it was and can be tried
  // again.
  if ((ctx->close_flags & ZIL_IPC_CLOSE_REFUSE_OUTSTANDING) && ctx->outstanding != 0) {
    zil_ipc_unlock(ctx);
    return kCloseRefused;
  }
  if (ctx->closing) {
    zil_ipc_unlock(ctx);
    return 0;
  }
  ctx->closing = 1;
  const bool server = ctx->ep_id == 0 && ctx->role == ZIL_IPC_ROLE_SERVER;
  bool destroy = false;
  if (server) {
    lock_ipc(ctx);
    // Whoever moves the state to kChanDestroying does the teardown of the shared objects; a server
    // that finds it already set cleans up just its own context.
    if (chan_state(cb) != kChanDestroying) {
      shared(cb->state).store(kChanDestroying, std::memory_order_release);
      destroy = true;
    }
    unlock_ipc(ctx);
  }
  // Synchronous senders leave before their set goes.
  wake_waiters(ctx, 0, true);
  // Waiters need the context mutex to leave the set, so it is released on each turn.
  while (ctx->sync_waiters && zil_hashset_size(ctx->sync_waiters) > 0) {
    zil_ipc_unlock(ctx);
    sched_yield();
    if (!(ctx = g_contexts.lock(h))) return zil::status::kInvalid;
  }
  const uint32_t own = ctx->ep_id;
  const uint32_t st = ep_state(cb, own);
  if (st == kEpActive || st == kEpDown || st == kEpRestarting) {
    cb->ep[own].close_pending = 1;
    set_ep_state(cb, own, kEpClosing);
    // The mutex is free during zil_sep_destroy, so dm_handler and local_job, which lock the same
    // context, can still finish.
    zil_ipc_unlock(ctx);
    zil_sep_destroy(&ctx->sep);
    if (!(ctx = g_contexts.lock(h))) return zil::status::kInvalid;
  }
  lock_ipc(ctx);
  char name[kNameMax + 8];
  if (!server) {
    // Draining comes before the ring is destroyed and the heap detached, as give_back uses both.
    drain_client(ctx);
    ring_name(cb, own, name);
    zil_ring_destroy(name);
    if (ctx->heap) zil::heap::detach(&ctx->heap);
    if (ctx->ep[0].open || open_ep(ctx, 0) == 0) {
      if (ctx->ep[0].open) {
        cb->ep[own].close_pending = 0;
        if (cb->trace_level > 1)
          ZIL_IPC_TRACE("[%x:%d:%d] sending signal flags=0x%x", h, own, 0, kSigEpUpdate);
        signal_ep(ctx, 0, kSigEpUpdate);
      }
    }
  } else if (destroy) {
    // Endpoint 0 normally stands at kEpClosing by now, so its ring is destroyed here too, but it
    // gets no signal. A client not yet open in this context is opened locally just to be told.
    for (uint32_t u = 0; u < ep_count(cb); ++u) {
      if (ep_state(cb, u) == kEpFree) continue;
      ring_name(cb, u, name);
      zil_ring_destroy(name);
      if (u != 0 && (ctx->ep[u].open || open_ep_local(ctx, u) == 0)) signal_ep(ctx, u, kSigClose);
    }
    set_ep_state(cb, 0, kEpFree);
    if (ctx->heap) zil::heap::detach(&ctx->heap);
    if (cb->heap_size != 0) {
      char base[kNameMax];
      std::memcpy(base, cb->name, kNameMax);
      base[kNameMax - 1] = '\0';
      char heap_name[kNameMax + 8];
      std::snprintf(heap_name, sizeof heap_name, "%s.heap", base);
      zil_mem_vchunk_destroy(heap_name);
    }
    std::memcpy(name, cb->name, kNameMax);
    name[kNameMax - 1] = '\0';
    zil_shm_unlink(name);
  }
  // Counts down from 31, so endpoint 0 is closed last.
  for (uint32_t u = kEndpointMax; u-- > 0;) close_ep_local(ctx, u, true);
  // ipc_mutex lies inside the mapping, so it has to be released before zil_shm_close.
  unlock_ipc(ctx);
  zil_shm_close(&ctx->shm);
  ctx->cb = nullptr;
  zil_hashset_free(&ctx->sync_waiters);
  if (ctx->local_reply) {
    for (uint32_t i = 0; i < ctx->local_reply_slots; ++i) zil_named_free(ctx->local_reply[i]);
    zil_named_free(ctx->local_reply);
    ctx->local_reply = nullptr;
  }
  // The handle is cleared while the mutex is still held: a thread blocked in ContextTable::lock
  // then sees the mismatch on its second check and gets NULL.
  ContextTable<kContextCount>::release(ctx);
  zil_ipc_unlock(ctx);
  *handle = 0;
  return 0;
}

// Works from the name alone, with no open channel. Ring results are ignored, since an endpoint may
// have no ring; the return value is that of the segment's unlink.
extern "C" uint32_t zil_ipc_cleanup(const char *name) {
  if (!name || strnlen(name, zil::ipc::kNameMax) >= zil::ipc::kNameMax) return EINVAL;
  char ring[36];
  for (int u = 31; u >= 0; --u) {
    std::snprintf(ring, sizeof ring, "%s.%d", name, u);
    zil_ring_destroy(ring);
  }
  return zil_shm_unlink(name);
}
