/*
 * syslog_ctl.h - control of the system log (quor_vsyslog) in the host stand-
 * in, for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_SYSLOG_CTL_H
#define MORV_SYSLOG_CTL_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Messages the log keeps, and the bytes of text kept of each (terminator included). */
#define HOST_SYSLOG_RING_SIZE 16u
#define HOST_SYSLOG_TEXT_SIZE 512u

/* Returns: the messages written since start or the last clear, also those the ring has dropped. */
MORV_API uint32_t host_syslog_count(void);

/*
 * Read a kept message: back 0 is the last one written, 1 the one before.
 * The text is cut to size - 1 characters and terminated.
 * Returns: 0; -1 when no such message is kept (nothing written).
 */
MORV_API int host_syslog_recent(uint32_t back, int *priority, char *text, size_t size);

/* Forget every message; the count starts again at 0. */
MORV_API void host_syslog_clear(void);

/* Also write every message to stderr, as "syslog<priority>: text", while on is non-zero (default off). */
MORV_API void host_syslog_to_stderr(int on);

MORV_END_DECLS

#endif /* MORV_SYSLOG_CTL_H */
