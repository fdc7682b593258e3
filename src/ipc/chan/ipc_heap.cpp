// A channel's large-data heap: the shared heap "<channel>.heap".
#include <cerrno>
#include <cstdio>

#include <zil/zil_ipc.h>
#include <zil/zil_vchunk.h>

#include "ipc_trace_int.h"

extern "C" uint32_t zil_ipc_init_large_data_heap(const char *name, uint32_t inline_size, uint32_t heap_size,
                                                 uint32_t *heap) {
  char heap_name[38];
  uint32_t rc = EINVAL;
  // The smallest block holds a message one byte longer than fits inline.
  if (name && heap && inline_size < UINT16_MAX) {
    const int n = std::snprintf(heap_name, sizeof heap_name, "%s.heap", name);
    if (n > 0 && static_cast<size_t>(n) < sizeof heap_name)
      rc = zil_mem_vchunk_shm_create(heap_name, static_cast<uint16_t>(inline_size + 1), heap_size,
                                     ZIL_VCHUNK_ZERO, heap);
  }
  if (rc != 0) ZIL_IPC_ERROR("zil_ipc_init_large_data_heap", "large data heap init failed", rc);
  return rc;
}
