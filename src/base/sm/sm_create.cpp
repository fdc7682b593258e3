// State machines: preparing a definition, creating, restarting and
// destroying instances.
#include "sm_int.h"
#include "status_int.h"

#include <zil/zil_mem.h>

namespace {

using namespace zil::sm;

constexpr uint32_t kMem = ZIL_MEM_UTILS;

const char *default_name(void *) { return "?"; }

// The special entry a state flag asks for.
struct Special {
  uint32_t flag;
  uint32_t event;
  // A pointer to member, so that one loop in prepare can fill three different fields of a state.
  zil_sm_transition *zil_sm_state::*slot;
  const char *missing;
};
constexpr Special kSpecials[] = {
    {ZIL_SM_STATE_IDLE, ZIL_SM_EVENT_IDLE, &zil_sm_state::idle, "missing idle action"},
    {ZIL_SM_STATE_ENTER, ZIL_SM_EVENT_ENTER, &zil_sm_state::enter, "missing enter action"},
    {ZIL_SM_STATE_EXIT, ZIL_SM_EVENT_EXIT, &zil_sm_state::exit, "missing exit action"},
};

// Point every state's special entries at its transitions. A flag whose
// entry is missing is cleared, so that a later try succeeds without it.
uint32_t prepare(zil_sm_def *def) {
  // The walk ends at state_count or at the first null entry, whichever comes first.
  for (uint32_t i = 0; def->states && i < def->state_count && def->states[i]; ++i) {
    zil_sm_state *state = def->states[i];
    const char *missing = nullptr;
    for (const Special &s : kSpecials) {
      // Reset before the flag test, so a state without the flag ends up with a null slot.
      state->*s.slot = nullptr;
      if (!(state->flags & s.flag)) continue;
      state->*s.slot = find_transition(state, s.event);
      if (!(state->*s.slot)) {
        state->flags &= ~s.flag;
        // The loop goes on, so every missing entry has its flag cleared, but only the last is
        // reported: with enter and exit both missing, the message names exit.
        missing = s.missing;
      }
    }
    if (missing) {
      ZIL_SM_ERROR("Internal error while initializing state machine '%s', state '%s': %s",
                   def->name, state->name, missing);
      // Leaving here skips the prepared mark, so the next create starts again from the first
      // state. Two faulty states therefore cost two failed creates before a third passes.
      return zil::status::kIncompatible;
    }
  }
  def->flags |= ZIL_SM_DEF_PREPARED;
  return 0;
}

void start(zil_sm *sm) {
  const zil_sm_def *def = sm->def;
  // Without an explicit initial state the first in the table is used; with no table, current is
  // null.
  sm->current = def->initial ? def->initial : (def->states ? def->states[0] : nullptr);
  sm->running = 0;
  ZIL_SM_PROGRESS(sm, "sm_start %s %s\n", def_name(sm), instance_name(sm));
}

}  // namespace

zil_sm_transition *zil::sm::find_transition(zil_sm_state *state, uint32_t event) {
  // An entry with a null action ends the list, and the first match wins.
  for (zil_sm_transition *t = state->transitions; t && t->action; ++t) {
    if (t->event == event) return t;
  }
  return nullptr;
}

uint32_t zil_sm_attr_init(zil_sm_attr *attr) {
  if (!attr) return zil::status::kInvalid;
  *attr = zil_sm_attr{};
  return 0;
}

uint32_t zil_sm_create(zil_sm_def *def, void *context, const zil_sm_attr *attr, zil_sm **out) {
  if (!def || !out || (attr && (attr->flags & ~ZIL_SM_ATTR_TRACE))) return zil::status::kInvalid;
  zil::dt::buffer_get(&zil_gen_event_buffer, kEventBuffer, kEventSizeKey, kEventBufferSize);
  zil::dt::buffer_get(&zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY,
                      ZIL_DT_ERROR_SIZE);
  // Preparation writes into the definition itself and is done once for all its instances. Each
  // instance keeps only a pointer to the definition, which must outlive it.
  if (!(def->flags & ZIL_SM_DEF_PREPARED)) {
    if (const uint32_t rc = prepare(def)) return rc;
  }
  auto *sm = static_cast<zil_sm *>(_zil_named_tcalloc(1, sizeof(zil_sm), kMem));
  if (!sm) return zil::status::kNoMemory;
  sm->def = def;
  sm->context = context;
  sm->name = attr && attr->name ? attr->name : default_name;
  sm->flags = attr ? attr->flags : 0;
  // Comes after the fields are filled in, because start reads def and passes the instance to the
  // trace line.
  start(sm);
  *out = sm;
  return 0;
}

// Resets only the current state and the running mark; context, name callback and flags stay as
// created.
uint32_t zil_sm_reinit(zil_sm *sm) {
  if (!sm || !sm->def) return zil::status::kInvalid;
  start(sm);
  return 0;
}

uint32_t zil_sm_destroy(zil_sm **sm) {
  if (!sm || !*sm) return zil::status::kInvalid;
  // The context is the caller's and is not freed.
  zil_named_free(*sm);
  *sm = nullptr;
  return 0;
}
