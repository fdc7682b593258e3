// The channels' tracing: the debug flags under "zil-ipc" and the trace
// buffer "zil_ipc_traces", set up once per process.
#include <pthread.h>
#include <unistd.h>

#include <zil/zil_dt.h>
#include <zil/zil_dt_flag.h>
#include <zil/zil_ipc.h>
#include <zil/zil_ppm.h>

#include "dt_log_int.h"
#include "ipc_trace_int.h"

extern "C" {
ZIL_API zil_dt_flag *zil_ipc_err_df = nullptr;
ZIL_API zil_dt_flag *zil_ipc_trace_df = nullptr;
}

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
zil_dt_flag *g_root;  // "zil-ipc": kept by the library, never destroyed

// A set-up step that failed, traced under the errors flag (when it exists).
#define TRACING_FAILED(format, rc)                                                                 \
  ZIL_DT_LOG(zil_ipc_err_df, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY,    \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, format, static_cast<int>(getpid()),              \
             static_cast<int>(rc))

void set_up() {
  zil::dt::buffer_get(&zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, ZIL_DT_ERROR_SIZE);
  uint32_t rc = zil_dt_flag_init(&g_root, "zil-ipc", nullptr, nullptr, 0);
  if (rc != 0) TRACING_FAILED("pid: %d ### zil_dt_flag_init zil-ipc failed rc=%d\n", rc);
  rc = zil_dt_flag_init(&zil_ipc_err_df, "errors", g_root, nullptr, 0);
  if (rc != 0) TRACING_FAILED("pid: %d ### zil_dt_flag_init errors failed rc=%d\n", rc);
  if (!__atomic_load_n(&zil::ipc::g_trace_buffer, __ATOMIC_ACQUIRE)) {
    int32_t size = static_cast<int32_t>(zil::ipc::kTraceBufferSize);
    zil_ppm_get_integer(zil::ipc::kTraceSizeKey, size, &size);
    zil_dt_buffer_hdl *made = nullptr;
    rc = zil_dt_buffer_init(&made, zil::ipc::kTraceBufferName, 0,
                            size > 0 ? static_cast<uint32_t>(size) : zil::ipc::kTraceBufferSize);
    if (rc != 0) {
      TRACING_FAILED("pid: %d ### zil_dt_buffer_init zil_ipc_traces failed rc=%d\n", rc);
      return;
    }
    // A trace of another thread may have made it meanwhile: keep that one.
    zil_dt_buffer_hdl *expected = nullptr;
    if (!__atomic_compare_exchange_n(&zil::ipc::g_trace_buffer, &expected, made, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      zil_dt_buffer_close(&made);
  }
  rc = zil_dt_flag_init(&zil_ipc_trace_df, "traces", g_root, nullptr, 0);
  if (rc != 0) TRACING_FAILED("pid: %d ### zil_dt_flag_init traces failed rc=%d\n", rc);
}

}  // namespace

extern "C" void zil_ipc_init_tracing(void) { pthread_once(&g_once, set_up); }
