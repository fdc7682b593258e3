// The logging entries every family calls: write a record, then deliver the
// call to a debug flag's terminals; and the library's own buffer globals.
#include <zil/zil_dt.h>

#include <cerrno>

#include "dt_int.h"
#include "dt_ring_int.h"

// Four exported entries, two taking a va_list and two taking variadic arguments, lead into
// vlog_filter, which returns the first non-zero result. The record is written first, and a failed
// write ends the call before the flag's terminals see it. The adv2 pair puts a level test in
// front, which counts only when the call names no flag. Both globals start NULL, and a call with a
// NULL buffer writes no record.
zil_dt_buffer_hdl *zil_gen_error_buffer = nullptr;
zil_dt_buffer_hdl *zil_gen_event_buffer = nullptr;

namespace {

// Behind all four entries: exported ones called from inside the library
// would each be a call through the PLT.
uint32_t vlog_filter(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer, uint8_t min_args,
                     uint32_t filter_type, uintptr_t value1, uint32_t value2, zil_dt_tp_id *site,
                     const char *format, va_list args) {
  if (buffer) {
    // A site word is needed only when there is a buffer. A refused one also keeps the call from
    // the flag's terminals.
    if (!site || __atomic_load_n(site, __ATOMIC_ACQUIRE) == ZIL_DT_TP_ID_REFUSED) return EINVAL;
    // Nothing reads args after this, so the writer can use them without a copy.
    if (!flag) return zil::dt::trace_record(buffer, min_args, site, false, format, args);
    // The writer reads its own copy: the delivery starts from the first argument.
    va_list record_args;
    va_copy(record_args, args);
    const uint32_t rc = zil::dt::trace_record(buffer, min_args, site, false, format, record_args);
    va_end(record_args);
    if (rc != 0) return rc;
  }
  if (!flag) return 0;
  return zil::dt::zdt_flag_deliver(flag, filter_type, value1, value2, format, args);
}

}  // namespace

// Callers should treat args as used up afterwards: without a flag they reach the record writer
// uncopied.
uint32_t _zil_dt_vlog_filter_adv(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer, uint8_t min_args,
                                 uint32_t reserved, uint32_t filter_type, uintptr_t value1,
                                 uint32_t value2, zil_dt_tp_id *site, const char *format,
                                 va_list args) {
  (void)reserved;
  return vlog_filter(flag, buffer, min_args, filter_type, value1, value2, site, format, args);
}

uint32_t _zil_dt_vlog_filter_adv2(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer,
                                  uint8_t min_args, uint32_t reserved, uint32_t filter_type,
                                  uintptr_t value1, uint32_t value2, zil_dt_tp_id *site,
                                  uint32_t level, const char *format, va_list args) {
  (void)reserved;
  // With the buffer at level 3, a call at level 6 ends here with 0, before its site is checked;
  // with a flag it is still recorded.
  if (!flag && !zil_dt_trace_enabled(buffer, level)) return 0;
  return vlog_filter(flag, buffer, min_args, filter_type, value1, value2, site, format, args);
}

uint32_t _zil_dt_log_filter_adv(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer, uint8_t min_args,
                                uint32_t reserved, uint32_t filter_type, uintptr_t value1,
                                uint32_t value2, zil_dt_tp_id *site, const char *format, ...) {
  (void)reserved;
  va_list args;
  va_start(args, format);
  const uint32_t rc =
      vlog_filter(flag, buffer, min_args, filter_type, value1, value2, site, format, args);
  va_end(args);
  return rc;
}

uint32_t _zil_dt_log_filter_adv2(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer, uint8_t min_args,
                                 uint32_t reserved, uint32_t filter_type, uintptr_t value1,
                                 uint32_t value2, zil_dt_tp_id *site, uint32_t level,
                                 const char *format, ...) {
  (void)reserved;
  // Returning before va_start leaves no va_end owed.
  if (!flag && !zil_dt_trace_enabled(buffer, level)) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t rc =
      vlog_filter(flag, buffer, min_args, filter_type, value1, value2, site, format, args);
  va_end(args);
  return rc;
}
