// Mutex and condition-variable wrappers. A non-preemptive thread must not
// keep the other non-preemptive threads out while it waits.
#include "thread_int.h"

#include <cerrno>

namespace {

// Runs one POSIX wait; a non-preemptive caller gives the scheduling locks
// up for it and takes them back before the mutex, so it never waits for
// the scheduler while holding a mutex that another thread may need.
template <typename Wait>
int wait_descheduled(pthread_mutex_t *mutex, Wait wait) {
  if (!zil_thread_is_non_preemptive()) return wait();
  zil::thread::release_sched_locks();
  const int rc = wait();
  // Only a wait that returned 0 or timed out holds the mutex again; after
  // any other failure the mutex is not ours to let go.
  const bool holds_mutex = rc == 0 || rc == ETIMEDOUT;
  if (holds_mutex) pthread_mutex_unlock(mutex);
  zil::thread::acquire_sched_locks();
  if (holds_mutex) pthread_mutex_lock(mutex);
  return rc;
}

}  // namespace

int zil_thread_mutexattr_init(pthread_mutexattr_t *attr) {
  if (!attr) return EINVAL;
  return pthread_mutexattr_init(attr);
}

int zil_thread_mutexattr_settype(pthread_mutexattr_t *attr, int kind) {
  if (!attr || (kind != PTHREAD_MUTEX_NORMAL && kind != PTHREAD_MUTEX_ERRORCHECK)) return EINVAL;
  return pthread_mutexattr_settype(attr, kind);
}

int zil_thread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared) {
  if (!attr) return EINVAL;
  return pthread_mutexattr_setpshared(attr, pshared);
}

int zil_thread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
  if (!mutex) return EINVAL;
  return pthread_mutex_init(mutex, attr);
}

int zil_thread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  if (!cond || !mutex) return EINVAL;
  return wait_descheduled(mutex, [&] { return pthread_cond_wait(cond, mutex); });
}

int zil_thread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                              const struct timespec *deadline) {
  if (!cond || !mutex || !deadline) return EINVAL;
  return wait_descheduled(mutex, [&] { return pthread_cond_timedwait(cond, mutex, deadline); });
}
