// Watched booleans: a flag whose change from false to true posts one report
// on the instance it is registered with. The record takes no lock; the
// words that a set on one thread and a report on another both touch (the
// value and the registration) are read and written atomically, so that
// concurrent sets post one report per change and a one-shot report that
// ends its registration is seen by the next set.
#include <errno.h>

#include <atomic>

#include <zil/zil_dm.h>
#include <zil/zil_mem.h>

#include "dm_int.h"

namespace {

constexpr uint32_t kMem = ZIL_MEM_ZDM;
// Marks a live record: create writes it after the other fields and destroy clears it before the
// free, so valid() also turns down zeroed memory.
constexpr uint32_t kMagic = 0xE45193A1u;

}  // namespace

// The fields in the record's order; allocated zeroed.
struct zil_dm_watched_boolean {
  // Any nonzero number counts as true, and get returns the number last set, not a normalised 1.
  uint32_t value;
  // The caller's pointer, not a copy: the string must live as long as the record.
  const char *name;
  zdmh dm;  // 0: not registered
  // Used for explicit mode only, and read when the report runs, not when it is posted.
  uint32_t event_id;
  zil_dm_wb_handler handler;  // NULL with dm set: explicit mode
  void *ctx;
  uint32_t oneshot;
  uint32_t magic;
};

namespace {

using namespace zil::dm;

// The fields stay plain so that the record can come zeroed from the allocator; access that may
// race goes through these wrappers.
std::atomic_ref<uint32_t> value_of(zil_dm_watched_boolean *wb) {
  return std::atomic_ref<uint32_t>(wb->value);
}

std::atomic_ref<zdmh> dm_of(zil_dm_watched_boolean *wb) { return std::atomic_ref<zdmh>(wb->dm); }

bool valid(const zil_dm_watched_boolean *wb) { return wb && wb->magic == kMagic; }

void zdm_watched_boolean_fire(zdmh dm, void *data, uint64_t) {
  auto *wb = static_cast<zil_dm_watched_boolean *>(data);
  if (!valid(wb)) {
    ZDM_INVALID("ZDM120", "h");
    return;
  }
  // A registration that ended (or moved) after the post reports nothing.
  if (dm_of(wb).load(std::memory_order_acquire) != dm) return;
  // Copied before the one-shot branch clears the fields and before the handler runs, since the
  // handler may change the registration.
  const zil_dm_wb_handler handler = wb->handler;
  void *const ctx = wb->ctx;
  const uint32_t event_id = wb->event_id;
  // A one-shot registration ends before its handler is called, so the handler can register the
  // record again without getting EBUSY.
  if (wb->oneshot) {
    wb->handler = nullptr;
    wb->ctx = nullptr;
    wb->oneshot = 0;
    // Stored last: a register call that sees 0 here finds the old fields already cleared, and its
    // own cannot be wiped by this branch.
    dm_of(wb).store(0, std::memory_order_release);
  }
  if (handler)
    handler(wb, ctx);
  else
    zil_dm_xd_set(ZIL_DM_XD_WATCHED_BOOL, event_id);
}

// Every failure of zil_dm_execute reaches the caller as EINVAL; the original code is dropped.
int post(zil_dm_watched_boolean *wb, zdmh dm) {
  if (zil_dm_execute(dm, zdm_watched_boolean_fire, wb, 0) != 0) {
    ZDM_INVALID("ZDM121", "rc");
    return EINVAL;
  }
  return 0;
}

int wb_register(zdmh dm, zil_dm_watched_boolean *wb, zil_dm_wb_handler handler, void *ctx,
                bool oneshot) {
  if (!valid(wb)) {
    ZDM_INVALID("ZDM122", "h");
    return EINVAL;
  }
  if (dm == 0) {
    ZDM_INVALID("ZDM123", "zdm");
    return EINVAL;
  }
  const zdmh current = dm_of(wb).load(std::memory_order_acquire);
  if (current != 0 && current != dm) {
    ZDM_ERROR("ZDM ZDM wb reg: other zdm already registered");
    return EINVAL;
  }
  // Registering again never replaces the handler or context, even when they differ; the caller has
  // to deregister first.
  if (current == dm) {
    ZDM_ERROR("ZDM ZDM wb reg: same zdm already registered");
    return EBUSY;
  }
  wb->handler = handler;
  wb->ctx = ctx;
  wb->oneshot = oneshot ? 1 : 0;
  // Publishes the registration after its fields, so a report that loads this dm with acquire also
  // sees the handler, context and one-shot flag.
  dm_of(wb).store(dm, std::memory_order_release);
  // A flag that is already true is reported at once. With value 1, a later set to 1 is no change
  // and would post nothing.
  return value_of(wb).load(std::memory_order_acquire) != 0 ? post(wb, dm) : 0;
}

}  // namespace

int zil_dm_watched_boolean_create(const char *name, int32_t event_id,
                                  zil_dm_watched_boolean **out) {
  if (!out) {
    ZDM_INVALID("ZDM124", "p");
    return EINVAL;
  }
  // Zeroed memory gives the starting state: value false, no instance, no handler.
  auto *wb = static_cast<zil_dm_watched_boolean *>(
      _zil_named_tcalloc(1, sizeof(zil_dm_watched_boolean), kMem));
  if (!wb) {
    ZDM_ERROR("%s no memory", "ZDM125");
    return ENOMEM;
  }
  wb->name = name;
  wb->event_id = static_cast<uint32_t>(event_id);
  wb->magic = kMagic;
  *out = wb;
  return 0;
}

int zil_dm_watched_boolean_destroy(zil_dm_watched_boolean **p) {
  if (!p || !valid(*p)) {
    ZDM_INVALID("ZDM126", "p");
    return EINVAL;
  }
  (*p)->magic = 0;
  zil_named_free(*p);
  return 0;
}

int zil_dm_watched_boolean_set(zil_dm_watched_boolean *wb, uint32_t value) {
  if (!valid(wb)) {
    ZDM_INVALID("ZDM127", "h");
    return EINVAL;
  }
  // The exchange hands the old value to one caller only: if two threads set 1 on a false flag, one
  // gets 0 and posts, the other gets 1 and returns.
  const uint32_t was = value_of(wb).exchange(value, std::memory_order_acq_rel);
  // Setting 0, 5, 7, 0, 1 in turn on a new record posts twice, at 5 and at the final 1.
  if (value == 0 || was != 0) return 0;
  const zdmh dm = dm_of(wb).load(std::memory_order_acquire);
  return dm != 0 ? post(wb, dm) : 0;
}

int zil_dm_watched_boolean_get(zil_dm_watched_boolean *wb, uint32_t *out) {
  if (!valid(wb)) {
    ZDM_INVALID("ZDM128", "h");
    return EINVAL;
  }
  if (out) *out = value_of(wb).load(std::memory_order_acquire);
  return 0;
}

int zil_dm_watched_boolean_xd_register(zdmh dm, zil_dm_watched_boolean *wb) {
  return wb_register(dm, wb, nullptr, nullptr, false);
}

int zil_dm_watched_boolean_xd_register_oneshot(zdmh dm, zil_dm_watched_boolean *wb) {
  return wb_register(dm, wb, nullptr, nullptr, true);
}

int zil_dm_watched_boolean_register(zdmh dm, zil_dm_watched_boolean *wb,
                                    zil_dm_wb_handler handler, void *ctx) {
  // Refused here because wb_register would take a null handler as explicit mode.
  if (!handler) {
    ZDM_INVALID("ZDM129", "handler");
    return EINVAL;
  }
  return wb_register(dm, wb, handler, ctx, false);
}

int zil_dm_watched_boolean_register_oneshot(zdmh dm, zil_dm_watched_boolean *wb,
                                            zil_dm_wb_handler handler, void *ctx) {
  if (!handler) {
    ZDM_INVALID("ZDM130", "handler");
    return EINVAL;
  }
  return wb_register(dm, wb, handler, ctx, true);
}

int zil_dm_watched_boolean_deregister(zdmh dm, zil_dm_watched_boolean *wb) {
  if (!valid(wb)) {
    ZDM_INVALID("ZDM131", "h");
    return EINVAL;
  }
  // Zero is tested by itself because it would match an unregistered record. After a one-shot
  // report has run, dm is 0 and this returns EINVAL too.
  if (dm == 0 || dm_of(wb).load(std::memory_order_acquire) != dm) {
    ZDM_INVALID("ZDM132", "zdm");
    return EINVAL;
  }
  dm_of(wb).store(0, std::memory_order_release);
  wb->handler = nullptr;
  wb->ctx = nullptr;
  return 0;
}

int zil_dm_watched_boolean_set_id(zil_dm_watched_boolean *wb, uint32_t id) {
  if (!valid(wb)) {
    ZDM_INVALID("ZDM133", "h");
    return EINVAL;
  }
  // A report already posted but not yet run carries the new id.
  wb->event_id = id;
  return 0;
}

int zil_dm_watched_boolean_get_id(zil_dm_watched_boolean *wb, uint32_t *out) {
  if (!valid(wb)) {
    ZDM_INVALID("ZDM134", "h");
    return EINVAL;
  }
  if (out) *out = wb->event_id;
  return 0;
}

const char *zil_dm_watched_boolean_get_name(zil_dm_watched_boolean *wb) {
  return valid(wb) ? wb->name : nullptr;
}
