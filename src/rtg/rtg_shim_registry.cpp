// The routing shim registry: up to six back ends, their checks at
// registration, their route-list operations, and their start and stop.
#include <zil/zil_async.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_reg.h>
#include <zil/zil_rtg.h>

#include <cstdlib>
#include <cstring>

#include "lock_int.h"
#include "rtg_int.h"

namespace zil::rtg {

namespace {

// Keeps routing back ends in a fixed table of slots and runs their start and stop handlers.
// Registration validates the caller's record, looks for conflicts, then stores heap copies in the
// lowest free slot; the route-list call later adds its operations to that same slot, so it must
// come second. Start walks the slots in ascending order and undoes the lower ones on failure.
// Registration, route-list and deregistration calls change the shared table under one mutex.
struct Slot {
  ShimCtx *ctx;
  zil_rtg_shim_registration *copy;  // non-NULL: the slot is in use
  bool rlist_registered;
};

// Writers change count while holding the mutex; the atomic type lets zil_rtg_get_num_reg_shims
// read it without taking the lock.
struct Registry {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // "fs.mutex"
  std::atomic<uint32_t> count{0};
  Slot slots[ZIL_RTG_MAX_SHIMS];
};

Registry g_registry;

// Holds "fs.mutex"; a failing lock or unlock is traced and the call goes on.
class RegistryLock {
 public:
  RegistryLock() : hold_(&g_registry.mutex) {
    if (hold_.error() != 0)
      ZIL_DT_ERROR_TEXT(RTG_MUTEX_LOCK_FAILED, "fs.mutex", errno_text(hold_.error()));
  }
  // Unlocks explicitly so that the result code is at hand for the trace. Running in the
  // destructor, it covers each early return in the calls that hold this object.
  ~RegistryLock() {
    if (int rc = hold_.unlock(); rc != 0)
      ZIL_DT_ERROR_TEXT(RTG_MUTEX_UNLOCK_FAILED, "fs.mutex", errno_text(rc));
  }

 private:
  ScopedLock hold_;
};

// The pair checks take whether a slot is set, never the pointer itself.
template <class Fn>
uint32_t set(Fn p) {
  return p != nullptr ? 1u : 0u;
}

// The operations' pair rules; 0 when they hold.
uint32_t check_ops(const zil_rtg_shim_ops &o) {
  // The two unbind operations have no asynchronous twin here, so both are mandatory.
  if (o.unbind == nullptr || o.unbind_rtable == nullptr) {
    RTG_ERROR("RTERROR305", "unbind or unbind_rtable is NULL");
    return kInvalid;
  }
  // Exactly one of each synchronous and asynchronous pair.
  if (zil_is_both_set_or_both_unset(set(o.bind_sync), set(o.bind_async))) {
    RTG_ERROR("RTERROR306", "bind is sync and async");
    return kInvalid;
  }
  if (zil_is_both_set_or_both_unset(set(o.bind_rtable_sync),
                                    set(o.bind_rtable_async))) {
    RTG_ERROR("RTERROR307", "bind_rtable is sync and async");
    return kInvalid;
  }
  if (zil_is_both_set_or_both_unset(set(o.rtable_upd_sync),
                                    set(o.rtable_upd_async))) {
    RTG_ERROR("RTERROR308", "rtable update is sync and async");
    return kInvalid;
  }
  if (zil_is_both_set_or_both_unset(set(o.get_routes_sync),
                                    set(o.get_routes_async))) {
    RTG_ERROR("RTERROR309", "get routes is sync and async");
    return kInvalid;
  }
  // Event support is optional: without register_callbacks the event operations are not examined.
  // With it, the three companions below become mandatory.
  if (o.register_callbacks == nullptr) return 0;
  if (o.deregister_callbacks == nullptr || o.event_walk == nullptr || o.event_dtor == nullptr)
    return kInvalid;
  const int32_t pairs[] = {
      zil_is_either_or_neither_set(set(o.event_tbl_upd_sync),
                                   set(o.event_tbl_upd_async)),
      zil_is_either_or_neither_set(set(o.event_rte_upd_sync),
                                   set(o.event_rte_upd_async)),
      zil_is_either_or_neither_set(set(o.event_reserved_sync),
                                   set(o.event_reserved_async)),
  };
  int32_t sum = 0;
  // A negative result for one pair rejects the record, and so does a total of zero. Results of 0,
  // 1, 0 sum to 1 and pass; 0, 0, 0 fails, because at least one event pair has to contribute.
  for (int32_t p : pairs) {
    if (p < 0) return kInvalid;
    sum += p;
  }
  return sum > 0 ? 0 : kInvalid;
}

// A repeated id always conflicts. Different ids conflict only when both masks overlap and the
// options are equal: afi masks 0x3 and 0x2 share a bit, so with overlapping safi masks and equal
// options the second is refused, while different options let both coexist.
bool clashes(const zil_rtg_shim_registration &a, const zil_rtg_shim_registration &b) {
  if (a.shim_id == b.shim_id) return true;
  return (a.afi_mask & b.afi_mask) != 0 && (a.safi_mask & b.safi_mask) != 0 &&
         a.options == b.options;
}

// The info record is reachable only through ctx, so it goes first. Resetting the whole slot also
// clears rlist_registered, letting the next occupant register its route lists.
void free_slot(Slot &s) {
  if (s.ctx != nullptr) free(s.ctx->info);
  free(s.ctx);
  free(s.copy);
  s = Slot{};
}

void trace_end(const char *handler, uint32_t shim_id, uint32_t rc) {
  if (rc == 0)
    RTG_EVENT("RTEVENT315", "OP ID 0x%x handler '%s' shim %d ended, status 'success'", 0u,
              handler, static_cast<int>(shim_id));
  else
    ZIL_DT_ERROR_TEXT(RTG_HANDLER_FAILED, 0u, handler, static_cast<int>(shim_id),
                      code_text(rc));
}

// A failing fini is only traced, so the remaining slots still get their turn.
void fini_slot(uint32_t slot) {
  ShimCtx *s = shim_at(slot);
  if (s == nullptr || s->ops.fini == nullptr) return;
  trace_end("fini", s->shim_id, s->ops.fini(s->info));
}

}  // namespace

// Gives null for a slot number out of range as well as for a free slot, so loops can pass any
// index. The registry keeps ownership, and the pointer dies when the shim is deregistered.
ShimCtx *shim_at(uint32_t slot) {
  return slot < ZIL_RTG_MAX_SHIMS && g_registry.slots[slot].copy != nullptr
             ? g_registry.slots[slot].ctx
             : nullptr;
}

const zil_rtg_shim_registration *registration_at(uint32_t slot) {
  return slot < ZIL_RTG_MAX_SHIMS ? g_registry.slots[slot].copy : nullptr;
}

uint32_t shim_init() {
  const zdmh async_zdm = zil_async_impl_get_zdm();
  for (uint32_t slot = 0; slot < ZIL_RTG_MAX_SHIMS; ++slot) {
    ShimCtx *s = shim_at(slot);
    if (s == nullptr || s->ops.init == nullptr) continue;
    RTG_CHECK_MAGIC(s, kShimMagic, "SHIM");
    // Set before the handler runs, since init receives this info record.
    s->info->zdm = async_zdm;
    RTG_EVENT("RTEVENT314", "OP ID 0x%x handler '%s' client handle 0x%x shim %d starting", 0u,
              "init", 0u, static_cast<int>(s->shim_id));
    const uint32_t rc = s->ops.init(s->info);
    trace_end("init", s->shim_id, rc);
    if (rc != 0) {
      RTG_ERROR("RTERROR378", "Failed to init shim %d, '%s'", static_cast<int>(s->shim_id),
                code_text(rc));
      // Undoes only the slots before the failing one: if slot 3 fails, fini runs for 0, 1 and 2,
      // and the failing shim gets no fini call. The caller receives the handler's own code.
      for (uint32_t below = 0; below < slot; ++below) fini_slot(below);
      return rc;
    }
  }
  return 0;
}

void shim_fini() {
  for (uint32_t slot = 0; slot < ZIL_RTG_MAX_SHIMS; ++slot) fini_slot(slot);
}

}  // namespace zil::rtg

using namespace zil::rtg;

// Clears the record and presets the magic and scheme that zil_rtg_shim_register checks; the name,
// masks and operations are left for the caller to fill in.
uint32_t zil_rtg_shim_registration_init(zil_rtg_shim_registration *reg) {
  if (reg == nullptr) return kInvalid;
  *reg = zil_rtg_shim_registration{};
  reg->magic = ZIL_RTG_MAGIC;
  reg->scheme = ZIL_RTG_SCHEME_UNICAST;
  return 0;
}

uint32_t zil_rtg_shim_registration_rlist_init(zil_rtg_shim_registration_rlist *reg) {
  if (reg == nullptr) return kInvalid;
  *reg = zil_rtg_shim_registration_rlist{};
  reg->magic = ZIL_RTG_MAGIC;
  return 0;
}

uint32_t zil_rtg_shim_register(const zil_rtg_shim_registration *reg) {
  if (reg == nullptr) return kInvalid;
  // New shims are refused once this reports a nonzero state.
  if (zil_netinfra_is_init() != 0) return kBusy;
  if (reg->magic != ZIL_RTG_MAGIC) return kBadMagic;
  if (reg->scheme != ZIL_RTG_SCHEME_UNICAST) return kUnsupportedAfi;
  RegistryLock hold;
  // Passing this check under the lock means a free slot exists, so free_slot_index cannot still be
  // -1 when it is used below.
  if (g_registry.count.load(std::memory_order_relaxed) >= ZIL_RTG_MAX_SHIMS) return kNoRoom;
  if (reg->name == nullptr || reg->name[0] == '\0') return kInvalid;
  RTG_EVENT("RTEVENT355", "Registering shim %s (%d) afi 0x%x scheme 0x%x safi 0x%x options 0x%x",
            reg->name, static_cast<int>(reg->shim_id), reg->afi_mask, reg->scheme,
            reg->safi_mask, reg->options);
  int free_slot_index = -1;
  // The scan continues after finding a free slot, because a conflicting shim may sit in a later
  // one.
  for (uint32_t i = 0; i < ZIL_RTG_MAX_SHIMS; ++i) {
    const Slot &s = g_registry.slots[i];
    if (s.copy == nullptr) {
      if (free_slot_index < 0) free_slot_index = static_cast<int>(i);
    } else if (clashes(*s.copy, *reg)) {
      return kExists;
    }
  }
  if (uint32_t rc = check_ops(reg->ops); rc != 0) return rc;
  // The registry's records come from the plain allocator: they outlive the
  // memory tracker's accounting of any one client.
  auto *copy = static_cast<zil_rtg_shim_registration *>(calloc(1, sizeof(zil_rtg_shim_registration)));
  auto *ctx = static_cast<ShimCtx *>(calloc(1, sizeof(ShimCtx)));
  auto *info = static_cast<zil_rtg_shim_info *>(calloc(1, sizeof(zil_rtg_shim_info)));
  // free accepts null, so one path handles whichever allocation failed, and the table is still
  // untouched.
  if (copy == nullptr || ctx == nullptr || info == nullptr) {
    free(copy);
    free(ctx);
    free(info);
    return kNoMemory;
  }
  ctx->magic = kShimMagic;
  ctx->shim_id = reg->shim_id;
  ctx->slot = static_cast<uint32_t>(free_slot_index);
  ctx->ops = reg->ops;
  // The structure assignments below copy the name pointer, not its characters, so the caller's
  // string must outlive the registration.
  ctx->info = info;
  *info = zil_rtg_shim_info{reg->shim_id, reg->name, 0, reg->afi_mask, reg->safi_mask,
                            reg->options, 0};
  *copy = *reg;
  Slot &s = g_registry.slots[free_slot_index];
  s.ctx = ctx;
  s.copy = copy;
  // fetch_add returns the old value, hence the extra 1: the first shim is reported as number 1.
  const uint32_t count = g_registry.count.fetch_add(1, std::memory_order_relaxed) + 1;
  RTG_EVENT("RTEVENT356", "Registered shim number %d : %s", static_cast<int>(count), reg->name);
  return 0;
}

// Frees the slot's records without calling fini, and pointers obtained from shim_at or
// registration_at for it become invalid.
uint32_t zil_rtg_shim_deregister(uint32_t shim_id) {
  RegistryLock hold;
  for (Slot &s : g_registry.slots) {
    if (s.copy == nullptr || s.copy->shim_id != shim_id) continue;
    free_slot(s);
    g_registry.count.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  return kNotFound;
}

uint32_t zil_rtg_shim_register_rlist(uint32_t shim_id,
                                     const zil_rtg_shim_registration_rlist *reg) {
  if (reg == nullptr) return kInvalid;
  if (reg->magic != ZIL_RTG_MAGIC) return kBadMagic;
  uint32_t unset_upd = 0;
  for (auto fn : reg->upd) unset_upd += fn == nullptr ? 1 : 0;
  uint32_t unset_get = 0;
  for (auto fn : reg->get) unset_get += fn == nullptr ? 1 : 0;
  // Each group is all or nothing: 12 updates with no get operations is accepted, but 5 missing
  // updates is not. Both groups may be empty.
  if ((unset_upd != 0 && unset_upd != 12) || (unset_get != 0 && unset_get != 9)) return kInvalid;
  RegistryLock hold;
  for (Slot &s : g_registry.slots) {
    if (s.copy == nullptr || s.copy->shim_id != shim_id) continue;
    if (s.rlist_registered) return kExists;
    // Set even when both groups are empty, so a second call returns kExists until the shim is
    // deregistered.
    s.rlist_registered = true;
    // Update lists: words 1..12 go to slots 0,2,1,3..9,11,12 (reset is the
    // second word, delete the third); slot 10 (last route) stays empty.
    static constexpr int kUpdSlot[12] = {0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12};
    // For example, index 1 lands in slot 2 and index 10 in slot 11. Skipped slots keep the zero
    // that calloc gave them.
    for (int w = 0; w < 12; ++w) s.ctx->rlist_ops[0][kUpdSlot[w]] = reg->upd[w];
    // Get-routes lists: create, reset, delete, count to 0,2,1,3; the walk
    // to slots 8..12; slots 4..7 stay empty.
    static constexpr int kGetSlot[9] = {0, 2, 1, 3, 8, 9, 10, 11, 12};
    for (int w = 0; w < 9; ++w) s.ctx->rlist_ops[1][kGetSlot[w]] = reg->get[w];
    return 0;
  }
  return kNotFound;
}

uint32_t zil_rtg_get_num_reg_shims(void) {
  return g_registry.count.load(std::memory_order_relaxed);
}

// The records as the 32-bit layout sizes them, in words.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_rtg_shim_registration) == 31 * 4);
// One magic word, 12 update pointers and 9 get pointers make 22 words, or 88 bytes; adding an
// operation changes this size.
static_assert(sizeof(zil_rtg_shim_registration_rlist) == 22 * 4);
static_assert(sizeof(zil_rtg_shim_info) == 7 * 4);
static_assert(sizeof(zil_rtg_shim_bind_ctx) == 12 * 4);
static_assert(sizeof(zil_rtg_shim_rtable_ctx) == 16);
static_assert(sizeof(zil_rtg_shim_reg_ctx) == 8);
static_assert(sizeof(zil_rtg_shim_event_record) == 12);
static_assert(sizeof(zil_rtg_shim_event_rte_req) == 24);
static_assert(sizeof(zil_rtg_shim_event_tbl_req) == 20);
static_assert(sizeof(zil_rtg_bind_attr) == 14 * 4);
static_assert(sizeof(zil_rtg_bind_status_watch) == 12);
#endif
