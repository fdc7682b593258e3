/*
 * pelm.h - the host's VRF manager client: VRFs (contexts) by name and
 * identifier, the route table of each VRF, address family and topology,
 * and the VRF of an interface.
 *
 * Table IDs are unique across address families, so a table ID alone names
 * its VRF and topology; 0 is never a table ID nor a context identifier.
 * The host starts with the VRF "default" (PELM_DEFAULT_CONTEXT_ID) and its
 * "base" tables for IPv4 and IPv6. Every call may be made from any thread
 * and none needs pelm_api_init; none traces.
 */
#ifndef MORV_PELM_H
#define MORV_PELM_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

#define PELM_DEFAULT_CONTEXT_ID 1u
#define PELM_DEFAULT_TABLE_ID_V4 0x00000001u
#define PELM_DEFAULT_TABLE_ID_V6 0x80000001u

/* A VRF or table name: at most 31 characters and its NUL (fits both 32- and 33-byte fields). */
#define PELM_NAME_SIZE 32u

/* Context of an interface (40 bytes), filled by pelm_if_get_context_info. */
typedef struct pelm_context_info {
  uint32_t context_id;        /* 0 */
  char name[PELM_NAME_SIZE];  /* 4: the VRF's name, NUL-terminated */
  uint32_t reserved;          /* 36 */
} pelm_context_info;

/* Open and close the client (counted, see pelm_ctl.h). Returns: non-zero; 0 on failure. */
MORV_API uint32_t pelm_api_init(void);
MORV_API void pelm_api_close(void);

/*
 * The table of a VRF for family 1 (IPv4) or 2 (IPv6) and a topology
 * ("base" for the VRF's own table).
 * Returns: the table ID; 0 when unknown.
 */
MORV_API uint32_t pelm_context_get_table_id(const char *vrf_name, uint32_t family,
                                            const char *topology);

/* The VRF name and the table (topology) name of a table ID, 33 bytes each. Returns: non-zero; 0 when unknown. */
MORV_API uint32_t pelm_get_vrf_name_table_name(uint32_t table_id, char vrf_name[33],
                                               char table_name[33]);

/* Returns: the context identifier of a VRF name; 0 when unknown. */
MORV_API uint32_t pelm_get_context_id(const char *name);

/* Write the VRF name of an identifier into a 32-byte field, "<unknown>" when unknown. Returns: non-zero when known. */
MORV_API uint32_t pelm_get_context_name(uint32_t context_id, char name[PELM_NAME_SIZE]);

/*
 * The context of an interface (by its descriptor).
 * Returns: non-zero with out filled when the interface was put in a VRF;
 * 0 (out cleared) when it is in none, which means the default VRF.
 */
MORV_API uint32_t pelm_if_get_context_info(uint32_t iod, pelm_context_info *out);

MORV_END_DECLS

#endif /* MORV_PELM_H */
