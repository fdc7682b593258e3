/*
 * zil_queue.h - intrusive queues and circular lists.
 */
#ifndef ZIL_QUEUE_H
#define ZIL_QUEUE_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_QUEUE_H */
