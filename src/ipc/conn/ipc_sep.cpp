// Signal endpoints: a shared block of pending bits with its condition, and
// the detached thread of this process that waits on it and posts the
// channel's event handler.
#include <pthread.h>
#include <time.h>

#include <atomic>

#include <zil/zil_ipc.h>
#include <zil/zil_mem.h>
#include <zil/zil_shm.h>
#include <zil/zil_thread.h>

#include "conn_int.h"
#include "ipc_trace_int.h"

// The signal thread's own record: it outlives the zil_sep when a destroy
// stops waiting for a thread that does not answer (a handler running inline).
struct zil_sep_run {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint16_t running;              // under mutex
  std::atomic<int> refs;         // the thread and the zil_sep
  std::atomic<bool> abandoned;   // the block may be gone: touch it no more
  zil_sep_shm *block;
  zdmh dm;
  zil_dm_exec_handler handler;
  uintptr_t data;
  uint16_t ep_id;
};

namespace {

using zil::ipc::kSepDestroying;
using zil::ipc::kSepLive;
using zil::ipc::shared;

constexpr auto kMem = ZIL_MEM_IPC;
constexpr int kDestroyWaits = 10;
constexpr long kDestroyWaitNs = 100 * 1000 * 1000L;

void run_release(zil_sep_run *run) {
  if (run->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pthread_mutex_destroy(&run->mutex);
  pthread_cond_destroy(&run->cond);
  zil_named_free(run);
}

uint32_t block_state(zil_sep_shm *b) { return shared(b->state).load(std::memory_order_acquire); }

void *condvar_thread_main(void *arg) {
  auto *run = static_cast<zil_sep_run *>(arg);
  zil_sep_shm *b = run->block;
  bool locked = pthread_mutex_lock(&b->mutex) == 0;
  while (locked) {
    if (block_state(b) == kSepDestroying) break;
    if (shared(b->pending).load(std::memory_order_acquire) != 0) {
      if (run->dm != 0) {
        if (zil_dm_execute(run->dm, run->handler, reinterpret_cast<void *>(run->data), 0) != 0)
          ZIL_IPC_ERROR("condvar_thread_main", "zil_dm_execute failed", 0);
      } else {
        pthread_mutex_unlock(&b->mutex);
        run->handler(0, reinterpret_cast<void *>(run->data), 0);
        if (run->abandoned.load(std::memory_order_acquire)) {
          locked = false;
          break;
        }
        pthread_mutex_lock(&b->mutex);
        if (block_state(b) == kSepDestroying) break;
        if (shared(b->pending).load(std::memory_order_acquire) != 0) continue;
      }
    }
    const int rc = zil_thread_cond_wait(&b->cond, &b->mutex);
    if (rc != 0) {
      ZIL_IPC_ERROR("condvar_thread_main", "zil_thread_cond_wait failed", rc);
      break;
    }
  }
  if (locked) {
    ZIL_IPC_TRACE("[SIG%d] %s 0x%x", run->ep_id, "CVT: exited loop st=", block_state(b));
    pthread_mutex_unlock(&b->mutex);
  }
  pthread_mutex_lock(&run->mutex);
  run->running = 0;
  pthread_cond_broadcast(&run->cond);
  pthread_mutex_unlock(&run->mutex);
  run_release(run);
  return nullptr;
}

}  // namespace

extern "C" {

uint32_t zil_sep_shm_init_once(zil_sep_shm *block) {
  if (!block) return EINVAL;
  block->state = 0;
  block->pending = 0;
  uint32_t rc = zil_init_shared_mutex(&block->mutex);
  if (rc != 0) {
    ZIL_IPC_ERROR("zil_sep_shm_init_once", "zil_init_shared_mutex fail", rc);
    return rc;
  }
  rc = zil_init_shared_condvar(&block->cond);
  if (rc != 0) ZIL_IPC_ERROR("zil_sep_shm_init_once", "zil_init_shared_condvar fail", rc);
  return rc;
}

void zil_sep_init_once(zil_sep *sep) {
  if (sep) *sep = zil_sep{};
}

uint32_t zil_sep_init(uint16_t ep_id, zil_sep *sep, zil_sep_shm **word, zil_sep_shm *block, zdmh dm,
                      zil_dm_exec_handler handler, void *data) {
  if (!sep || !word || !block || !handler || sep->run) return EINVAL;
  if (block_state(block) != 0) {
    const uint32_t old = zil_sep_get_signals(block);
    ZIL_IPC_TRACE("%s: epid:%d, flags=0x%x", "zil_sep_init", ep_id, old);
  } else {
    shared(block->pending).store(0, std::memory_order_release);
  }
  auto *run = static_cast<zil_sep_run *>(_zil_named_tcalloc(1, sizeof(zil_sep_run), kMem));
  if (!run) return ENOMEM;
  new (run) zil_sep_run{};
  pthread_mutex_init(&run->mutex, nullptr);
  pthread_cond_init(&run->cond, nullptr);
  run->running = 1;
  run->refs.store(2);
  run->block = block;
  run->dm = dm;
  run->handler = handler;
  run->data = reinterpret_cast<uintptr_t>(data);
  run->ep_id = ep_id;
  *word = block;
  *sep = zil_sep{ep_id, dm, handler, run->data, word, run};
  // This thread is to be the block's one waiter, but a previous owner may
  // have died waiting on its condition (a restart or an adoption): with
  // that waiter left in it, the C library may lose the next signals meant
  // for the new one, or block a signaller for ever. So the condition starts
  // afresh before the new waiter can be signalled: signallers hold the
  // block's mutex, as this does. (Destroying it first would wait for the
  // dead.) The block is live before the thread can look at it.
  pthread_mutex_lock(&block->mutex);
  const uint32_t init = zil_init_shared_condvar(&block->cond);
  if (init == 0) shared(block->state).store(kSepLive, std::memory_order_release);
  pthread_mutex_unlock(&block->mutex);
  if (init != 0) {
    ZIL_IPC_ERROR("zil_sep_init", "zil_init_shared_condvar fail", init);
    *word = nullptr;
    *sep = zil_sep{};
    run->refs.store(1);
    run_release(run);
    return init;
  }
  pthread_t thread;
  const int rc = zil_thread_create(&thread, nullptr, condvar_thread_main, run, "ZIL IPC Condvar Thread", 0);
  if (rc != 0) {
    ZIL_IPC_ERROR("zil_sep_init", "zil_thread_create condvar thread failed", rc);
    shared(block->state).store(0, std::memory_order_release);
    *word = nullptr;
    sep->run = nullptr;
    run->refs.store(1);
    run_release(run);
    return static_cast<uint32_t>(rc);
  }
  zil_thread_detach(thread);
  return 0;
}

uint32_t zil_sep_open(zil_sep *, zil_sep_shm **word, zil_sep_shm *block) {
  if (!word || !block) return EINVAL;
  pthread_mutex_lock(&block->mutex);
  const uint32_t st = block_state(block);
  if (st == kSepLive) *word = block;
  pthread_mutex_unlock(&block->mutex);
  if (st == kSepLive) return 0;
  ZIL_IPC_TRACE("[SIG] %s 0x%x", "SEP shm state=", st);
  return EAGAIN;
}

void zil_sep_close(zil_sep *, zil_sep_shm **word) {
  if (word) *word = nullptr;
}

uint32_t zil_sep_signal(zil_sep_shm **word, uint32_t bits) {
  zil_sep_shm *b = word ? *word : nullptr;
  if (!b) return 0;
  if ((shared(b->pending).load(std::memory_order_acquire) & bits) == bits) return 0;
  uint32_t rc = 0;
  pthread_mutex_lock(&b->mutex);
  if (block_state(b) == kSepLive) {
    shared(b->pending).fetch_or(bits, std::memory_order_acq_rel);
    rc = static_cast<uint32_t>(pthread_cond_signal(&b->cond));
    if (rc != 0) {
      ZIL_IPC_ERROR("zil_sep_signal", "Signaling to remote sep failed", rc);
      ZIL_IPC_ERROR("zil_sep_signal", "zil_thread_cond_signal failed", rc);
    }
  }
  pthread_mutex_unlock(&b->mutex);
  return rc;
}

uint32_t zil_sep_get_signals(zil_sep_shm *block) {
  return block ? shared(block->pending).exchange(0, std::memory_order_acq_rel) : 0;
}

void zil_sep_destroy(zil_sep *sep) {
  if (!sep || !sep->run) return;
  zil_sep_run *run = sep->run;
  zil_sep_shm *b = run->block;
  pthread_mutex_lock(&b->mutex);
  if (block_state(b) == kSepLive) {
    shared(b->state).store(kSepDestroying, std::memory_order_release);
    ZIL_IPC_TRACE("[SIG%d] %s", sep->ep_id, "SEP_DESTROY: signaling CVT");
    const int rc = pthread_cond_signal(&b->cond);
    if (rc != 0) ZIL_IPC_ERROR("zil_sep_destroy", "zil_thread_cond_signal failed", rc);
  }
  pthread_mutex_unlock(&b->mutex);
  const timespec pause{0, 5 * 1000 * 1000L};
  nanosleep(&pause, nullptr);
  pthread_mutex_lock(&run->mutex);
  for (int i = 0; i < kDestroyWaits && run->running; ++i) {
    ZIL_IPC_TRACE("[SIG%d] %s", sep->ep_id, "SEP_DESTROY: waiting for CVT to signal me");
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kDestroyWaitNs;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    const int rc = zil_thread_cond_timedwait(&run->cond, &run->mutex, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) ZIL_IPC_ERROR("zil_sep_destroy", "zil_thread_cond_wait failed", rc);
  }
  // A thread still running keeps its record; it leaves the block alone.
  if (run->running) run->abandoned.store(true, std::memory_order_release);
  pthread_mutex_unlock(&run->mutex);
  shared(b->state).store(0, std::memory_order_release);
  if (sep->shm) *sep->shm = nullptr;
  sep->run = nullptr;
  run_release(run);
}

}  // extern "C"
