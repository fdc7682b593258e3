// Private to the channel families: the trace forms every channel file
// uses. Errors go to the library's error buffer, traces to the channels'
// own buffer "zil_ipc_traces". Never installed.
#pragma once

#include <unistd.h>

#include <zil/zil_dt.h>

#include "dt_log_int.h"

namespace zil::ipc {

// The channels' trace buffer, made by the first trace that needs it.
extern zil_dt_buffer_hdl *g_trace_buffer;
constexpr const char *kTraceBufferName = "zil_ipc_traces";
constexpr uint32_t kTraceBufferSize = 0x20000;
constexpr const char *kTraceSizeKey = "zil.ipc.trace.size";  // overrides the size

}  // namespace zil::ipc

// "pid: %d ERROR: %s: %s err=%d": the operation, a text and the low 9 bits
// of the error.
#define ZIL_IPC_ERROR(op, text, err)                                                     \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, "pid: %d ERROR: %s: %s err=%d",        \
             static_cast<int>(getpid()), (op), (text), static_cast<int>((err) & 0x1FFu))

// A trace line of the channels, written whatever the buffer's level.
#define ZIL_IPC_TRACE(format, ...)                                                          \
  ZIL_DT_LOG(nullptr, &::zil::ipc::g_trace_buffer, ::zil::ipc::kTraceBufferName,           \
             ::zil::ipc::kTraceSizeKey,                                                  \
             ::zil::ipc::kTraceBufferSize, ZIL_DT_LEVEL_ERR, "pid: %d " format,             \
             static_cast<int>(getpid()) __VA_OPT__(, ) __VA_ARGS__)
