// Private to the library: the one scoped lock of every family. Never
// installed.
//
//   zil::ScopedLock hold(&g_list_mutex);
//   if (!found) return kNotFound;    // released on every way out
//   ...
//   hold.unlock();                   // handlers and destructors run outside
//   destroy(record);
//
// The mutex is held from construction to the end of the scope, or until
// unlock(); lock() takes it again (a wait loop that lets it go around a
// call). A null mutex is no lock at all (a pool made without one). A lock
// that failed holds nothing: it is not released, and error() tells why.
#pragma once

#include <pthread.h>

namespace zil {

class ScopedLock {
 public:
  explicit ScopedLock(pthread_mutex_t *mutex) : mutex_(mutex) { lock(); }
  ~ScopedLock() { unlock(); }
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

  // Take the mutex (again). Returns 0, or pthread_mutex_lock's error.
  int lock() {
    if (!mutex_ || held_) return 0;
    error_ = pthread_mutex_lock(mutex_);
    held_ = error_ == 0;
    return error_;
  }

  // Let the mutex go before the end of the scope; nothing when not held.
  // Returns 0, or pthread_mutex_unlock's error.
  int unlock() {
    if (!held_) return 0;
    held_ = false;
    return pthread_mutex_unlock(mutex_);
  }

  // 0, or the error of the last lock() that failed to take the mutex.
  int error() const { return error_; }

 private:
  pthread_mutex_t *mutex_;
  bool held_ = false;
  int error_ = 0;
};

}  // namespace zil
