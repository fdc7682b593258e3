// Scheduling service stand-in. The process scheduling lock is the one
// scheduling lock: a non-preemptive thread takes it when it joins, holds it
// while it runs, gives it up around blocking calls and when it ends. The
// lock is handed to whichever waiter wakes first; counters and the holder
// are kept for the control header.
#include <morv/nrt.h>
#include <morv/nrt_ctl.h>

#include <condition_variable>
#include <mutex>

struct nrt_tib {
  bool joined = false;
};

namespace {

// Never destroyed: a non-preemptive thread that ends after main has
// returned (a detached worker) still leaves the service through them.
std::mutex &g_mutex = *new std::mutex;
std::condition_variable &g_changed = *new std::condition_variable;  // any change of the lock's state

// All guarded by g_mutex.
bool g_proc_joined = false;
nrt_proc_attr g_proc_attr;
bool g_fail_proc = false;
bool g_fail_thread = false;
const nrt_tib *g_holder = nullptr;
uint32_t g_acquisitions = 0;
uint32_t g_releases = 0;
uint32_t g_waiters = 0;
uint32_t g_threads = 0;

void take(std::unique_lock<std::mutex> &hold, const nrt_tib *me) {
  if (g_holder == me) return;
  ++g_waiters;
  g_changed.notify_all();
  g_changed.wait(hold, [] { return g_holder == nullptr; });
  --g_waiters;
  g_holder = me;
  ++g_acquisitions;
  g_changed.notify_all();
}

void give(const nrt_tib *me) {
  if (g_holder != me) return;
  g_holder = nullptr;
  ++g_releases;
  g_changed.notify_all();
}

// Leaves the service when the thread ends, so a thread that ends while it
// runs does not keep the others out.
struct Membership {
  nrt_tib tib;
  ~Membership() {
    if (!tib.joined) return;
    std::lock_guard<std::mutex> hold(g_mutex);
    give(&tib);
    tib.joined = false;
    --g_threads;
  }
};

thread_local Membership t_member;

nrt_tib *self() { return t_member.tib.joined ? &t_member.tib : nullptr; }

}  // namespace

int nrt_is_proc_init(void) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_proc_joined ? 1 : 0;
}

void nrt_proc_attr_init(nrt_proc_attr *attr) {
  if (attr) attr->max_threads = NRT_PROC_DEFAULT_MAX_THREADS;
}

int nrt_init_proc(const nrt_proc_attr *attr) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (!attr || attr->max_threads == 0 || g_fail_proc) return 0;
  if (!g_proc_joined) {
    g_proc_attr = *attr;
    g_proc_joined = true;
  }
  return 1;
}

void nrt_thread_attr_init(nrt_thread_attr *attr) {
  if (attr) attr->magic = NRT_THREAD_ATTR_MAGIC;
}

int nrt_init_thread(const nrt_thread_attr *attr) {
  std::unique_lock<std::mutex> hold(g_mutex);
  if (!g_proc_joined || !attr || attr->magic != NRT_THREAD_ATTR_MAGIC || g_fail_thread) return 0;
  nrt_tib *me = &t_member.tib;
  if (!me->joined) {
    if (g_threads >= g_proc_attr.max_threads) return 0;
    me->joined = true;
    ++g_threads;
  }
  take(hold, me);
  return 1;
}

nrt_tib *nrt_get_tib_ptr(uint32_t thread) { return thread == 0 ? self() : nullptr; }

void nrt_before_yield(void) { nrt_release_locks_before_yield(0, 1); }

void nrt_after_yield(void) { nrt_acquire_locks_after_yield(0, 1); }

int nrt_release_locks_before_yield(uint32_t thread, uint32_t process_lock) {
  const nrt_tib *me = self();
  if (thread != 0 || !me) return -1;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (process_lock) give(me);
  return 0;
}

int nrt_acquire_locks_after_yield(uint32_t thread, uint32_t process_lock) {
  const nrt_tib *me = self();
  if (thread != 0 || !me) return -1;
  std::unique_lock<std::mutex> hold(g_mutex);
  if (process_lock) take(hold, me);
  return 0;
}

int nrt_acquire_process_lock(void) { return nrt_acquire_locks_after_yield(0, 1); }

int nrt_sched_may_yield(void) {
  const nrt_tib *me = self();
  std::lock_guard<std::mutex> hold(g_mutex);
  return me && g_holder == me && g_waiters > 0 ? 1 : 0;
}

int nrt_sched_yield(void) {
  const nrt_tib *me = self();
  std::unique_lock<std::mutex> hold(g_mutex);
  if (!me || g_holder != me) return -1;
  if (g_waiters == 0) return 0;
  const uint32_t taken = g_acquisitions;
  give(me);
  // Only take it back once another thread has had its turn (or gave up waiting).
  g_changed.wait(hold, [taken] { return g_acquisitions != taken || g_waiters == 0; });
  take(hold, me);
  return 0;
}

void host_nrt_fail_init_proc(int on) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_fail_proc = on != 0;
}

void host_nrt_fail_init_thread(int on) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_fail_thread = on != 0;
}

void host_nrt_lock_state(host_nrt_lock_info *out) {
  if (!out) return;
  std::lock_guard<std::mutex> hold(g_mutex);
  *out = {g_holder, g_acquisitions, g_releases, g_waiters, g_threads};
}

int host_nrt_holds_lock(void) {
  const nrt_tib *me = self();
  std::lock_guard<std::mutex> hold(g_mutex);
  return me && g_holder == me ? 1 : 0;
}

void host_nrt_wait_for_waiters(uint32_t count) {
  std::unique_lock<std::mutex> hold(g_mutex);
  g_changed.wait(hold, [count] { return g_waiters >= count; });
}
