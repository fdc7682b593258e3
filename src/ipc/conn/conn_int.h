// Private to the conn family: what its files share about opening, signalling,
// flow control and messages of a channel. Never installed.
//
// Lock order: g_ipc_mutex, a context's mutex, the control block's ipc_mutex,
// then fc_lock; ring and heap mutexes innermost. Every endpoint id, slot and
// ring number read from the control block or a slot is checked against
// kEndpointMax and the channel's endpoint count before it indexes anything.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <zil/zil_ipc.h>

#include "ipc_int.h"
#include "status_int.h"

namespace zil::ipc {

constexpr uint32_t kNotReady = 0x8000000Bu;
constexpr uint32_t kGone = status::from_errno(EPIPE);        // 0xA0000020
constexpr uint32_t kTimedOut = 0xA000006Eu;
constexpr uint32_t kCloseRefused = 0x40000010u;
constexpr uint32_t kServerDown = 0xA0000070u;

// Signal bits of an endpoint's signal block.
constexpr uint32_t kSigMessage = 0x1;
constexpr uint32_t kSigLowWater = 0x100;
constexpr uint32_t kSigRecalc = 0x1000;
constexpr uint32_t kSigClientCredit = 0x2000;
constexpr uint32_t kSigEpUpdate = 0x4000;
constexpr uint32_t kSigClose = 0x8000;

constexpr uint32_t kSepLive = 0xAAAA;
constexpr uint32_t kSepDestroying = 0xBBBB;

// Shared words are read and written as atomics.
template <class T>
inline std::atomic_ref<T> shared(T &word) {
  return std::atomic_ref<T>(word);
}


// The endpoint count of a control block, bounded by the records it has.
inline uint32_t ep_count(const zil_ipc_shm_ctx *cb) {
  const uint32_t n = shared(const_cast<uint16_t &>(cb->endpoint_count)).load(std::memory_order_relaxed);
  return n > kEndpointMax ? kEndpointMax : n;
}
inline uint32_t ep_state(zil_ipc_shm_ctx *cb, uint32_t u) {
  return shared(cb->ep[u].state).load(std::memory_order_acquire);
}
inline void set_ep_state(zil_ipc_shm_ctx *cb, uint32_t u, uint32_t st) {
  shared(cb->ep[u].state).store(st, std::memory_order_release);
}
// A 64-bit counter of an endpoint record: written by its own process,
// read by any.
inline void bump(ShmU64 &c) {
  const uint64_t v = (uint64_t{shared(c.hi).load(std::memory_order_relaxed)} << 32 |
                      shared(c.lo).load(std::memory_order_relaxed)) + 1;
  shared(c.lo).store(static_cast<uint32_t>(v), std::memory_order_relaxed);
  shared(c.hi).store(static_cast<uint32_t>(v >> 32), std::memory_order_relaxed);
}
inline uint64_t read_counter(ShmU64 &c) {
  return uint64_t{shared(c.hi).load(std::memory_order_relaxed)} << 32 | shared(c.lo).load(std::memory_order_relaxed);
}

inline uint32_t chan_state(zil_ipc_shm_ctx *cb) { return shared(cb->state).load(std::memory_order_acquire); }

// ipc_mutex of a control block; the holder is remembered per thread so that
// the abort path of a broken credit releases only what is held.
void lock_ipc(zil_ipc_proc_ctx *ctx);
void unlock_ipc(zil_ipc_proc_ctx *ctx);
bool ipc_held();
inline void lock_fc(zil_ipc_proc_ctx *ctx) { pthread_mutex_lock(&ctx->cb->fc_lock); }
inline void unlock_fc(zil_ipc_proc_ctx *ctx) { pthread_mutex_unlock(&ctx->cb->fc_lock); }

// The context of a handle, locked, or NULL with the invalid-handle line traced.
zil_ipc_proc_ctx *lock_ctx(ipch handle, const char *op);

// Flow control (ipc_fc.cpp). Callers of recalc and get_flags hold fc_lock;
// sub_credit and add_credit take it.
void fc_recalc(zil_ipc_proc_ctx *ctx);
void fc_init_hlw(zil_ipc_shm_ctx *cb, uint32_t quota);
uint32_t fc_get_flags(zil_ipc_proc_ctx *ctx);
uint32_t fc_sub_credit(zil_ipc_proc_ctx *ctx);
void fc_add_credit(zil_ipc_proc_ctx *ctx, uint32_t ep);
// Release endpoints in state 0x8000 that hold no message (fc_lock held);
// true when any was.
bool fc_release_closed(zil_ipc_proc_ctx *ctx);

// Events (ipc_event.cpp).
void dm_handler(zdmh dm, void *data, uint64_t modifier);
void send_local_event(zil_ipc_proc_ctx *ctx, uint32_t events);
void signal_clients(zil_ipc_proc_ctx *ctx, uint32_t bits);
uint32_t signal_ep(zil_ipc_proc_ctx *ctx, uint32_t u, uint32_t bits);
bool retrieve_key_init();  // under g_ipc_mutex
void queue_copy(const zil_ipc_ep_hdl *rec, uint32_t state);
void queue_record(zil_ipc_ep_hdl *rec, uint32_t state);
// A new handle record for endpoint u of a context; NULL without memory.
zil_ipc_ep_hdl *make_hdl(zil_ipc_proc_ctx *ctx, uint32_t u);

// Opening endpoints (ipc_open.cpp), under ipc_mutex.
uint32_t open_ep_local(zil_ipc_proc_ctx *ctx, uint32_t u);
uint32_t open_ep(zil_ipc_proc_ctx *ctx, uint32_t u);
uint32_t open_ring(zil_ipc_shm_ctx *cb, uint32_t u, zil_ring_ctx *owner, zil_ring_ctx **ring);
void close_ep_local(zil_ipc_proc_ctx *ctx, uint32_t u, bool free_hdl);
uint32_t open_heap(zil_ipc_proc_ctx *ctx);

// Messages (ipc_msg.cpp).
uint32_t dispose(zil_ipc_proc_ctx *ctx, zil_ipc_msg *msg);
void wake_waiters(zil_ipc_proc_ctx *ctx, uint32_t ep, bool all);
uint32_t waiter_set_create(zil_ipc_proc_ctx *ctx);
// Release a slot's heap blocks and this context's local reply buffer.
void release_buffers(zil_ipc_proc_ctx *ctx, zil_ring_msg_cb *slot, uint32_t slot_no);

}  // namespace zil::ipc

// An endpoint handle record (40 bytes on i386).
struct zil_ipc_ep_hdl {
  zil_ipc_ep_hdl *next;
  zil_ipc_ep_hdl *prev;
  uint32_t handle;  // generation << 16 | endpoint id
  uint32_t ep_id;
  uint32_t app_id[4];
  uint32_t state;
};
