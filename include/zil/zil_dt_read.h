/*
 * zil_dt_read.h - reading trace buffers back as text, and the trace
 * facility's diagnostic dumps.
 *
 * A record holds a tracepoint id and raw argument values; a reader rebuilds
 * its text from the definition in the tracepoint list. Buffers and the list
 * are shared memory that any process may have written, damaged or left half
 * written: the readers check every count, length and definition against the
 * mapping and the record, never use a stored format as a format, and show a
 * record they cannot trust as a "Message lost" line (or mark its text
 * " *TP CORRUPTED* ") instead of failing.
 *
 * Conventions of this header:
 * - Calls return bare errno values (0, 22 bad argument, 12 no memory, 2 the
 *   buffer cannot be opened, 74 a walk that failed) unless an entry says
 *   otherwise.
 * - Which records are shown: those committed since the buffer's last clear,
 *   in ring order from the oldest, once each; records still being written
 *   and records of an older lap of the ring are not.
 * - Line callbacks run on the calling thread, during the call; the line is
 *   NUL-terminated, length excludes the NUL, and both live only during the
 *   callback. Lines carry no new line character.
 * - The default prefix of a line is "[mm/dd/yy hh:mm:ss.mmm ZONE seq pid] "
 *   (local time, the sequence number in hexadecimal).
 */
#ifndef ZIL_DT_READ_H
#define ZIL_DT_READ_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Where a record came from, for line callbacks that write their own prefix. */
typedef struct zil_dt_record_info {
  uint32_t sec;  /* writing time (real-time clock) */
  uint32_t nsec;
  uint32_t pid;  /* writer's process id */
  uint32_t seq;  /* the record's sequence number in its buffer */
  char buffer_name[128];
} zil_dt_record_info;

/* A line of text, with the default prefix. */
typedef void (*zil_dt_line_fn)(const char *line, uint32_t length, void *arg);

/* A line of text without prefix, and where its record came from (all zero for a "Message lost" line). */
typedef void (*zil_dt_line_info_fn)(const zil_dt_record_info *info, const char *line,
                                    uint32_t length, void *arg);

/* A merged traversal of several buffers; opaque. */
typedef struct zil_dt_buffer_mst zil_dt_buffer_mst;

/*
 * Print every shown record of the buffer as a line on standard output,
 * then "<n> entries printed".
 *
 * Returns: 0; 22 name NULL or empty; 12; 2 no such buffer.
 */
ZIL_API uint32_t zil_dt_buffer_dump_console(const char *name);

/*
 * Hand every shown record of the buffer to fn as a line.
 *
 * unused  not looked at
 * Returns: 0; 22 name or fn NULL; 12; 2 no such buffer.
 */
ZIL_API uint32_t zil_dt_buffer_get_by_line(const char *name, uint32_t unused, zil_dt_line_fn fn,
                                           void *arg);

/*
 * Write every shown record of the buffer into a show command's output
 * (the host shell's cmd_prt), one call per line, then "\n<n> entries printed\n".
 *
 * unused  not looked at
 * ctx     the show command's context, handed to cmd_prt
 * Returns: 0; 22 name NULL or empty; 12; 2 no such buffer.
 */
ZIL_API uint32_t zil_dt_buffer_dump_cmd_prt(const char *name, uint32_t unused, void *ctx);

/*
 * Start a merged traversal: the shown records of every buffer, in time
 * order (seconds, nanoseconds, then sequence number), handed to fn.
 *
 * Each buffer is read over a private copy. With out, the traversal stays
 * and zil_dt_buffer_mst_next shows what was written since; without it the
 * traversal is a one-time dump and is gone when the call returns.
 *
 * names    count buffer names (none NULL, none with "/" or over 128 characters)
 * options  NULL, or {last N: the first traversal shows only the N newest
 *          records (0 all); mark lost: non-zero puts "..some messages lost.."
 *          before the next line of a followed buffer whose writers overran
 *          the last look}
 * fn       receiver of the lines, or NULL to only record where each buffer is
 * arg      handed to fn
 * out      receives the traversal, or NULL
 * Returns: 0 (and *out); 22; 12; 2 a buffer cannot be opened (nothing is kept).
 */
ZIL_API uint32_t zil_dt_buffer_mst_init(const char **names, int32_t count, const uint32_t *options,
                                        zil_dt_line_fn fn, void *arg, zil_dt_buffer_mst **out);

/* As zil_dt_buffer_mst_init, the lines without prefix and with their record's information. */
ZIL_API uint32_t zil_dt_buffer_mst_init_pfx(const char **names, int32_t count,
                                            const uint32_t *options, zil_dt_line_info_fn fn,
                                            void *arg, zil_dt_buffer_mst **out);

/*
 * Follow the traversal's buffers: show, in time order across buffers, the
 * records written since the last look. A buffer held exclusively by another
 * thread of this process is skipped this time.
 *
 * Returns: 0; 22 mst NULL; 12; a remap error of a buffer.
 */
ZIL_API uint32_t zil_dt_buffer_mst_next(zil_dt_buffer_mst *mst);

/* End a traversal: its buffers are closed. Returns: 0; 22 mst NULL. */
ZIL_API uint32_t zil_dt_buffer_mst_destroy(zil_dt_buffer_mst *mst);

/*
 * Write the default prefix of info into dst, at most size bytes with the
 * NUL (the text is cut to fit).
 *
 * Returns: the prefix's length (as it was written); -22 dst or info NULL;
 * -75 size negative.
 */
ZIL_API int32_t zil_dt_pfx_format_default(char *dst, int32_t size, const zil_dt_record_info *info);

/* ---- diagnostic dumps (standard output) ---- */

/* Receiver of a record's raw data (after the record header) in zil_dt_dump_file. */
typedef void (*zil_dt_record_data_fn)(const void *data, uint32_t length, void *arg);

/*
 * Dump a buffer block by block, raw, with consistency checks: the header,
 * then every block once round the ring from the write cursor. Damage is
 * printed and counted, never repaired.
 *
 * fn    receives the data of every record newer than the last clear, or NULL
 * copy  non-zero: dump a private copy of the buffer
 * Returns: the number of records handed to fn; -1 the buffer cannot be opened.
 */
ZIL_API int32_t zil_dt_dump_file(const char *name, zil_dt_record_data_fn fn, void *arg,
                                 uint32_t copy);

/*
 * Print a buffer's statistics: sizes, counters, memory by block state,
 * modes, the last clear, the cursor, the writers' retries and the level.
 *
 * Returns: 0; 22 name NULL; the open or attribute error.
 */
ZIL_API uint32_t zil_dt_dump_stats(const char *name);

/*
 * Print the tracepoint list: every definition, then its use and two
 * histograms (format lengths, argument counts).
 *
 * Returns: 0; the open error of the list (after printing it).
 */
ZIL_API int32_t zil_dt_tp_list_dump(void);

ZIL_END_DECLS

#endif /* ZIL_DT_READ_H */
