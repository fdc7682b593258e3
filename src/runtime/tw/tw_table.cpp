// The handler table of a typed wheel: loading it, setting and removing one
// type's handler, and the lookups of expiry.
#include <zil/zil_mem.h>
#include <zil/zil_tw.h>

#include "lock_int.h"
#include "tw_int.h"

namespace {

using namespace zil::tw;

// The handler table is an array of max_types slots, where index_of turns a type into its slot.
// zil_tw_load_table builds a new array and swaps it in, zil_tw_set_handler edits a slot of a
// loaded table, and handler_locked reads one for callers that hold the wheel mutex. A wheel with a
// global handler is refused by all three.
constexpr auto kMem = ZIL_MEM_TIMER;

uint32_t index_of(const zil_tw_wheel *w, uint8_t type) {
  // With max_types 8, type 1 maps to slot 0 and type 7 to slot 6, while type 9 wraps round to slot
  // 0 again.
  return (static_cast<uint32_t>(type) - 1u) % w->max_types;
}

}  // namespace

namespace zil::tw {

zil_tw_type_handler handler_locked(zil_tw_wheel *w, uint8_t type) {
  if (w->global_handler) {
    TW_ERROR("%s global wheel handler is set", "TW040");
    return nullptr;
  }
  // A table never loaded names no handler either.
  if (type == 0 || type >= w->max_types || !w->handler_table) {
    TW_ERROR("TW handler type is not set for the wheel %p", static_cast<void *>(w));
    return nullptr;
  }
  const zil_tw_type_handler h = w->handler_table[index_of(w, type)].handler;
  // The default handler marks a slot emptied by zil_tw_set_handler, so it is reported as no
  // handler.
  if (h == zil_tw_default_type_handler) {
    TW_ERROR("TW handler for type %u is NULL", static_cast<uint32_t>(type));
    return nullptr;
  }
  return h;
}

void table_free(zil_tw_wheel *w) {
  zil_named_free(w->handler_table);
  w->handler_table = nullptr;
}

}  // namespace zil::tw

void zil_tw_default_type_handler(zil_tw_basic_timer *) {}

int zil_tw_load_table(zil_tw_wheel *w, const zil_tw_handler_entry *table) {
  if (!w) {
    TW_INVALID("TW030", "wheel");
    return EINVAL;
  }
  if (w->global_handler) {
    TW_ERROR("%s global wheel handler is set", "TW031");
    return EINVAL;
  }
  if (!(w->flags & kTyped)) {
    TW_WRONG_MODE("TW032");
    return EINVAL;
  }
  if (!table) {
    TW_INVALID("TW033", "tbl");
    return EINVAL;
  }
  // Allocated before the lock, which then covers just the copy and the swap.
  auto *fresh = static_cast<zil_tw_handler_entry *>(
      _zil_named_tcalloc(w->max_types, sizeof(zil_tw_handler_entry), kMem));
  if (!fresh) {
    TW_ERROR("%s out of memory", "TW034");
    return ENOMEM;
  }
  zil::ScopedLock hold(&w->mutex);
  // Reading ends at type 0 or after max_types entries, so a table without that end mark needs at
  // least max_types entries.
  for (uint32_t read = 0; read < w->max_types && table[read].type != 0; ++read) {
    const zil_tw_handler_entry &e = table[read];
    // Types outside the range are skipped silently; of two entries with the same type, the later
    // one stays.
    if (e.type < w->max_types) fresh[index_of(w, e.type)] = e;
  }
  // Freed under the mutex, so no locked lookup can still be reading the old table.
  zil_named_free(w->handler_table);
  w->handler_table = fresh;
  return 0;
}

int zil_tw_set_handler(zil_tw_wheel *w, uint8_t type, zil_tw_type_handler handler) {
  if (!w) {
    TW_INVALID("TW035", "tw");
    return EINVAL;
  }
  if (!(w->flags & kTyped)) {
    TW_WRONG_MODE("TW036");
    return EINVAL;
  }
  if (w->global_handler) {
    TW_INVALID("TW037", "handler");
    return EINVAL;
  }
  zil::ScopedLock hold(&w->mutex);
  if (!w->handler_table) {
    hold.unlock();
    TW_INVALID("TW038", "tbl");
    return EINVAL;
  }
  zil_tw_handler_entry &e = w->handler_table[index_of(w, type)];
  if (handler) {
    // With max_types 8, type 9 is refused while type 1 holds slot 0; setting the same type again
    // replaces its handler.
    if (e.type != 0 && e.type != type) {
      hold.unlock();
      TW_ERROR("%s hash table collision", "TW039");
      return EEXIST;
    }
    e.type = type;
    e.handler = handler;
  } else {
    e.type = 0;
    e.handler = zil_tw_default_type_handler;
  }
  return 0;
}

zil_tw_type_handler zil_tw_get_handler(zil_tw_wheel *w, uint8_t type) {
  if (!w) {
    TW_INVALID("TW041", "wheel");
    return nullptr;
  }
  zil::ScopedLock hold(&w->mutex);
  return zil::tw::handler_locked(w, type);
}
