// zil::ScopedLock, the scoped lock of every family: what it holds when, and
// that a lock that failed is never released.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>

#include "lock_int.h"

namespace {

// An error-checking mutex, so that a second lock by its holder and an
// unlock of a mutex not held answer with an error instead of hanging.
class ErrorCheckingMutex {
 public:
  ErrorCheckingMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ErrorCheckingMutex() { pthread_mutex_destroy(&mutex_); }
  pthread_mutex_t *get() { return &mutex_; }

  // Whether the mutex is free now: it can be taken (and is given back).
  bool free() {
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    pthread_mutex_unlock(&mutex_);
    return true;
  }

 private:
  pthread_mutex_t mutex_;
};

TEST(ScopedLock, HoldsTheMutexForItsScopeOrUntilUnlock) {
  ErrorCheckingMutex m;
  {
    zil::ScopedLock hold(m.get());
    EXPECT_EQ(hold.error(), 0);
    EXPECT_EQ(pthread_mutex_lock(m.get()), EDEADLK);  // held by this thread
    EXPECT_EQ(hold.unlock(), 0);
    EXPECT_TRUE(m.free());
    EXPECT_EQ(hold.unlock(), 0);  // a second unlock releases nothing
    EXPECT_EQ(hold.lock(), 0);
    EXPECT_EQ(hold.lock(), 0);  // taking it again while held is nothing
    EXPECT_FALSE(m.free());
  }
  EXPECT_TRUE(m.free());
}

TEST(ScopedLock, ALockThatFailedHoldsAndReleasesNothing) {
  ErrorCheckingMutex m;
  ASSERT_EQ(pthread_mutex_lock(m.get()), 0);
  {
    zil::ScopedLock hold(m.get());
    EXPECT_EQ(hold.error(), EDEADLK);
    EXPECT_EQ(hold.unlock(), 0);
  }
  // Still held by the outer lock: an unlock by the failed one would have
  // freed it.
  EXPECT_EQ(pthread_mutex_lock(m.get()), EDEADLK);
  EXPECT_EQ(pthread_mutex_unlock(m.get()), 0);
}

TEST(ScopedLock, ANullMutexIsNoLock) {
  zil::ScopedLock hold(nullptr);
  EXPECT_EQ(hold.error(), 0);
  EXPECT_EQ(hold.unlock(), 0);
  EXPECT_EQ(hold.lock(), 0);
}

}  // namespace
