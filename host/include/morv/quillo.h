/*
 * quillo.h - host memory tracker: blocks charged to a component and a type.
 *
 * A component (a library or a service, by id) registers its name and the
 * names of its memory types; every block it allocates is counted by
 * component and type until it is freed. Blocks carry no header: free and
 * realloc also take blocks that came from the system allocator, which stay
 * uncounted. Every entry is thread-safe.
 */
#ifndef MORV_QUILLO_H
#define MORV_QUILLO_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Types a component may have; allocations of a higher type are refused. */
#define QUILLO_MAX_TYPES 128u
/* Longest component name and type name kept, with the terminating NUL. */
#define QUILLO_NAME_SIZE 64u

/*
 * Register component id under name with count type names (copied; a NULL
 * entry gives an empty name). Registering an id again replaces its names;
 * its counts go on.
 * Returns: 0; -1 for a NULL name, more than QUILLO_MAX_TYPES types, or a
 * full component table.
 */
MORV_API int quillo_init(const char *name, uint32_t id, const char *const *type_names,
                         uint32_t count);

/* Forget the names of component id; blocks still out stay counted. Returns: 0, or -1 when unknown. */
MORV_API int quillo_uninit(uint32_t id);

/*
 * (Re)name type number type of registered component id (copied, cut to
 * QUILLO_NAME_SIZE - 1 characters).
 * Returns: 0; -1 when the component is not registered or the type is
 * beyond its registered types.
 */
MORV_API int quillo_add_memtypename(uint32_t id, const char *name, uint32_t type);

/*
 * Allocate size bytes charged to component id and type; the component
 * need not be registered yet.
 * Returns: the block; NULL for a type of QUILLO_MAX_TYPES or more, or no memory.
 */
MORV_API void *quillo_alloc(uint32_t id, uint32_t type, uint32_t size);

/* Free a block; an uncounted block goes back to the system allocator as it is; NULL is ignored. */
MORV_API void quillo_free(void *block);

/*
 * Resize a block, keeping its component and type; an uncounted block stays
 * uncounted; NULL gives an uncounted block of size bytes.
 * Returns: the resized block; NULL on failure (the block is unchanged).
 */
MORV_API void *quillo_realloc(void *block, uint32_t size);

MORV_END_DECLS

#endif /* MORV_QUILLO_H */
