/*
 * halvo.h - host thread wrappers: threads of the scheduling service.
 *
 * A caller allocates a halvo_pthread_attr block (sizeof), runs
 * pthread_attr_init on its POSIX attribute object and halvo_pthread_attr_init
 * on the block, sets POSIX attributes as it likes and starts non-preemptive
 * threads from it with halvo_pthread_create.
 */
#ifndef MORV_HALVO_H
#define MORV_HALVO_H

#include <pthread.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* The platform thread attribute block; its first word is halvo's own. */
typedef struct halvo_pthread_attr {
  uint32_t halvo_word;  /* HALVO_ATTR_MAGIC once halvo_pthread_attr_init ran */
  pthread_attr_t posix; /* the POSIX thread attribute object */
} halvo_pthread_attr;

#define HALVO_ATTR_MAGIC 0x68616C76u

/*
 * Mark a block as usable by halvo_pthread_create; the POSIX attribute
 * object is left as it is.
 * Returns: 0; EINVAL for NULL.
 */
MORV_API int halvo_pthread_attr_init(halvo_pthread_attr *block);

/*
 * Start a thread with the block's POSIX attributes; it joins the scheduling
 * service as a non-preemptive thread (its OS name set to name, cut to 15
 * characters) and runs fn(arg). A thread that cannot join ends at once.
 *
 * out    receives the thread
 * block  from halvo_pthread_attr_init
 * name   the thread's name, or NULL
 * Returns: 0; EINVAL for a NULL out, fn or block, or a block that
 * halvo_pthread_attr_init did not mark; ENOMEM; or pthread_create's error.
 */
MORV_API int halvo_pthread_create(pthread_t *out, halvo_pthread_attr *block,
                                  void *(*fn)(void *), void *arg, const char *name);

MORV_END_DECLS

#endif /* MORV_HALVO_H */
