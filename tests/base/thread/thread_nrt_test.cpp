// Non-preemptive threads: the scheduling lock of the host stand-in lets one
// of them run at a time, and every wait of the library must give it up.
#include <zil/zil_thread.h>

#include <morv/host_ctl.h>
#include <morv/nrt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "zil_testing.h"

namespace {

// The adopted main thread keeps its record as long as it lives.
ZIL_TEST_SUITE_KEEPS(ThreadNrt, zil::test::mem_bit(ZIL_MEM_THREAD));
ZIL_TEST_SUITE_KEEPS(ThreadNrtWait, zil::test::mem_bit(ZIL_MEM_THREAD));

host_nrt_lock_info lock_state() {
  host_nrt_lock_info info{};
  host_nrt_lock_state(&info);
  return info;
}

// Non-preemptive attributes for the test.
struct NpAttr {
  zil_thread_attr a{};
  NpAttr() {
    EXPECT_EQ(zil_thread_attr_init(&a), 0);
    EXPECT_EQ(zil_thread_attr_setsched_mode(&a, ZIL_THREAD_SCHED_NON_PREEMPTIVE), 0);
  }
  ~NpAttr() { zil_thread_attr_destroy(&a); }
};

// A one-way latch for threads that may not use the library's waits.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> hold(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return open; });
  }
};

struct Seen {
  int non_preemptive = -1;
  int holds_lock = -1;
  std::string name;
  char os_name[16] = {};
};

void *observe(void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  seen->non_preemptive = zil_thread_is_non_preemptive();
  seen->holds_lock = host_nrt_holds_lock();
  seen->name = zil_thread_get_name();
  pthread_getname_np(pthread_self(), seen->os_name, sizeof seen->os_name);
  return arg;
}

void *must_not_run(void *) {
  ADD_FAILURE() << "the start function ran";
  return nullptr;
}

}  // namespace

TEST(ThreadNrt, NonPreemptiveCreateJoinsTheProcessAndRunsHoldingTheLock) {
  EXPECT_EQ(nrt_is_proc_init(), 0);
  NpAttr attr;
  Seen seen;
  pthread_t t;
  ASSERT_EQ(zil_thread_create(&t, &attr.a, observe, &seen, "np-worker", 7), 0);
  void *result = nullptr;
  pthread_join(t, &result);
  EXPECT_EQ(result, &seen);
  EXPECT_EQ(nrt_is_proc_init(), 1);
  EXPECT_EQ(seen.non_preemptive, 1);
  EXPECT_EQ(seen.holds_lock, 1);
  EXPECT_STREQ(seen.os_name, "np-worker");
  EXPECT_EQ(seen.name, "") << "the host starts these threads: they get no record";
  EXPECT_EQ(zil_thread_is_non_preemptive(), 0);

  const host_nrt_lock_info after = lock_state();
  EXPECT_EQ(after.holder, nullptr) << "an ending thread gives the lock up";
  EXPECT_EQ(after.threads, 0u);
  EXPECT_EQ(after.acquisitions, 1u);
  EXPECT_EQ(after.releases, 1u);
}

TEST(ThreadNrt, ProcessThatCannotJoinGets14) {
  host_nrt_fail_init_proc(1);
  NpAttr attr;
  pthread_t t;
  EXPECT_EQ(zil_thread_create(&t, &attr.a, must_not_run, nullptr, "np", 0), EFAULT);
  EXPECT_EQ(zil_thread_adopt("main", ZIL_THREAD_SCHED_NON_PREEMPTIVE), EFAULT);
  EXPECT_EQ(nrt_is_proc_init(), 0);
  EXPECT_EQ(zil_thread_is_non_preemptive(), 0);
  EXPECT_EQ(lock_state().acquisitions, 0u);
}

TEST(ThreadNrt, ThreadThatCannotJoinEndsOrGets14) {
  host_nrt_fail_init_thread(1);
  EXPECT_EQ(zil_thread_adopt("main", ZIL_THREAD_SCHED_NON_PREEMPTIVE), EFAULT);
  EXPECT_EQ(nrt_is_proc_init(), 1) << "the process joined, the thread did not";
  EXPECT_EQ(zil_thread_is_non_preemptive(), 0);

  NpAttr attr;
  pthread_t t;
  ASSERT_EQ(zil_thread_create(&t, &attr.a, must_not_run, nullptr, "np", 0), 0);
  void *result = &t;
  pthread_join(t, &result);
  EXPECT_EQ(result, nullptr);

  // A non-preemptive record started by hand ends the same way.
  std::thread([] {
    zil_thread_local_data *data = zil_thread_alloc_local_data(must_not_run, nullptr, "np-record", 0,
                                                              ZIL_THREAD_SCHED_NON_PREEMPTIVE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(zil_thread_start(data), nullptr);
  }).join();
  EXPECT_EQ(lock_state().acquisitions, 0u);
}

TEST(ThreadNrt, NonPreemptiveRecordJoinsOnlyAProcessOfTheService) {
  struct Case {
    const char *what;
    bool join_process;
    int want_non_preemptive;
  };
  const Case cases[] = {
      {"an ordinary process runs it as an ordinary thread", false, 0},
      {"a process of the service makes it non-preemptive", true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.join_process) {
      nrt_proc_attr pa;
      nrt_proc_attr_init(&pa);
      ASSERT_NE(nrt_init_proc(&pa), 0);
    }
    Seen seen;
    std::thread([&] {
      zil_thread_local_data *data = zil_thread_alloc_local_data(observe, &seen, "np-record", 3,
                                                                ZIL_THREAD_SCHED_NON_PREEMPTIVE);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(zil_thread_start(data), &seen);
    }).join();
    EXPECT_EQ(seen.non_preemptive, c.want_non_preemptive);
    EXPECT_EQ(seen.holds_lock, c.want_non_preemptive);
    EXPECT_EQ(seen.name, "np-record");
  }
}

TEST(ThreadNrt, AdoptedThreadRunsHoldingTheLockAndDeschedulesAroundBlocking) {
  ASSERT_EQ(zil_thread_adopt("main", ZIL_THREAD_SCHED_NON_PREEMPTIVE), 0);
  EXPECT_EQ(zil_thread_is_non_preemptive(), 1);
  EXPECT_EQ(host_nrt_holds_lock(), 1);
  EXPECT_STREQ(zil_thread_get_name(), "main");
  EXPECT_EQ(lock_state().acquisitions, 1u) << "the adopted thread took the lock once";

  zil_thread_before_deschedule();
  EXPECT_EQ(host_nrt_holds_lock(), 0);
  EXPECT_EQ(lock_state().holder, nullptr);
  zil_thread_after_reschedule();
  EXPECT_EQ(host_nrt_holds_lock(), 1);
  EXPECT_EQ(lock_state().holder, static_cast<const void *>(nrt_get_tib_ptr(0)));

  // On an ordinary thread the hooks take nothing.
  std::thread([] {
    zil_thread_after_reschedule();
    EXPECT_EQ(host_nrt_holds_lock(), 0);
    zil_thread_before_deschedule();
  }).join();
  EXPECT_EQ(host_nrt_holds_lock(), 1);
}

TEST(ThreadNrt, YieldLetsAWaitingThreadRunFirst) {
  ASSERT_EQ(zil_thread_adopt("main", ZIL_THREAD_SCHED_NON_PREEMPTIVE), 0);
  EXPECT_EQ(zil_thread_may_yield(), 0) << "nobody waits";
  EXPECT_EQ(zil_thread_yield(), 0);

  NpAttr attr;
  std::atomic<bool> ran{false};
  pthread_t t;
  ASSERT_EQ(zil_thread_create(
                &t, &attr.a,
                [](void *flag) -> void * {
                  static_cast<std::atomic<bool> *>(flag)->store(true);
                  return nullptr;
                },
                &ran, "np-other", 0),
            0);
  host_nrt_wait_for_waiters(1);
  EXPECT_FALSE(ran) << "the other thread waits while this one runs";
  EXPECT_EQ(zil_thread_may_yield(), 1);
  EXPECT_EQ(zil_thread_yield(), 0);
  EXPECT_TRUE(ran) << "yield returns after the other thread had its turn";
  EXPECT_EQ(host_nrt_holds_lock(), 1);
  pthread_join(t, nullptr);

  std::thread([] {
    EXPECT_EQ(zil_thread_yield(), -1) << "the service's answer to an ordinary thread";
  }).join();
}

namespace {

// A non-preemptive waiter and what it saw.
struct Waiter {
  pthread_mutex_t m;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  pthread_cond_t in_wait = PTHREAD_COND_INITIALIZER;
  bool waiting = false;
  bool go = false;
  int rc = -1;
  int holds_lock_after = -1;
  int holds_mutex_after = -1;
};

void *wait_for_go(void *arg) {
  auto *w = static_cast<Waiter *>(arg);
  pthread_mutex_lock(&w->m);
  w->waiting = true;
  pthread_cond_signal(&w->in_wait);
  while (!w->go) {
    w->rc = zil_thread_cond_wait(&w->c, &w->m);
    if (w->rc != 0) break;
  }
  w->holds_lock_after = host_nrt_holds_lock();
  w->holds_mutex_after = pthread_mutex_trylock(&w->m) == EBUSY ? 1 : 0;
  pthread_mutex_unlock(&w->m);
  return nullptr;
}

// A non-preemptive thread that runs (holding the lock) until told to end.
struct Runner {
  Latch running;
  Latch finish;
};

void *run_until_told(void *arg) {
  auto *r = static_cast<Runner *>(arg);
  r->running.release();
  r->finish.wait();
  return nullptr;
}

}  // namespace

TEST(ThreadNrt, ConditionWaitGivesTheLockUpAndTakesItBackBeforeTheMutex) {
  NpAttr attr;
  Waiter w;
  ASSERT_EQ(zil_thread_mutex_init(&w.m, nullptr), 0);
  pthread_t waiter;
  ASSERT_EQ(zil_thread_create(&waiter, &attr.a, wait_for_go, &w, "np-waiter", 0), 0);

  // Holding the mutex with the waiter flagged means it is inside its wait.
  pthread_mutex_lock(&w.m);
  while (!w.waiting) pthread_cond_wait(&w.in_wait, &w.m);
  const host_nrt_lock_info during = lock_state();
  ASSERT_EQ(during.holder, nullptr) << "a waiting thread must let the others run";
  EXPECT_EQ(during.releases, 1u);

  // Another non-preemptive thread runs now: it gets the lock the waiter gave up.
  Runner runner;
  pthread_t other;
  ASSERT_EQ(zil_thread_create(&other, &attr.a, run_until_told, &runner, "np-runner", 0), 0);
  runner.running.wait();
  EXPECT_NE(lock_state().holder, nullptr);

  // Wake the waiter: it must queue for the lock without keeping the mutex.
  w.go = true;
  pthread_cond_signal(&w.c);
  pthread_mutex_unlock(&w.m);
  host_nrt_wait_for_waiters(1);
  EXPECT_EQ(pthread_mutex_trylock(&w.m), 0)
      << "the waiter holds the mutex while it waits for the lock";
  pthread_mutex_unlock(&w.m);

  runner.finish.release();
  pthread_join(other, nullptr);
  pthread_join(waiter, nullptr);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.holds_lock_after, 1) << "the wait returns holding the lock again";
  EXPECT_EQ(w.holds_mutex_after, 1) << "and the mutex";
  const host_nrt_lock_info end = lock_state();
  EXPECT_EQ(end.acquisitions, 3u) << "waiter, runner, waiter again";
  EXPECT_EQ(end.releases, 3u);
  pthread_mutex_destroy(&w.m);
}

// A non-preemptive main thread and an error-checking mutex, which tells
// whether the caller holds it, with a condition variable to wait on.
class ThreadNrtWait : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zil_thread_adopt("main", ZIL_THREAD_SCHED_NON_PREEMPTIVE), 0);
    pthread_mutexattr_t ma;
    zil_thread_mutexattr_init(&ma);
    zil_thread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK);
    ASSERT_EQ(zil_thread_mutex_init(&m, &ma), 0);
    pthread_mutexattr_destroy(&ma);
  }
  void TearDown() override { pthread_mutex_destroy(&m); }

  pthread_mutex_t m;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
};

TEST_F(ThreadNrtWait, TimedWaitThatTimesOutStillGivesTheLockUpOnce) {
  pthread_mutex_lock(&m);
  const host_nrt_lock_info before = lock_state();
  const timespec past{0, 0};
  EXPECT_EQ(zil_thread_cond_timedwait(&c, &m, &past), ETIMEDOUT);
  const host_nrt_lock_info after = lock_state();
  EXPECT_EQ(after.releases, before.releases + 1);
  EXPECT_EQ(after.acquisitions, before.acquisitions + 1);
  EXPECT_EQ(host_nrt_holds_lock(), 1);
  EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK) << "the mutex is held again";
  pthread_mutex_unlock(&m);
}

// ThreadSanitizer reports a wait on a mutex the caller does not hold as a
// misuse before the wait can refuse it.
#if !defined(__SANITIZE_THREAD__)
TEST_F(ThreadNrtWait, RefusedWaitLeavesTheMutexAloneAndTakesTheLockBack) {
  // A wait on a mutex the caller does not hold is refused; the refused
  // wait must leave the mutex as it was, not take it.
  EXPECT_EQ(zil_thread_cond_wait(&c, &m), EPERM);
  EXPECT_EQ(host_nrt_holds_lock(), 1);
  EXPECT_EQ(pthread_mutex_trylock(&m), 0) << "the mutex is still free";
  pthread_mutex_unlock(&m);
}
#endif
