/*
 * tembrel.h - host thread registry: the host's name of a thread.
 */
#ifndef MORV_TEMBREL_H
#define MORV_TEMBREL_H

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Returns: the host's name of the calling thread; NULL when it has none. */
MORV_API const char *tembrel_pthread_self(void);

MORV_END_DECLS

#endif /* MORV_TEMBREL_H */
