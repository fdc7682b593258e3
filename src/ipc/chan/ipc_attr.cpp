// Channel attribute records: defaults and the checks every open relies on.
#include <cstring>

#include <zil/zil_ipc.h>

#include "status_int.h"

using zil::status::kInvalid;

extern "C" {

// Zeroes the whole record before setting defaults, so a field not named below reads 0, close_flags
// among them.
uint32_t zil_ipc_attr_init(zil_ipc_attr *attr, uint32_t role) {
  if (!attr) return kInvalid;
  std::memset(attr, 0, sizeof *attr);
  attr->mode = ZIL_IPC_MODE_ASYNC;
  attr->reserved1 = 1;
  attr->role = role;
  attr->max_clients = 1;
  attr->max_msg_count = 128;
  attr->low_water_pct = 30;
  attr->high_water_pct = 70;
  attr->inline_size = 128;
  attr->reserved48 = 8;
  return 0;
}

// Judges four fields: mode needs both a lower and an upper bound, the others just an upper one.
// Sizes, counts and percentages are not examined here, so a 0 return says nothing about them.
uint32_t zil_ipc_attr_is_valid(const zil_ipc_attr *attr) {
  if (!attr) return kInvalid;
  const bool mode_ok = attr->mode >= ZIL_IPC_MODE_ASYNC && attr->mode <= ZIL_IPC_MODE_SYNC_ALT;
  if (!mode_ok || attr->reserved1 > 2 || attr->role > ZIL_IPC_ROLE_SERVER ||
      attr->close_flags > ZIL_IPC_CLOSE_REFUSE_OUTSTANDING)
    return kInvalid;
  return 0;
}

uint32_t zil_ipc_send_attr_init(zil_ipc_send_attr *attr) {
  if (!attr) return kInvalid;
  std::memset(attr, 0, sizeof *attr);
  return 0;
}

}  // extern "C"

// The caller's records: fields in order, natural alignment.
static_assert(sizeof(zil_ipc_send_attr) == 16);
static_assert(offsetof(zil_ipc_attr, low_water_pct) == 36 && offsetof(zil_ipc_attr, inline_size) == 40);
static_assert(offsetof(zil_ipc_attr, reserved52) == 52);
// The layout depends on the pointer size from here on: reserved52 stands at 52 in both builds,
// while app_id lands at 60 with 4-byte pointers and at 64 with 8-byte ones.
static_assert(offsetof(zil_ipc_attr, app_id) == (sizeof(void *) == 4 ? 60 : 64));
static_assert(sizeof(zil_ipc_attr) == (sizeof(void *) == 4 ? 72 : 80));
