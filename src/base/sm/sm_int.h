// Private to the state machines (src/base/sm): the instance record and the
// engine's traces. Never installed.
#pragma once

#include <zil/zil_sm.h>

#include "dt_log_int.h"

namespace zil::sm {

constexpr const char *kEventBuffer = "zil.gen.buffer.events";
constexpr const char *kEventSizeKey = "zil.gen.buffer.events.size";
constexpr uint32_t kEventBufferSize = 0x10000;

constexpr const char *kInvalidRequest = "**error** Invalid request";

}  // namespace zil::sm

// The instance: a tracked block of ZIL_MEM_UTILS.
struct zil_sm {
  zil_sm_def *def;
  void *context;          // the caller's word
  zil_sm_state *current;  // NULL only for a definition without states
  uint32_t running;       // 0 or 1
  zil_sm_name_fn name;    // never NULL: the default answers "?"
  uint32_t flags;         // ZIL_SM_ATTR_ bits
  uint32_t last_event;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_sm) == 28);
static_assert(sizeof(zil_sm_event) == 8);
static_assert(sizeof(zil_sm_transition) == 12);
static_assert(sizeof(zil_sm_attr) == 8);
#endif

namespace zil::sm {

// Names for traces, safe for every definition the engine accepts.
const char *event_name(const zil_sm_def *def, uint32_t event);
inline const char *def_name(const zil_sm *sm) { return sm->def->name; }
inline const char *instance_name(zil_sm *sm) { return sm->name(sm->context); }
inline const char *state_name(const zil_sm_state *state) { return state ? state->name : ""; }
inline int32_t state_id(const zil_sm_state *state) { return state ? static_cast<int32_t>(state->id) : -1; }

// The state's first transition for event; NULL when it has none.
zil_sm_transition *find_transition(zil_sm_state *state, uint32_t event);

}  // namespace zil::sm

// Progress of an instance created with ZIL_SM_ATTR_TRACE. The instance's
// flag is the switch, so the lines are written at the buffer's default level.
#define ZIL_SM_PROGRESS(sm, format, ...)                                                     \
  do {                                                                                        \
    if ((sm)->flags & ZIL_SM_ATTR_TRACE)                                                      \
      ZIL_DT_LOG(nullptr, &zil_gen_event_buffer, ::zil::sm::kEventBuffer,                     \
                 ::zil::sm::kEventSizeKey, ::zil::sm::kEventBufferSize, ZIL_DT_LEVEL_WARNING, \
                 format __VA_OPT__(, ) __VA_ARGS__);                                          \
  } while (0)

// A refusal, always traced, in the engine's own form (no tag).
#define ZIL_SM_ERROR(format, ...)                                                        \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, format __VA_OPT__(, ) __VA_ARGS__)
