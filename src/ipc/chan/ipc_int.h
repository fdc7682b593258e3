// Private to the channel families (chan, and the ones that open, signal and
// close channels): the control block and endpoint records every process of
// a channel maps, and this process's channel contexts. Never installed.
//
// The control block and endpoint records are a format shared between
// processes: fixed-width fields and the platform's pthread types, offsets
// pinned for both builds below. A 64-bit counter stands at a 4-aligned
// offset in the i386 format, so it is kept as two 32-bit halves (ShmU64) and
// both builds keep that offset. Everything read from the control block is
// untrusted: another process may be faulty or dead half-way.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zil/zil_dm.h>
#include <zil/zil_hash.h>
#include <zil/zil_ipc.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>

namespace zil::ipc {

constexpr uint32_t kEndpointMax = 32;   // endpoint records of a control block
constexpr uint32_t kContextCount = 48;  // channel contexts of a process
constexpr uint32_t kNameMax = 32;       // channel name bytes, NUL included

// Control block state magic.
constexpr uint32_t kMagicNew = 0;
constexpr uint32_t kMagicInitialising = 0xDECADE00u;
constexpr uint32_t kMagicReady = 0xDECADE08u;

// Channel states.
enum ChannelState : uint32_t { kChanNew = 0, kChanClientsOnly = 1, kChanReady = 2, kChanDestroying = 3 };

// Endpoint states.
enum EndpointState : uint32_t {
  kEpFree = 0,
  kEpActive = 1,
  kEpDown = 2,        // recognised, never written
  kEpRestarting = 3,  // adopted by a restarted process, not yet confirmed
  kEpClosing = 0x8000 // released once none of its messages is held
};

// A 64-bit counter at a 4-aligned offset: low word first.
struct ShmU64 {
  uint32_t lo;
  uint32_t hi;
  uint64_t get() const { return (uint64_t{hi} << 32) | lo; }
  void set(uint64_t v) {
    lo = static_cast<uint32_t>(v);
    hi = static_cast<uint32_t>(v >> 32);
  }
};
static_assert(sizeof(ShmU64) == 8 && alignof(ShmU64) == 4);

}  // namespace zil::ipc

// Signal block of one endpoint (shared; its use is the signal endpoints').
struct zil_sep_shm {
  uint32_t state;    // 0xAAAA live, 0xBBBB being destroyed, 0 closed
  uint32_t pending;  // signal bits
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

// Endpoint record, one per endpoint id (shared).
struct zil_ipc_ep_shm {
  uint32_t state;          // zil::ipc::EndpointState
  uint32_t close_pending;  // 1 from a client's close until it has finished
  uint32_t restricted;     // 1 while the endpoint's flow is closed
  zil_sep_shm sep;
  uint32_t app_id_zero[2];      // the first half of the 16-byte application-id record
  zil::ipc::ShmU64 app_id;
  uint32_t owner_pid;      // written whenever the owner opens the endpoint locally
  uint32_t restart_count;
  uint32_t alloc;          // messages held against the endpoint's credits
  uint32_t rsv;            // reserved credits
  uint32_t high_water_crossings;
  uint32_t low_water_crossings;
  zil::ipc::ShmU64 sent;
  zil::ipc::ShmU64 received;
  zil::ipc::ShmU64 input_events;
};

// Control block: the segment named by the channel name (shared).
struct zil_ipc_shm_ctx {
  uint32_t magic;  // zil::ipc::kMagic...
  pthread_mutex_t ipc_mutex;  // channel state and endpoint records
  uint32_t state;             // zil::ipc::ChannelState
  uint32_t mode_flag;         // written 0 by every open
  uint32_t server_set_up;     // 1 once a server has set the channel up
  uint32_t reserved40;
  uint32_t max_msg_count;
  uint32_t reserved48[4];
  uint32_t inline_size;
  uint32_t heap_size;         // the attribute's plus 2048; 0 without heap
  uint32_t ext_cs;
  uint16_t endpoint_count;    // max_clients + 1, or 32 for max_clients 0
  uint16_t total_msgs;        // the size of every ring
  uint16_t overflow_size;
  uint16_t copied;            // the attribute's copied word
  uint32_t reserved84;
  uint8_t high_water_pct;
  uint8_t low_water_pct;
  uint8_t reserved90[2];
  pthread_mutex_t fc_lock;    // the flow-control fields, taken after ipc_mutex
  uint16_t producer_count;
  uint16_t quota;
  uint16_t ofp_quota;
  uint16_t reserved122;
  uint32_t ofp_used;
  uint16_t high_water_mark;
  uint16_t low_water_mark;
  uint8_t trace_level;        // 0 to 3
  uint8_t audit_level;        // 0 to 3
  uint8_t core_dump;
  char name[zil::ipc::kNameMax];  // NUL-terminated
  uint8_t reserved167;
  uint32_t name_hash;         // zil_hash_calculate of the 32 name bytes
  zil_ipc_ep_shm ep[zil::ipc::kEndpointMax];  // endpoint 0 is the server
};

// The format's offsets: the text's on i386, this build's own on x86_64
// (whose pthread types are larger and 8-aligned).
#define ZIL_IPC_AT(type, field, i386, x86_64) \
  static_assert(offsetof(type, field) == (sizeof(void *) == 4 ? (i386) : (x86_64)), #type "." #field)
ZIL_IPC_AT(zil_sep_shm, mutex, 8, 8);
ZIL_IPC_AT(zil_sep_shm, cond, 32, 48);
static_assert(sizeof(zil_sep_shm) == (sizeof(void *) == 4 ? 80 : 96));
ZIL_IPC_AT(zil_ipc_ep_shm, sep, 12, 16);
ZIL_IPC_AT(zil_ipc_ep_shm, app_id_zero, 92, 112);
ZIL_IPC_AT(zil_ipc_ep_shm, app_id, 100, 120);
ZIL_IPC_AT(zil_ipc_ep_shm, owner_pid, 108, 128);
ZIL_IPC_AT(zil_ipc_ep_shm, alloc, 116, 136);
ZIL_IPC_AT(zil_ipc_ep_shm, sent, 132, 152);
ZIL_IPC_AT(zil_ipc_ep_shm, input_events, 148, 168);
static_assert(sizeof(zil_ipc_ep_shm) == (sizeof(void *) == 4 ? 156 : 176));
ZIL_IPC_AT(zil_ipc_shm_ctx, ipc_mutex, 4, 8);
ZIL_IPC_AT(zil_ipc_shm_ctx, state, 28, 48);
ZIL_IPC_AT(zil_ipc_shm_ctx, max_msg_count, 44, 64);
ZIL_IPC_AT(zil_ipc_shm_ctx, inline_size, 64, 84);
ZIL_IPC_AT(zil_ipc_shm_ctx, endpoint_count, 76, 96);
ZIL_IPC_AT(zil_ipc_shm_ctx, high_water_pct, 88, 108);
ZIL_IPC_AT(zil_ipc_shm_ctx, fc_lock, 92, 112);
ZIL_IPC_AT(zil_ipc_shm_ctx, producer_count, 116, 152);
ZIL_IPC_AT(zil_ipc_shm_ctx, ofp_used, 124, 160);
ZIL_IPC_AT(zil_ipc_shm_ctx, trace_level, 132, 168);
ZIL_IPC_AT(zil_ipc_shm_ctx, name, 135, 171);
ZIL_IPC_AT(zil_ipc_shm_ctx, name_hash, 168, 204);
ZIL_IPC_AT(zil_ipc_shm_ctx, ep, 172, 208);
static_assert(sizeof(zil_ipc_shm_ctx) == (sizeof(void *) == 4 ? 5164 : 5840));
#undef ZIL_IPC_AT

struct zil_sep_run;  // the signal thread's own record (the signal endpoints')

// The process-local signal endpoint of one channel context.
struct zil_sep {
  uint16_t ep_id;
  zdmh dm;
  zil_dm_exec_handler handler;
  uintptr_t data;    // the channel's ipch
  zil_sep_shm **shm; // the context's word that holds the endpoint's signal block
  zil_sep_run *run;  // while the thread runs; kept by the thread until it has left
};

struct zil_ipc_ep_hdl;  // an endpoint handle record, made by the channel open

// One endpoint as this context sees it.
struct zil_ipc_ep_entry {
  uint32_t open;
  uint32_t restart_count;  // seen when it was opened
  zil_ring_ctx *ring;
  zil_sep_shm *sep;        // NULL while closed
  zil_ipc_ep_hdl *hdl;
  zil_ipc_ep_shm *shm;
};

// A channel context of this process.
struct zil_ipc_proc_ctx {
  pthread_mutex_t mutex;
  std::atomic<uint32_t> handle;  // ipch; 0 while free
  uint32_t role;
  uint32_t mode;
  zil_shm_hdl shm;
  zil_ipc_shm_ctx *cb;           // the control block
  zdmh dm;                       // runs the context's events
  zil_ipc_handler handler;
  void *handler_arg;
  zil_sep sep;
  uint16_t ep_id;                // this context's own endpoint
  uint16_t closing;
  uint16_t ep_generation;
  zil_ipc_ep_entry ep[zil::ipc::kEndpointMax];
  uint32_t heap;                 // heap handle; 0 without heap
  zil_hashset *sync_waiters;     // modes 2 and 3
  uint32_t close_flags;
  uint32_t outstanding;          // messages the process holds through this context
  uint32_t ready;                // 1 once the ready event was posted
  void **local_reply;            // process-local reply buffers by slot; NULL until the first
  uint32_t local_reply_slots;
};

namespace zil::ipc {

// A table of channel contexts whose handles are generation << 16 | index:
// the generation moves on (skipping 0) for every context taken, so a handle
// of a context closed and taken again no longer resolves. The caller holds
// the table's mutex around take and release; lock needs none.
template <uint32_t N>
class ContextTable {
 public:
  static_assert(N <= 0x10000u);

  // Bind contexts (N of them, each with an initialised mutex) to the table.
  void attach(zil_ipc_proc_ctx *contexts) { ctx_.store(contexts, std::memory_order_release); }
  zil_ipc_proc_ctx *contexts() const { return ctx_.load(std::memory_order_acquire); }

  // The first free context, given a fresh handle; NULL when all are in use.
  zil_ipc_proc_ctx *take() {
    zil_ipc_proc_ctx *all = contexts();
    if (!all) return nullptr;
    for (uint32_t i = 0; i < N; ++i) {
      if (all[i].handle.load(std::memory_order_relaxed) != 0) continue;
      if (++generation_ == 0) generation_ = 1;
      all[i].handle.store(uint32_t{generation_} << 16 | i, std::memory_order_release);
      return &all[i];
    }
    return nullptr;
  }

  // Free a context: its handle stops resolving.
  static void release(zil_ipc_proc_ctx *ctx) { ctx->handle.store(0, std::memory_order_release); }

  // The context of a handle, locked; NULL (nothing held) when the handle is
  // malformed or does not name the context before and after the lock.
  zil_ipc_proc_ctx *lock(ipch handle) const {
    zil_ipc_proc_ctx *all = contexts();
    const uint32_t index = handle & 0xFFFFu;
    if (!all || handle == 0 || index >= N) return nullptr;
    zil_ipc_proc_ctx *ctx = &all[index];
    if (ctx->handle.load(std::memory_order_acquire) != handle) return nullptr;
    if (pthread_mutex_lock(&ctx->mutex) != 0) return nullptr;
    if (ctx->handle.load(std::memory_order_acquire) != handle) {
      pthread_mutex_unlock(&ctx->mutex);
      return nullptr;
    }
    return ctx;
  }

 private:
  std::atomic<zil_ipc_proc_ctx *> ctx_{nullptr};
  uint16_t generation_ = 0;
};

// This process's channel contexts, allocated by the first channel open.
extern ContextTable<kContextCount> g_contexts;
// Guards the context table, the generation and the per-thread key.
extern pthread_mutex_t g_ipc_mutex;

// Allocate the context table on first use (under g_ipc_mutex). Returns 0 or
// 0xA000000C.
uint32_t contexts_init();

}  // namespace zil::ipc
