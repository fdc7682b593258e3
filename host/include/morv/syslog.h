/*
 * syslog.h - host system log (quor): messages of the process to the log.
 */
#ifndef MORV_SYSLOG_H
#define MORV_SYSLOG_H

#include <stdarg.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/*
 * Write one message to the system log.
 *
 * priority  the syslog priority (0 emergency .. 7 debug)
 * format    printf format of the message; NULL writes nothing
 * args      its arguments
 */
MORV_API void quor_vsyslog(int priority, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

MORV_END_DECLS

#endif /* MORV_SYSLOG_H */
