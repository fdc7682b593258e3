// Threads: creation, start, adoption, the per-thread record and its key,
// the hooks, names and CPU time.
#include "thread_int.h"

#include <zil/zil_mem.h>

#include <morv/tembrel.h>

#include <atomic>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

#include "lock_int.h"

namespace {

// Creates threads and keeps a heap record for them under a POSIX thread key, whose destructor
// frees the record when its thread ends. zil_thread_create builds the record and hands it to the
// new thread, where zil_thread_start stores it before running the caller's function;
// zil_thread_adopt does the storing for a thread that already runs. Non-preemptive creation goes
// through the host's thread service instead and makes no record here. The create and exit hooks
// are process-wide atomics, read afresh at each use.
constexpr uint32_t kMem = ZIL_MEM_THREAD;

// The per-thread key before it is created.
constexpr pthread_key_t kNoKey = static_cast<pthread_key_t>(-1);

// Goes from kNoKey to a real key once and never back, so a reader that sees a key may use it
// without the mutex.
std::atomic<pthread_key_t> g_key{kNoKey};
// Serialises key creation: two first callers must not each make a key and split the records
// between them.
pthread_mutex_t g_key_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<zil_thread_create_hook> g_create_hook{nullptr};
std::atomic<zil_thread_exit_hook> g_exit_hook{nullptr};

// The key's destructor; pthreads calls it at thread exit, and only for a value that is not NULL.
void free_record(void *data) { zil_named_free(data); }

// The key, created on first use; kNoKey when it cannot be created (a later
// call tries again).
pthread_key_t record_key() {
  pthread_key_t key = g_key.load(std::memory_order_acquire);
  if (key != kNoKey) return key;
  const zil::ScopedLock hold(&g_key_mutex);
  // Another thread may have made the key while this one waited. Relaxed is enough, as the mutex
  // orders the two.
  key = g_key.load(std::memory_order_relaxed);
  if (key == kNoKey && pthread_key_create(&key, free_record) == 0)
    g_key.store(key, std::memory_order_release);
  else
    key = g_key.load(std::memory_order_relaxed);
  return key;
}

bool store_record(zil_thread_local_data *data) {
  const pthread_key_t key = record_key();
  return key != kNoKey && pthread_setspecific(key, data) == 0;
}

// Never creates the key, unlike store_record: while there is no key, no thread can have a record.
zil_thread_local_data *current_record() {
  const pthread_key_t key = g_key.load(std::memory_order_acquire);
  return key == kNoKey ? nullptr : static_cast<zil_thread_local_data *>(pthread_getspecific(key));
}

void tell_exit_hook(void *retval) {
  if (zil_thread_exit_hook hook = g_exit_hook.load(std::memory_order_acquire)) hook(retval);
}

void *start_routine(void *data) {
  return zil_thread_start(static_cast<zil_thread_local_data *>(data));
}

}  // namespace

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_thread_local_data) == 20);
#endif

zil_thread_local_data *zil_thread_alloc_local_data(zil_thread_fn fn, void *arg, const char *name,
                                                   uint32_t user, int32_t mode) {
  auto *data = static_cast<zil_thread_local_data *>(
      _zil_named_tcalloc(1, sizeof(zil_thread_local_data), kMem));
  // The name is kept as a pointer, so the string must outlive the record.
  if (data) *data = {fn, arg, user, mode, name};
  return data;
}

int zil_thread_create(pthread_t *out, const zil_thread_attr *attr, zil_thread_fn fn, void *arg,
                      const char *name, uint32_t user) {
  if (!out || !fn || (attr && !attr->platform)) return EINVAL;
  if (attr && attr->sched_mode == ZIL_THREAD_SCHED_NON_PREEMPTIVE) {
    if (!zil::thread::join_nrt_process()) return EFAULT;
    // fn goes to the host as it is, without start_routine; the create hook and user play no part
    // on this path.
    return zil::thread::create_non_preemptive(out, attr, fn, arg, name);
  }
  zil_thread_local_data *data = zil_thread_alloc_local_data(
      fn, arg, name, user, attr ? attr->sched_mode : ZIL_THREAD_SCHED_ORDINARY);
  if (!data) return ENOMEM;
  const zil_thread_create_hook hook = g_create_hook.load(std::memory_order_acquire);
  const int rc = hook ? hook(out, name, attr, data)
                      : pthread_create(out, zil::thread::posix_attr(attr), start_routine, data);
  // On success the record belongs to the new thread, which may already have freed it, so it must
  // not be touched here. A hook that fails must leave it unfreed.
  if (rc != 0) zil_named_free(data);
  return rc;
}

void *zil_thread_start(zil_thread_local_data *data) {
  if (!data) return nullptr;
  if (!data->fn) {
    // Handed over, so nobody else will free it; there is nothing to run.
    zil_named_free(data);
    return nullptr;
  }
  if (!store_record(data)) {
    // Not stored, so the key's destructor will never see it.
    zil_named_free(data);
    tell_exit_hook(nullptr);
    pthread_exit(nullptr);
  }
  // The record is stored by now, so the early return leaves it to the key's destructor.
  if (data->sched_mode == ZIL_THREAD_SCHED_NON_PREEMPTIVE && zil::thread::is_nrt_process() &&
      !zil::thread::join_nrt_thread())
    return nullptr;
  return data->fn(data->arg);
}

int zil_thread_adopt(const char *name, int32_t mode) {
  zil_thread_local_data *data = zil_thread_alloc_local_data(nullptr, nullptr, name, 0, mode);
  if (!data) return ENOMEM;
  // Read before store_record overwrites the slot, since the destructor sees only the last value
  // stored.
  zil_thread_local_data *old = current_record();
  if (!store_record(data)) {
    zil_named_free(data);
    return EFAULT;
  }
  // The key now holds the new record: the old one would be lost otherwise.
  zil_named_free(old);
  if (mode != ZIL_THREAD_SCHED_NON_PREEMPTIVE) return 0;
  // A refusal here leaves the new record in place, so the thread keeps the name it was adopted
  // under.
  if (!zil::thread::join_nrt_process() || !zil::thread::join_nrt_thread()) return EFAULT;
  zil::thread::take_process_lock();
  return 0;
}

void zil_thread_exit(void *retval) {
  // The hook runs first, on the exiting thread, because pthread_exit does not return.
  tell_exit_hook(retval);
  pthread_exit(retval);
}

int zil_thread_detach(pthread_t thread) { return pthread_detach(thread); }

void zil_thread_set_create_fn(zil_thread_create_hook hook) {
  g_create_hook.store(hook, std::memory_order_release);
}

void zil_thread_set_exit_fn(zil_thread_exit_hook hook) {
  g_exit_hook.store(hook, std::memory_order_release);
}

pid_t zil_thread_get_pid(void) { return getpid(); }

const char *zil_thread_get_name(void) {
  const zil_thread_local_data *data = current_record();
  // A thread without a record or a name falls back to the host's name for it, and then to an empty
  // string, so callers never get NULL.
  if (data && data->name) return data->name;
  const char *host = tembrel_pthread_self();
  return host ? host : "";
}

int zil_thread_get_cputime(int who, struct timespec *out) {
  if (!out) return EINVAL;
  // 0 and -1 are the process and its children, as getrusage numbers them.
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN) return EOPNOTSUPP;
  rusage usage{};
  if (getrusage(who, &usage) != 0) return errno;
  // User and system microseconds can add up to more than a second: 700000 + 600000 = 1300000
  // carries 1 into the seconds and leaves 300000000 ns.
  const long usec = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  out->tv_sec = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + usec / 1000000;
  out->tv_nsec = (usec % 1000000) * 1000;
  return 0;
}
