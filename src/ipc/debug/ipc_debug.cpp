// zil_ipc_debug: the channels' trace buffers dumped or reset, and a channel
// inspected or switched from any process, through its control block alone.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zil/zil_dt_read.h>
#include <zil/zil_ipc.h>
#include <zil/zil_shm.h>

#include "conn_int.h"
#include "debug_int.h"
#include "heap_int.h"
#include "ipc_trace_int.h"

namespace zil::ipc_debug {
namespace {

using ipc::shared;

constexpr uint32_t kNotSupported = status::from_errno(EOPNOTSUPP);  // 0xA000005F
constexpr const char *kErrorBuffer = "zil_ipc_errors";  // only read and reset here

// The trace buffers of modes 0 and 1: level bit 0 the errors, bit 1 the traces.
struct BufferBit {
  uint32_t bit;
  const char *name;
  const char *dump_heading;
  const char *reset_heading;
};
constexpr BufferBit kBuffers[] = {
    {1, kErrorBuffer, "\n--- ZIL IPC ERRORS ---\n", "---  Resetting errors trace buffer ---\n"},
    {2, ipc::kTraceBufferName, "\n--- ZIL IPC TRACES ---\n", "---  Resetting traces trace buffer ---\n"},
};

uint32_t buffer_bits(uint32_t level) { return level == 1 || level == 2 ? level : 3; }

// Modes 0 and 1; the first failure is the result.
uint32_t buffers(bool reset, uint32_t level) {
  uint32_t first = 0;
  for (const BufferBit &b : kBuffers) {
    if (!(buffer_bits(level) & b.bit)) continue;
    uint32_t rc;
    if (reset) {
      std::printf("%s", b.reset_heading);
      char object[ZIL_SHM_NAME_MAX];
      std::snprintf(object, sizeof object, "%s.zdt", b.name);
      rc = zil_shm_unlink(object);
    } else {
      std::printf("%s", b.dump_heading);
      std::fflush(stdout);
      rc = zil_dt_buffer_dump_console(b.name);
    }
    if (first == 0) first = rc;
  }
  return first;
}

// Whether a heap segment exists and has been made ready: 0, 0xA0000002, or
// 110 for one that is not ready. An open waits for such a heap without
// bound, and one whose maker died half-way never becomes ready; the wait
// would hold the channel's ipc_mutex with it.
uint32_t heap_ready(const char *heap_name) {
  zil_shm_hdl probe{};
  uint32_t existed = 0;
  if (zil_shm_open(heap_name, 0, &probe, &existed) != 0) return status::kNotFound;
  auto *hdr = static_cast<zil_shm_safe_hdr *>(probe.addr);
  const bool ready =
      probe.size >= sizeof *hdr && shared(hdr->state).load(std::memory_order_acquire) == ZIL_SHM_STATE_READY;
  zil_shm_close(&probe);
  return ready ? 0 : ETIMEDOUT;
}

// The channel's heap, attached as a client opens it; never created here,
// and never waited for.
uint32_t attach_heap(zil_ipc_shm_ctx *cb, const char *name, uint32_t *heap) {
  char heap_name[ipc::kNameMax + 8];
  std::snprintf(heap_name, sizeof heap_name, "%s.heap", name);
  if (const uint32_t rc = heap_ready(heap_name)) return rc;
  return zil_ipc_init_large_data_heap(name, cb->inline_size, cb->heap_size, heap);
}

// Mode 2, under ipc_mutex.
uint32_t information(zil_ipc_shm_ctx *cb, const char *name, uint32_t level) {
  if (!lock_for(&cb->ipc_mutex)) return status::kBusy;
  std::printf("\n---  ZIL IPC GENERAL INFORNATION\n");
  std::printf("     max IPC=%d\n", static_cast<int>(ipc::kContextCount));
  std::printf("     ipc in process context size=%d\n", static_cast<int>(sizeof(zil_ipc_proc_ctx)));
  std::printf("     ipc shm context size=%d\n", static_cast<int>(sizeof(zil_ipc_shm_ctx)));
  std::printf("     ipc zdt buffer trace ID=0x%x\n", cb->name_hash);
  std::printf("     trace level=%d audit level=%d core dump=%d\n", cb->trace_level, cb->audit_level, cb->core_dump);
  std::printf("\n---  ZIL IPC POOLS AND FLOW CONTROL\n");
  uint32_t rc = print_pools(cb);
  if (rc == 0 && level > 0) {
    uint32_t heap = 0;
    if (cb->heap_size != 0) rc = attach_heap(cb, name, &heap);
    if (rc == 0) print_rings(cb, name, level, heap, nullptr);
    // Leave the heap without closing it: the channel goes on using it.
    if (heap) heap::detach(&heap);
  }
  pthread_mutex_unlock(&cb->ipc_mutex);
  return rc;
}

// Modes 2 to 4 on the control block of a name.
uint32_t channel(uint32_t mode, const char *name, uint32_t level) {
  const size_t len = name ? strnlen(name, ipc::kNameMax) : 0;
  if (len == 0 || len >= ipc::kNameMax) return status::kInvalid;
  zil_shm_hdl shm{};
  uint32_t existed = 0;
  // Size 0: the segment is mapped as large as it is and checked before it is read.
  const uint32_t mapped = zil_shm_open(name, 0, &shm, &existed);
  if (mapped == EINVAL) return status::kInvalid;  // an empty segment
  if (mapped != 0) return status::kNotFound;
  if (shm.size < sizeof(zil_ipc_shm_ctx)) {
    zil_shm_close(&shm);
    return status::kInvalid;
  }
  auto *cb = static_cast<zil_ipc_shm_ctx *>(shm.addr);
  uint32_t rc = 0;
  const uint32_t magic = shared(cb->magic).load(std::memory_order_acquire);
  if (magic != ipc::kMagicReady) {
    std::printf("Invalid magic number = %x\n", magic);
    rc = status::kInvalid;
  } else if (mode == ZIL_IPC_DEBUG_TRACE_LEVEL) {
    shared(cb->trace_level).store(static_cast<uint8_t>(level & 3), std::memory_order_relaxed);
  } else if (mode == ZIL_IPC_DEBUG_AUDIT_LEVEL) {
    shared(cb->audit_level).store(static_cast<uint8_t>(level & 3), std::memory_order_relaxed);
    shared(cb->core_dump).store(static_cast<uint8_t>((level >> 7) & 1), std::memory_order_relaxed);
  } else if (mode == ZIL_IPC_DEBUG_INFO) {
    rc = information(cb, name, level);
  } else {
    rc = kNotSupported;
  }
  zil_shm_close(&shm);
  return rc;
}

}  // namespace
}  // namespace zil::ipc_debug

extern "C" uint32_t zil_ipc_debug(uint32_t mode, const char *name, uint32_t level) {
  using namespace zil::ipc_debug;
  uint32_t rc;
  if (mode == ZIL_IPC_DEBUG_DUMP_BUFFERS || mode == ZIL_IPC_DEBUG_RESET_BUFFERS)
    rc = buffers(mode == ZIL_IPC_DEBUG_RESET_BUFFERS, level);
  else
    rc = channel(mode, name, level);
  std::fflush(stdout);
  return rc;
}
