/*
 * zil_shm.h - shared-memory helpers.
 */
#ifndef ZIL_SHM_H
#define ZIL_SHM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_SHM_H */
