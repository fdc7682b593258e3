// Channel dumps: the pools and flow-control block, the rings of a channel's
// endpoints with their message bytes, and the dumps of a context of this
// process.
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zil/zil_ipc.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>
#include <zil/zil_vchunk.h>

#include "conn_int.h"
#include "debug_int.h"
#include "heap_int.h"
#include "ring_access_int.h"

namespace zil::ipc_debug {

using ipc::ep_count;
using ipc::ep_state;
using ipc::shared;

namespace {

constexpr time_t kLockWaitSec = 5;

// What the message-bytes function of a ring dump needs.
struct BytesArgs {
  uint32_t heap;            // the channel's heap in this process; 0: none
  uint32_t slot_size;       // data bytes of a slot, as this process opened ring 0
  zil_ring_ctx *ring0;
  zil_ipc_proc_ctx *ctx;    // this process's context, for its local reply buffers; NULL: none
};

int inline_bytes(zil_ring_msg_cb *slot, uint32_t len, uint32_t slot_size, void **buf, uint32_t *out) {
  *buf = reinterpret_cast<uint8_t *>(slot) + sizeof(zil_ring_msg_cb);
  *out = len < slot_size ? len : slot_size;
  return 0;
}

// A heap block's bytes, never past the end of this process's heap area.
int heap_bytes(uint32_t heap, uint32_t handle, uint32_t len, void **buf, uint32_t *out) {
  if (heap == 0 || handle == 0) return -1;
  auto *at = static_cast<uint8_t *>(zil_mem_vchunk_handle_to_addr(heap, handle));
  const heap::Entry *e = heap::entry_of(heap);
  if (!at || !e || at < e->base || at >= e->base + e->capacity) return -1;
  const auto room = static_cast<uint32_t>(e->base + e->capacity - at);
  *buf = at;
  *out = len < room ? len : room;
  return 0;
}

// A request's bytes are in its heap block when it has one, else inline; a
// reply's inline when it fits the slot, else in its heap block, and in a
// channel whose heap is not open, in this process's local reply buffer
// when one is set.
int message_bytes(zil_ring_msg_cb *slot, void *arg, uint32_t slot_size, void **buf, uint32_t *len) {
  const auto *a = static_cast<const BytesArgs *>(arg);
  if (slot_size > a->slot_size) slot_size = a->slot_size;
  const uint32_t type = shared(slot->type).load(std::memory_order_relaxed);
  if (type != ZIL_RING_REPLY && type != ZIL_RING_SYNC_REPLY) {
    const uint32_t n = shared(slot->req_len).load(std::memory_order_relaxed);
    const uint32_t block = shared(slot->req_heap).load(std::memory_order_relaxed);
    return block ? heap_bytes(a->heap, block, n, buf, len) : inline_bytes(slot, n, slot_size, buf, len);
  }
  const uint32_t n = shared(slot->reply_len).load(std::memory_order_relaxed);
  if (a->heap) {
    if (n <= slot_size) return inline_bytes(slot, n, slot_size, buf, len);
    return heap_bytes(a->heap, shared(slot->reply_buf).load(std::memory_order_relaxed), n, buf, len);
  }
  uint32_t number;
  if (a->ctx && a->ctx->local_reply && ring::slot_number(a->ring0, slot, &number) &&
      number < a->ctx->local_reply_slots && a->ctx->local_reply[number]) {
    *buf = a->ctx->local_reply[number];
    *len = n;
    return 0;
  }
  return inline_bytes(slot, n, slot_size, buf, len);
}

// Open ring u of a channel when its segment exists.
uint32_t open_ring(const char *name, uint32_t u, uint16_t total, uint32_t slot_size, zil_ring_ctx *owner,
                   zil_ring_ctx **ring) {
  if (total == 0 || slot_size > ZIL_IPC_INLINE_MAX) return status::kInvalid;
  char ring_name[ipc::kNameMax + 8];
  std::snprintf(ring_name, sizeof ring_name, "%s.%u", name, u);
  if (!segment_exists(ring_name)) return status::kNotFound;
  return zil_ring_open(ring_name, static_cast<uint16_t>(u), total, static_cast<uint16_t>(slot_size), owner, ring);
}

}  // namespace

bool lock_for(pthread_mutex_t *mutex) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kLockWaitSec;
  return pthread_mutex_timedlock(mutex, &deadline) == 0;
}

bool segment_exists(const char *name) {
  zil_shm_hdl probe{};
  uint32_t existed = 0;
  if (zil_shm_open(name, 0, &probe, &existed) != 0) return false;
  zil_shm_close(&probe);
  return true;
}

uint32_t print_pools(zil_ipc_shm_ctx *cb) {
  if (!lock_for(&cb->fc_lock)) return status::kBusy;
  std::printf("     total_msg=%d ofp_pool=%d hw=%d lw=%d\n", cb->total_msgs, cb->overflow_size,
              cb->high_water_mark, cb->low_water_mark);
  const uint32_t producers = cb->producer_count, endpoints = ep_count(cb);
  std::printf("     prod count=%d quota=%d\n", static_cast<int>(producers), cb->quota);
  std::printf("     EP#     PID       ST ALLOC RSRVD RESTR    SENT   RECV     LW    HW MSGINPUT  APPID\n");
  std::printf("     OFP         %5d %5d\n", static_cast<int>(cb->ofp_used),
              static_cast<int>(cb->ofp_quota) - static_cast<int>(cb->ofp_used));
  for (uint32_t u = 0; producers != 0 && u < endpoints; ++u) {
    const uint32_t st = ep_state(cb, u);
    if (st == ipc::kEpFree) continue;
    zil_ipc_ep_shm &ep = cb->ep[u];
    std::printf("     %-5d %-7d %5x %5d %5d %5d %7llu %7llu %5d %5d %7llu %8llx\n", static_cast<int>(u),
                static_cast<int>(ep.owner_pid), st, static_cast<int>(ep.alloc), static_cast<int>(ep.rsv),
                static_cast<int>(ep.restricted), static_cast<unsigned long long>(ipc::read_counter(ep.sent)),
                static_cast<unsigned long long>(ipc::read_counter(ep.received)),
                static_cast<int>(ep.low_water_crossings), static_cast<int>(ep.high_water_crossings),
                static_cast<unsigned long long>(ipc::read_counter(ep.input_events)),
                static_cast<unsigned long long>(ipc::read_counter(ep.app_id)));
  }
  pthread_mutex_unlock(&cb->fc_lock);
  return 0;
}

void print_rings(zil_ipc_shm_ctx *cb, const char *name, uint32_t level, uint32_t heap, zil_ipc_proc_ctx *ctx) {
  // This process's copies of the figures every ring is opened with.
  const uint16_t total = cb->total_msgs;
  const uint32_t slot_size = cb->inline_size;
  BytesArgs args{heap, slot_size, nullptr, ctx};
  zil_ring_ctx *ring0 = nullptr;
  uint32_t ring0_rc = 0;
  bool ring0_tried = false;
  for (uint32_t u = 0; u < ep_count(cb); ++u) {
    const uint32_t st = ep_state(cb, u);
    if (st == ipc::kEpFree) continue;
    std::printf("\n---  End Point # %d \n", static_cast<int>(u));
    if (st & ipc::kEpClosing) std::printf("    Destroy pending\n");
    // Ring 0 holds every slot: it is opened first and owns the others.
    if (!ring0_tried) {
      ring0_tried = true;
      ring0_rc = open_ring(name, 0, total, slot_size, nullptr, &ring0);
    }
    zil_ring_ctx *ring = u == 0 ? ring0 : nullptr;
    uint32_t rc = ring0_rc;
    if (u != 0 && ring0) rc = open_ring(name, u, total, slot_size, ring0, &ring);
    if (!ring) {
      std::printf("    error opening ring rc=%d\n", static_cast<int>(rc));
      continue;
    }
    args.ring0 = ring0;
    zil_ring_dump(ring, level, message_bytes, &args);
    if (ring != ring0) zil_ring_close(&ring);
  }
  zil_ring_close(&ring0);
}

}  // namespace zil::ipc_debug

using namespace zil::ipc_debug;

extern "C" {

void zil_ipc_dump(ipch handle, uint32_t level) {
  zil_ipc_proc_ctx *ctx = zil::ipc::lock_ctx(handle, "zil_ipc_dump");
  if (!ctx) return;
  zil::ipc::lock_ipc(ctx);
  std::printf("\n--- ZIL IPC POOLS AND FLOW CONTROL ---\n");
  print_pools(ctx->cb);
  if (level > 0) {
    char name[zil::ipc::kNameMax];
    std::memcpy(name, ctx->cb->name, sizeof name);
    name[sizeof name - 1] = '\0';
    print_rings(ctx->cb, name, level, ctx->heap, ctx);
  }
  std::fflush(stdout);
  zil::ipc::unlock_ipc(ctx);
  zil_ipc_unlock(ctx);
}

void zil_ipc_fc_dump(const char *text, zil_ipc_proc_ctx *ctx) {
  if (!text || !ctx || !ctx->cb) return;
  std::printf(">>> [EP#%d] %s\n", ctx->ep_id, text);
  print_pools(ctx->cb);
  std::fflush(stdout);
}

void zil_ipc_wb_test(void) {}

void zil_core_dump(void) {
  std::printf("zil core dump....\n");
  std::fflush(stdout);
  std::abort();
}

}  // extern "C"
