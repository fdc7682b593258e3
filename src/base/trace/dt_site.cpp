// Behind the library's trace macros (dt_log_int.h): a family's buffer made
// once on first use, and the level rule of a trace call.
#include <zil/zil_dt.h>
#include <zil/zil_ppm.h>

#include <cstdarg>

#include "dt_log_int.h"

namespace zil::dt {

zil_dt_buffer_hdl *buffer_get(zil_dt_buffer_hdl **global, const char *name,
                              const char *size_key, uint32_t size) {
  zil_dt_buffer_hdl *h = __atomic_load_n(global, __ATOMIC_ACQUIRE);
  if (h) return h;
  if (size_key) {
    int32_t configured = static_cast<int32_t>(size);
    zil_ppm_get_integer(size_key, static_cast<int32_t>(size), &configured);
    if (configured > 0) size = static_cast<uint32_t>(configured);
  }
  zil_dt_buffer_hdl *made = nullptr;
  if (zil_dt_buffer_init(&made, name, 0, size) != 0) return nullptr;
  // Threads that raced to make it: the first one publishes, the others let
  // their own handle go and use the published one.
  zil_dt_buffer_hdl *expected = nullptr;
  if (__atomic_compare_exchange_n(global, &expected, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return made;
  zil_dt_buffer_close(&made);
  return expected;
}

void trace_site(zil_dt_flag *flag, zil_dt_buffer_hdl **global, const char *name,
                const char *size_key, uint32_t size, uint32_t level, zil_dt_tp_id *site,
                const char *format, ...) {
  zil_dt_buffer_hdl *buffer = buffer_get(global, name, size_key, size);
  if (!buffer && !flag) return;
  if (!flag && level > ZIL_DT_LEVEL_ERR && !zil_dt_trace_enabled(buffer, level)) return;
  va_list args;
  va_start(args, format);
  _zil_dt_vlog_filter_adv(flag, buffer, 0, 0, 0, 0, 0, site, format, args);
  va_end(args);
}

}  // namespace zil::dt
