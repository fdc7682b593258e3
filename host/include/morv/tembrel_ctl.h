/*
 * tembrel_ctl.h - control of the thread services (tembrel) in the host
 * stand-in, for tests and the demo. The library itself never includes this
 * header.
 */
#ifndef MORV_TEMBREL_CTL_H
#define MORV_TEMBREL_CTL_H

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/*
 * Set what tembrel_pthread_self answers on the calling thread: name (not
 * copied: the caller keeps it alive while the thread may ask), or NULL.
 */
MORV_API void host_tembrel_set_self_name(const char *name);

MORV_END_DECLS

#endif /* MORV_TEMBREL_CTL_H */
