// Messages of a channel: allocation under flow control, inline or heap
// data, asynchronous and synchronous sends, receiving, replying in the
// request's slot, buffers and fields, and freeing.
#include <pthread.h>
#include <time.h>

#include <cstring>

#include <zil/zil_hash.h>
#include <zil/zil_ipc.h>
#include <zil/zil_mem.h>
#include <zil/zil_ring.h>
#include <zil/zil_vchunk.h>

#include "conn_int.h"
#include "ipc_trace_int.h"
#include "ring_access_int.h"

namespace zil::ipc {

namespace {

constexpr auto kMem = ZIL_MEM_IPC;
// Must differ from 0 and kGone, the two final values of a waiter's status.
constexpr uint32_t kWaiting = 0xFFFF;

// A thread waiting in zil_ipc_sync_send for the reply to {msgh, ipch}.
struct SyncWaiter {
  // The set finds this link by the offset given in waiter_set_create.
  zil_hashset_link link;
  uint32_t key[2];
  uint32_t status;  // under mutex: kWaiting, 0 (reply handed over) or kGone
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  // The endpoint the request went to, so that wake_waiters can pick out those waiting on one
  // endpoint.
  uint32_t dest;
};

uint32_t waiter_hash(const void *object, uintptr_t) {
  // The 8 bytes are the two 32-bit words of the key and nothing else, so a probe with just its key
  // filled in finds the waiter.
  return zil_hash_calculate(reinterpret_cast<const char *>(static_cast<const SyncWaiter *>(object)->key), 8);
}
uint32_t waiter_equal(const void *probe, const void *object, uintptr_t) {
  const auto *a = static_cast<const SyncWaiter *>(probe), *b = static_cast<const SyncWaiter *>(object);
  return a->key[0] == b->key[0] && a->key[1] == b->key[1];
}

// Payload starts right behind the slot header. Request and reply share this one area, which is why
// a reply may have to be built elsewhere first.
uint8_t *inline_area(zil_ring_msg_cb *slot) { return reinterpret_cast<uint8_t *>(slot) + sizeof(zil_ring_msg_cb); }

uint32_t inline_size(zil_ipc_proc_ctx *ctx) { return ctx->cb->inline_size; }

// Returns the table entry for slot n, or null while the table does not exist or n lies outside it.
// The entry itself may hold null.
void **local_buffer(zil_ipc_proc_ctx *ctx, uint32_t n) {
  return ctx->local_reply && n < ctx->local_reply_slots ? &ctx->local_reply[n] : nullptr;
}

// The slot of a message, by its msgh through ring 0.
uint32_t resolve(zil_ipc_proc_ctx *ctx, uint32_t msgh, const char *op, zil_ring_msg_cb **slot, uint32_t *n) {
  // Handles are looked up through endpoint 0's ring whichever ring the slot is in, so that ring
  // must be open. The slot number is the low 16 bits of the handle: 0x00030005 gives 5.
  zil_ring_ctx *ring0 = ctx->ep[0].ring;
  const uint32_t rc = ring0 ? zil_ring_msg_handle_to_addr(ring0, msgh, slot) : status::kInvalid;
  if (rc != 0) {
    ZIL_IPC_TRACE("[%x:%d] ERROR %s: Invalid msgh=0x%x/%x", ctx->handle.load(), ctx->ep_id, op, msgh, rc);
    return rc;
  }
  *n = msgh & 0xFFFFu;
  return 0;
}

// The ring the slot is in now, compared with the caller's endpoint to decide who may act on it.
// alloc_ring_of names the endpoint that allocated it, which is charged for it and gets the reply.
uint16_t ring_of(zil_ring_msg_cb *slot) { return shared(slot->ring).load(std::memory_order_relaxed); }
uint16_t alloc_ring_of(zil_ring_msg_cb *slot) { return shared(slot->alloc_ring).load(std::memory_order_relaxed); }

// The caller chooses the code for a channel that still has clients only, since zil_ipc_reply
// reports that differently from the others. Any remaining state counts as going away and yields
// kGone.
uint32_t channel_ready(zil_ipc_proc_ctx *ctx, const char *op, const char *not_ready, uint32_t not_ready_rc) {
  const uint32_t st = chan_state(ctx->cb);
  if (st == kChanReady) return 0;
  if (st == kChanClientsOnly) {
    ZIL_IPC_ERROR(op, not_ready, not_ready_rc);
    return not_ready_rc;
  }
  ZIL_IPC_ERROR(op, "destroy pending", kGone);
  return kGone;
}

// The channel's heap, opened in this context on first need (a client may
// need it before its first-contact event has run).
uint32_t ensure_heap(zil_ipc_proc_ctx *ctx) {
  // Covers two cases at once: a heap already open succeeds, and a channel configured without one
  // fails with kNoMemory.
  if (ctx->heap || ctx->cb->heap_size == 0) return ctx->heap ? 0 : status::kNoMemory;
  const bool take = !ipc_held();
  if (take) lock_ipc(ctx);
  const uint32_t rc = open_heap(ctx);
  if (take) unlock_ipc(ctx);
  return rc;
}

void *heap_addr(zil_ipc_proc_ctx *ctx, uint32_t handle) {
  return handle && ensure_heap(ctx) == 0 ? zil_mem_vchunk_handle_to_addr(ctx->heap, handle) : nullptr;
}

// Clears the handle through the reference, so releasing it a second time does nothing.
void heap_release(zil_ipc_proc_ctx *ctx, uint32_t &handle) {
  if (void *p = heap_addr(ctx, handle)) zil_mem_vchunk_free(ctx->heap, p);
  handle = 0;
}

// Open endpoint u when this context has not yet.
uint32_t ensure_open(zil_ipc_proc_ctx *ctx, uint32_t u) {
  if (ctx->ep[u].open) return 0;
  // Taken without asking ipc_held(), unlike in ensure_heap, so callers come here without the ipc
  // lock.
  lock_ipc(ctx);
  const uint32_t rc = open_ep(ctx, u);
  unlock_ipc(ctx);
  return rc;
}

// The common send path: settles the destination, checks channel and slot, then queues the slot and
// signals. Clients send to endpoint 0, the server to attr->dest. On an error the message has not
// been sent and still belongs to the caller. The context lock must be held.
uint32_t transport(zil_ipc_proc_ctx *ctx, uint16_t type, const zil_ipc_send_attr *attr, uint32_t msgh) {
  constexpr const char *op = "zil_ipc_async_transport";
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t own = ctx->ep_id;
  uint32_t dest = 0;
  if (own == 0) {
    if (!cb->ext_cs) {
      ZIL_IPC_ERROR(op, "not in Ext C/S mode", 1);
      return status::kIncompatible;
    }
    if (!attr) {
      ZIL_IPC_ERROR(op, "send attributes required for dest EP", 22);
      return status::kInvalid;
    }
    // The low 16 bits of an endpoint handle are its number; the whole handle is compared below.
    dest = attr->dest & 0xFFFFu;
    if (dest >= ep_count(cb) || dest > 31) {
      ZIL_IPC_ERROR(op, "invalid dest ep id", 22);
      return status::kInvalid;
    }
    if (dest == 0) {
      ZIL_IPC_ERROR(op, "server cannot send to self", 1);
      return status::kIncompatible;
    }
    const zil_ipc_ep_entry &e = ctx->ep[dest];
    // A handle with the right number but different upper bits is refused, so a message does not
    // reach a later user of the same endpoint number.
    if (!e.open || !e.hdl || e.hdl->handle != attr->dest) {
      ZIL_IPC_ERROR(op, "dest EP no longer valid", 32);
      return kGone;
    }
  }
  if (uint32_t rc = channel_ready(ctx, op, "IPC not ready yet", kNotReady)) return rc;
  zil_ring_msg_cb *slot;
  uint32_t n;
  if (uint32_t rc = resolve(ctx, msgh, op, &slot, &n)) return rc;
  // The caller must own an allocated slot that has not been sent. This refuses a second send of
  // the same message, and sending a received one.
  if (zil::ring::state_of(slot) != ZIL_RING_ALLOCATED || ring_of(slot) != own) {
    ZIL_IPC_ERROR(op, "invalid msg state", 11);
    return kNotReady;
  }
  // Set before the slot is queued, because the receiver reads the type as soon as it consumes the
  // message.
  slot->type = type;
  if (!ctx->ep[dest].ring && ensure_open(ctx, dest) != 0) ZIL_IPC_ERROR(op, "zil_ipc_open_ep", 0);
  if (!ctx->ep[dest].ring) {
    ZIL_IPC_ERROR(op, "dest EP not ready yet", 11);
    return kNotReady;
  }
  // From here on the slot belongs to the receiver and is not touched again. Its flow credit stays
  // charged to the allocating endpoint until the message is freed.
  if (uint32_t rc = zil_ring_msg_produce(ctx->ep[dest].ring, slot)) {
    ZIL_IPC_ERROR(op, "zil_ring_msg_produce failed", rc);
    return rc;
  }
  // Signalled after queueing, so that a receiver woken by it finds the message.
  signal_ep(ctx, dest, kSigMessage);
  bump(cb->ep[own].sent);
  if (cb->trace_level > 0) ZIL_IPC_TRACE("[%x:%d:%d] zil_ipc_async_send msgh=0x%x", ctx->handle.load(), own, dest, msgh);
  // The counter follows the messages this context holds: allocating and receiving add one;
  // sending, replying and freeing take one off.
  ctx->outstanding -= 1;
  return 0;
}

// The waiter must be out of the set first, or a receiving thread could still find it and lock a
// destroyed mutex.
void waiter_free(SyncWaiter *w) {
  pthread_mutex_destroy(&w->mutex);
  pthread_cond_destroy(&w->cond);
  zil_named_free(w);
}

// The context of a message, locked.
zil_ipc_proc_ctx *msg_ctx(zil_ipc_msg msg, const char *op) { return lock_ctx(msg.ipch, op); }

// A message given to a call on another channel is refused before any lock.
bool of_other_channel(const char *op, ipch handle, zil_ipc_msg msg) {
  if (msg.ipch == handle) return false;
  ZIL_IPC_TRACE("ERROR: %s: invalid handle ipch=0x%x msgh=0x%x/%x", op, handle, msg.msgh, msg.ipch);
  return true;
}

// Run use on the slot of msg with its channel locked: the accessors' common
// frame. Returns 22 for an unknown channel, the slot lookup's error, or use's.
template <typename Use>
uint32_t with_slot(zil_ipc_msg msg, const char *op, Use use) {
  zil_ipc_proc_ctx *ctx = msg_ctx(msg, op);
  if (!ctx) return status::kInvalid;
  zil_ring_msg_cb *slot;
  uint32_t n;
  uint32_t rc = resolve(ctx, msg.msgh, op, &slot, &n);
  if (rc == 0) rc = use(ctx, slot);
  zil_ipc_unlock(ctx);
  return rc;
}

}  // namespace

uint32_t waiter_set_create(zil_ipc_proc_ctx *ctx) {
  return zil_hashset_create(&ctx->sync_waiters, 0, offsetof(SyncWaiter, link), waiter_hash, waiter_equal, 0) == 0
             ? 0
             : status::kNoMemory;
}

// Ends the wait of everyone, or of those whose request went to ep, with kGone. The set is walked
// without a lock of its own, so the caller must keep the context locked.
void wake_waiters(zil_ipc_proc_ctx *ctx, uint32_t ep, bool all) {
  if (!ctx->sync_waiters) return;
  for (void *o = zil_hashset_first(ctx->sync_waiters); o; o = zil_hashset_next(ctx->sync_waiters, o)) {
    auto *w = static_cast<SyncWaiter *>(o);
    if (!all && w->dest != ep) continue;
    pthread_mutex_lock(&w->mutex);
    // A reply already handed over stays the waiter's.
    if (w->status == kWaiting) {
      w->status = kGone;
      pthread_cond_signal(&w->cond);
    }
    pthread_mutex_unlock(&w->mutex);
  }
}

// The stored lengths tell where the data is: with an inline size of 64, a request of 100 bytes is
// in the heap and one of 40 is in the slot. Lengths must therefore not change before this runs.
void release_buffers(zil_ipc_proc_ctx *ctx, zil_ring_msg_cb *slot, uint32_t n) {
  const uint32_t inl = inline_size(ctx);
  if (slot->req_len > inl) heap_release(ctx, slot->req_heap);
  if (slot->reply_len > inl) heap_release(ctx, slot->reply_buf);
  if (void **local = local_buffer(ctx, n); local && *local) {
    zil_named_free(*local);
    *local = nullptr;
  }
}

// Frees a message the caller's endpoint holds and returns its credit, with the context lock held.
// The outstanding count is left to the callers, because a reply nobody waited for was never added
// to it. On success *msg is cleared.
uint32_t dispose(zil_ipc_proc_ctx *ctx, zil_ipc_msg *msg) {
  constexpr const char *op = "zil_ipc_msg_free";
  zil_ring_msg_cb *slot;
  uint32_t n;
  if (uint32_t rc = resolve(ctx, msg->msgh, op, &slot, &n)) return rc;
  const uint32_t own = ctx->ep_id, st = zil::ring::state_of(slot);
  // A synchronous request that has already been sent is not freed, yet the call succeeds and
  // leaves *msg as it was. zil_ipc_msg_free tells the two outcomes apart by the cleared handle.
  if (st == ZIL_RING_PRODUCED || ring_of(slot) != own) return slot->type == ZIL_RING_SYNC_REQ ? 0 : status::kIncompatible;
  zil_ring_ctx *ring = ctx->ep[own].ring;
  if (!ring) return status::kIncompatible;
  // Read before the slot is freed, since it may be allocated again by another endpoint afterwards.
  const uint32_t alloc_ep = alloc_ring_of(slot);
  release_buffers(ctx, slot, n);
  if (uint32_t rc = zil_ring_msg_free(ring, slot)) return rc;
  if (st == ZIL_RING_CONSUMED && own != 0) zil_ring_msg_add_to_free_pool(ctx->ep[0].ring, slot);
  *msg = zil_ipc_msg{0, 0};
  // The credit goes to the endpoint that allocated the message, not to the one freeing it. It
  // follows the slot, so that a producer let in by this credit can find a free one.
  fc_add_credit(ctx, alloc_ep);
  zil_ipc_shm_ctx *cb = ctx->cb;
  if (cb->trace_level > 0)
    ZIL_IPC_TRACE("[%x:%d] zil_ipc_msg_free msgh=0x%x alloc_ep=%d used=%d av=%d", ctx->handle.load(), own,
                  slot->msgh, alloc_ep, cb->ep[own].alloc, cb->ep[own].rsv);
  // When the server frees the last message of a closing endpoint, that endpoint's share can be
  // divided among the others. State and count are tested under the fc lock, which fc_recalc needs
  // too.
  if (own == 0 && alloc_ep != 0 && alloc_ep < ep_count(cb)) {
    lock_fc(ctx);
    bool freed = false;
    if (ep_state(cb, alloc_ep) == kEpClosing && cb->ep[alloc_ep].alloc == 0) {
      set_ep_state(cb, alloc_ep, kEpFree);
      fc_recalc(ctx);
      freed = true;
    }
    unlock_fc(ctx);
    if (freed) {
      ZIL_IPC_TRACE("[%x:%d:%d] EP free OK", ctx->handle.load(), own, alloc_ep);
      // Sent after the fc lock is released, to tell the clients that quotas have changed.
      signal_clients(ctx, kSigRecalc);
    }
  }
  return 0;
}

}  // namespace zil::ipc

using namespace zil::ipc;
using zil::status::kIncompatible;
using zil::status::kInvalid;
using zil::status::kNoMemory;

extern "C" {

// Takes a credit, then a slot, then a heap block if the data is too long for the slot. Each
// failure gives back what was taken before it, and *msg and *data stay cleared. Apart from len,
// the steps are chained through rc, so the first error skips the rest.
uint32_t zil_ipc_msg_alloc(ipch handle, uint32_t len, zil_ipc_msg *msg, void **data) {
  constexpr const char *op = "zil_ipc_msg_alloc";
  if (!msg) return kInvalid;
  *msg = zil_ipc_msg{0, 0};
  if (data) *data = nullptr;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, op);
  if (!ctx) return kInvalid;
  zil_ipc_shm_ctx *cb = ctx->cb;
  uint32_t rc = channel_ready(ctx, op, "not ready for alloc yet", kNotReady);
  const uint32_t own = ctx->ep_id;
  // In the plain mode the server has no quota: first_producer starts at endpoint 1.
  if (rc == 0 && own == 0 && !cb->ext_cs) {
    ZIL_IPC_ERROR(op, "server cannot allocate msg (not ECS)", 1);
    ZIL_IPC_ERROR(op, "zil_ipc_open_ep() failed!", 1);
    rc = kIncompatible;
  }
  if (rc == 0 && (rc = ensure_open(ctx, own)) != 0) ZIL_IPC_ERROR(op, "zil_ipc_open_ep() failed!", rc);
  if (rc == 0 && !ctx->ep[own].ring) rc = kNotReady;
  // The credit comes before the slot, so that an endpoint over its share is turned away even while
  // the ring has free slots.
  if (rc == 0 && (rc = fc_sub_credit(ctx)) != 0 && cb->trace_level > 0)
    ZIL_IPC_TRACE("[%x:%d] zil_ipc_msg_alloc L=%d msgh=0x%x used=%d av=%d", handle, own, len, 0, cb->ep[own].alloc,
                  cb->ep[own].rsv);
  zil_ring_msg_cb *slot = nullptr;
  if (rc == 0 && zil_ring_msg_alloc(ctx->ep[own].ring, &slot) != 0) {
    ZIL_IPC_ERROR(op, "zil_ring_msg_alloc failed", 12);
    fc_add_credit(ctx, own);
    rc = kNoMemory;
  }
  if (rc != 0) {
    zil_ipc_unlock(ctx);
    return rc;
  }
  void *area = inline_area(slot);
  if (len > cb->inline_size) {
    void *block = nullptr;
    if (!ctx->heap && ensure_heap(ctx) != 0) ZIL_IPC_ERROR(op, "Large data heap handle is NULL", 12);
    else if (!(block = zil_mem_vchunk_malloc(ctx->heap, len))) ZIL_IPC_ERROR(op, "zil_mem_vchunk_malloc() failed", 12);
    if (!block) {
      zil_ring_msg_free(ctx->ep[own].ring, slot);
      fc_add_credit(ctx, own);
      ZIL_IPC_ERROR(op, "zil_ipc_msg_alloc() failing", 12);
      zil_ipc_unlock(ctx);
      return kNoMemory;
    }
    slot->req_heap = zil_mem_vchunk_addr_to_handle(ctx->heap, block);
    area = block;
  } else {
    slot->req_heap = 0;
    // Clears what an earlier message left in the slot. A block from the heap is not cleared here.
    std::memset(area, 0, len);
  }
  slot->req_len = len;
  // A reply length of 0 marks the message as having no reply buffer;
  // zil_ipc_msg_alloc_reply_buffer refuses any other value.
  slot->reply_buf = slot->reply_len = 0;
  *msg = zil_ipc_msg{slot->msgh, handle};
  if (data) *data = area;
  if (cb->trace_level > 0)
    ZIL_IPC_TRACE("[%x:%d] zil_ipc_msg_alloc L=%d msgh=0x%x used=%d av=%d", handle, own, len, slot->msgh,
                  cb->ep[own].alloc, cb->ep[own].rsv);
  ctx->outstanding += 1;
  zil_ipc_unlock(ctx);
  return 0;
}

uint32_t zil_ipc_msg_free(zil_ipc_msg *msg) {
  if (!msg) return kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(msg->ipch, "zil_ipc_msg_free");
  if (!ctx) return kInvalid;
  const uint32_t rc = dispose(ctx, msg);
  // dispose can succeed without freeing a sent synchronous request, so the count drops just when
  // the handle was cleared.
  if (rc == 0 && msg->msgh == 0) ctx->outstanding -= 1;
  zil_ipc_unlock(ctx);
  return rc;
}

// After success the message belongs to the receiver. After an error the caller still holds it and
// has to free it or try again.
uint32_t zil_ipc_async_send(ipch handle, const zil_ipc_send_attr *attr, zil_ipc_msg msg) {
  constexpr const char *op = "zil_ipc_async_send";
  if (attr && attr->priority != 0) {
    ZIL_IPC_ERROR(op, "Message priority not suppoted", 22);
    return kInvalid;
  }
  if (of_other_channel(op, handle, msg)) return kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, op);
  if (!ctx) return kInvalid;
  const uint32_t rc = transport(ctx, ZIL_RING_ASYNC_REQ, attr, msg.msgh);
  zil_ipc_unlock(ctx);
  return rc;
}

// Sends a request and sleeps until its reply arrives, the time runs out or the endpoint goes away.
// It does not read the ring itself: a zil_ipc_receive call in another thread consumes the reply
// and wakes the waiter. On success the caller owns *reply, which is the request's slot.
uint32_t zil_ipc_sync_send(ipch handle, const zil_ipc_send_attr *attr, zil_ipc_msg msg, zil_ipc_msg *reply,
                           uint32_t *status) {
  constexpr const char *op = "zil_ipc_sync_send";
  if (!reply) {
    ZIL_IPC_ERROR(op, "Received NULL reply_msg for sync_send", 22);
    return kInvalid;
  }
  if (attr && attr->priority != 0) {
    ZIL_IPC_ERROR(op, "Message priority not supported", 22);
    return kInvalid;
  }
  if (of_other_channel(op, handle, msg)) return kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, op);
  if (!ctx) return kInvalid;
  if (ctx->ep_id == 0 && (!attr || (attr->dest & 0xFFFFu) == 0)) {
    zil_ipc_unlock(ctx);
    ZIL_IPC_ERROR(op, "send_attr or dest_ep is NULL for a server", 22);
    return kInvalid;
  }
  if (!ctx->sync_waiters || ctx->closing) {
    zil_ipc_unlock(ctx);
    ZIL_IPC_ERROR(op, "sync messaging not supported", 22);
    return kInvalid;
  }
  auto *w = static_cast<SyncWaiter *>(_zil_named_tcalloc(1, sizeof(SyncWaiter), ZIL_MEM_IPC));
  if (!w) {
    zil_ipc_unlock(ctx);
    ZIL_IPC_ERROR(op, "allocation of sync_cb failed", 12);
    return kNoMemory;
  }
  // The same pair that zil_ipc_receive builds from the slot and its own handle. The reply comes
  // back in the request's slot, so the handle does not change.
  w->key[0] = msg.msgh;
  w->key[1] = handle;
  w->status = kWaiting;
  w->dest = attr ? attr->dest & 0xFFFFu : 0;
  pthread_mutex_init(&w->mutex, nullptr);
  pthread_cond_init(&w->cond, nullptr);
  // Registered before sending and under the same context lock, so a reply cannot be processed
  // before its waiter is in the set.
  zil_hashset_insert(ctx->sync_waiters, w);
  uint32_t rc = transport(ctx, ZIL_RING_SYNC_REQ, attr, msg.msgh);
  if (rc != 0) {
    // Nothing was sent: no reply can come.
    ZIL_IPC_ERROR(op, "zil_ipc_async_transport failed", rc);
    zil_hashset_remove(ctx->sync_waiters, w);
    zil_ipc_unlock(ctx);
    waiter_free(w);
    return rc;
  }
  // Must be released before sleeping, because zil_ipc_receive needs the context lock to hand the
  // reply over.
  zil_ipc_unlock(ctx);

  // No attributes or a timeout of 0 means waiting without a limit.
  const uint32_t timeout = attr ? attr->timeout_ms : 0;
  timespec deadline{};
  if (timeout) {
    // The wait takes an absolute time on the clock a default condition variable uses. For 2500 ms
    // starting at 0.7 s past a second, the nanoseconds add up to 1,200,000,000, which carries into
    // one more second and leaves 200,000,000.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  int wait_rc = 0;
  pthread_mutex_lock(&w->mutex);
  // Condition waits can wake without cause, so the status decides. A timeout or an error ends the
  // loop through wait_rc.
  while (w->status == kWaiting && wait_rc == 0)
    wait_rc = timeout ? zil_thread_cond_timedwait(&w->cond, &w->mutex, &deadline)
                      : zil_thread_cond_wait(&w->cond, &w->mutex);
  pthread_mutex_unlock(&w->mutex);

  // The waiter leaves the set under the context lock, where replies are
  // handed over; its status is final from then on.
  ctx = zil::ipc::g_contexts.lock(handle);
  // Without a context there is no set left to leave. The waiter is still this thread's to free.
  if (ctx) zil_hashset_remove(ctx->sync_waiters, w);
  pthread_mutex_lock(&w->mutex);
  const uint32_t got = w->status;
  pthread_mutex_unlock(&w->mutex);
  waiter_free(w);
  // The receiver handed the reply over between the timeout and the removal above. The call will
  // report the timeout, so the message is freed here and the count the receiver added is taken
  // back.
  if (got == 0 && wait_rc != 0 && ctx) {
    // The reply came after the wait had ended: it is nobody's but ours.
    zil_ipc_msg late{msg.msgh, handle};
    if (dispose(ctx, &late) == 0) ctx->outstanding -= 1;
  }
  if (ctx) zil_ipc_unlock(ctx);
  if (got == 0 && wait_rc == 0) {
    *reply = zil_ipc_msg{msg.msgh, handle};
    if (status) {
      // Takes the context lock itself, so it comes after the unlock. The value tested is the
      // result of the lookup; the replier's own status goes to *status and does not make the call
      // fail.
      if (const uint32_t s = zil_ipc_msg_get_status(*reply, status)) return s;
    }
    return 0;
  }
  *reply = zil_ipc_msg{0, 0};
  // Tested before the timeout, so a waiter that was woken because its endpoint went away reports
  // that even if its time ran out as well.
  if (got == kGone) return kGone;
  if (wait_rc == ETIMEDOUT) return kTimedOut;
  ZIL_IPC_ERROR(op, "pthread_cond_wait failed", wait_rc);
  return wait_rc == EAGAIN ? kNotReady : zil::status::from_errno(wait_rc);
}

// Returns the next request or asynchronous reply. Synchronous replies met on the way are passed to
// their waiting threads and the loop goes on, so one call may consume several messages. An empty
// ring ends it with kNotReady, which is not logged. The unnamed parameter is ignored.
uint32_t zil_ipc_receive(ipch handle, void *, zil_ipc_msg *msg, uint32_t *type) {
  constexpr const char *op = "zil_ipc_receive";
  if (!msg) return kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, op);
  if (!ctx) return kInvalid;
  const uint32_t own = ctx->ep_id;
  uint32_t rc = channel_ready(ctx, op, "not ready yet", kNotReady);
  if (rc == 0 && (rc = ensure_open(ctx, own)) != 0) ZIL_IPC_ERROR(op, "open EP failed", rc);
  while (rc == 0) {
    zil_ring_ctx *ring = ctx->ep[own].ring;
    if (!ring) {
      ZIL_IPC_ERROR(op, "NULL ring", 11);
      rc = kNotReady;
      break;
    }
    zil_ring_msg_cb *slot;
    rc = zil_ring_msg_consume(ring, &slot);
    if (rc != 0) {
      if (rc != kNotReady) ZIL_IPC_ERROR(op, "zil_ring_msg_consume failed", rc);
      break;
    }
    zil_ipc_shm_ctx *cb = ctx->cb;
    bump(cb->ep[own].received);
    const uint32_t mh = slot->msgh;
    if (cb->trace_level > 0) ZIL_IPC_TRACE("[%x:%d] zil_ipc_receive msgh=0x%x", handle, own, mh);
    if (slot->type == ZIL_RING_SYNC_REPLY) {
      // Just the key is filled in; hashing and comparing read nothing else.
      SyncWaiter probe{};
      probe.key[0] = mh;
      probe.key[1] = handle;
      auto *w = ctx->sync_waiters ? static_cast<SyncWaiter *>(zil_hashset_get(ctx->sync_waiters, &probe)) : nullptr;
      pthread_mutex_t *wm = w ? &w->mutex : nullptr;
      bool handed = false;
      if (w) {
        pthread_mutex_lock(wm);
        if (w->status == kWaiting) {
          // Changed before the waiter is woken: reading the reply's status or buffer requires
          // ZIL_RING_REPLY.
          slot->type = ZIL_RING_REPLY;
          // Counted here for the waiting thread, which becomes the owner of the message.
          ctx->outstanding += 1;
          w->status = 0;
          pthread_cond_signal(&w->cond);
          handed = true;
        }
        pthread_mutex_unlock(wm);
      }
      if (!handed) {
        // No one waits any more, or the waiter was already told the endpoint is gone. Freeing the
        // reply returns its slot and credit; it was not counted as outstanding, so the count
        // stays.
        zil_ipc_msg gone{mh, handle};
        dispose(ctx, &gone);
      }
      continue;
    }
    *msg = zil_ipc_msg{mh, handle};
    if (type) *type = slot->type;
    ctx->outstanding += 1;
    break;
  }
  zil_ipc_unlock(ctx);
  return rc;
}

// Sends the answer in the request's own slot to the endpoint that allocated it. That endpoint
// stays charged for the message until the reply is freed.
uint32_t zil_ipc_reply(ipch handle, void *, zil_ipc_msg msg, uint32_t status) {
  constexpr const char *op = "zil_ipc_reply";
  if (of_other_channel(op, handle, msg)) return kInvalid;
  zil_ipc_proc_ctx *ctx = lock_ctx(handle, op);
  if (!ctx) return kInvalid;
  zil_ipc_shm_ctx *cb = ctx->cb;
  const uint32_t own = ctx->ep_id;
  uint32_t rc = channel_ready(ctx, op, "IPC not ready yet", kIncompatible);
  if (rc == 0 && own != 0 && !cb->ext_cs) {
    ZIL_IPC_ERROR(op, "client cannot reply", 1);
    rc = kIncompatible;
  }
  zil_ring_msg_cb *slot = nullptr;
  uint32_t n = 0;
  if (rc == 0) rc = resolve(ctx, msg.msgh, op, &slot, &n);
  // The message must have been received by this endpoint and must not itself be a reply.
  if (rc == 0 && (zil::ring::state_of(slot) != ZIL_RING_CONSUMED || ring_of(slot) != own ||
                  slot->type == ZIL_RING_REPLY || slot->type == ZIL_RING_SYNC_REPLY)) {
    ZIL_IPC_ERROR(op, "invalid msg state", 22);
    rc = kInvalid;
  }
  const uint32_t dest = rc == 0 ? alloc_ring_of(slot) : 0;
  if (rc == 0 && dest >= ep_count(cb)) rc = kInvalid;
  if (rc == 0 && !ctx->ep[dest].ring && ensure_open(ctx, dest) != 0) ZIL_IPC_ERROR(op, "zil_ipc_open_ep failed", 0);
  if (rc == 0 && !ctx->ep[dest].ring) {
    // Nobody can take the reply: its slot and credit go back now.
    if (dispose(ctx, &msg) == 0) ctx->outstanding -= 1;
    zil_ipc_unlock(ctx);
    return 0;
  }
  // Done before any buffer is changed, so that on failure this function has not yet touched the
  // request or the prepared reply.
  if (rc == 0) rc = zil_ring_msg_realloc(ctx->ep[own].ring, slot);
  if (rc != 0) {
    zil_ipc_unlock(ctx);
    return rc;
  }
  const uint32_t inl = cb->inline_size;
  void **local = local_buffer(ctx, n);
  if (slot->req_len > inl) {
    uint32_t h = slot->req_heap;
    heap_release(ctx, h);
    slot->req_heap = 0;
  } else if (slot->req_len && slot->reply_len && local && *local && slot->reply_len <= inl) {
    // The request is finished with by now, so its inline bytes may be overwritten. With an inline
    // size of 64, a request of 40 and a reply of 20 bytes, the 20 bytes built locally are copied
    // in here.
    std::memcpy(inline_area(slot), *local, slot->reply_len);
  }
  if (local && *local) {
    zil_named_free(*local);
    *local = nullptr;
  }
  // From now on the slot carries reply data alone, and release_buffers on the other side will not
  // look for a request block.
  slot->req_len = 0;
  slot->reply_status = status;
  // The two reply types steer the other side's zil_ipc_receive: one wakes a waiting thread, the
  // other is returned like any message.
  slot->type = slot->type == ZIL_RING_SYNC_REQ ? ZIL_RING_SYNC_REPLY : ZIL_RING_REPLY;
  rc = zil_ring_msg_produce(ctx->ep[dest].ring, slot);
  if (rc != 0) {
    ZIL_IPC_ERROR(op, "zil_ring_msg_produce failed", rc);
    zil_ipc_unlock(ctx);
    return rc;
  }
  signal_ep(ctx, dest, kSigMessage);
  bump(cb->ep[own].sent);
  if (cb->trace_level > 0) ZIL_IPC_TRACE("[%x:%d:%d] zil_ipc_reply msgh=0x%x", handle, own, dest, msg.msgh);
  ctx->outstanding -= 1;
  zil_ipc_unlock(ctx);
  return 0;
}

// Picks one of three places for the reply: the heap if it is longer than the inline size, the slot
// if the request does not occupy it, and otherwise private memory. One buffer per message is
// allowed, and a length of 0 succeeds without giving one.
uint32_t zil_ipc_msg_alloc_reply_buffer(zil_ipc_msg msg, uint32_t len, void **data) {
  constexpr const char *op = "zil_ipc_msg_alloc_reply_buffer";
  if (data) *data = nullptr;
  zil_ipc_proc_ctx *ctx = msg_ctx(msg, op);
  if (!ctx) return kInvalid;
  zil_ring_msg_cb *slot;
  uint32_t n;
  uint32_t rc = resolve(ctx, msg.msgh, op, &slot, &n);
  if (rc == 0 && (zil::ring::state_of(slot) != ZIL_RING_CONSUMED || ring_of(slot) != ctx->ep_id)) {
    ZIL_IPC_ERROR(op, "must pass a received msg", 22);
    rc = kInvalid;
  } else if (rc == 0 && (slot->type == ZIL_RING_REPLY || slot->type == ZIL_RING_SYNC_REPLY)) {
    ZIL_IPC_ERROR(op, "cannot pass a reply msg", 22);
    rc = kInvalid;
  } else if (rc == 0 && slot->reply_len != 0) {
    ZIL_IPC_ERROR(op, "already allocated reply buffer", 1);
    rc = kIncompatible;
  }
  if (rc != 0 || len == 0) {
    zil_ipc_unlock(ctx);
    return rc;
  }
  const uint32_t inl = ctx->cb->inline_size;
  void *area = nullptr;
  if (len > inl) {
    area = ensure_heap(ctx) == 0 ? zil_mem_vchunk_malloc(ctx->heap, len) : nullptr;
    if (area) slot->reply_buf = zil_mem_vchunk_addr_to_handle(ctx->heap, area);
  } else if (slot->req_len == 0 || slot->req_len > inl) {
    // The request is empty, already released or in the heap, so the reply can be written straight
    // into the slot.
    area = inline_area(slot);
    std::memset(area, 0, len);
    slot->reply_buf = 0;
  } else {
    // The request still fills the inline area: the reply is built here and
    // copied in when it is sent. Its address never enters shared memory.
    if (!ctx->local_reply) {
      // One entry for each slot of ring 0, because entries are indexed by the slot number taken
      // from the message handle. The table is created once and then kept by the context.
      const uint32_t slots = zil_ring_get_size(ctx->ep[0].ring);
      ctx->local_reply = static_cast<void **>(_zil_named_tcalloc(slots, sizeof(void *), ZIL_MEM_IPC));
      ctx->local_reply_slots = ctx->local_reply ? slots : 0;
    }
    void **local = local_buffer(ctx, n);
    // If either the table or the buffer cannot be had, area stays null and the call fails below.
    if (local && (area = _zil_named_tcalloc(1, len, ZIL_MEM_IPC)) != nullptr) *local = area;
    slot->reply_buf = 0;
  }
  if (!area) {
    zil_ipc_unlock(ctx);
    return kNoMemory;
  }
  // Set after the memory is secured. Set earlier, a failed attempt would make the next one look
  // like a second buffer.
  slot->reply_len = len;
  if (data) *data = area;
  if (ctx->cb->trace_level > 0)
    ZIL_IPC_TRACE("[%x:%d] zil_ipc_msg_alloc_reply_buffer L=%d msgh=%x", msg.ipch, ctx->ep_id, len, msg.msgh);
  zil_ipc_unlock(ctx);
  return 0;
}

namespace {

enum class Want { kAny, kReply };

// Reads the message type to choose between the reply fields and the request fields, then the
// length to choose between heap and slot. Want::kReply turns away anything that is not a reply.
uint32_t get_buffer(zil_ipc_msg msg, void **data, uint32_t *len, Want want) {
  constexpr const char *op = "zil_ipc_msg_get_buffer";
  if (!data || !len) return kInvalid;
  *data = nullptr;
  *len = 0;
  zil_ipc_proc_ctx *ctx = msg_ctx(msg, op);
  if (!ctx) return kInvalid;
  zil_ring_msg_cb *slot;
  uint32_t n;
  uint32_t rc = resolve(ctx, msg.msgh, op, &slot, &n);
  if (rc == 0) {
    const uint32_t inl = ctx->cb->inline_size;
    const bool reply = slot->type == ZIL_RING_REPLY;
    if (want == Want::kReply && !reply) {
      rc = kInvalid;
    } else if (reply) {
      *len = slot->reply_len;
      void **local = local_buffer(ctx, n);
      *data = *len > inl ? heap_addr(ctx, slot->reply_buf) : local && *local ? *local : inline_area(slot);
    } else {
      *len = slot->req_len;
      *data = *len > inl ? heap_addr(ctx, slot->req_heap) : inline_area(slot);
    }
    // Length and pointer are reported together or not at all: an empty message or an unreachable
    // block gives 0 and null, with rc still 0.
    if (rc == 0 && (*len == 0 || !*data)) {
      *len = 0;
      *data = nullptr;
    }
  }
  zil_ipc_unlock(ctx);
  return rc;
}

}  // namespace

uint32_t zil_ipc_msg_get_buffer(zil_ipc_msg msg, void **data, uint32_t *len) {
  return get_buffer(msg, data, len, Want::kAny);
}

uint32_t zil_ipc_msg_get_reply_buffer(zil_ipc_msg msg, void **data, uint32_t *len) {
  return get_buffer(msg, data, len, Want::kReply);
}

// Lets a receiver give up the request data before it replies. The slot itself stays held, and a
// reply buffer asked for afterwards can use the inline area.
uint32_t zil_ipc_msg_free_incoming_buffer(zil_ipc_msg msg) {
  constexpr const char *op = "zil_ipc_msg_free_incoming_buffer";
  zil_ipc_proc_ctx *ctx = msg_ctx(msg, op);
  if (!ctx) return kInvalid;
  zil_ring_msg_cb *slot;
  uint32_t n;
  uint32_t rc = resolve(ctx, msg.msgh, op, &slot, &n);
  if (rc == 0 && (zil::ring::state_of(slot) != ZIL_RING_CONSUMED || ring_of(slot) != ctx->ep_id ||
                  slot->type == ZIL_RING_REPLY || slot->type == ZIL_RING_SYNC_REPLY))
    rc = kIncompatible;
  if (rc == 0) {
    if (slot->req_len > ctx->cb->inline_size) heap_release(ctx, slot->req_heap);
    // Cleared so that freeing or answering the message later does not release the block again.
    slot->req_heap = 0;
    slot->req_len = 0;
  }
  zil_ipc_unlock(ctx);
  return rc;
}

uint32_t zil_ipc_msg_get_context(zil_ipc_msg msg, uint32_t *value) {
  if (!value) return kInvalid;
  return with_slot(msg, "zil_ipc_msg_get_context", [&](zil_ipc_proc_ctx *, zil_ring_msg_cb *slot) {
    *value = slot->user_ctx;
    return 0u;
  });
}

uint32_t zil_ipc_msg_set_context(zil_ipc_msg msg, uint32_t value) {
  return with_slot(msg, "zil_ipc_msg_set_context", [&](zil_ipc_proc_ctx *, zil_ring_msg_cb *slot) {
    slot->user_ctx = value;
    return 0u;
  });
}

uint32_t zil_ipc_msg_get_status(zil_ipc_msg msg, uint32_t *value) {
  if (!value) return kInvalid;
  *value = 0;
  return with_slot(msg, "zil_ipc_msg_get_status", [&](zil_ipc_proc_ctx *, zil_ring_msg_cb *slot) {
    // The field has meaning in a reply alone. For any other type the call fails and *value keeps
    // the 0 set above.
    if (slot->type != ZIL_RING_REPLY) return kInvalid;
    *value = slot->reply_status;
    return 0u;
  });
}

// Names the endpoint that allocated the slot. The result has the form transport expects in
// attr->dest, so a server can use it to send a message of its own to that client.
uint32_t zil_ipc_msg_get_sender_ep(zil_ipc_msg msg, uint32_t *ep_handle) {
  if (!ep_handle) return kInvalid;
  return with_slot(msg, "zil_ipc_msg_get_sender_ep", [&](zil_ipc_proc_ctx *ctx, zil_ring_msg_cb *slot) {
    const uint32_t u = alloc_ring_of(slot);
    if (u >= ep_count(ctx->cb)) return kInvalid;
    // The handle is kept in this context's entry for the endpoint, which is filled in when the
    // endpoint is opened.
    if (ensure_open(ctx, u) != 0) return kGone;
    if (!ctx->ep[u].hdl) return kNoMemory;
    *ep_handle = ctx->ep[u].hdl->handle;
    return 0u;
  });
}

}  // extern "C"
