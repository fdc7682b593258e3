// Private to the managed timers (src/runtime/mgd/): the calls into the
// host's managed-timer library (all in mgd_host.cpp), the trace forms and
// the helpers the files share; not installed.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include <zil/zil_mgd.h>

#include "dt_log_int.h"
#include "hguard_int.h"

// "ZIL-MTMR-INFO" into the family's buffer and the flag's terminals;
// "ZIL-MTMR-ERROR" into the general error buffer.
#define MGD_INFO(format, ...)                                                              \
  ZIL_DT_LOG(zil_mgd_timer_flag, &zil_mgd_timer_buff_info, ::zil::mgd::kBuffer,            \
             ::zil::mgd::kBufferSizeKey, ::zil::mgd::kBufferSize, ZIL_DT_LEVEL_INFO,        \
             "ZIL-MTMR-INFO: " format __VA_OPT__(, ) __VA_ARGS__)
#define MGD_ERROR(format, ...)                                                           \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, "ZIL-MTMR-ERROR: " format __VA_OPT__(, ) __VA_ARGS__)

namespace zil::mgd {

constexpr const char *kBuffer = "zil.mgd.buffer.events";
constexpr const char *kBufferSizeKey = "zil_mgd_timer_trace_info";
constexpr uint32_t kBufferSize = 0x10000;

constexpr uint32_t kDetached = 0;
constexpr uint32_t kCallbackMode = 1;
constexpr uint32_t kExplicitMode = 2;

// The guard of a tree's dispatch timer handler, in the tree's guard words.
struct TreeGuard {
  hguard::Entry entry;
  uintptr_t key;
};
static_assert(sizeof(TreeGuard) <= sizeof(zil_mgd_timer_tree::guard));
inline TreeGuard *guard_of(zil_mgd_timer_tree *t) { return reinterpret_cast<TreeGuard *>(t->guard); }

// The host record at the start of every element.
inline void *rec(zil_mgd_timer *t) { return t->host; }
inline void *rec(zil_mgd_timer_tree *t) { return t->host; }

// The host's managed-timer library and timestamps; each wraps the call of
// the same name (mgd_timer_ dropped), and the field reads of the record.
namespace host {
void init_parent(void *t, void *parent);
void init_leaf(void *t, void *parent, uint16_t type, uintptr_t context);
void remove(void *t);  // mgd_timer_delete
void start(void *t, uint32_t ms);
void start_jittered(void *t, uint32_t ms, uint32_t jitter);
void update(void *t, uint32_t ms);
void stop(void *t);
void set_exptime(void *t, const timespec *monotonic);
void set_context(void *t, uintptr_t context);
void set_type(void *t, uint16_t type);
void *first_expired(void *t);
void *first_running(void *t);
void *next_running(void *t);
timespec expiry(const void *t);
bool running(const void *t);
bool reached(const void *t);    // timestamp_awake of the expiry
uint64_t left_ms(const void *t);  // time_left_sleeping64 of the expiry
uintptr_t context(const void *t);
bool is_leaf(const void *t);
uint16_t type(const void *t);
}  // namespace host

// The remaining time of a host record: 1 with out set, else 0 and {0, 0}.
int remaining(const void *t, timespec *out);

// The tree lock of an element's tree: 0, or 22 (no element, no tree) or
// the mutex error.
int lock_tree(zil_mgd_timer_tree *tree);
void unlock_tree(zil_mgd_timer_tree *tree);

// Pool of elements (shared by every tree).
void *pool_take();
void pool_give(void *element);

}  // namespace zil::mgd
