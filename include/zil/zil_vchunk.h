/*
 * zil_vchunk.h - variable-size chunk heaps: a binary buddy allocator over one
 * area, either a shared-memory segment several processes map or memory of
 * this process.
 *
 * A heap is named in this process by its heap handle (generation << 16 |
 * table index, 32 heaps at most). A shared heap's blocks are named between
 * processes by their handles: offsets of the data from the heap's start,
 * which each process resolves against its own mapping. Every operation on a
 * heap holds its mutex (process-shared for a shared heap).
 *
 * Results are bare errno values: 22 invalid argument, 12 no memory or no
 * room, 14 damaged or of another kind, 16 busy.
 */
#ifndef ZIL_VCHUNK_H
#define ZIL_VCHUNK_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Modes. */
#define ZIL_VCHUNK_ZERO 1u    /* zero-fill every allocation */
#define ZIL_VCHUNK_PROCESS 2u /* blocks come from tracked process memory (zil_mem_vchunk_create only) */

/*
 * Open, or create, the shared heap of a name.
 *
 * The smallest block is the unit: unit_req + 24 rounded up to a power of
 * two. A second open of the same name in this process returns the same
 * handle and needs its own close.
 *
 * name      segment name (63 characters at most)
 * unit_req  bytes the smallest block must hold
 * size      bytes of the area, header included; more than the header (1344 bytes on i386)
 * mode      0 or ZIL_VCHUNK_ZERO
 * heap      the heap handle, written on success
 * Returns: 0; 22 bad arguments, an existing heap with another unit, or a
 * failed set-up; 12 all 32 heaps in use, or no whole unit fits; 14 the name
 * is open as another kind, or its header is damaged; the errors of
 * zil_shm_safe_open.
 */
ZIL_API uint32_t zil_mem_vchunk_shm_create(const char *name, uint16_t unit_req, uint32_t size,
                                           uint32_t mode, uint32_t *heap);

/* As zil_mem_vchunk_shm_create, in memory of this process; mode bits 0 and 1. */
ZIL_API uint32_t zil_mem_vchunk_create(const char *name, uint16_t unit_req, uint32_t size,
                                       uint32_t mode, uint32_t *heap);

/*
 * Allocate a block. Returns: the data address in this process; NULL for a
 * handle or size of 0, a request above the largest block, no free block,
 * or a closed or damaged heap (nothing changes).
 */
ZIL_API void *zil_mem_vchunk_malloc(uint32_t heap, uint32_t size);

/*
 * Free a block, merging it with its free buddies.
 * Returns: 0; 22 a heap that is damaged, or an address that is not an
 * allocated block of this heap (a second free, a foreign address): the
 * heap is left as it was.
 */
ZIL_API uint32_t zil_mem_vchunk_free(uint32_t heap, void *addr);

/* The handle of a block's data address. Returns: the handle; 0 for anything else. */
ZIL_API uint32_t zil_mem_vchunk_addr_to_handle(uint32_t heap, void *addr);

/* The data address in this process of a block's handle. Returns: the address; NULL for anything else. */
ZIL_API void *zil_mem_vchunk_handle_to_addr(uint32_t heap, uint32_t handle);

/*
 * Close one open of a heap. The last close in this process marks the heap
 * closed for every process (no further allocation) and, when no block is
 * allocated, removes it: a shared heap is unmapped and its name removed.
 *
 * heap  the handle's address; set to 0 once the heap is gone here
 * Returns: 0; 1 a handle of 0 or one no longer open; 22 NULL or a bad
 * index; 14 a damaged entry; 16 blocks are still allocated (the heap stays
 * mapped, marked closed, and frees still work); the name removal's error.
 */
ZIL_API uint32_t zil_mem_vchunk_close(uint32_t *heap);

/* Remove a shared heap's name. Returns: the result of zil_shm_unlink. */
ZIL_API uint32_t zil_mem_vchunk_destroy(const char *name);

/* Print a heap's figures and its classes on standard output. */
ZIL_API void zil_mem_vchunk_dump(uint32_t heap);

/* Returns: 1 for handle 0; 0 when the table entry at the handle's index is entirely clear; else 22. */
ZIL_API uint32_t zil_mem_vchunk_iszero(uint32_t heap);

ZIL_END_DECLS

#endif /* ZIL_VCHUNK_H */
