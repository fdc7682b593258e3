// Thread attributes: the record keeps the levels asked for, the POSIX
// attributes in the host's platform block get what they stand for.
#include "thread_int.h"

#include <zil/zil_mem.h>

#include <morv/halvo.h>

#include <cerrno>
#include <sched.h>

namespace {

// Keeps thread attributes in two places: the caller's record holds the levels as asked for, and a
// heap block behind its platform pointer holds the POSIX object with the converted values.
// zil_thread_attr_init allocates the block and zil_thread_attr_destroy frees it; setters that need
// the POSIX object refuse a record without a block. Detach state, priority and mode are read back
// from the record, but the stack size comes from the POSIX object, in bytes. zil_thread_create
// chooses its path by the recorded mode and passes the block on.
constexpr uint32_t kMem = ZIL_MEM_THREAD;

// Smallest stack a thread gets, and the granule sizes are rounded to.
constexpr uint32_t kStackMin = 16384;
constexpr uint32_t kStackGranule = 1024;

halvo_pthread_attr *block_of(const zil_thread_attr *attr) {
  return attr ? static_cast<halvo_pthread_attr *>(attr->platform) : nullptr;
}

// The POSIX priority a level stands for under the process's current policy.
int priority_of(uint32_t level) {
  const int policy = sched_getscheduler(0);
  const int lo = sched_get_priority_min(policy);
  const int hi = sched_get_priority_max(policy);
  switch (level) {
    case ZIL_THREAD_PRIO_MIN: return lo;
    case ZIL_THREAD_PRIO_MID: return (lo + hi) / 2;
    // Two steps below the top, unless the range is too narrow for that. A policy with priorities 1
    // to 99 gives 97 here and 50 for the middle level; one with 0 to 0 gives 0, where hi - 2 would
    // fall outside the range.
    default: return lo > hi - 2 ? hi : hi - 2;
  }
}

}  // namespace

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_thread_attr) == 24);
#endif

namespace zil::thread {

// A NULL result makes pthread_create use its default attributes, which zil_thread_create relies on
// when it is given no record.
pthread_attr_t *posix_attr(const zil_thread_attr *attr) {
  halvo_pthread_attr *block = block_of(attr);
  return block ? &block->posix : nullptr;
}

int create_non_preemptive(pthread_t *out, const zil_thread_attr *attr, zil_thread_fn fn,
                          void *arg, const char *name) {
  return halvo_pthread_create(out, block_of(attr), fn, arg, name);
}

}  // namespace zil::thread

int zil_thread_attr_init(zil_thread_attr *attr) {
  if (!attr) return EINVAL;
  auto *block =
      static_cast<halvo_pthread_attr *>(_zil_named_tcalloc(1, sizeof(halvo_pthread_attr), kMem));
  // The record has not been written yet, so after ENOMEM a fresh one still has no valid platform
  // pointer and must not be used.
  if (!block) return ENOMEM;
  *attr = {.stack_percent = 100,
           .detach_state = ZIL_THREAD_JOINABLE,
           .priority_level = ZIL_THREAD_PRIO_DEFAULT,
           .stack_base = ZIL_THREAD_STACK_BASE_DEFAULT,
           .sched_mode = ZIL_THREAD_SCHED_ORDINARY,
           .platform = block};
  pthread_attr_init(&block->posix);
  const int rc = halvo_pthread_attr_init(block);
  if (rc != 0) {
    // A refused record must not hold a block that nobody will destroy.
    pthread_attr_destroy(&block->posix);
    zil_named_free(block);
    // With NULL here, the setters that need the block answer EINVAL instead of reaching freed
    // memory.
    attr->platform = nullptr;
  }
  return rc;
}

int zil_thread_attr_destroy(zil_thread_attr *attr) {
  halvo_pthread_attr *block = block_of(attr);
  if (!block) return EINVAL;
  const int rc = pthread_attr_destroy(&block->posix);
  // On failure the block stays with the record, so destroy can be called again.
  if (rc != 0) return rc;
  zil_named_free(block);
  // A second destroy finds NULL and answers EINVAL instead of freeing twice.
  attr->platform = nullptr;
  return 0;
}

int zil_thread_attr_getdetachstate(const zil_thread_attr *attr, uint32_t *out) {
  if (!attr || !out) return EINVAL;
  *out = attr->detach_state;
  return 0;
}

int zil_thread_attr_setdetachstate(zil_thread_attr *attr, uint32_t state) {
  halvo_pthread_attr *block = block_of(attr);
  if (!block || (state != ZIL_THREAD_JOINABLE && state != ZIL_THREAD_DETACHED)) return EINVAL;
  // Recorded before the POSIX call, so the getter reports the state asked for even if that call
  // fails.
  attr->detach_state = state;
  return pthread_attr_setdetachstate(&block->posix, state == ZIL_THREAD_DETACHED
                                                        ? PTHREAD_CREATE_DETACHED
                                                        : PTHREAD_CREATE_JOINABLE);
}

int zil_thread_attr_getsched_priority(const zil_thread_attr *attr, uint32_t *out) {
  if (!attr || !out) return EINVAL;
  *out = attr->priority_level;
  return 0;
}

int zil_thread_attr_setsched_priority(zil_thread_attr *attr, uint32_t level) {
  halvo_pthread_attr *block = block_of(attr);
  if (!block || level > ZIL_THREAD_PRIO_HIGH) return EINVAL;
  attr->priority_level = level;
  // The default level stands for no number of its own: it is only recorded, and the POSIX object
  // is left as it is.
  if (level == ZIL_THREAD_PRIO_DEFAULT) return 0;
  sched_param param{};
  // Converted now, under the policy in force at this call; a later change of policy does not alter
  // the stored number.
  param.sched_priority = priority_of(level);
  return pthread_attr_setschedparam(&block->posix, &param);
}

int zil_thread_attr_getsched_mode(const zil_thread_attr *attr, int32_t *out) {
  if (!attr || !out) return EINVAL;
  *out = attr->sched_mode;
  return 0;
}

int zil_thread_attr_setsched_mode(zil_thread_attr *attr, int32_t mode) {
  if (!attr || (mode != ZIL_THREAD_SCHED_ORDINARY && mode != ZIL_THREAD_SCHED_NON_PREEMPTIVE))
    return EINVAL;
  // Only the record changes, so no platform block is needed; the mode takes effect when
  // zil_thread_create reads it.
  attr->sched_mode = mode;
  return 0;
}

int zil_thread_attr_getstacksize(const zil_thread_attr *attr, size_t *out) {
  halvo_pthread_attr *block = block_of(attr);
  if (!block || !out) return EINVAL;
  return pthread_attr_getstacksize(&block->posix, out);
}

int zil_thread_attr_setstacksize(zil_thread_attr *attr, int32_t percent) {
  halvo_pthread_attr *block = block_of(attr);
  if (!block || percent < ZIL_THREAD_STACK_PERCENT_MIN || percent > ZIL_THREAD_STACK_PERCENT_MAX)
    return EINVAL;
  attr->stack_percent = static_cast<uint32_t>(percent);
  // Adding a granule and then cutting to a multiple rounds up, and an exact multiple gains a whole
  // extra granule: 20000 bytes become 21024 and then 20480, while 20480 become 21504.
  uint32_t bytes = attr->stack_percent * attr->stack_base / 100 + kStackGranule;
  bytes -= bytes % kStackGranule;
  // Small results are lifted to the minimum: 10000 bytes round to 10240 and end as 16384. The
  // recorded percentage stays as given.
  if (bytes < kStackMin) bytes = kStackMin;
  return pthread_attr_setstacksize(&block->posix, bytes);
}
