// Private to the dispatch manager (src/runtime/dm/): the instance
// record, work items, the per-thread dispatch context and the helpers every
// file shares; not installed.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

#include <zil/zil_dm.h>
#include <zil/zil_hash.h>
#include <zil/zil_idm.h>
#include <zil/zil_mem.h>
#include <zil/zil_ptimer.h>
#include <zil/zil_queue.h>
#include <zil/zil_thread.h>

#include "dt_log_int.h"
#include "lock_int.h"

// Tracing, with the texts readers of the buffers expect: a tag, where there
// is one, is the first "%s" of the text itself. ZDM_ERROR writes to
// "zil.gen.buffer.errors", ZDM_EVENT to "zil.dm.buffer.events" at a level.
#define ZDM_ERROR(format, ...)                                                           \
  ZIL_DT_LOG(nullptr, &zil_gen_error_buffer, ZIL_DT_ERROR_BUFFER, ZIL_DT_ERROR_SIZE_KEY, \
             ZIL_DT_ERROR_SIZE, ZIL_DT_LEVEL_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define ZDM_EVENT(level, format, ...)                                                 \
  ZIL_DT_TRACE(&zil_dm_event_buffer, ::zil::dm::kEventBuffer, ::zil::dm::kEventBufferSize, \
               level, format __VA_OPT__(, ) __VA_ARGS__)
#define ZDM_INVALID(tag, what) ZDM_ERROR("%s invalid argument \"%s\"", tag, what)

namespace zil::dm {
constexpr const char *kEventBuffer = "zil.dm.buffer.events";
constexpr uint32_t kEventBufferSize = 32768;
}  // namespace zil::dm

namespace zil::dm {

constexpr uint32_t kNoPool = ZIL_IDM_NO_POOL;

// Instance state bits.
constexpr int16_t kStatePrivate = 0x1;
constexpr int16_t kStateDestroyPending = INT16_MIN;

// Event kinds a wait leaves in the thread's context.
constexpr uint32_t kEventNone = 0;
constexpr uint32_t kEventDescriptor = 1;
constexpr uint32_t kEventTimer = 2;

// A timer is reported once at most this much of it is left.
constexpr long kTimerEarlyNs = 200000;

// kGone: deregistered while a handler of it still runs; on no list, refused
// by every call, and freed when the last such handler has returned.
enum class TimerState : uint8_t { kIdle, kArmed, kExpired, kGone };

struct Instance;

// One record shape for every item an instance keeps; the first three words
// are the link of the list or table that holds it.
struct WorkItem {
  union {
    zil_dqueue link;  // deferred calls, messages, idle and expired timers
    struct {
      zil_hashset_link hash;  // fd table
      int fd;
    } key;
  };
  union {
    struct {
      zil_dm_exec_handler handler;
      void *data;
      uint64_t modifier;
    } call;
    struct {
      int32_t type;
      void *message;
      uint32_t argument;
    } message;
    struct {
      zil_dm_io_handler io_handler;
      zil_dm_fd_handler fd_handler;
      void *ctx;
      epoll_event event;  // requested mask and data; the data's low word is the tag
    } desc;
    struct {
      zil_dm_timer_handler handler;
      void *ctx;
      zil_ptimer expiry;
      Instance *owner;  // nullptr once deregistered: calls on it are refused
      uint64_t sequence;  // arming order, which breaks ties between equal expiries
      // Links of the armed heap: first child, next sibling, and the parent
      // (first child) or left sibling (others).
      WorkItem *child;
      WorkItem *sibling;
      WorkItem *prev;
      uint32_t running;  // handlers of this timer running now
      TimerState state;
    } timer;
  };
};

struct Instance {
  Instance *next;  // process-wide instance list
  const char *name;
  std::atomic<int16_t> state;  // written under the mutex, read anywhere
  uint16_t fd_generation;
  zdmh self;
  int32_t busy;  // threads inside zil_dm_wait; destroy waits for 0
  zil_hashset *fds;
  zil_thread_attr *thread_attr;
  int16_t min_wait, max_wait, max;  // min_wait 0: no pool
  zil_dm_wait_fn wait_fn;
  zil_dm_dispatch_fn dispatch_fn;
  int16_t waiting, threads;
  zil_dqueue calls;  // new at the head, oldest at the tail
  zil_dqueue messages;
  uint32_t message_registered;
  void *message_handler;
  void *message_ctx;
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // busy or threads dropped while destroy is pending
  zil_mem_chunk_hdl items;
  int epfd;
  int pipe_rd, pipe_wr;
  epoll_event pipe_event;  // the read end's one-shot registration, for re-arming
  zil_dqueue idle_timers, expired_timers;
  WorkItem *armed;  // root of the armed heap: the earliest expiry
  uint64_t arm_sequence;
  WorkItem *timed_waiter;  // the armed timer some waiting thread times out on
  bool mutex_made, cond_made;
};

// zdm_thread_ctx: one per thread that ever waited, under zdm_key.
struct ThreadCtx {
  zdmh instance;
  uint32_t xd_code;
  uint32_t xd_id;
  uint32_t kind;
  epoll_event event;
};

inline bool debug_on() {
  return std::atomic_ref<uint32_t>(zdm_debug_enabled).load(std::memory_order_relaxed) != 0;
}

inline bool destroy_pending(const Instance *inst) {
  return inst->state.load(std::memory_order_acquire) & kStateDestroyPending;
}

// ---- rings of zil_dqueue elements, inline on the hot paths ----

inline void ring_init(zil_dqueue *head) { head->next = head->prev = head; }
inline bool ring_empty(const zil_dqueue *head) { return head->next == head; }

inline void ring_push_front(zil_dqueue *head, zil_dqueue *elem) {
  elem->next = head->next;
  elem->prev = head;
  head->next->prev = elem;
  head->next = elem;
}

inline void ring_push_back(zil_dqueue *head, zil_dqueue *elem) { ring_push_front(head->prev, elem); }

inline void ring_unlink(zil_dqueue *elem) {
  elem->prev->next = elem->next;
  elem->next->prev = elem->prev;
  elem->next = elem->prev = elem;
}

// The item at the back (the oldest for queues filled at the front), unlinked;
// nullptr when empty.
inline WorkItem *ring_take_back(zil_dqueue *head) {
  if (ring_empty(head)) return nullptr;
  zil_dqueue *elem = head->prev;
  ring_unlink(elem);
  return reinterpret_cast<WorkItem *>(elem);
}

// ---- locks, handles and items ----

// The instance's mutex, a failure traced. Only a callee that lets go of the
// mutex its caller holds and takes it back (the platform wait) uses these;
// every other site holds it with an InstanceLock.
void lock(Instance *inst);
void unlock(Instance *inst);

// The instance's mutex for a scope (zil::ScopedLock), or until unlock();
// lock() takes it again. Failures are traced as lock() and unlock() trace.
class InstanceLock {
 public:
  explicit InstanceLock(Instance *inst);
  ~InstanceLock() { unlock(); }
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;
  void lock();
  void unlock();

 private:
  zil::ScopedLock hold_;
};

// The instance of a handle, retained; nullptr for an unknown handle.
Instance *retain(zdmh h);
void release(zdmh h);

// Holds a retained instance for a scope.
class Ref {
 public:
  explicit Ref(zdmh h) : h_(h), inst_(retain(h)) {}
  ~Ref() {
    if (inst_) release(h_);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Instance *get() const { return inst_; }
  Instance *operator->() const { return inst_; }
  explicit operator bool() const { return inst_ != nullptr; }

 private:
  zdmh h_;
  Instance *inst_;
};

// The calling thread's dispatch context, or nullptr; the second makes it on
// first use (nullptr: no memory).
ThreadCtx *thread_ctx();
ThreadCtx *thread_ctx_make();

// Work items; the caller holds the instance mutex.
WorkItem *zil_dm_chunk_malloc(Instance *inst);
void zil_dm_chunk_free(Instance *inst, WorkItem *item);
void zil_dm_list_free(Instance *inst, zil_dqueue *head);

// ---- deferred calls and the self-pipe (dm_execute.cpp) ----

// Queue a deferred call (NULL handler: a no-op that only wakes a thread);
// the caller holds the instance mutex. Returns 0, 12 or the write's errno.
int zil_dm_execute_internal(Instance *inst, zil_dm_exec_handler handler, void *data,
                            uint64_t modifier);
int zil_dm_pf_sched_handler(Instance *inst, int wake);
int zil_dm_pf_stop_threads(Instance *inst);
// Re-arm the pipe's read end for one more wake-up; 0 or errno.
int rearm_pipe(Instance *inst);
void zdm_local_pipe_handler(zdmh dm, int fd, uint32_t cond, void *ctx);
// The pipe handler's body for a caller that holds a reference.
void run_deferred_calls(Instance *inst, ThreadCtx *tc);

// ---- the epoll set and the wait (dm_loop.cpp) ----

int zil_dm_pf_init(Instance *inst, int native);
void zil_dm_pf_cleanup(Instance *inst);
int zil_dm_pf_wait(Instance *inst, ThreadCtx *tc);
int zil_dm_pf_wait_blocking(Instance *inst, ThreadCtx *tc, int blocking);
int zil_dm_pf_dispatch(Instance *inst, ThreadCtx *tc);
int zil_dm_pf_event_available(const ThreadCtx *tc);
void zil_dm_pf_wait_destroy_postamble(Instance *inst, ThreadCtx *tc);
// zil_dm_wait and zil_dm_dispatch for a caller that holds a reference.
int wait_retained(Instance *inst, zdmh dm);
int dispatch_retained(Instance *inst, zdmh dm);

// ---- descriptors (dm_fd.cpp) ----

int fd_register(zdmh dm, int fd, uint32_t cond, zil_dm_fd_handler fd_handler,
                zil_dm_io_handler io_handler, void *ctx);
// The fd table's callbacks: entries are keyed by descriptor number.
uint32_t zdm_fd_hash(const void *item, uintptr_t context);
uint32_t zdm_fd_equal(const void *probe, const void *item, uintptr_t context);
// Remove and free every entry, and the table.
void fd_table_free(Instance *inst);
// The entry of a descriptor, or nullptr; the caller holds the mutex.
WorkItem *fd_find(Instance *inst, int fd);

// ---- host message-transport queues (dm_kbq.cpp) ----

// Free the registration records still held by the fd table; for the
// instance's last reference only.
void kbq_records_free(Instance *inst);

// ---- timers (dm_timer.cpp); the caller holds the mutex ----

WorkItem *armed_first(const Instance *inst);
// Move the first armed timer to the expired list.
void expire_first(Instance *inst);
// Move the first expired timer to the idle list; nullptr when there is none.
WorkItem *take_expired(Instance *inst);
// Count a handler of timer t as running, and its end; the end frees a timer
// that was deregistered meanwhile once no handler of it is left.
void handler_starts(WorkItem *t);
void handler_ended(Instance *inst, WorkItem *t);
void timers_free(Instance *inst);

}  // namespace zil::dm
