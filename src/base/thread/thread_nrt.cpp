// The thread wrappers' calls into the host scheduling service.
#include "thread_int.h"

#include <morv/nrt.h>

#include <cerrno>

namespace zil::thread {

// Wraps the host scheduling service for the thread family and turns its answers into plain
// results. The process has to join before its threads do, and join_nrt_thread does not check this
// itself; joining the process again succeeds without a second initialisation.
bool is_nrt_process() { return nrt_is_proc_init() != 0; }

bool join_nrt_process() {
  if (is_nrt_process()) return true;
  nrt_proc_attr attr;
  nrt_proc_attr_init(&attr);
  return nrt_init_proc(&attr) != 0;
}

bool join_nrt_thread() {
  nrt_thread_attr attr;
  nrt_thread_attr_init(&attr);
  return nrt_init_thread(&attr) != 0;
}

void take_process_lock() { nrt_acquire_process_lock(); }

// 0: the calling thread; 1: the process scheduling lock included.
void release_sched_locks() { nrt_release_locks_before_yield(0, 1); }
// Must name the same locks as release_sched_locks, since wait_descheduled pairs the two around a
// wait.
void acquire_sched_locks() { nrt_acquire_locks_after_yield(0, 1); }

}  // namespace zil::thread

int zil_thread_is_non_preemptive(void) { return nrt_get_tib_ptr(0) ? 1 : 0; }

void zil_thread_before_deschedule(void) { nrt_before_yield(); }

void zil_thread_after_reschedule(void) { nrt_after_yield(); }

int zil_thread_may_yield(void) { return nrt_sched_may_yield(); }

int zil_thread_yield(void) { return nrt_sched_yield(); }

int zil_thread_check_and_suspend(void) { return EOPNOTSUPP; }
