/*
 * chdb.h - host chassis database: the chassis this switch is, its slot
 * dimensions and the power supplies and fans a chassis type has.
 */
#ifndef MORV_CHDB_H
#define MORV_CHDB_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/*
 * The chassis type of the platform.
 * Returns: 0 with *type set; non-zero (type untouched) when the database
 * cannot answer or type is NULL.
 */
MORV_API int chdb_get_pfm_chassis(int32_t *type);

/* The same answer, by the name other services use. */
MORV_API int chdb_get_chassis_type(int32_t *type);

/* Returns: the number of line-card and supervisor slots of the chassis. */
MORV_API int chdb_get_max_slot(void);

/* Returns: the number of fabric slots of the chassis. */
MORV_API int chdb_get_max_slot_fabric(void);

/* Returns: the power-supply bays / fan bays of a chassis type; 0 for a type not known. */
MORV_API int chdb_get_num_ps_from_chassis_type(int32_t type);
MORV_API int chdb_get_num_fan_from_chassis_type(int32_t type);

MORV_END_DECLS

#endif /* MORV_CHDB_H */
