/*
 * zil_shm.h - shared-memory helpers.
 *
 * One way to name, create, open, map, close and unlink POSIX shared-memory
 * objects; a safe open whose small header lets exactly one process
 * initialise a new object while the others wait; process-shared mutexes and
 * condition variables; two rounding helpers.
 *
 * Names that begin with "/" are used as they are; any other name gets the
 * process parameter "zil.shm.root" (default empty) in front. A name, and
 * the prefixed result, must stay below 128 characters. Objects are made
 * with permissions 0777 so that processes of any user can map them.
 *
 * Every call returns 0 or a bare errno value: 2 absent, 14 version mismatch
 * or failed initialisation, 17 exists, 22 bad argument or unusable size,
 * 36 name too long, 38 not supported, 110 initialisation not finished in
 * time, or the errno of a failing system call. Nothing here locks.
 */
#ifndef ZIL_SHM_H
#define ZIL_SHM_H

#include <pthread.h>

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* A mapped object, filled by the open calls. */
typedef struct zil_shm_hdl {
  uint32_t reserved; /* 0 */
  uint32_t offset;   /* of the user area from the mapping's start: 0, or 12 behind a safe header */
  void *addr;        /* the user area; NULL once closed */
  uint32_t size;     /* of the user area: the mapping's size less the offset */
} zil_shm_hdl;

/* Header of every safely opened object (shared-memory format, 12 bytes). */
typedef struct zil_shm_safe_hdr {
  uint32_t state;   /* ZIL_SHM_STATE_... */
  uint32_t version; /* the kind's version, written before the ready state */
  uint32_t reserved;
} zil_shm_safe_hdr;

#define ZIL_SHM_STATE_NEW 0u
#define ZIL_SHM_STATE_INITIALISING 0xACE00000u
#define ZIL_SHM_STATE_READY 0xACE01234u
#define ZIL_SHM_STATE_FAILED 0xACE0DEADu

/* Flags of zil_shm_safe_open (4 also of zil_shm_open_int). */
#define ZIL_SHM_CREATE 1u     /* create the object when it is absent */
#define ZIL_SHM_EXACT_SIZE 2u /* an existing object must have exactly size + 12 bytes */
#define ZIL_SHM_EXCLUSIVE 4u  /* fail with 17 when the object exists */

/* Longest object name, prefix included, plus one. */
#define ZIL_SHM_NAME_MAX 128u

/*
 * Initialiser of a new safely opened object, run by the one process that
 * claims it, on a view of the user area. Non-zero fails the open.
 */
typedef int32_t (*zil_shm_safe_init_fn)(zil_shm_hdl *view, void *arg);

/*
 * Open, or create, an object and map it whole, read-write and shared.
 *
 * name     object name (see the top of this file)
 * size     wanted size in bytes; 0 only opens an existing object
 * out      filled with {0, 0, address, size} on success
 * existed  1 when the object was there, 0 when this call created it
 * Returns: 0; 22 for a NULL argument, an object that stays empty, or one
 * whose size differs from a non-zero size; 36 name too long; 2 absent with
 * size 0; or the errno of the failing system call (an object this call
 * created is unlinked again).
 */
ZIL_API uint32_t zil_shm_open(const char *name, uint32_t size, zil_shm_hdl *out,
                              uint32_t *existed);

/* As zil_shm_open; flags ZIL_SHM_EXCLUSIVE: 17 when the object exists. */
ZIL_API uint32_t zil_shm_open_int(const char *name, uint32_t size, zil_shm_hdl *out,
                                  uint32_t *existed, uint32_t flags);

/* Unmap the whole mapping behind a handle (header included) and clear its address. */
ZIL_API void zil_shm_close(zil_shm_hdl *shm);

/* Returns: 0; 22 name NULL; 36 name too long; or the errno of the unlink. */
ZIL_API uint32_t zil_shm_unlink(const char *name);

/*
 * Open an object behind a safe header, creating and initialising it once.
 *
 * Of all processes that find the object new, exactly one runs init (when
 * given) on the user area; the others wait, 1 ms at a time, until it is
 * ready. A ready object must carry the asked version.
 *
 * flags    ZIL_SHM_CREATE, ZIL_SHM_EXACT_SIZE, ZIL_SHM_EXCLUSIVE
 * size     size of the user area (the object has size + 12 bytes)
 * version  the kind's version, written when the object becomes ready
 * init     initialiser or NULL; arg is passed to it
 * retries  1 ms waits allowed while another process initialises; 0: no bound
 * out      filled with {0, 12, user area, mapping size - 12} on success
 * A call takes the object away (unlinks it) only for a failure of its own:
 * its initialiser failed, or it created the object and never saw it ready
 * (22 for a damaged header, 110). An object that another process made ready
 * stays, whatever its version.
 *
 * Returns: 0; 2 absent without ZIL_SHM_CREATE; 14 another version, or the
 * object's initialisation failed; 17 exists with ZIL_SHM_EXCLUSIVE; 22 bad
 * arguments or sizes, or a damaged header; 36 name too long; 110 retries used
 * up; the initialiser's non-zero result (the object is unlinked); or the errno
 * of a failing system call.
 */
ZIL_API uint32_t zil_shm_safe_open(const char *name, uint32_t flags, uint32_t size,
                                   uint32_t version, zil_shm_safe_init_fn init, void *arg,
                                   uint32_t retries, zil_shm_hdl *out);

/* Resizing a safely opened object is not supported. Returns: 38. */
ZIL_API uint32_t zil_shm_safe_resize(void);

/* Initialise a process-shared mutex. Returns: the first failing step's result, or 0. */
ZIL_API uint32_t zil_init_shared_mutex(pthread_mutex_t *mutex);

/* Initialise a process-shared condition variable. Returns: as zil_init_shared_mutex. */
ZIL_API uint32_t zil_init_shared_condvar(pthread_cond_t *cond);

/* Reviving a mutex left by a dead owner is not done. Returns: 0; changes nothing. */
ZIL_API uint32_t zil_revive_and_monitor_mutex(pthread_mutex_t *mutex);

/* Returns: n rounded up to a multiple of 8. */
ZIL_API uint32_t zil_round64bit(uint32_t n);

/* Returns: n rounded up to a multiple of 4. */
ZIL_API uint32_t zil_round32bit(uint32_t n);

ZIL_END_DECLS

#endif /* ZIL_SHM_H */
