// This process's channel contexts: the table behind ipch, and the lookup
// every channel call starts with.
#include <pthread.h>

#include <zil/zil_ipc.h>
#include <zil/zil_mem.h>

#include "ipc_int.h"
#include "ipc_trace_int.h"
#include "lock_int.h"
#include "status_int.h"

namespace zil::ipc {

namespace {
constexpr auto kMem = ZIL_MEM_IPC;
}  // namespace

ContextTable<kContextCount> g_contexts;
pthread_mutex_t g_ipc_mutex = PTHREAD_MUTEX_INITIALIZER;
zil_dt_buffer_hdl *g_trace_buffer;

uint32_t contexts_init() {
  if (g_contexts.contexts()) return 0;
  zil_ipc_init_tracing();  // the first channel open of the process
  auto *all = static_cast<zil_ipc_proc_ctx *>(
      _zil_named_tcalloc(kContextCount, sizeof(zil_ipc_proc_ctx), kMem));
  if (!all) return status::kNoMemory;
  for (uint32_t i = 0; i < kContextCount; ++i) {
    if (pthread_mutex_init(&all[i].mutex, nullptr) != 0) {
      while (i-- > 0) pthread_mutex_destroy(&all[i].mutex);
      zil_named_free(all);
      return status::kNoMemory;
    }
  }
  // The table lives as long as the process: open handles may outlive any close.
  g_contexts.attach(all);
  return 0;
}

}  // namespace zil::ipc

extern "C" {

zil_ipc_proc_ctx *zil_lock_ipc_from_handle(ipch handle) { return zil::ipc::g_contexts.lock(handle); }

void zil_ipc_unlock(zil_ipc_proc_ctx *ctx) {
  if (ctx) pthread_mutex_unlock(&ctx->mutex);
}

}  // extern "C"
