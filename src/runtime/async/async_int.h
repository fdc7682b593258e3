// Private to the asynchronous request machinery (src/runtime/async/):
// never installed, never included outside the library.
#pragma once

#include <zil/zil_async.h>
#include <zil/zil_idm.h>

#include "status_int.h"

#include "dt_log_int.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace zil::async {

using status::kInvalid;
using status::kNoMemory;
using status::kNotFound;
constexpr uint32_t kCallbackSet = status::kIncompatible;
constexpr uint32_t kAlreadyEnded = status::kBusy;
constexpr uint32_t kErrBase = status::from_errno(0);

// An op id is the pool's identifier (1..512, bits 0-12) with the slot's
// generation in bits 24-31, so an op id kept past the end of its request
// does not name the next request that gets the same slot.
constexpr uint32_t kPoolIdMask = 0x1FFFu;
constexpr uint32_t kForeignBits = 0x00FFE000u;
constexpr uint32_t kGenerationShift = 24;

// The context the families see, followed by the machinery's own words.
struct Record {
  zil_async_ctx ctx;
  // The op id this context answers to; 0 until the context is published.
  std::atomic<uint32_t> live_op_id;
  // Set once the creation reference is given up, so that withdrawing and
  // discarding, from whatever thread, give it up exactly once.
  std::atomic<uint32_t> ended;
  // What zil_async_wait returns once done (op lock): 0, or the code of a
  // request that the shut-down ended.
  uint32_t wait_result;
};

inline Record *record_of(zil_async_ctx *ctx) { return reinterpret_cast<Record *>(ctx); }

// Module state, set by zil_async_impl_init. The pool word is read by every
// call; ZIL_IDM_NO_POOL while the machinery is not started.
extern std::atomic<zil_idm_pool_hdl> g_pool;
extern std::atomic<zdmh> g_async_zdm;
extern std::atomic<zdmh> g_sync_zdm;
// Set while zil_async_impl_fini runs: jobs skip their operations and new
// requests are refused.
extern std::atomic<bool> g_stopping;

inline uint32_t pool_id_of(uint32_t op_id) { return op_id & kPoolIdMask; }

// The request behind an op id, retained; nullptr for an op id of no live
// request (withdrawn, ended, stale generation, never given).
Record *lookup_and_retain(uint32_t op_id);

// Drop one reference of a context; the last one frees it.
uint32_t release(Record *r);

// Give up the creation reference once and withdraw the op id. Returns 0,
// kAlreadyEnded when it was given up before (no reference dropped then),
// or the pool's error.
uint32_t end_request(Record *r);

// Mark a request that has no result done with wait_result and wake its
// waiters; false when it was done already. Takes the op lock.
bool settle_without_result(Record *r, uint32_t wait_result);

// The next published request after *pool_id in op-id order, retained, with
// *pool_id moved to it; nullptr at the end. Start with *pool_id 0.
Record *walk_next_and_retain(zil_idm_id *pool_id);

// Run every job queued on "ZIL Sync ZDM" so far; returns once they ran.
void run_queued_jobs();

// The pool's destructor: frees a context when its last reference goes.
void destroy_ctx(void *ctx, void *arg);

// Texts of an errno value and of a code, for the traces.
const char *errno_text(int e);
const char *code_text(uint32_t code);

// The event buffer, made when the module starts (zil_async_impl_init):
// an event trace never makes a buffer.
extern zil_dt_buffer_hdl *event_buffer;
constexpr const char *kEventBufferName = "zil.async.buffer.events";
constexpr uint32_t kEventBufferSize = 32768;

}  // namespace zil::async

// The texts traced at several sites (ZIL_DT_ERROR_TEXT entries).
#define ZIL_ASYNC_NULL_ARGUMENT "ADERROR011", "NULL argument"
#define ZIL_ASYNC_SUBMIT_FAILED \
  "ADERROR021", "Failed to submit async operation ID 0x%x opcode %d, '%s'"

// Error traces ("ERROR: <tag>: ..." into "zil.gen.buffer.errors") and
// progress traces ("<tag>: ..." into "zil.async.buffer.events", written at
// the buffers' default level).
#define ZIL_ASYNC_ERROR(tag, fmt, ...) ZIL_DT_ERROR(tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZIL_ASYNC_EVENT(tag, fmt, ...)                                                    \
  ZIL_DT_TRACE(&::zil::async::event_buffer, ::zil::async::kEventBufferName,             \
               ::zil::async::kEventBufferSize,                                            \
               ZIL_DT_LEVEL_WARNING, "%s: " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
