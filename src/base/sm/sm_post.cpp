// State machines: running an instance and posting events to it.
#include "sm_int.h"
#include "status_int.h"

namespace {

using namespace zil::sm;

// Event flags, 0 where the definition has no entry for the event (no
// event table, or the idle pseudo-event).
uint32_t event_flags(const zil_sm_def *def, uint32_t event) {
  return def->events && event < def->event_count ? def->events[event].flags : 0;
}

// Take transition t and whatever follows from it: the persistent event's
// further transitions, then the idle transitions of the states it reaches.
uint32_t take(zil_sm *sm, zil_sm_transition *t, uint32_t event, bool persistent) {
  for (;;) {
    zil_sm_state *left = sm->current;
    zil_sm_state *target = t->target;
    ZIL_SM_PROGRESS(sm, "%s %s: state: %d(%s) -> %d(%s)", def_name(sm), instance_name(sm),
                    state_id(left), state_name(left), state_id(target), state_name(target));
    sm->current = target;
    if (persistent && target == left) {
      ZIL_SM_ERROR("Persistent event '%s' did not leave the current state '%s': %s %s",
                   event_name(sm->def, event), state_name(left), def_name(sm), instance_name(sm));
      return zil::status::kExists;
    }
    if (left != target) {
      if (left && (left->flags & ZIL_SM_STATE_EXIT) && left->exit) left->exit->action(sm, sm->context);
      if (target && (target->flags & ZIL_SM_STATE_ENTER) && target->enter)
        target->enter->action(sm, sm->context);
    }
    t->action(sm, sm->context);
    // The action may have moved the machine on (zil_sm_set_state, or a nested post).
    zil_sm_state *now = sm->current;
    if (!now) return 0;
    if (persistent && now != left) {
      if (zil_sm_transition *next = find_transition(now, event)) {
        t = next;
        continue;
      }
    }
    if (!(now->flags & ZIL_SM_STATE_IDLE) || !now->idle) return 0;
    ZIL_SM_PROGRESS(sm, "%s %s: idle during state %s", def_name(sm), instance_name(sm), now->name);
    t = now->idle;
    event = ZIL_SM_EVENT_IDLE;
    persistent = false;
  }
}

}  // namespace

const char *zil::sm::event_name(const zil_sm_def *def, uint32_t event) {
  if (event == ZIL_SM_EVENT_IDLE) return "idle";
  if (!def->events) return "unknown";
  return event < def->event_count ? def->events[event].name : "unknown";
}

uint32_t zil_sm_run(zil_sm *sm) {
  if (!sm) return zil::status::kInvalid;
  sm->running = 1;
  zil_sm_state *state = sm->current;
  if (state && (state->flags & ZIL_SM_STATE_ENTER) && state->enter) {
    ZIL_SM_PROGRESS(sm, "%s %s: initial state %s has enter", def_name(sm), instance_name(sm), state->name);
    state->enter->action(sm, sm->context);
  }
  state = sm->current;
  if (state && (state->flags & ZIL_SM_STATE_IDLE)) {
    ZIL_SM_PROGRESS(sm, "%s %s: initial state %s has idle", def_name(sm), instance_name(sm), state->name);
    zil_sm_post_event(sm, ZIL_SM_EVENT_IDLE);
  }
  return 0;
}

uint32_t zil_sm_post_event(zil_sm *sm, uint32_t event) {
  if (!sm || !sm->def || (event != ZIL_SM_EVENT_IDLE && event >= sm->def->event_count))
    return zil::status::kInvalid;
  const zil_sm_def *def = sm->def;
  if (!sm->running) {
    ZIL_SM_ERROR("Event '%s' ignored because the state machine is stopped: %s %s",
                 event_name(def, event), def_name(sm), instance_name(sm));
    return zil::status::kIncompatible;
  }
  sm->last_event = event;
  zil_sm_state *state = sm->current;
  ZIL_SM_PROGRESS(sm, "%s %s: during state %s, got event %d(%s)", def_name(sm), instance_name(sm),
                  state_name(state), static_cast<int>(event), event_name(def, event));
  zil_sm_transition *t = state ? find_transition(state, event) : nullptr;
  if (!t) {
    // The idle pseudo-event has no entry in the event table, so it cannot
    // be ignorable: posted to a state without an idle transition it is invalid.
    if (event_flags(def, event) & ZIL_SM_EVENT_IGNORABLE) {
      ZIL_SM_PROGRESS(sm, " (ignored)");
      return 0;
    }
    ZIL_SM_ERROR("Event '%s' is invalid for the current state '%s': %s %s", event_name(def, event),
                 state_name(state), def_name(sm), instance_name(sm));
    return zil::status::kIncompatible;
  }
  const bool persistent =
      event != ZIL_SM_EVENT_IDLE && (event_flags(def, event) & ZIL_SM_EVENT_PERSISTENT);
  return take(sm, t, event, persistent);
}
