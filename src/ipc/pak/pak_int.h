// Private to the packet family (src/ipc/pak/pak_*.cpp): its traces, the
// process-wide state and the bounds helpers every file shares; not installed.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <zil/zil_pak.h>

#include "dt_log_int.h"
#include "status_int.h"

// Failures go to "zil.gen.buffer.errors" as "ZIL-PAK-ERROR: ...". An
// argument failure appends the operation's words to "invalid arguments", a
// failure for lack of room or memory to "memory allocation failure", both
// without a blank.
#define PAK_ERROR(format, ...)                                                           \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, "ZIL-PAK-ERROR: " format __VA_OPT__(, ) __VA_ARGS__)
#define PAK_INVALID(words) PAK_ERROR("invalid arguments%s", words)
#define PAK_NO_MEMORY(words) PAK_ERROR("memory allocation failure%s", words)

// Events go to "zil.pak.buffer.events" when zil_pak_trace_level is at least
// their level (0: always), written at the warning level so that a buffer at
// its default level keeps them.
#define PAK_EVENT(level, format, ...)                                                       \
  do {                                                                                      \
    if (::zil::pak::events_on(level)) {                                                     \
      ::zil::pak::make_event_buffer();                                                      \
      ZIL_DT_TRACE(&zil_pak_event_buffer, ::zil::pak::kEventBuffer, ::zil::pak::kEventSize, \
                   ZIL_DT_LEVEL_WARNING, "ZIL-PAK-EVENT: " format __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                       \
  } while (0)

namespace zil::pak {

constexpr const char *kEventBuffer = "zil.pak.buffer.events";
constexpr uint32_t kEventSize = 16384;

constexpr uint32_t kAlways = 0;
constexpr uint32_t kChanges = 1;  // L1: operations that change packets or queues
constexpr uint32_t kGetters = 2;  // L2: also getters, reads and checks

inline bool events_on(uint32_t level) {
  return level == kAlways || __atomic_load_n(&zil_pak_trace_level, __ATOMIC_RELAXED) >= level;
}

// The family has no start of its own: its buffer is made by the first event
// that its level lets through (a failed making is not retried for a while).
inline void make_event_buffer() {
  if (__atomic_load_n(&zil_pak_event_buffer, __ATOMIC_ACQUIRE) == nullptr)
    ::zil::dt::buffer_get(&zil_pak_event_buffer, kEventBuffer, nullptr, kEventSize);
}

constexpr uint32_t kNames = 4;

// Guards the registered parameters and the writers of the context table.
extern pthread_mutex_t g_mutex;

// The registered parameters, NULL until registration; published once with
// release order, read with acquire.
const zil_pak_params *params();

// Where a position lies: its byte offset from the datagram start and the
// bytes from there to the datagram's end.
struct Span {
  uint32_t at;
  uint32_t room;
};

// The position of offset name (below 4, checked by the caller) plus off
// bytes, computed on byte offsets from the datagram start so that no pointer
// arithmetic can wrap. Traces and returns 0xA0000016 for an unset offset or
// a position outside the datagram.
uint32_t position(const zil_pak *pak, uint32_t name, uint32_t off, Span *out);

// Copies between the datagram and a caller's buffer at a checked position:
// min(len, room) bytes; returns the count.
uint32_t copy_out(const zil_pak *pak, Span s, void *buf, uint32_t len);
uint32_t copy_in(zil_pak *pak, Span s, const void *buf, uint32_t len);

// The byte offset of offset name from the datagram start (the offset is set).
inline uint32_t offset_of(const zil_pak *pak, uint32_t name) {
  return static_cast<uint32_t>(pak->offset[name] - pak->offset[0]);
}

// A new packet of len bytes (1..65535, checked by the caller); NULL when no
// block can be had.
zil_pak *allocate(uint32_t len);

// The context blocks of a packet.
struct CtxBlock {
  CtxBlock *link;  // zil_queue link
  uint32_t id;
  uint32_t length;  // bytes last stored
  uint32_t room;    // bytes of data, the kind's size when the block was made
  unsigned char data[];
};

// Frees every context block of a packet.
void free_contexts(zil_pak *pak);

}  // namespace zil::pak
