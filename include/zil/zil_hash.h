/*
 * zil_hash.h - hash sets and hash maps.
 */
#ifndef ZIL_HASH_H
#define ZIL_HASH_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_HASH_H */
