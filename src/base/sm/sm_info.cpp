// State machines: the instance's state and context, and the name calls.
#include "sm_int.h"
#include "status_int.h"

using zil::sm::kInvalidRequest;

uint32_t zil_sm_is_running(zil_sm *sm) { return sm ? sm->running : 0; }

uint32_t zil_sm_get_context(zil_sm *sm, void **context) {
  if (!sm || !context) return zil::status::kInvalid;
  *context = sm->context;
  return 0;
}

int32_t zil_sm_get_state(zil_sm *sm) { return sm ? zil::sm::state_id(sm->current) : -1; }

uint32_t zil_sm_set_state(zil_sm *sm, uint32_t state) {
  if (!sm || !sm->def || !sm->def->states || state >= sm->def->state_count)
    return zil::status::kInvalid;
  // Sets the state directly: no transition is looked up, no enter or exit action runs, and running
  // is left alone.
  sm->current = sm->def->states[state];
  return 0;
}

const char *zil_sm_get_name(zil_sm_def *def) {
  return def && def->name ? def->name : kInvalidRequest;
}

const char *zil_sm_get_info(zil_sm *sm) {
  // The name comes from the instance's callback, called with its context; a null result falls back
  // to the fixed text, so callers always get a string.
  const char *name = sm && sm->def && sm->name ? sm->name(sm->context) : nullptr;
  return name ? name : kInvalidRequest;
}

const char *zil_sm_get_event_name(zil_sm_def *def, uint32_t event) {
  if (!def || !def->events || event >= def->event_count || !def->events[event].name)
    return kInvalidRequest;
  return def->events[event].name;
}

// Unlike an event, a state is reached through a table of pointers, so the entry itself may be null
// and is tested before its name.
const char *zil_sm_get_state_name(zil_sm_def *def, uint32_t state) {
  if (!def || !def->states || state >= def->state_count || !def->states[state] ||
      !def->states[state]->name)
    return kInvalidRequest;
  return def->states[state]->name;
}
