/*
 * zil_dt.h - shared-memory trace buffers, the tracepoint list and the trace
 * writer.
 *
 * A trace buffer is a named ring of binary records in a shared-memory object
 * ("<name>.zdt") that every process of the system may write at once, without
 * locks, and that other processes read while it is written or after its
 * writers died. A trace call does not store its format: the format is parsed
 * once per call site, entered in the system-wide tracepoint list, and the
 * site keeps the entry's index in its static zil_dt_tp_id word; a record
 * holds that index and the raw argument values.
 *
 * Conventions of this header:
 * - Calls return bare errno values: 0, 22 (EINVAL) bad argument, 12 (ENOMEM),
 *   9 (EBADF) a mapped segment that is not a trace buffer, 14 (EFAULT) a
 *   damaged segment or definition, 11 (EAGAIN) busy, 28 (ENOSPC) no room,
 *   7 (E2BIG) too many arguments or too large a record, or the errno of the
 *   shared-memory call that failed. Entries list their own codes.
 * - A handle (zil_dt_buffer_hdl *) is tracked memory of type ZIL_MEM_ZDT,
 *   made by zil_dt_buffer_init or zil_dt_buffer_open and owned by the library
 *   until zil_dt_buffer_close or zil_dt_buffer_destroy. Families keep theirs
 *   in a global that is NULL until first use. Any thread may use a handle;
 *   threads of one process share it through a count of users, and closing
 *   waits for the users of the moment to leave.
 * - Trace calls never fail their caller in a way that matters: they take no
 *   lock, allocate nothing once the site is registered and the buffer made,
 *   never wait for another writer, and give up after 49999 tries. A refused
 *   format, a paused or full buffer only loses the message; the result is
 *   for tests and tools, callers ignore it.
 * - Levels are syslog numbers: 3 error, 4 warning, 6 info, 7 debug.
 */
#ifndef ZIL_DT_H
#define ZIL_DT_H

#include <stdarg.h>
#include <time.h>

#include <zil/zil_defs.h>
#include <zil/zil_dt_flag.h>

ZIL_BEGIN_DECLS

/* A trace buffer handle; opaque. */
typedef struct zil_dt_buffer_hdl zil_dt_buffer_hdl;

/* A call site's word: one static word per trace call. */
typedef uint32_t zil_dt_tp_id;

/* Site word values besides the tracepoint id. */
#define ZIL_DT_TP_ID_NEW 0xFFFFFFFFu     /* initial value: format not registered yet */
#define ZIL_DT_TP_ID_REFUSED 0xFFFFFFFEu /* format refused: the site never traces */

/* Levels (syslog numbers). */
#define ZIL_DT_LEVEL_ERR 3u
#define ZIL_DT_LEVEL_WARNING 4u
#define ZIL_DT_LEVEL_INFO 6u
#define ZIL_DT_LEVEL_DEBUG 7u

/* The library's own buffers: "zil.gen.buffer.errors" and "zil.gen.buffer.events"; NULL until made. */
ZIL_API extern zil_dt_buffer_hdl *zil_gen_error_buffer;
ZIL_API extern zil_dt_buffer_hdl *zil_gen_event_buffer;

/* ---- buffers ---- */

/*
 * Create a trace buffer, or attach to it when it exists.
 *
 * The size is the process parameter "zil.trace.kbytes.<name>" times 1024
 * when that is 1 or more, else size; the ring has size / 64 blocks of 64
 * bytes, rounded up, at least 128. The creator takes the buffer's entry in
 * the registry "zdt_buffers" and its level from "zil.trace.level.<name>"
 * (0..7; any other value gives 4). A size of 0 with non-zero flags only
 * attaches. Every handle holds one open of the tracepoint list.
 *
 * out    receives the handle
 * name   the buffer's name: no "/", at most 128 characters
 * flags  0, or non-zero to let a size of 0 only attach
 * size   bytes of records wanted
 * Returns: 0 and *out; 22 out or name NULL, name with "/" or too long, size
 * 0 with flags 0, or more than 0x100000 blocks; 12; 9 the object is not a
 * valid buffer; 28 the registry is full (no segment is left behind); 2 size
 * 0 and no such buffer; 110 another process's creation did not finish in
 * time; the errors of the shared-memory open. *out is untouched on failure.
 */
ZIL_API uint32_t zil_dt_buffer_init(zil_dt_buffer_hdl **out, const char *name, uint32_t flags,
                                    uint32_t size);

/*
 * Attach to an existing trace buffer.
 *
 * Returns: 0 and *out; 22 out or name NULL or name over 128 characters; 12;
 * 2 no such buffer; 9 not a valid buffer; the errors of the shared-memory open.
 */
ZIL_API uint32_t zil_dt_buffer_open(zil_dt_buffer_hdl **out, const char *name);

/*
 * Close a handle: *handle is cleared first, so that no new use starts
 * through it; then the call waits for the users of the moment to leave,
 * unmaps the segment and frees the handle. The buffer stays in the system.
 *
 * handle  address of the caller's handle (a family's global); NULL *handle: nothing to do
 * Returns: 0 and *handle = NULL; 22 handle NULL.
 */
ZIL_API uint32_t zil_dt_buffer_close(zil_dt_buffer_hdl **handle);

/*
 * As zil_dt_buffer_close, and also remove the buffer from the system: its
 * registry entry is released and "<name>.zdt" unlinked (processes that have
 * it mapped keep their mapping).
 *
 * Returns: 0 (also when the object was already unlinked) and *handle = NULL;
 * 22 handle or *handle NULL; the errno of the unlink.
 */
ZIL_API uint32_t zil_dt_buffer_destroy(zil_dt_buffer_hdl **handle);

/*
 * Set the buffer's level, seen by every process. While another thread holds
 * the handle exclusively (remap, resize, close) the call changes nothing.
 *
 * Returns: 0; 22 handle NULL; 1 level outside 3..7; a remap error.
 */
ZIL_API uint32_t zil_dt_buffer_set_level(zil_dt_buffer_hdl *handle, int32_t level);

/*
 * Read the buffer's level. While the handle is held exclusively *out is
 * left untouched and 0 returned.
 *
 * Returns: 0 and *out; 22 handle or out NULL; a remap error.
 */
ZIL_API uint32_t zil_dt_buffer_get_level(zil_dt_buffer_hdl *handle, uint32_t *out);

/*
 * Returns: 1 when the buffer's level is at least level; 0 otherwise, also for
 * a NULL handle or when the level cannot be read.
 */
ZIL_API uint32_t zil_dt_trace_enabled(zil_dt_buffer_hdl *handle, uint32_t level);

/*
 * Receiver of zil_dt_buffer_get_names: the names of the buffers of the
 * system, each NUL-terminated in 128 bytes. The array lives only during the call.
 */
typedef uint32_t (*zil_dt_buffer_names_fn)(const char (*names)[128], uint32_t count, void *arg);

/*
 * List the buffers of the system from the registry.
 *
 * Returns: fn's result; 22 fn NULL; 12; 2 no registry yet; the errors of
 * the shared-memory open.
 */
ZIL_API uint32_t zil_dt_buffer_get_names(zil_dt_buffer_names_fn fn, void *arg);

/* Returns: the bytes of a segment's user area for blocks blocks (at most 0x100000): 224 + 68 x blocks + 4. */
ZIL_API uint32_t zil_dt_buffer_get_size(uint32_t blocks);

/*
 * Move the handle to the buffer's current segment (after a resize in some
 * process replaced it). The new segment is mapped before the old one is
 * let go; when that fails the handle keeps the old one.
 *
 * Returns: 0; -1 when another thread holds the handle
 * exclusively; 22 handle NULL; 4 the handle's lock word changed meanwhile;
 * 62 the users of the handle did not leave; the errors of the mapping.
 */
ZIL_API int32_t zil_dt_buffer_check_and_remap(zil_dt_buffer_hdl *handle);

/* ---- control operations ---- */

/* What zil_dt_buffer_get_attr reports. */
typedef struct zil_dt_buffer_attr {
  char name[128];
  uint32_t reserved;     /* 0 */
  uint32_t first_size;   /* bytes asked when the buffer was first created */
  uint32_t size;         /* bytes asked for the current segment */
  uint32_t dropped;      /* calls that wrote no record since the last clear */
  uint64_t written;      /* records written since the last clear */
  uint32_t paused;       /* 0 or 1 */
  uint32_t one_shot;     /* 0 or 1 */
  uint32_t one_shot_full; /* 0 or 1 */
  uint32_t clear_sec;    /* the last clear (creation, clear or one-shot set) */
  uint32_t clear_nsec;
} zil_dt_buffer_attr;

/*
 * The control operations below change the buffer's shared header for every
 * process; only one runs at a time in the whole system, and one that meets
 * another (or a thread holding the handle exclusively) changes nothing and
 * returns 11. They share these results: 0; 22 handle NULL; 11 busy; 14 the
 * segment is damaged; a remap error.
 */

/*
 * Clear: records already in the ring are no longer shown (the last-clear
 * time is now), the counters start again at 0, and in one-shot mode a new
 * round starts at the write cursor.
 */
ZIL_API uint32_t zil_dt_buffer_clear(zil_dt_buffer_hdl *handle);

/* Pause writing: trace calls return at once, writing and counting nothing. */
ZIL_API uint32_t zil_dt_buffer_pause(zil_dt_buffer_hdl *handle);

/* Resume writing where the cursor was. */
ZIL_API uint32_t zil_dt_buffer_unpause(zil_dt_buffer_hdl *handle);

/*
 * One-shot mode: clear, then record until the writers have gone once round
 * the ring; the buffer is then full and keeps what it caught until a clear
 * or zil_dt_buffer_unset_one_shot_mode.
 */
ZIL_API uint32_t zil_dt_buffer_set_one_shot_mode(zil_dt_buffer_hdl *handle);

/* Leave one-shot mode (and its full state). */
ZIL_API uint32_t zil_dt_buffer_unset_one_shot_mode(zil_dt_buffer_hdl *handle);

/* Fill out from the buffer's header. Returns: as above; 22 also for out NULL. */
ZIL_API uint32_t zil_dt_buffer_get_attr(zil_dt_buffer_hdl *handle, zil_dt_buffer_attr *out);

/*
 * Replace the buffer's segment by an empty one of another size. The level,
 * the first size and the modes (less one-shot full) carry over, the records
 * do not; other handles, in any process, move to the new segment at their
 * next use. The name stays registered whatever happens.
 *
 * flags, size  as zil_dt_buffer_init (a size of 0 needs non-zero flags)
 * Returns: 0 (also when the size is the current one: nothing changes); 22
 * handle NULL, size 0 with flags 0, or more than 0x100000 blocks; 11 busy;
 * 14 damaged; 17 another process made a segment of that name meanwhile (the
 * handle keeps the old one); the errors of the unlink or the new mapping.
 */
ZIL_API uint32_t zil_dt_buffer_resize(zil_dt_buffer_hdl *handle, uint32_t flags, uint32_t size);

/* ---- the tracepoint list "zil_trace.tpl" (shared-memory format) ---- */

/* Argument types of a definition, four bits each. */
#define ZIL_DT_ARG_U32 1u
#define ZIL_DT_ARG_U64 2u
#define ZIL_DT_ARG_STRING 3u
#define ZIL_DT_ARG_IPV4 4u /* 4 bytes read through a pointer */
#define ZIL_DT_ARG_IPV6 5u /* 16 bytes read through a pointer */
#define ZIL_DT_ARG_MAC 6u  /* 6 bytes read through a pointer */
#define ZIL_DT_ARG_IPV4_VALUE 7u /* a u32 holding an IPv4 address in network order */

#define ZIL_DT_TP_MAX_ARGS 16u
#define ZIL_DT_TP_FORMAT_SIZE 128u
#define ZIL_DT_TP_CAPACITY 5000u

/* One definition (144 bytes); free while length is 0. */
typedef struct zil_dt_tp_def {
  uint32_t length;     /* format length, 1..127 */
  uint8_t fixed_size;  /* bytes of fixed-size argument data */
  uint8_t arg_count;   /* 0..16 */
  uint8_t zero;        /* 0 */
  uint8_t advanced;    /* 1 when registered in advanced mode */
  uint32_t types_lo;   /* types of arguments 0-7, argument 0 in the lowest bits */
  uint32_t types_hi;   /* types of arguments 8-15 */
  char format[ZIL_DT_TP_FORMAT_SIZE];
} zil_dt_tp_def;

/* The list (720012 bytes of user area). */
typedef struct zil_dt_tp_list {
  uint32_t version;   /* 2 */
  uint32_t completed; /* definitions entered */
  uint32_t capacity;  /* 5000 */
  zil_dt_tp_def defs[ZIL_DT_TP_CAPACITY];
} zil_dt_tp_list;

/* A conversion tag such as "{ipv4}" after %p or %u. */
typedef struct zil_dt_tag {
  const char *text; /* "{ipv4}", "{ipv6}" or "{mac}" */
  uint32_t skip;    /* characters a reader skips after the '%': the letter and the text */
  uint32_t type;    /* argument type of %p with this tag (the {ipv4} row holds 7) */
} zil_dt_tag;

/* Number of tags: 3. */
ZIL_API extern const uint32_t zil_dt_tag_count;

/*
 * Returns: the tag whose text equals text up to and including its first
 * "}", or NULL (also for NULL).
 */
ZIL_API const zil_dt_tag *zil_dt_get_tag(const char *text);

/*
 * Map the list in this process (creating it once for the system) and count
 * one open. Returns: 0; the errors of the shared-memory open.
 */
ZIL_API uint32_t zil_dt_tp_list_open(void);

/* Count one open less; the last one unmaps the list. Returns: 0. */
ZIL_API uint32_t zil_dt_tp_list_close(void);

/* Returns: this process's mapping of the list, or NULL when it is not open. */
ZIL_API zil_dt_tp_list *zil_dt_tp_list_get(void);

/*
 * Enter a definition, or find the one with the same head and text; safe
 * against every other writer of the system, and without locks.
 *
 * Returns: its index; -1 when the list is full, not open or def is NULL.
 */
ZIL_API int32_t zil_dt_add_tp_to_list(const zil_dt_tp_def *def);

/*
 * Returns: definition id of list (NULL: this process's list) when id names
 * a completed entry; NULL otherwise.
 */
ZIL_API const zil_dt_tp_def *zil_dt_get_int_tp(const zil_dt_tp_list *list, uint32_t id);

/*
 * Returns: 1 when def is plausible (length at most 128, at most 16
 * arguments, byte 6 zero, fixed data at most 8 per argument); else 0.
 */
ZIL_API uint32_t zil_dt_check_int_tp(const zil_dt_tp_def *def);

/* ---- writing ---- */

/*
 * Trace one call: write a record to buffer (when given), then deliver the
 * call to the terminals of flag (when given; see zil_dt_flag.h).
 *
 * The format is printf's with these limits: at most 16 conversions among d
 * i o u x X (lengths hh h l ll j z t), s, p and %%; no "*" widths, "$"
 * positions or L; p{ipv4}, p{ipv6}, p{mac} record 4, 16 or 6 bytes read
 * through the pointer, u{ipv4} a 32-bit address in network order. Formats
 * over 127 characters are kept as their first 115 and "<truncated>".
 *
 * flag                  debug flag or NULL
 * buffer                trace buffer or NULL
 * min_args              the format must have at least this many conversions
 * reserved              0
 * filter_type           0 or the flag's filter type for this call
 * value1, value2        the call's filter values
 * site                  the call site's static word, ZIL_DT_TP_ID_NEW at first
 * Returns: 0 written, or nothing to do (paused, one-shot full, handle held
 * exclusively); 22 empty or refused format, unknown definition, NULL
 * pointer argument, or a site refused before; 7 more than 16 conversions,
 * fewer than min_args, or a record over 16 blocks; 28 tracepoint list full;
 * 14 a list entry that no longer agrees with the site's format (another
 * process changed it: the call is dropped, the arguments are always read by
 * the format the caller passes) or 49999 tries used up; a remap error; or
 * the delivery's result.
 */
ZIL_API uint32_t _zil_dt_log_filter_adv(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer,
                                        uint8_t min_args, uint32_t reserved, uint32_t filter_type,
                                        uintptr_t value1, uint32_t value2, zil_dt_tp_id *site,
                                        const char *format, ...)
    __attribute__((format(printf, 9, 10)));

/*
 * As _zil_dt_log_filter_adv; without a flag it returns 0 at once when
 * zil_dt_trace_enabled(buffer, level) is 0. With a flag the record is
 * written whatever the level.
 */
ZIL_API uint32_t _zil_dt_log_filter_adv2(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer,
                                         uint8_t min_args, uint32_t reserved,
                                         uint32_t filter_type, uintptr_t value1, uint32_t value2,
                                         zil_dt_tp_id *site, uint32_t level, const char *format,
                                         ...) __attribute__((format(printf, 10, 11)));

/* _zil_dt_log_filter_adv with a va_list. */
ZIL_API uint32_t _zil_dt_vlog_filter_adv(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer,
                                         uint8_t min_args, uint32_t reserved,
                                         uint32_t filter_type, uintptr_t value1, uint32_t value2,
                                         zil_dt_tp_id *site, const char *format, va_list args)
    __attribute__((format(printf, 9, 0)));

/* _zil_dt_log_filter_adv2 with a va_list. */
ZIL_API uint32_t _zil_dt_vlog_filter_adv2(zil_dt_flag *flag, zil_dt_buffer_hdl *buffer,
                                          uint8_t min_args, uint32_t reserved,
                                          uint32_t filter_type, uintptr_t value1,
                                          uint32_t value2, zil_dt_tp_id *site, uint32_t level,
                                          const char *format, va_list args)
    __attribute__((format(printf, 10, 0)));

/*
 * The record writer: write one record of format and args to buffer.
 *
 * advanced  1: also P (16 bytes through a pointer), e (6 bytes through a
 *           pointer) and i as an IPv4 address value; 0: plain
 * Returns: as _zil_dt_log_filter_adv without delivery; 22 also for a NULL
 * buffer or site.
 */
ZIL_API uint32_t _zil_dt_vlog_trace(zil_dt_buffer_hdl *buffer, uint8_t min_args,
                                    uint32_t reserved, zil_dt_tp_id *site, uint32_t advanced,
                                    const char *format, va_list args);

ZIL_END_DECLS

#endif /* ZIL_DT_H */
