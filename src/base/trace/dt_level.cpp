// Buffer levels: set and read by any process, tested by callers before they
// trace an event.
#include <zil/zil_dt.h>

#include <cerrno>

#include "dt_ring_int.h"

using namespace zil::dt;

namespace {

constexpr int32_t kLowestLevel = 3;
constexpr int32_t kHighestLevel = 7;

// The operation ends without effect while the handle is held exclusively.
uint32_t held_as_success(uint32_t rc) { return rc == kHeld ? 0 : rc; }

}  // namespace

uint32_t zil_dt_buffer_set_level(zil_dt_buffer_hdl *handle, int32_t level) {
  if (!handle) return EINVAL;
  if (level < kLowestLevel || level > kHighestLevel) return EPERM;
  if (const uint32_t rc = acquire(handle)) return held_as_success(rc);
  store(&header_of(handle)->level, static_cast<uint32_t>(level));
  release(handle);
  return 0;
}

uint32_t zil_dt_buffer_get_level(zil_dt_buffer_hdl *handle, uint32_t *out) {
  if (!handle || !out) return EINVAL;
  if (const uint32_t rc = acquire(handle)) return held_as_success(rc);
  *out = load(&header_of(handle)->level);
  release(handle);
  return 0;
}

uint32_t zil_dt_trace_enabled(zil_dt_buffer_hdl *handle, uint32_t level) {
  uint32_t current = ZIL_DT_LEVEL_DEBUG;
  if (!handle || zil_dt_buffer_get_level(handle, &current) != 0) return 0;
  return current >= level ? 1 : 0;
}
