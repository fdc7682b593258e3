/*
 * zil_ppm.h - process parameters.
 */
#ifndef ZIL_PPM_H
#define ZIL_PPM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_PPM_H */
