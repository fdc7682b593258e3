/*
 * zil_md5.h - MD5 digest.
 */
#ifndef ZIL_MD5_H
#define ZIL_MD5_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_MD5_H */
