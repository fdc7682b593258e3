// Private to the thread family (src/base/thread/), and its door to the host
// scheduling service for the families that use it; not installed.
#pragma once

#include <zil/zil_thread.h>

#include <pthread.h>

namespace zil::thread {

// The POSIX attribute object inside an attribute record's platform block;
// NULL when the record has no block.
pthread_attr_t *posix_attr(const zil_thread_attr *attr);

// Start a non-preemptive thread from the record's platform block (not NULL)
// through the host's thread service; answers as halvo_pthread_create.
int create_non_preemptive(pthread_t *out, const zil_thread_attr *attr, zil_thread_fn fn,
                          void *arg, const char *name);

// Whether the process has joined the host scheduling service.
bool is_nrt_process();

// Join the scheduling service: the process when it has not yet, then the
// calling thread (which then runs holding the scheduling locks). Each
// returns false when the service refuses.
bool join_nrt_process();
bool join_nrt_thread();

// Take the process scheduling lock (holding it already is fine).
void take_process_lock();

// Give up and take back the scheduling locks around a blocking wait.
void release_sched_locks();
void acquire_sched_locks();

}  // namespace zil::thread
