/*
 * zil_sm.h - table-driven state machines.
 *
 * A definition lists events and states; each state lists its transitions
 * (event, target state, action) and may ask for an action on entry, an
 * action on exit and an idle transition, taken as soon as the machine
 * arrives in the state. Applications create instances of a definition,
 * each with a context of their own, run them and post events to them.
 *
 * The tables are the caller's and must stay in writable memory for as long
 * as instances of them exist: the first successful zil_sm_create of a
 * definition prepares it once, writing its flags and each state's idle,
 * enter and exit pointers (and clearing state flags that name an action
 * the state lacks). After that the tables are only read. Prepare a
 * definition on one thread: the first create of a definition must not run
 * on two threads at once.
 *
 * Results: 0 or 0xA0000000 plus an errno value (0xA0000016 invalid
 * argument, 0xA0000001 incompatible with the machine's state, 0xA0000011 a
 * persistent event did not leave its state, 0xA000000C no memory).
 *
 * No call locks. An instance belongs to one thread at a time; actions run
 * on the thread that posts, inside zil_sm_post_event or zil_sm_run, and may
 * post further events to the same instance, which run nested before the
 * outer post returns. Progress is traced to "zil.gen.buffer.events" for
 * instances created with ZIL_SM_ATTR_TRACE; refusals to
 * "zil.gen.buffer.errors".
 */
#ifndef ZIL_SM_H
#define ZIL_SM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Pseudo-events of the special transitions of a state. */
#define ZIL_SM_EVENT_EXIT 16381u
#define ZIL_SM_EVENT_ENTER 16382u
#define ZIL_SM_EVENT_IDLE 16383u

/* Event flags. */
#define ZIL_SM_EVENT_IGNORABLE 0x4000u  /* ignored by a state without a transition for it */
#define ZIL_SM_EVENT_PERSISTENT 0x8000u /* followed through the states that handle it */

/* State flags. */
#define ZIL_SM_STATE_IDLE 0x1u  /* has an idle transition (event 16383) */
#define ZIL_SM_STATE_ENTER 0x2u /* has an enter action (an entry for event 16382) */
#define ZIL_SM_STATE_EXIT 0x4u  /* has an exit action (an entry for event 16381) */

/* Definition flags. */
#define ZIL_SM_DEF_PREPARED 0x1u /* set by the first successful zil_sm_create */

/* Attribute flags. */
#define ZIL_SM_ATTR_TRACE 0x1u /* trace the machine's progress */

typedef struct zil_sm zil_sm;
typedef struct zil_sm_state zil_sm_state;

/* An action: gets the instance and its context; its result is not looked at. */
typedef uint32_t (*zil_sm_action)(zil_sm *sm, void *context);

/* Instance name callback: gets the context, returns the name for traces. */
typedef const char *(*zil_sm_name_fn)(void *context);

/* One event of the event table, indexed by event number. */
typedef struct zil_sm_event {
  const char *name;
  uint32_t flags; /* ZIL_SM_EVENT_ bits */
} zil_sm_event;

/*
 * One transition. A state's transitions end with an entry whose action is
 * NULL. Entries for 16382 and 16381 are used only for their action.
 */
typedef struct zil_sm_transition {
  zil_sm_state *target; /* state the machine goes to */
  uint32_t event;       /* event number, or 16383, 16382, 16381 */
  zil_sm_action action;
} zil_sm_transition;

/* One state. idle, enter and exit are written by the preparation. */
struct zil_sm_state {
  uint32_t id;                    /* what zil_sm_get_state answers */
  const char *name;
  zil_sm_transition *transitions; /* ended by an entry with a NULL action */
  uint32_t flags;                 /* ZIL_SM_STATE_ bits; the preparation may clear some */
  zil_sm_transition *idle;        /* written by the preparation */
  zil_sm_transition *enter;       /* written by the preparation */
  zil_sm_transition *exit;        /* written by the preparation */
};

/* A definition. flags is written by the preparation. */
typedef struct zil_sm_def {
  const char *name;
  uint32_t event_count;
  zil_sm_event *events;   /* event_count entries, or NULL */
  uint32_t state_count;
  zil_sm_state **states;  /* state_count entries, ended by NULL */
  zil_sm_state *initial;  /* NULL: the first state of the table */
  uint32_t flags;         /* ZIL_SM_DEF_ bits, written by the preparation */
} zil_sm_def;

/* Creation attributes. */
typedef struct zil_sm_attr {
  zil_sm_name_fn name; /* NULL: every instance is named "?" */
  uint32_t flags;      /* ZIL_SM_ATTR_ bits; no other bit is allowed */
} zil_sm_attr;

/* Zero a set of attributes. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_sm_attr_init(zil_sm_attr *attr);

/*
 * Create an instance in the initial state, not running. The first create
 * of a definition prepares it (see the top of this file); a preparation
 * that finds a state whose flags name an entry it lacks traces it, clears
 * that flag and fails, so that a later create succeeds without the action.
 *
 * def      the definition, kept (not copied) by the instance
 * context  the caller's word, handed to every action and the name callback
 * attr     attributes, or NULL for the defaults
 * out      receives the instance
 * Returns: 0; 0xA0000016 for a NULL def or out, or attribute flags other
 * than ZIL_SM_ATTR_TRACE; 0xA0000001 when the preparation failed;
 * 0xA000000C without memory.
 */
ZIL_API uint32_t zil_sm_create(zil_sm_def *def, void *context, const zil_sm_attr *attr,
                               zil_sm **out);

/*
 * Start the machine: it is running from now on; the initial state's enter
 * action runs, then, when the state is then an idle one, its idle transition.
 * Returns: 0; 0xA0000016 for NULL.
 */
ZIL_API uint32_t zil_sm_run(zil_sm *sm);

/*
 * Post an event: take the current state's first transition for it (exit
 * action of the state left, enter action of the target, then the
 * transition's action), then the idle transitions of the states it
 * arrives in. A persistent event goes on through each new state that has
 * a transition for it.
 *
 * Returns: 0 (also for an ignorable event the state has no transition
 * for); 0xA0000016 for NULL or an event neither 16383 nor below the event
 * count; 0xA0000001 when the machine is not running or the event (or an
 * idle post to a state without an idle transition) is invalid in the
 * current state; 0xA0000011 when a persistent event's transition leads
 * back to the state it left (no action runs).
 */
ZIL_API uint32_t zil_sm_post_event(zil_sm *sm, uint32_t event);

/*
 * Put the instance back in its initial state, not running; no action runs.
 * Returns: 0; 0xA0000016 for NULL or an instance without definition.
 */
ZIL_API uint32_t zil_sm_reinit(zil_sm *sm);

/* Free *sm and set it to NULL. Returns: 0; 0xA0000016 when sm or *sm is NULL. */
ZIL_API uint32_t zil_sm_destroy(zil_sm **sm);

/* Returns: 1 while running, else 0 (also for NULL). */
ZIL_API uint32_t zil_sm_is_running(zil_sm *sm);

/* Returns: 0 and *context; 0xA0000016 when either is NULL. */
ZIL_API uint32_t zil_sm_get_context(zil_sm *sm, void **context);

/* Returns: the current state's id; -1 when sm or its state is NULL. */
ZIL_API int32_t zil_sm_get_state(zil_sm *sm);

/*
 * Make state number state of the definition current, without any action.
 * Returns: 0; 0xA0000016 when sm or its definition is NULL or state is not
 * below the state count.
 */
ZIL_API uint32_t zil_sm_set_state(zil_sm *sm, uint32_t state);

/*
 * The name calls answer "**error** Invalid request" for a NULL argument, a
 * number out of range, a missing event table or state entry, or an
 * instance without definition or name callback.
 */

/* Returns: the definition's name. */
ZIL_API const char *zil_sm_get_name(zil_sm_def *def);

/* Returns: the instance's name, from its name callback. */
ZIL_API const char *zil_sm_get_info(zil_sm *sm);

/* Returns: the name of event number event. */
ZIL_API const char *zil_sm_get_event_name(zil_sm_def *def, uint32_t event);

/* Returns: the name of state number state. */
ZIL_API const char *zil_sm_get_state_name(zil_sm_def *def, uint32_t state);

ZIL_END_DECLS

#endif /* ZIL_SM_H */
