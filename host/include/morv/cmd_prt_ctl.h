/*
 * cmd_prt_ctl.h - show-command contexts of the host shell's output
 * (cmd_prt) in the host stand-in, for tests and the demo: make one, hand it
 * to a handler, read back what was written. The library itself never
 * includes this header.
 */
#ifndef MORV_CMD_PRT_CTL_H
#define MORV_CMD_PRT_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* A show command's output: every cmd_prt call on it, in order. */
typedef struct host_cmd_prt_ctx host_cmd_prt_ctx;

/* Returns: a new, empty context; NULL when there is no memory. */
MORV_API host_cmd_prt_ctx *host_cmd_prt_new(void);

/* Free a context (NULL: nothing). */
MORV_API void host_cmd_prt_free(host_cmd_prt_ctx *ctx);

/* Returns: the number of texts written into ctx (0 for NULL). */
MORV_API uint32_t host_cmd_prt_count(const host_cmd_prt_ctx *ctx);

/* Returns: the index-th text written into ctx, or NULL when there is none; valid until the next write or free. */
MORV_API const char *host_cmd_prt_text(const host_cmd_prt_ctx *ctx, uint32_t index);

MORV_END_DECLS

#endif /* MORV_CMD_PRT_CTL_H */
