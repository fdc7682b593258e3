/*
 * slab_ctl.h - control of the slab allocator (slab_) in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_SLAB_CTL_H
#define MORV_SLAB_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Number of slab pools created and not yet destroyed. */
MORV_API uint32_t host_slab_live_pools(void);

/* Name a slab pool was created with (the address of a slab_pool, as the library hands it out). */
MORV_API const char *host_slab_name(uintptr_t pool);

/* Element size a slab pool was created with. */
MORV_API uint32_t host_slab_element_size(uintptr_t pool);

/* Make the next n memory requests of the slab allocator (creating a pool or growing one) fail. */
MORV_API void host_slab_fail_next(uint32_t n);

MORV_END_DECLS

#endif /* MORV_SLAB_CTL_H */
