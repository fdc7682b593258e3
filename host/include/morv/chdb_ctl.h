/*
 * chdb_ctl.h - control of the chassis database (chdb) in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_CHDB_CTL_H
#define MORV_CHDB_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* The one chassis the stand-in models; all zero until set. */
typedef struct host_chdb_chassis {
  int status;          /* what the chassis-type calls return; non-zero: no answer */
  int32_t type;        /* chassis type */
  int max_slot;        /* line-card and supervisor slots */
  int max_slot_fabric; /* fabric slots */
  int num_ps;          /* power-supply bays of this type */
  int num_fan;         /* fan bays of this type */
} host_chdb_chassis;

/* Make the stand-in answer for chassis (copied); NULL returns it to all zero. */
MORV_API void host_chdb_set_chassis(const host_chdb_chassis *chassis);

MORV_END_DECLS

#endif /* MORV_CHDB_CTL_H */
