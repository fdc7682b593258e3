/*
 * zil_mgd.h - managed timers: trees of timers over the host's managed-timer
 * library, driven by a dispatch manager instance.
 *
 * Leaves (the timers a client starts and stops) hang under parents, and
 * parents under other parents or the tree itself; the host keeps every
 * parent's expiry at the earliest of the running leaves below it. Each
 * tree has one mutex and, once attached, one dispatch timer that always
 * holds the tree's remaining time. When it fires, the expired leaves are
 * stopped and handed one by one to the client's callback (callback mode,
 * zil_mgd_timer_attach_zdm), or the instance's explicit dispatch reports
 * ZIL_DM_XD_MGD_TREE with the tree's event id (explicit mode,
 * zil_mgd_timer_xd_attach_zdm) and the client handles its expired leaves.
 *
 * Conventions:
 * - Results are bare errno values: 0, 22 (EINVAL: NULL element or output,
 *   a failed lock, a handle that is no live instance), 16 (EBUSY: already
 *   attached), 2 (ENOENT: nothing running), or a dispatch timer call's
 *   error. Calls without an error result do nothing on such failures.
 * - Elements come from one process-wide pool (the _alloc calls, returned
 *   by the _free calls) or from the client's memory (the _init calls,
 *   ended by the _uninit calls). Every field belongs to the library.
 * - Every call locks the element's tree; a call that starts, stops or
 *   moves a timer re-arms the dispatch timer before it unlocks. The
 *   _internal entries and zil_mgd_timer_adjust_dm take no lock: they are
 *   for a caller that holds the tree lock (zil_mgd_timer_tree_lock).
 * - Callbacks run on a thread of the instance without the tree lock and
 *   may call any function here on the same tree (re-arming waits until
 *   every expired leaf was handed over). A tree is freed (or uninitialised)
 *   only after its leaves and parents; freeing it waits for a dispatch
 *   timer handler of it running on another thread.
 * - Events are traced into "zil.mgd.buffer.events" (and to the terminals
 *   of the debug flag "zil_mgd_timers"), errors into "zil.gen.buffer.errors".
 */
#ifndef ZIL_MGD_H
#define ZIL_MGD_H

#include <pthread.h>
#include <time.h>

#include <zil/zil_defs.h>
#include <zil/zil_dm.h>
#include <zil/zil_dt.h>
#include <zil/zil_dt_flag.h>

ZIL_BEGIN_DECLS

typedef struct zil_mgd_timer_tree zil_mgd_timer_tree;

/* A leaf or a parent; the client may place one in its own memory. */
typedef struct zil_mgd_timer {
  uintptr_t host[12];       /* the host's managed-timer record */
  zil_mgd_timer_tree *tree; /* set by the _alloc and _init calls */
} zil_mgd_timer;

typedef zil_mgd_timer zil_mgd_timer_leaf;
typedef zil_mgd_timer zil_mgd_timer_parent;

/* The callback of callback mode: called with the leaf's context. */
typedef void (*zil_mgd_timer_handler)(zil_mgd_timer_tree *tree, zil_mgd_timer_leaf *leaf,
                                      uintptr_t context);

/* A tree; the client may place one in its own memory. All fields are the library's. */
struct zil_mgd_timer_tree {
  uintptr_t host[12];             /* the host record, a parent without a parent */
  pthread_mutex_t mutex;          /* the tree lock */
  uintptr_t context;              /* client data */
  uint32_t attach_mode;           /* 0 detached, 1 callback, 2 explicit */
  zdmh zdm;                       /* the instance it is attached to */
  zil_dm_timer zdm_timer;         /* NULL when none */
  zil_mgd_timer_handler callback; /* mode 1 */
  uint32_t event_id;              /* mode 2 */
  uint32_t busy;                  /* 1 while expired leaves are handed over */
  uintptr_t guard[6];             /* the dispatch timer handler's guard */
};

/* Trace buffer "zil.mgd.buffer.events"; NULL until the first element is set up. */
ZIL_API extern zil_dt_buffer_hdl *zil_mgd_timer_buff_info;
/* Debug flag "zil_mgd_timers" without a parent, and the one under it (enabled). */
ZIL_API extern zil_dt_flag *zil_mgd_timer_root_flag;
ZIL_API extern zil_dt_flag *zil_mgd_timer_flag;
/* 1 once the three objects above exist. */
ZIL_API extern uint32_t zil_mgd_timer_debug_init;

/* Make the buffer and flags above when they do not exist yet (every _init and _alloc does). */
ZIL_API void zil_mgd_timer_init_debug(void);

/* ---- trees ---- */

/* A new tree from the pool; NULL when the pool is exhausted. */
ZIL_API zil_mgd_timer_tree *zil_mgd_timer_tree_alloc(void);
/* Initialise a tree in the client's memory. Returns: 0; 22 for NULL; the mutex error. */
ZIL_API int zil_mgd_timer_tree_init(zil_mgd_timer_tree *tree);
/*
 * Stop and detach the tree, destroy its lock, return it to the pool and set
 * *tree to NULL (_uninit: the same, without the pool). Returns: 0; 22 for
 * NULL or a failed lock.
 */
ZIL_API int zil_mgd_timer_tree_free(zil_mgd_timer_tree **tree);
ZIL_API int zil_mgd_timer_tree_uninit(zil_mgd_timer_tree *tree);
/* Client data: get gives 0 and set 22 for NULL or a failed lock. */
ZIL_API uintptr_t zil_mgd_timer_tree_get_context(zil_mgd_timer_tree *tree);
ZIL_API int zil_mgd_timer_tree_set_context(zil_mgd_timer_tree *tree, uintptr_t context);
/* Returns: 1 when a leaf of the tree runs (_expired: and the earliest expiry is reached). */
ZIL_API int zil_mgd_timer_tree_running(zil_mgd_timer_tree *tree);
ZIL_API int zil_mgd_timer_tree_expired(zil_mgd_timer_tree *tree);
/*
 * The time left until the tree's earliest expiry, rounded up to whole ms.
 * Returns: 1 with *out set; 0 with *out = {0, 0} when nothing runs or it is
 * reached; 0 for a NULL argument.
 */
ZIL_API int zil_mgd_timer_tree_remaining(zil_mgd_timer_tree *tree, struct timespec *out);
/* The expired leaf with the earliest expiry, or NULL. */
ZIL_API zil_mgd_timer_leaf *zil_mgd_timer_tree_first_expired(zil_mgd_timer_tree *tree);
/* *out = the earliest running child of the tree. Returns: 0; 2 when none; 22. */
ZIL_API int zil_mgd_timer_tree_first_running(zil_mgd_timer_tree *tree, zil_mgd_timer **out);
/*
 * The running sibling after timer, into *leaf_out or *parent_out by its
 * kind (both cleared first, when given). Returns: 0; 2 when none; 22 when
 * the matching output is NULL, timer is NULL or the lock fails.
 */
ZIL_API int zil_mgd_timer_tree_next_running(zil_mgd_timer *timer, zil_mgd_timer_parent **parent_out,
                                            zil_mgd_timer_leaf **leaf_out);
/* Stop every timer of the tree. */
ZIL_API void zil_mgd_timer_tree_stop(zil_mgd_timer_tree *tree);

/* ---- attachment ---- */

/*
 * Callback mode: expired leaves are stopped and passed to callback on a
 * thread of zdm. zdm 0 with a NULL callback detaches.
 * Returns: 0; 22 for a NULL tree, a NULL callback, or a zdm that is no live
 * instance; 16 when attached already; a dispatch timer call's error.
 */
ZIL_API int zil_mgd_timer_attach_zdm(zil_mgd_timer_tree *tree, zdmh zdm,
                                     zil_mgd_timer_handler callback);
/*
 * Explicit mode: an expiry makes zil_dm_xdispatch on zdm report
 * ZIL_DM_XD_MGD_TREE with event_id; the tree is re-armed when the client
 * next starts, stops or moves one of its timers.
 * Returns: as zil_mgd_timer_attach_zdm.
 */
ZIL_API int zil_mgd_timer_xd_attach_zdm(zil_mgd_timer_tree *tree, zdmh zdm, uint32_t event_id);
/* Deregister the tree's dispatch timer; a detached tree or NULL is left alone. */
ZIL_API void zil_mgd_timer_detach_zdm(zil_mgd_timer_tree *tree);
/* Attachment to anything but an instance is not supported: attach gives 22, detach nothing. */
ZIL_API int zil_mgd_timer_attach_other_dm(zil_mgd_timer_tree *tree, uintptr_t handle);
ZIL_API void zil_mgd_timer_detach_other_dm(zil_mgd_timer_tree *tree, uintptr_t handle);

/* ---- parents ---- */

/* A parent from the pool under master (the tree when NULL); NULL on failure. */
ZIL_API zil_mgd_timer_parent *zil_mgd_timer_parent_alloc(zil_mgd_timer_tree *tree,
                                                         zil_mgd_timer_parent *master);
/* The same in the client's memory. Returns: 0; 22. */
ZIL_API int zil_mgd_timer_parent_init(zil_mgd_timer_tree *tree, zil_mgd_timer_parent *master,
                                      zil_mgd_timer_parent *parent);
/* Stop it and take it out of its tree (after its children); _free returns it to the pool. */
ZIL_API void zil_mgd_timer_parent_free(zil_mgd_timer_parent **parent);
ZIL_API int zil_mgd_timer_parent_uninit(zil_mgd_timer_parent *parent);
ZIL_API void zil_mgd_timer_parent_stop(zil_mgd_timer_parent *parent);
ZIL_API zil_mgd_timer_tree *zil_mgd_timer_parent_get_tree(zil_mgd_timer_parent *parent);
ZIL_API int zil_mgd_timer_parent_running(zil_mgd_timer_parent *parent);
ZIL_API int zil_mgd_timer_parent_expired(zil_mgd_timer_parent *parent);
/* As zil_mgd_timer_tree_remaining, for a parent. */
ZIL_API int zil_mgd_timer_parent_remaining(zil_mgd_timer_parent *parent, struct timespec *out);

/* ---- leaves ---- */

/* A leaf from the pool under parent (the tree when NULL); NULL on failure. */
ZIL_API zil_mgd_timer_leaf *zil_mgd_timer_leaf_alloc(zil_mgd_timer_tree *tree,
                                                     zil_mgd_timer_parent *parent, uint16_t type,
                                                     void *context);
/* The same in the client's memory. Returns: 0; 22. */
ZIL_API int zil_mgd_timer_leaf_init(zil_mgd_timer_tree *tree, zil_mgd_timer_parent *parent,
                                    zil_mgd_timer_leaf *leaf, uint16_t type, void *context);
/* Stop it and take it out of its tree; _free returns it to the pool and clears *leaf. */
ZIL_API void zil_mgd_timer_leaf_free(zil_mgd_timer_leaf **leaf);
ZIL_API int zil_mgd_timer_leaf_uninit(zil_mgd_timer_leaf *leaf);
/* Start (or restart) a leaf. Returns: 0; 22 when ms needs more than 32 bits; a re-arming error. */
ZIL_API int zil_mgd_timer_leaf_start(zil_mgd_timer_leaf *leaf, uint64_t ms);
/* Start a leaf with the host's jitter (shorter by up to jitter percent). */
ZIL_API void zil_mgd_timer_leaf_start_jittered(zil_mgd_timer_leaf *leaf, uint32_t ms, uint32_t jitter);
/* Move a leaf to expire ms from now. */
ZIL_API void zil_mgd_timer_leaf_update(zil_mgd_timer_leaf *leaf, uint32_t ms);
/* As zil_mgd_timer_leaf_update, made longer at random by up to percent (0..99). */
ZIL_API void zil_mgd_timer_leaf_update_jittered(zil_mgd_timer_leaf *leaf, uint32_t ms, uint32_t percent);
ZIL_API void zil_mgd_timer_leaf_stop(zil_mgd_timer_leaf *leaf);
ZIL_API int zil_mgd_timer_leaf_running(zil_mgd_timer_leaf *leaf);
ZIL_API int zil_mgd_timer_leaf_expired(zil_mgd_timer_leaf *leaf);
/* Returns: 1 when the leaf runs and has not expired yet. */
ZIL_API int zil_mgd_timer_leaf_running_and_sleeping(zil_mgd_timer_leaf *leaf);
/* Milliseconds left, rounded up; 0 when not running or expired. */
ZIL_API uint64_t zil_mgd_timer_leaf_remaining(zil_mgd_timer_leaf *leaf);
/* The expiry as a realtime instant; nothing for a NULL out. */
ZIL_API void zil_mgd_timer_leaf_get_exptime(zil_mgd_timer_leaf *leaf, struct timespec *out);
/* Set the expiry from a realtime instant. */
ZIL_API void zil_mgd_timer_leaf_set_exptime(zil_mgd_timer_leaf *leaf, const struct timespec *at);
ZIL_API uintptr_t zil_mgd_timer_leaf_get_context(zil_mgd_timer_leaf *leaf);
ZIL_API void zil_mgd_timer_leaf_set_context(zil_mgd_timer_leaf *leaf, uintptr_t context);
ZIL_API uint16_t zil_mgd_timer_leaf_get_type(zil_mgd_timer_leaf *leaf);
ZIL_API void zil_mgd_timer_leaf_set_type(zil_mgd_timer_leaf *leaf, uint16_t type);

/* ---- locks and the entries for a caller that holds the tree lock ---- */

/* Returns: 0; 22 for NULL; the mutex call's error. */
ZIL_API int zil_mgd_timer_tree_lock(zil_mgd_timer_tree *tree);
ZIL_API int zil_mgd_timer_tree_unlock(zil_mgd_timer_tree *tree);
ZIL_API int zil_mgd_timer_leaf_lock(zil_mgd_timer_leaf *leaf);
ZIL_API int zil_mgd_timer_leaf_unlock(zil_mgd_timer_leaf *leaf);
ZIL_API int zil_mgd_timer_parent_lock(zil_mgd_timer_parent *parent);
ZIL_API int zil_mgd_timer_parent_unlock(zil_mgd_timer_parent *parent);
ZIL_API int zil_mgd_timer_tree_init_lock(zil_mgd_timer_tree *tree);
ZIL_API int zil_mgd_timer_tree_destroy_lock(zil_mgd_timer_tree *tree);

ZIL_API int zil_mgd_timer_tree_running_internal(zil_mgd_timer_tree *tree);
ZIL_API zil_mgd_timer_leaf *zil_mgd_timer_tree_first_expired_internal(zil_mgd_timer_tree *tree);
ZIL_API int zil_mgd_timer_tree_remaining_internal(zil_mgd_timer_tree *tree, struct timespec *out);
ZIL_API void zil_mgd_timer_tree_stop_internal(zil_mgd_timer_tree *tree);
ZIL_API void zil_mgd_timer_leaf_stop_internal(zil_mgd_timer_leaf *leaf);
ZIL_API void zil_mgd_timer_parent_stop_internal(zil_mgd_timer_parent *parent);
/* Re-arm the tree's dispatch timer to its remaining time. Returns: 0 or the error. */
ZIL_API int zil_mgd_timer_adjust_dm(zil_mgd_timer_tree *tree);
/* Call the tree's callback for leaf; the caller holds the tree lock, let go around the call. */
ZIL_API void zil_mgd_timer_invoke_handler(zil_mgd_timer_tree *tree, zil_mgd_timer_leaf *leaf);

ZIL_END_DECLS

#endif /* ZIL_MGD_H */
