// Private to the ipc_debug family: what zil_ipc_debug and the channel
// dumps share. Never installed.
//
// The dumps may run in a process that is on no channel, over a control
// block another process may have damaged: every figure read from it is
// bounded before it indexes or sizes anything, no segment is created, and
// a lock of the channel is waited for a bounded time only.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <zil/zil_ipc.h>

#include "ipc_int.h"

namespace zil::ipc_debug {

// Take a mutex of a channel, waiting at most a few seconds. Returns false
// (nothing held) when it cannot be taken.
bool lock_for(pthread_mutex_t *mutex);

// Print the pools block of a control block, under its fc_lock.
// Returns: 0; 0xA0000010 fc_lock not free in time (nothing printed).
uint32_t print_pools(zil_ipc_shm_ctx *cb);

// Print the rings of a channel's live endpoints (caller holds ipc_mutex).
// name is the channel's name, heap the channel's heap opened in this
// process (0: none), ctx this process's context on the channel or NULL.
void print_rings(zil_ipc_shm_ctx *cb, const char *name, uint32_t level, uint32_t heap,
                 zil_ipc_proc_ctx *ctx);

// Whether a shared-memory object of this name exists (it is not created).
bool segment_exists(const char *name);

}  // namespace zil::ipc_debug
