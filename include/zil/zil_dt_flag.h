/*
 * zil_dt_flag.h - debug flags and log output.
 *
 * A debug flag is a named switch in a tree: a family's root (group) flag and
 * child flags under it. A terminal of a person debugging the process enables
 * a flag, unconditionally or with filter requests on a value that trace calls
 * pass along; every trace call that names the flag and carries a matching
 * value is then handed, as a format and its arguments, to the process's log
 * callback together with the terminal's name. The default log callback sends
 * the text to the host's system log; a host process may install its own.
 *
 * Conventions of this header:
 * - Calls return bare errno values: 0 on success, 22 (EINVAL) for an invalid
 *   argument, 12 (ENOMEM) when memory runs out, 17 (EEXIST) for a duplicate
 *   name, 95 (EOPNOTSUPP) for a filter type that does not exist. A valid flag
 *   is one returned by zil_dt_flag_init and not yet destroyed; any other
 *   pointer (NULL included) is refused with 22 before anything of it but its
 *   magic word is read.
 * - Filter types: ZIL_DT_FILTER_INT (one integer, value 1), ZIL_DT_FILTER_PAIR
 *   (two integers, value 1 and value 2) and ZIL_DT_FILTER_STRING (value 1 is
 *   the address of a string; strings match when they agree in their first 128
 *   characters). Integer values are 32 bits; value 1 is a uintptr_t so that it
 *   can carry a string's address in both word sizes.
 * - Terminal names: a non-empty name is cut to 127 characters. A name of NULL
 *   or "" means the first terminal of the flag passed to the call (that
 *   terminal's name is then used for every flag the call reaches), or the
 *   default terminal "" when that flag has no terminal.
 * - One process-wide mutex, zdt_dbg_lock, guards every flag, terminal and
 *   request and every delivery: the log callback runs with it held and must
 *   not call the flag functions. Flags and their records are tracked memory
 *   of type ZIL_MEM_ZDT, owned by the library until zil_dt_flag_destroy.
 */
#ifndef ZIL_DT_FLAG_H
#define ZIL_DT_FLAG_H

#include <pthread.h>
#include <stdarg.h>

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* A debug flag; opaque, made by zil_dt_flag_init. */
typedef struct zil_dt_flag zil_dt_flag;

/* Filter types, as masks in a flag's supported types. */
#define ZIL_DT_FILTER_INT 0x01u
#define ZIL_DT_FILTER_PAIR 0x02u
#define ZIL_DT_FILTER_STRING 0x10u

/* Option bit: enabling or filtering the parent does not reach this flag. */
#define ZIL_DT_FLAG_OPT_NO_INHERIT 0x1u

/*
 * Log callback: receives one delivered trace call for one terminal.
 *
 * arg       the argument given with the callback
 * terminal  the terminal's name ("" for the default terminal)
 * format    the trace call's printf format
 * args      its arguments, from the start for every terminal
 * Returns: 0 to go on; a non-zero value stops the delivery of this call to
 * the remaining terminals and becomes the delivery's result.
 */
typedef int32_t (*zil_dt_log_callback)(void *arg, const char *terminal, const char *format,
                                       va_list args);

/* The mutex that serialises every flag call and every delivery. */
ZIL_API extern pthread_mutex_t zdt_dbg_lock;

/*
 * Create a flag, as a root flag or as the last child of parent.
 *
 * The name is cut to 63 characters; two children of one parent may not share
 * a name (compared as cut). Root flags are not compared with each other.
 *
 * out        receives the new flag
 * name       the flag's name; neither NULL nor ""
 * parent     the parent flag, or NULL for a root flag
 * supported  the mask of filter types that trace calls and filter requests
 *            may use with this flag, or NULL for none
 * options    0 or ZIL_DT_FLAG_OPT_NO_INHERIT
 * Returns: 0 and *out set; 22 when out or name is NULL, name is "", options
 * is above 1 or parent is not a valid flag; 95 when the supported mask holds
 * a bit other than the three filter types; 17 when parent has a child of that
 * name; 12 (and *out = NULL) when memory runs out. *out is unchanged on the
 * other failures.
 */
ZIL_API uint32_t zil_dt_flag_init(zil_dt_flag **out, const char *name, zil_dt_flag *parent,
                                  const uint32_t *supported, uint32_t options);

/*
 * Enable a flag unconditionally for a terminal, and with it, depth first,
 * every descendant reached through children without ZIL_DT_FLAG_OPT_NO_INHERIT
 * (such a child and its subtree are skipped).
 *
 * On every flag reached, the terminal's old record and requests are replaced
 * by a new record at the end of the flag's terminals with one unconditional
 * request.
 *
 * terminal  the terminal's name, or NULL / "" (see the top of this header)
 * Returns: 0; 22 when flag is not valid; 12 when memory runs out: the walk
 * stops there and the flags enabled so far stay enabled.
 */
ZIL_API uint32_t zil_dt_flag_enable(zil_dt_flag *flag, const char *terminal);

/*
 * Remove a terminal, with its requests, from a flag and from every
 * descendant, whatever their options. A flag without that terminal is left
 * alone.
 *
 * terminal  the terminal's name, or NULL / ""
 * Returns: 0; 22 when flag is not valid.
 */
ZIL_API uint32_t zil_dt_flag_disable(zil_dt_flag *flag, const char *terminal);

/*
 * Add or remove a filter request of a terminal, on the flag and on the
 * descendants that zil_dt_flag_enable would reach.
 *
 * add 0 removes, among the terminal's requests before its first
 * unconditional one, the first request of this type and values; a terminal
 * left without requests is removed. A non-zero add replaces: a terminal whose
 * first request is unconditional stays as it is (it already gets every call);
 * otherwise its conditional requests are removed up to an unconditional one
 * (which stays, and then nothing is added), and the new request is added. An
 * absent terminal is created with the new request.
 *
 * add     0 to remove, non-zero to replace
 * type    one filter type, which the flag must support
 * value1  the integer, or the string's address (ZIL_DT_FILTER_STRING: NULL
 *         counts as ""; the library keeps a 128-byte copy)
 * value2  the second integer of ZIL_DT_FILTER_PAIR; ignored otherwise
 * Returns: 0; 22 when flag is not valid or type is not one filter type that
 * flag supports; 12 when memory runs out: the walk stops there, the flags
 * changed so far stay changed and the failing flag is unchanged.
 */
ZIL_API uint32_t zil_dt_flag_set_filter(zil_dt_flag *flag, uint32_t add, uint32_t type,
                                        uintptr_t value1, uint32_t value2, const char *terminal);

/*
 * Add a filter request to a terminal, next to the ones it has, on the flag
 * and on the descendants that zil_dt_flag_enable would reach. A terminal
 * that has an unconditional request or an equal request is left as it is;
 * an absent terminal is created with the request.
 *
 * Arguments and returns: as zil_dt_flag_set_filter with a non-zero add.
 */
ZIL_API uint32_t zil_dt_flag_set_filter_or(zil_dt_flag *flag, uint32_t type, uintptr_t value1,
                                           uint32_t value2, const char *terminal);

/*
 * Destroy a flag with all its descendants (children first) and their
 * terminals and requests, and unlink it from its parent.
 *
 * flag  address of the caller's flag pointer; set to NULL
 * Returns: 0; 22 when flag is NULL or *flag is not valid.
 */
ZIL_API uint32_t zil_dt_flag_destroy(zil_dt_flag **flag);

/*
 * Returns: 1 when flag is valid and has at least one terminal (enabled or
 * filtered); 0 otherwise.
 */
ZIL_API uint32_t zil_dt_flag_enabled(const zil_dt_flag *flag);

/*
 * Print a flag, its terminals and their requests to standard output.
 *
 * A pointer that is not a valid flag is printed as its address, its name (at
 * most 63 characters) and its magic marked "BAD!)", and nothing more of it is
 * read.
 *
 * Returns: 0; 22 when flag is NULL (nothing printed).
 */
ZIL_API uint32_t zil_dt_flag_print_state(const zil_dt_flag *flag);

/*
 * Install the process's log callback and its argument.
 *
 * The pair is replaced without zdt_dbg_lock: install it before trace calls
 * start, not while they run.
 *
 * Returns: 0; 22 when fn is NULL (nothing changes).
 */
ZIL_API uint32_t zil_dt_register_log_callback(zil_dt_log_callback fn, void *arg);

/*
 * Put back the default log callback (system log, see zdt_os_vlog) with
 * argument NULL; the same rule as zil_dt_register_log_callback holds.
 *
 * Returns: 0.
 */
ZIL_API uint32_t zil_dt_deregister_log_callback(void);

/*
 * Write a trace call's text to the host's system log with priority 2; the
 * terminal is not part of the message. A NULL format writes nothing.
 *
 * Returns: 0.
 */
ZIL_API int32_t zdt_os_vlog(const char *terminal, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

ZIL_END_DECLS

#endif /* ZIL_DT_FLAG_H */
