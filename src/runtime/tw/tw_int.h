// Private to the timer wheel (src/runtime/tw/): the wheel record and the
// helpers its files share; not installed.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include <zil/zil_dm.h>
#include <zil/zil_tw.h>

#include "dt_log_int.h"
#include "hguard_int.h"

// Events at a level into "zil.time.buffer.events"; failures into the
// general error buffer, the site tag being the first "%s" of the text.
#define TW_EVENT(level, format, ...)                                                      \
  ZIL_DT_LOG(nullptr, &zil_time_event_buffer, ::zil::tw::kEventBuffer,                    \
             ::zil::tw::kEventSizeKey, ::zil::tw::kEventSize, level,                      \
             format __VA_OPT__(, ) __VA_ARGS__)
#define TW_ERROR(format, ...)                                                            \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define TW_INVALID(tag, what) TW_ERROR("%s invalid argument \"%s\"", tag, what)
#define TW_WRONG_MODE(tag) TW_ERROR("%s wheel in wrong mode for operation", tag)

namespace zil::tw {

constexpr const char *kEventBuffer = "zil.time.buffer.events";
constexpr const char *kEventSizeKey = "zil.time.buffer.events.size";
constexpr uint32_t kEventSize = 32768;

// Wheel flags.
constexpr uint32_t kInitialised = 0x01;
constexpr uint32_t kTyped = 0x10;
constexpr uint32_t kCallback = 0x20;
constexpr uint32_t kCatchUp = 0x80;

}  // namespace zil::tw

// A slot head is a basic timer whose word is unused; an empty slot points
// to itself.
using TwLink = zil_tw_basic_timer;

struct zil_tw_wheel {
  uint32_t levels;
  uint32_t slots;
  uint32_t slot_bits;
  uint32_t slot_mask;
  uint32_t granularity;
  uint32_t granularity_shift;
  uint32_t max_types;
  uint32_t type_mask;     // granularity - 1 in typed mode, 0 in callback mode
  uint32_t expiry_shift;  // where the expiry tick starts in a timer's word
  uint32_t flags;
  uint32_t tick;       // written under the mutex, read atomically by zil_tw_*_remaining
  uint32_t tick_mask;  // 0xFFFFFFFF >> granularity_shift: the expiry in a word is exact
  TwLink **level_table;
  zil_tw_type_handler global_handler;
  zil_tw_handler_entry *handler_table;  // max_types entries, or NULL
  pthread_mutex_t mutex;
  zdmh zdm;                  // 0 while not attached
  zil_dm_timer zdm_timer;
  timespec interval;         // the delay the dispatch timer was last armed with
  timespec last_tick_time;   // monotonic instant of the last arming
  zil::hguard::Entry guard;  // the dispatch timer's context is guard_key
  uintptr_t guard_key;
};

namespace zil::tw {

// The handler of a typed timer's type, looked up with the wheel locked;
// traces as zil_tw_get_handler does.
zil_tw_type_handler handler_locked(zil_tw_wheel *w, uint8_t type);

// Release the handler table (the wheel is being destroyed).
void table_free(zil_tw_wheel *w);

}  // namespace zil::tw
