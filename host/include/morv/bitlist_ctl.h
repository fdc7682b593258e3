/*
 * bitlist_ctl.h - control of the bit-list stand-in, for tests.
 */
#ifndef MORV_BITLIST_CTL_H
#define MORV_BITLIST_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Returns: the lists allocated and not yet freed. */
MORV_API uint32_t host_bitlist_live(void);

/* Make the next n calls of bitlist_alloc fail; 0 ends a pending failure. */
MORV_API void host_bitlist_fail_next(uint32_t n);

MORV_END_DECLS

#endif /* MORV_BITLIST_CTL_H */
