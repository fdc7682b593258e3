/*
 * zil_defs.h - definitions shared by every libzil header.
 *
 * Every exported declaration carries ZIL_API; the library is built with
 * hidden visibility, so nothing else leaves libzil.so.
 */
#ifndef ZIL_DEFS_H
#define ZIL_DEFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZIL_BEGIN_DECLS extern "C" {
#define ZIL_END_DECLS }
#else
#define ZIL_BEGIN_DECLS
#define ZIL_END_DECLS
#endif

#define ZIL_API __attribute__((visibility("default")))

/* Prefix of the status codes of the families: 0xA0000000 plus an errno. */
#define ZIL_ERR_BASE 0xA0000000u

#endif /* ZIL_DEFS_H */
