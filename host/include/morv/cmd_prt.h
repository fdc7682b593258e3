/*
 * cmd_prt.h - host shell output (cmd_prt): text written into the output of
 * the show command being run.
 */
#ifndef MORV_CMD_PRT_H
#define MORV_CMD_PRT_H

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/*
 * Append text to the output of the show command that ctx stands for (the
 * context the shell handed to the command's handler).
 *
 * ctx   the show command's context; NULL writes nothing
 * text  the text, copied; NULL writes nothing
 */
MORV_API void cmd_prt(void *ctx, const char *text);

MORV_END_DECLS

#endif /* MORV_CMD_PRT_H */
