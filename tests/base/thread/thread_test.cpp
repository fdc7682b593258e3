/*
 * Puts the library's thread layer through its ordinary, preemptive paths: starting, adopting,
 * naming and ending threads, reading CPU time, and using mutexes and condition variables. A thread
 * body writes what it saw into an object the test owns, and the test reads it after the join,
 * which orders the two accesses without a lock. Hooks are plain functions with no context
 * argument, so they report through file-wide globals instead. Those globals are not reset, and two
 * tests both expect the exit count to be 1, so these tests need separate processes. A test that
 * installs a hook sets it back to null before it ends.
 */
#include <zil/zil_mem.h>
#include <zil/zil_thread.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zil_testing.h"

namespace {

// What a thread saw of itself.
struct Seen {
  std::string name;
  // Starts at -1 so that a thread that never reported cannot pass for an ordinary one, which
  // reports 0.
  int non_preemptive = -1;
  // Stays 0 when the system cannot tell the thread its attributes.
  size_t stack = 0;
};

// Reports through its argument and returns the same pointer, so a join can also check that the
// result travels back. The Seen must outlive the thread.
void *observe(void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  seen->name = zil_thread_get_name();
  seen->non_preemptive = zil_thread_is_non_preemptive();
  pthread_attr_t actual;
  // pthread_getattr_np fills in the attributes of the running thread, and on success the object
  // has to be destroyed again.
  if (pthread_getattr_np(pthread_self(), &actual) == 0) {
    pthread_attr_getstacksize(&actual, &seen->stack);
    pthread_attr_destroy(&actual);
  }
  return arg;
}

// Start function for threads that must be refused or end early. ADD_FAILURE is used because the
// fatal gtest assertions need a function that returns void.
void *must_not_run(void *) {
  ADD_FAILURE() << "the start function ran";
  return nullptr;
}

// Atomic because the hook runs on the ending thread while the test reads from another.
std::atomic<int> g_exit_calls{0};
std::atomic<void *> g_exit_value{nullptr};

// Exit hook that keeps the last value it was given and counts its calls.
void count_exit(void *retval) {
  g_exit_value = retval;
  ++g_exit_calls;
}

}  // namespace

TEST(Thread, CreateWithoutAttributesStartsANamedJoinableThread) {
  Seen seen;
  pthread_t t;
  ASSERT_EQ(zil_thread_create(&t, nullptr, observe, &seen, "worker-1", 5), 0);
  void *result = nullptr;
  // A join that returns 0 is the check that the thread was created joinable.
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, &seen);
  EXPECT_EQ(seen.name, "worker-1");
  EXPECT_EQ(seen.non_preemptive, 0);
}

TEST(Thread, CreateHandsTheStackSizeToTheThread) {
  for (int32_t percent : {31, 499}) {
    SCOPED_TRACE(percent);
    zil_thread_attr attr;
    ASSERT_EQ(zil_thread_attr_init(&attr), 0);
    ASSERT_EQ(zil_thread_attr_setstacksize(&attr, percent), 0);
    size_t asked = 0;
    // The setter is given 31 or 499, while pthread_attr_setstacksize below needs bytes, so the
    // resulting size is read back here.
    zil_thread_attr_getstacksize(&attr, &asked);
    Seen seen;
    pthread_t t;
    ASSERT_EQ(zil_thread_create(&t, &attr, observe, &seen, "sized", 0), 0);
    pthread_join(t, nullptr);

    // The system (and any sanitizer) adjusts stacks its own way: compare
    // with a thread started directly with the same size.
    pthread_attr_t direct;
    pthread_attr_init(&direct);
    pthread_attr_setstacksize(&direct, asked);
    Seen want;
    ASSERT_EQ(pthread_create(&t, &direct, observe, &want), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&direct);
    EXPECT_EQ(seen.stack, want.stack);
    EXPECT_EQ(zil_thread_attr_destroy(&attr), 0);
  }
}

TEST(Thread, CreateRefusesBadArgumentsWithoutStartingAThread) {
  zil_thread_attr destroyed;
  ASSERT_EQ(zil_thread_attr_init(&destroyed), 0);
  ASSERT_EQ(zil_thread_attr_destroy(&destroyed), 0);
  // Only the mode differs from the destroyed ordinary attributes, so the non-preemptive way of
  // creating a thread has to refuse them as well.
  zil_thread_attr np_destroyed = destroyed;
  np_destroyed.sched_mode = ZIL_THREAD_SCHED_NON_PREEMPTIVE;
  pthread_t t;
  struct Case {
    const char *what;
    pthread_t *out;
    const zil_thread_attr *attr;
    zil_thread_fn fn;
  };
  // Each row has one thing wrong. Null attributes are valid by themselves, so the last two rows
  // fail only for the missing output or the missing function.
  const Case cases[] = {
      {"destroyed attributes", &t, &destroyed, must_not_run},
      {"destroyed non-preemptive attributes", &t, &np_destroyed, must_not_run},
      {"no thread to fill", nullptr, nullptr, must_not_run},
      {"no start function", &t, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_thread_create(c.out, c.attr, c.fn, nullptr, "refused", 0), EINVAL);
  }
}

namespace {

// What the create hooks were given. The attribute pointer is kept only to compare its identity,
// while the record is kept as a copy.
struct HookCall {
  int calls = 0;
  std::string name;
  const zil_thread_attr *attr = nullptr;
  zil_thread_local_data data{};
};
HookCall g_hook;

// Create hook that really starts a thread. It ignores the attributes, and it must pass the record
// on to zil_thread_start, because that call is what runs the user's function.
int starting_hook(pthread_t *out, const char *name, const zil_thread_attr *attr,
                  zil_thread_local_data *data) {
  ++g_hook.calls;
  g_hook.name = name;
  g_hook.attr = attr;
  // Copied before the thread exists: afterwards the record belongs to that thread and may be gone
  // by the time the test looks.
  g_hook.data = *data;
  return pthread_create(
      out, nullptr,
      [](void *d) { return zil_thread_start(static_cast<zil_thread_local_data *>(d)); }, data);
}

// Create hook that starts nothing and leaves the thread handle unset, so the caller must not join
// after it.
int failing_hook(pthread_t *, const char *, const zil_thread_attr *, zil_thread_local_data *) {
  ++g_hook.calls;
  return EAGAIN;
}

}  // namespace

TEST(Thread, CreateHookStartsOrdinaryThreadsWithTheirRecord) {
  zil_thread_attr attr;
  ASSERT_EQ(zil_thread_attr_init(&attr), 0);
  zil_thread_set_create_fn(starting_hook);
  Seen seen;
  pthread_t t;
  ASSERT_EQ(zil_thread_create(&t, &attr, observe, &seen, "hooked", 42), 0);
  pthread_join(t, nullptr);
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_EQ(g_hook.name, "hooked");
  // The hook receives the caller's own attribute pointer, not a copy.
  EXPECT_EQ(g_hook.attr, &attr);
  EXPECT_EQ(g_hook.data.fn, observe);
  EXPECT_EQ(g_hook.data.arg, &seen);
  EXPECT_EQ(g_hook.data.user, 42u);
  EXPECT_EQ(g_hook.data.sched_mode, ZIL_THREAD_SCHED_ORDINARY);
  // The hook passed no name to pthread_create, so the name the thread sees came with its record.
  EXPECT_EQ(seen.name, "hooked");

  // A failing hook's error is the result; the record it was given is freed.
  zil_thread_set_create_fn(failing_hook);
  EXPECT_EQ(zil_thread_create(&t, nullptr, must_not_run, nullptr, "x", 0), EAGAIN);
  EXPECT_EQ(g_hook.calls, 2);

  // Null takes the hook out again; the count staying at 2 shows that the next thread starts
  // without it.
  zil_thread_set_create_fn(nullptr);
  ASSERT_EQ(zil_thread_create(&t, nullptr, observe, &seen, "plain", 0), 0);
  pthread_join(t, nullptr);
  EXPECT_EQ(g_hook.calls, 2);
  EXPECT_EQ(seen.name, "plain");
  zil_thread_attr_destroy(&attr);
}

// The record is the thread's once it is handed over, also when it has no
// start function to run.
TEST(Thread, StartOfARecordWithoutAFunctionFreesIt) {
  // The block count is compared with its own earlier value, so blocks that already exist do not
  // matter.
  const int64_t before = host_quillo_blocks(ZIL_MEM_LIBRARY_ID, ZIL_MEM_THREAD);
  zil_thread_local_data *data = zil_thread_alloc_local_data(nullptr, nullptr, "idle", 0, 0);
  ASSERT_NE(data, nullptr);
  // Starts as a non-null pointer, so a null afterwards must have come from zil_thread_start.
  void *result = &data;
  std::thread runner([&] { result = zil_thread_start(data); });
  runner.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(host_quillo_blocks(ZIL_MEM_LIBRARY_ID, ZIL_MEM_THREAD), before);
}

TEST(Thread, ExitHookSeesTheResultOfThreadExit) {
  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static int token;
  zil_thread_set_exit_fn(count_exit);
  pthread_t t;
  ASSERT_EQ(
      zil_thread_create(
          &t, nullptr, [](void *) -> void * { zil_thread_exit(&token); }, nullptr, "exiting", 0),
      0);
  void *result = nullptr;
  pthread_join(t, &result);
  EXPECT_EQ(result, &token);
  EXPECT_EQ(g_exit_calls, 1);
  EXPECT_EQ(g_exit_value, &token);
  zil_thread_set_exit_fn(nullptr);
}

namespace {

// Takes every free thread-specific key of the process, so that the
// library's key cannot be created; gives them back when it goes.
struct KeysExhausted {
  std::vector<pthread_key_t> keys;
  // Creates keys until the system refuses, which happens at the process-wide limit. A key the
  // library had already made would not be affected, so this has to run before the library's first
  // use of its key.
  KeysExhausted() {
    pthread_key_t k;
    while (pthread_key_create(&k, nullptr) == 0) keys.push_back(k);
  }
  ~KeysExhausted() {
    for (pthread_key_t k : keys) pthread_key_delete(k);
  }
};

}  // namespace

TEST(Thread, ThreadWhoseRecordCannotBeStoredEndsAtOnce) {
  zil_thread_set_exit_fn(count_exit);
  // Any non-null address will do: the check for null below then proves that the hook stored it.
  g_exit_value = &g_exit_calls;
  {
    KeysExhausted exhausted;
    ASSERT_FALSE(exhausted.keys.empty());
    pthread_t t;
    // Creation still succeeds, because storing the record fails only later, on the new thread.
    // That thread ends with a null result and without running its function.
    ASSERT_EQ(zil_thread_create(&t, nullptr, must_not_run, nullptr, "keyless", 0), 0);
    void *result = &t;
    pthread_join(t, &result);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(g_exit_calls, 1);
    EXPECT_EQ(g_exit_value, nullptr);

    // Adoption runs on the calling thread, so here the same failure can be returned as an error.
    // The name is then an empty string, not a null pointer.
    EXPECT_EQ(zil_thread_adopt("keyless", ZIL_THREAD_SCHED_ORDINARY), EFAULT);
    EXPECT_STREQ(zil_thread_get_name(), "");
  }
  // Once a key is free again, the library makes its key on the next use.
  Seen seen;
  pthread_t t;
  ASSERT_EQ(zil_thread_create(&t, nullptr, observe, &seen, "keyed", 0), 0);
  pthread_join(t, nullptr);
  EXPECT_EQ(seen.name, "keyed");
  // The exit hook is still installed, so a count still at 1 shows that returning from the start
  // function does not call it.
  EXPECT_EQ(g_exit_calls, 1);
  zil_thread_set_exit_fn(nullptr);
}

TEST(Thread, AdoptionGivesARecordAndReplacesAnEarlierOne) {
  // The adopted main thread keeps its record as long as it lives.
  zil::test::restart_memory_balance(zil::test::mem_bit(ZIL_MEM_THREAD));
  // The main thread was not started by the library and has no record until it is adopted.
  EXPECT_STREQ(zil_thread_get_name(), "");
  EXPECT_EQ(zil_thread_adopt("first", ZIL_THREAD_SCHED_ORDINARY), 0);
  EXPECT_STREQ(zil_thread_get_name(), "first");
  EXPECT_EQ(zil_thread_adopt("second", ZIL_THREAD_SCHED_ORDINARY), 0);
  EXPECT_STREQ(zil_thread_get_name(), "second");
  EXPECT_EQ(zil_thread_is_non_preemptive(), 0);

  // A thread started here can be adopted too; its record is replaced.
  std::string inside;
  pthread_t t;
  ASSERT_EQ(zil_thread_create(
                &t, nullptr,
                [](void *out) -> void * {
                  zil_thread_adopt("renamed", ZIL_THREAD_SCHED_ORDINARY);
                  *static_cast<std::string *>(out) = zil_thread_get_name();
                  return nullptr;
                },
                &inside, "created", 0),
            0);
  pthread_join(t, nullptr);
  EXPECT_EQ(inside, "renamed");
}

TEST(Thread, NameFallsBackToTheHostNameThenToEmpty) {
  struct Case {
    const char *what;
    bool adopt;
    const char *record_name;
    const char *host_name;
    const char *want;
  };
  const Case cases[] = {
      {"the record's name wins", true, "record", "host", "record"},
      {"a record without a name gives the host's", true, nullptr, "host", "host"},
      {"no record gives the host's", false, nullptr, "host", "host"},
      {"nothing gives the empty string", false, nullptr, nullptr, ""},
  };
  // Each row gets a new std::thread, which starts with neither a record nor a host name left over
  // from the row before.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Differs from every wanted name, the empty string included, so a thread that reported nothing
    // is noticed.
    std::string got = "unset";
    std::thread([&] {
      host_tembrel_set_self_name(c.host_name);
      if (c.adopt) zil_thread_adopt(c.record_name, ZIL_THREAD_SCHED_ORDINARY);
      got = zil_thread_get_name();
    }).join();
    EXPECT_EQ(got, c.want);
  }
}

namespace {

// Adds user and system time and carries the microseconds: 600000 + 700000 gives one more second
// and 300000 us, which is 300000000 ns.
timespec cpu_of(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const long usec = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return {usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + usec / 1000000, (usec % 1000000) * 1000};
}

// Widens before multiplying, so the product is computed in 64 bits whatever the size of time_t.
int64_t ns(const timespec &t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

TEST(Thread, CpuTimeOfTheProcessAndOfItsReapedChildren) {
  timespec got{};
  EXPECT_EQ(zil_thread_get_cputime(1, &got), EOPNOTSUPP) << "only the process and its children";
  EXPECT_EQ(zil_thread_get_cputime(0, nullptr), EINVAL);
  EXPECT_EQ(zil_thread_check_and_suspend(), EOPNOTSUPP);

  // CPU time only grows, so a reading taken between two others must lie between them, both ends
  // included.
  const timespec before = cpu_of(RUSAGE_SELF);
  ASSERT_EQ(zil_thread_get_cputime(0, &got), 0);
  const timespec after = cpu_of(RUSAGE_SELF);
  EXPECT_LT(got.tv_nsec, 1000000000);
  EXPECT_LE(ns(before), ns(got));
  EXPECT_LE(ns(got), ns(after));

  // A child that burns CPU until it has used some; once reaped it counts.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The loop needs no work of its own: asking for the usage burns the 20 ms.
    while (ns(cpu_of(RUSAGE_SELF)) < 20000000) {
    }
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    _exit(0);
  }
  int status = 0;
  // RUSAGE_CHILDREN covers only children that have been waited for. With no other child being
  // reaped, the two later readings can be compared for equality.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(zil_thread_get_cputime(-1, &got), 0);
  const timespec want = cpu_of(RUSAGE_CHILDREN);
  EXPECT_EQ(got.tv_sec, want.tv_sec);
  EXPECT_EQ(got.tv_nsec, want.tv_nsec);
  EXPECT_GE(ns(got), 20000000);
  EXPECT_EQ(zil_thread_get_pid(), getpid());
}

TEST(ThreadMutex, OnlyNormalAndErrorCheckingKindsAreOffered) {
  struct Case {
    const char *what;
    int kind;
    int want_rc;
  };
  const Case cases[] = {
      {"normal", PTHREAD_MUTEX_NORMAL, 0},
      {"error-checking", PTHREAD_MUTEX_ERRORCHECK, 0},
      {"recursive is refused", PTHREAD_MUTEX_RECURSIVE, EINVAL},
      {"an unknown kind is refused", 3, EINVAL},
      {"a negative kind is refused", -1, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pthread_mutexattr_t ma;
    ASSERT_EQ(zil_thread_mutexattr_init(&ma), 0);
    EXPECT_EQ(zil_thread_mutexattr_settype(&ma, c.kind), c.want_rc);
    int kind = -5;
    pthread_mutexattr_gettype(&ma, &kind);
    // A refused kind must leave the fresh attributes at their default instead of storing the bad
    // value.
    EXPECT_EQ(kind, c.want_rc == 0 ? c.kind : PTHREAD_MUTEX_DEFAULT);
    pthread_mutexattr_destroy(&ma);
  }
  EXPECT_EQ(zil_thread_mutexattr_init(nullptr), EINVAL);
  EXPECT_EQ(zil_thread_mutexattr_settype(nullptr, PTHREAD_MUTEX_NORMAL), EINVAL);
  EXPECT_EQ(zil_thread_mutexattr_setpshared(nullptr, PTHREAD_PROCESS_SHARED), EINVAL);
  EXPECT_EQ(zil_thread_mutex_init(nullptr, nullptr), EINVAL);
}

TEST(ThreadMutex, WrappedAttributesReachTheMutex) {
  pthread_mutexattr_t ma;
  ASSERT_EQ(zil_thread_mutexattr_init(&ma), 0);
  ASSERT_EQ(zil_thread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK), 0);
  ASSERT_EQ(zil_thread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED), 0);
  int pshared = -1;
  pthread_mutexattr_getpshared(&ma, &pshared);
  EXPECT_EQ(pshared, PTHREAD_PROCESS_SHARED);
  pthread_mutex_t m;
  ASSERT_EQ(zil_thread_mutex_init(&m, &ma), 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // This relock also proves that the type arrived: a normal mutex would block here forever.
  EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK) << "an error-checking mutex refuses a relock";
  pthread_mutex_unlock(&m);
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&ma);
}

TEST(ThreadCond, OrdinaryWaitsAreThePosixWaits) {
  pthread_mutex_t m;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  ASSERT_EQ(zil_thread_mutex_init(&m, nullptr), 0);
  pthread_mutex_lock(&m);
  // The deadline is an absolute time, so {0, 0} has long passed and the wait times out without a
  // signal.
  const timespec past{0, 0};
  EXPECT_EQ(zil_thread_cond_timedwait(&c, &m, &past), ETIMEDOUT);
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY) << "the mutex is held again after the wait";

  bool ready = false;
  // Started while this thread holds the mutex, so the flag cannot change between the test of it
  // and the wait, and no signal is lost.
  std::thread signaller([&] {
    pthread_mutex_lock(&m);
    ready = true;
    pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
  });
  // The loop below repeats after a spurious wakeup but stops on an error, which would otherwise
  // make it spin.
  int rc = 0;
  while (!ready && rc == 0) rc = zil_thread_cond_wait(&c, &m);
  EXPECT_EQ(rc, 0);
  pthread_mutex_unlock(&m);
  signaller.join();

  EXPECT_EQ(zil_thread_cond_wait(nullptr, &m), EINVAL);
  EXPECT_EQ(zil_thread_cond_wait(&c, nullptr), EINVAL);
  EXPECT_EQ(zil_thread_cond_timedwait(&c, &m, nullptr), EINVAL);
  pthread_mutex_destroy(&m);
}
