// The process's log callback for delivered trace calls, and the default one
// that writes to the host's system log.
#include <morv/syslog.h>

#include <atomic>
#include <cerrno>

#include "dt_int.h"

namespace {

// The system log's priority for delivered trace calls.
constexpr int kSyslogPriority = 2;

int32_t zdt_default_log_callback(void *, const char *terminal, const char *format, va_list args) {
  return zdt_os_vlog(terminal, format, args);
}

// Replaced without zdt_dbg_lock (callers install before tracing starts);
// atomics keep a late replacement a clean read of the old or the new value.
std::atomic<zil_dt_log_callback> g_callback{zdt_default_log_callback};
std::atomic<void *> g_callback_arg{nullptr};

}  // namespace

int32_t zdt_os_vlog(const char *, const char *format, va_list args) {
  if (format) quor_vsyslog(kSyslogPriority, format, args);
  return 0;
}

uint32_t zil_dt_register_log_callback(zil_dt_log_callback fn, void *arg) {
  if (!fn) return EINVAL;
  g_callback_arg.store(arg, std::memory_order_relaxed);
  g_callback.store(fn, std::memory_order_release);
  return 0;
}

uint32_t zil_dt_deregister_log_callback(void) {
  g_callback_arg.store(nullptr, std::memory_order_relaxed);
  g_callback.store(zdt_default_log_callback, std::memory_order_release);
  return 0;
}

namespace zil::dt {

int32_t log_call(const char *terminal, const char *format, va_list args) {
  const zil_dt_log_callback fn = g_callback.load(std::memory_order_acquire);
  return fn(g_callback_arg.load(std::memory_order_relaxed), terminal, format, args);
}

}  // namespace zil::dt
