/*
 * zil_tw.h - the timer wheel: very many short timers of a coarse
 * granularity on a hierarchical wheel of slots.
 *
 * Timers are records of the caller, zeroed before their first start and
 * never freed by the wheel: starting and stopping one is a few pointer
 * operations and allocates nothing. A wheel advances one tick per
 * granularity, when the client calls zil_tw_tick or, once attached with
 * zil_tw_attach_zdm, from a dispatch timer of a dispatch manager instance
 * (which catches up missed ticks and corrects its drift when the wheel was
 * made with catch-up). The mode is fixed at creation: in callback mode
 * (ZIL_TW_MODE_CALLBACK) each zil_tw_timer carries its callback; in typed
 * mode (ZIL_TW_MODE_TYPED) a zil_tw_basic_timer carries a small type, and
 * expiry calls the wheel's global handler or the handler of that type.
 *
 * Conventions:
 * - Results are bare errno values: 0, 22 (EINVAL: invalid argument or a
 *   wheel in the wrong mode), 12 (ENOMEM), 16 (EBUSY: already attached),
 *   17 (EEXIST: type collision), 2 (ENOENT: nothing to detach). A refused
 *   call changes nothing and traces into "zil.gen.buffer.errors".
 * - A timer expires at the tick at which the wheel's tick count reaches its
 *   expiry: a delay of d ms is ceil(d / granularity) ticks; a delay of 0
 *   expires a full turn of the lowest level (its slot count of ticks) later.
 * - Handlers and callbacks run on the thread that ticks, without the wheel
 *   lock: they may start or stop any timer of the wheel, the expiring one
 *   included, but must not destroy the wheel.
 * - The _r stops and every start take the wheel lock; zil_tw_timer_stop and
 *   zil_tw_timer_basic_stop take none, for a wheel that only one thread
 *   uses.
 * - Events (starts, stops, expiries) are traced at level 6 into
 *   "zil.time.buffer.events" (zil_time_event_buffer).
 */
#ifndef ZIL_TW_H
#define ZIL_TW_H

#include <zil/zil_defs.h>
#include <zil/zil_dm.h>
#include <zil/zil_dt.h>

ZIL_BEGIN_DECLS

/* Modes of zil_tw_init_wheel. */
#define ZIL_TW_MODE_CALLBACK 0
#define ZIL_TW_MODE_TYPED 1

/* A wheel, made by zil_tw_init_wheel; opaque. */
typedef struct zil_tw_wheel zil_tw_wheel;

/*
 * A timer of a typed wheel. The caller zeroes it before its first start;
 * every field belongs to the wheel from then on.
 */
typedef struct zil_tw_basic_timer {
  struct zil_tw_basic_timer *next; /* NULL while the timer is not running */
  struct zil_tw_basic_timer *prev;
  uint32_t word;                   /* expiry tick << log2(granularity), OR the type */
} zil_tw_basic_timer;

typedef struct zil_tw_timer zil_tw_timer;

/* The callback of a callback-mode timer. */
typedef void (*zil_tw_callback)(zil_tw_wheel *wheel, zil_tw_timer *timer, void *arg);

/* A timer of a callback wheel: the basic timer, then its callback and arg. */
struct zil_tw_timer {
  zil_tw_basic_timer base;  /* owned by the wheel */
  zil_tw_callback callback; /* stored by the start calls */
  void *arg;
};

/* The handler of an expired typed timer. */
typedef void (*zil_tw_type_handler)(zil_tw_basic_timer *timer);

/* An entry of the table for zil_tw_load_table; a type of 0 ends the table. */
typedef struct zil_tw_handler_entry {
  uint8_t type;
  zil_tw_type_handler handler;
} zil_tw_handler_entry;

/* Trace buffer "zil.time.buffer.events"; NULL until the first wheel is made. */
ZIL_API extern zil_dt_buffer_hdl *zil_time_event_buffer;

/*
 * Make a wheel.
 *
 * The wheel has the fewest slots per level (64, 128, ... 2048) that hold
 * range / granularity ticks, and as many levels as cover 32 bits of ticks.
 *
 * out          receives the wheel; *out must be NULL
 * granularity  milliseconds per tick: a power of two, at most range
 * range        the longest delay the lowest level should hold, in ms
 * max_types    typed mode: 1..granularity (usable types 1..max_types-1);
 *              ignored in callback mode
 * mode         ZIL_TW_MODE_CALLBACK or ZIL_TW_MODE_TYPED
 * global       typed mode: handler of every expiry, or NULL to use the
 *              handler table (zil_tw_load_table)
 * catch_up     non-zero: an attached wheel catches up ticks it missed
 * Returns: 0; 22 for a NULL out, a non-NULL *out, a bad granularity, bad
 * max_types in typed mode or an unknown mode; 12; the error of the mutex
 * initialisation.
 */
ZIL_API int zil_tw_init_wheel(zil_tw_wheel **out, uint32_t granularity, uint32_t range,
                              uint8_t max_types, int32_t mode, zil_tw_type_handler global,
                              int32_t catch_up);

/*
 * Destroy a wheel: detach it, wait for a dispatch-timer handler of it that
 * is already running on another thread, free it and set *w to NULL.
 * Timers still running are not touched (their links point into freed
 * memory): stop them first. Refuses (with a trace, nothing changed) a NULL
 * w or *w.
 */
ZIL_API void zil_tw_destroy_wheel(zil_tw_wheel **w);

/*
 * Attach a wheel to a dispatch manager instance, which then ticks it from
 * a dispatch timer armed every granularity; zdm 0 detaches it.
 *
 * Returns: 0; 22 for a NULL wheel; 16 when already attached; 2 to detach a
 * wheel that is not attached; or the error of the dispatch timer call.
 */
ZIL_API int zil_tw_attach_zdm(zil_tw_wheel *wheel, zdmh zdm);

/* Advance the wheel one tick and run the handlers of the timers that expire. */
ZIL_API void zil_tw_tick(zil_tw_wheel *wheel);

/*
 * Start (or restart: a running timer is moved) a timer of a callback wheel.
 *
 * delay_ms  milliseconds to expiry, rounded up to whole ticks
 * callback  called as callback(wheel, timer, arg) at expiry
 * Returns: 0; 22 for a NULL wheel, timer or callback, or a typed wheel.
 */
ZIL_API int zil_tw_timer_start(zil_tw_wheel *wheel, zil_tw_timer *timer, uint32_t delay_ms,
                               zil_tw_callback callback, void *arg);

/*
 * As zil_tw_timer_start, with the delay made longer at random by up to
 * percent (0..99) of it when that is more than one granularity.
 */
ZIL_API int zil_tw_timer_start_jittered(zil_tw_wheel *wheel, zil_tw_timer *timer,
                                        uint32_t delay_ms, uint32_t percent,
                                        zil_tw_callback callback, void *arg);

/*
 * Start (or restart) a timer of a typed wheel; the type set with
 * zil_tw_timer_basic_set_type stays.
 *
 * Returns: 0; 22 for a NULL wheel or timer, or a callback wheel.
 */
ZIL_API int zil_tw_timer_basic_start(zil_tw_wheel *wheel, zil_tw_basic_timer *timer,
                                     uint32_t delay_ms);

/* As zil_tw_timer_basic_start with the jitter of zil_tw_timer_start_jittered. */
ZIL_API int zil_tw_timer_basic_start_jittered(zil_tw_wheel *wheel, zil_tw_basic_timer *timer,
                                              uint32_t delay_ms, uint32_t percent);

/* Stop a timer (nothing when it is not running), without the wheel lock. */
ZIL_API void zil_tw_timer_basic_stop(zil_tw_basic_timer *timer);
ZIL_API void zil_tw_timer_stop(zil_tw_timer *timer);

/* Stop a timer under the wheel lock: safe while another thread ticks. */
ZIL_API void zil_tw_timer_basic_stop_r(zil_tw_wheel *wheel, zil_tw_basic_timer *timer);
ZIL_API void zil_tw_timer_stop_r(zil_tw_wheel *wheel, zil_tw_timer *timer);

/* Returns: 1 when the timer is running, else 0 (also for NULL). */
ZIL_API int zil_tw_timer_basic_running(const zil_tw_basic_timer *timer);
ZIL_API int zil_tw_timer_running(const zil_tw_timer *timer);

/*
 * Returns: the milliseconds until the timer expires, at tick resolution
 * (whole granularities); 0 when it is not running.
 */
ZIL_API uint32_t zil_tw_timer_basic_remaining(const zil_tw_wheel *wheel,
                                              const zil_tw_basic_timer *timer);
ZIL_API uint32_t zil_tw_timer_remaining(const zil_tw_wheel *wheel, const zil_tw_timer *timer);

/* Returns: the wheel's granularity in ms; 0 for NULL. */
ZIL_API uint32_t zil_tw_granularity(const zil_tw_wheel *wheel);

/* The type of a typed timer; 0 for a callback wheel or a NULL argument. */
ZIL_API uint8_t zil_tw_timer_basic_get_type(const zil_tw_wheel *wheel,
                                            const zil_tw_basic_timer *timer);

/* Set the type of a typed timer (only the bits below the granularity are kept). */
ZIL_API void zil_tw_timer_basic_set_type(const zil_tw_wheel *wheel, zil_tw_basic_timer *timer,
                                         uint8_t type);

/*
 * Load the handler table of a typed wheel without a global handler; a
 * table loaded before is replaced. Entries are read until a type of 0 or
 * max_types entries; an entry whose type is not below max_types is skipped.
 *
 * Returns: 0; 22 for a wheel with a global handler, a callback wheel or a
 * NULL wheel or table; 12.
 */
ZIL_API int zil_tw_load_table(zil_tw_wheel *wheel, const zil_tw_handler_entry *table);

/*
 * Set (handler given) or remove (NULL) the handler of one type, at index
 * (type - 1) mod max_types of the loaded table.
 *
 * Returns: 0; 22 for a NULL wheel, a callback wheel, a wheel with a global
 * handler or without a loaded table; 17 when that index holds another type.
 */
ZIL_API int zil_tw_set_handler(zil_tw_wheel *wheel, uint8_t type, zil_tw_type_handler handler);

/*
 * Returns: the handler of a type; NULL (traced) with a global handler, for
 * type 0 or one not below max_types, without a loaded table, or for a
 * removed handler; NULL (not traced) for a type never set.
 */
ZIL_API zil_tw_type_handler zil_tw_get_handler(zil_tw_wheel *wheel, uint8_t type);

/* The empty handler that marks a removed table entry; does nothing. */
ZIL_API void zil_tw_default_type_handler(zil_tw_basic_timer *timer);

ZIL_END_DECLS

#endif /* ZIL_TW_H */
