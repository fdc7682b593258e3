// Private to the library: the one way a family traces. Never installed.
//
// Every failure site is one line naming its tag:
//
//   ZIL_DT_ERROR("RTERROR153", "Invalid %s ctx magic value 0x%x at %s():%d",
//                "route", magic, __func__, __LINE__);
//
// writes "ERROR: %s: Invalid %s ctx ..." with the tag as first argument to
// the error buffer "zil.gen.buffer.errors" (zil_gen_error_buffer), made on
// first use with "zil.gen.buffer.errors.size" bytes (default 0x50000).
// A family's own buffer and level:
//
//   static zil_dt_buffer_hdl *rtg_events;  // NULL until first use
//   ZIL_DT_TRACE(&rtg_events, "zil.rtg.buffer.events", 32768, ZIL_DT_LEVEL_INFO,
//                "PLEVENT004: client %u bound", client_id);
//
// and, for families with a debug flag or a size parameter, the general form
//
//   ZIL_DT_LOG(flag, &global, name, size_key or nullptr, size, level, format, ...)
//
// which also hands the call to the flag's terminals (flag may be nullptr).
//
// What every form guarantees:
// - Each expansion has its own static zil_dt_tp_id site word, so the format
//   is parsed once per site and process; the format must be a literal and
//   is checked against the arguments like printf's (see zil_dt.h for the
//   conversions a trace format may use: no %c, %f, "*" widths or "$").
// - Levels: calls at ZIL_DT_LEVEL_ERR or more severe are always written;
//   less severe ones (events) only when the buffer's level is at least
//   theirs (zil_dt_trace_enabled). With a flag the record is written
//   whatever the level, as _zil_dt_log_filter_adv2 does.
// - The buffer global is made once per process by the first error call (or
//   call with a flag), however many threads find it NULL at the same time;
//   until then the message is lost. An event never makes it: a buffer that
//   does not exist is not enabled, so a family with events makes its buffer
//   itself (buffer_get) when it starts. A making that failed is not tried
//   again from that global for ten seconds.
// - Nothing fails the caller, blocks or allocates (after the buffer is made);
//   the forms are statements and yield no value.
#pragma once

#include <zil/zil_dt.h>

namespace zil::dt {

// The buffer behind a family's global: the published handle, or a new one
// made from name and size (size_key, when given, is the process parameter
// that overrides size) and published once. Returns NULL when it cannot be made.
zil_dt_buffer_hdl *buffer_get(zil_dt_buffer_hdl **global, const char *name,
                              const char *size_key, uint32_t size);

// Behind the macros below: one trace call of a site.
void trace_site(zil_dt_flag *flag, zil_dt_buffer_hdl **global, const char *name,
                const char *size_key, uint32_t size, uint32_t level, zil_dt_tp_id *site,
                const char *format, ...) __attribute__((format(printf, 8, 9)));

}  // namespace zil::dt

#define ZIL_DT_LOG(flag, global, name, size_key, size, level, format, ...)                \
  do {                                                                                   \
    static zil_dt_tp_id zil_dt_site_ = ZIL_DT_TP_ID_NEW;                                 \
    ::zil::dt::trace_site((flag), (global), (name), (size_key), (size), (level),         \
                          &zil_dt_site_, format __VA_OPT__(, ) __VA_ARGS__);             \
  } while (0)

#define ZIL_DT_TRACE(global, name, size, level, format, ...) \
  ZIL_DT_LOG(nullptr, global, name, nullptr, size, level, format __VA_OPT__(, ) __VA_ARGS__)

#define ZIL_DT_ERROR_BUFFER "zil.gen.buffer.errors"
#define ZIL_DT_ERROR_SIZE_KEY "zil.gen.buffer.errors.size"
#define ZIL_DT_ERROR_SIZE 0x50000u

#define ZIL_DT_ERROR(tag, format, ...)                                                   \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, "ERROR: %s: " format,                  \
             tag __VA_OPT__(, ) __VA_ARGS__)

// A text that a family traces at several sites is written once, in the
// family's table of tags and texts (its private header), as an entry that
// expands to the tag and the literal text:
//
//   #define RTG_SUBMIT_FAILED "RTERROR327", "Failed to submit 0x%x, op_id 0x%x opcode %d, '%s'"
//
// and every site names the entry with its arguments:
//
//   ZIL_DT_ERROR_TEXT(RTG_SUBMIT_FAILED, clienth, op_id, opcode, text);
//
// (The text stays a literal, so the format check and the per-site record
// definition work as for ZIL_DT_ERROR.)
#define ZIL_DT_ERROR_TEXT(entry, ...) ZIL_DT_ERROR_TEXT_(entry __VA_OPT__(, ) __VA_ARGS__)
#define ZIL_DT_ERROR_TEXT_(tag, format, ...) ZIL_DT_ERROR(tag, format __VA_OPT__(, ) __VA_ARGS__)

// ZIL_DT_ERROR that also reaches the terminals of a family's debug flag.
#define ZIL_DT_FLAG_ERROR(flag, tag, format, ...)                                        \
  ZIL_DT_LOG(flag, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY,    \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, "ERROR: %s: " format,                  \
             tag __VA_OPT__(, ) __VA_ARGS__)
