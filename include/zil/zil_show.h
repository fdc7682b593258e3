/*
 * zil_show.h - the handlers of the host shell's "show system internal zil"
 * commands.
 *
 * The shell parses a command and calls one handler on its own thread with
 * its parse record, an array of pointer-sized words that the handlers only
 * read: the token count n in byte 0, the shell's context word in word 4,
 * and for token i (1 to n) the address of its record in word 225 + i. A
 * token record is an array of pointer-sized words too: the token id in the
 * low 32 bits of word 0, the address of its argument string (or NULL) in
 * word 4.
 *
 * Headings and dumps go to standard output. A handler handles its tokens
 * in order; at the first token it does not accept it prints
 * "<handler>: Unknown token_id <id> for index <i>." and returns 1, what
 * was printed before it staying. The dumps' own failures do not change the
 * result. Every handler returns 0 on success, 1 on failure or for a NULL
 * parse record; none takes a lock of its own.
 */
#ifndef ZIL_SHOW_H
#define ZIL_SHOW_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Words of a parse record and of a token record. */
#define ZIL_SHOW_PARSE_CONTEXT 4u   /* the shell's context word */
#define ZIL_SHOW_PARSE_TOKENS 225u  /* + i: token i's record (i from 1) */
#define ZIL_SHOW_TOKEN_ID 0u
#define ZIL_SHOW_TOKEN_ARG 4u
#define ZIL_SHOW_PARSE_WORDS 481u   /* words of a parse record with 255 tokens */
#define ZIL_SHOW_TOKEN_WORDS 5u

/*
 * "show tech": write the other show commands into a new temporary file
 * (mkstemp "/tmp/tech_zil.XXXXXX", mode 0600) and have the shell run it
 * (tysh_execute_script_file2, with the context word); the file is removed
 * whatever the shell returned. The script holds the errors and info
 * commands, then, unless a token 401 is given, the ten traces commands.
 * Tokens: 401 only; any other is refused (on standard error) before
 * anything is written. Returns 1 too when the file cannot be made or
 * written, or when the shell returned non-zero.
 */
ZIL_API int libzil_cli_show_tech(void *parse);

/*
 * "show ... traces": 202 the channels' traces (zil_ipc_debug mode 0, level
 * 2), 203 to 211 the event buffers of managed timers, time, utilities,
 * the dispatch manager, interfaces, addresses, packets, routing and policy.
 */
ZIL_API int libzil_cli_show_traces(void *parse);

/* "show ... errors": 301 the general error buffer. */
ZIL_API int libzil_cli_show_errors(void *parse);

/*
 * "show ... info": 100 nothing; 101 with an argument string the channel
 * of that name (zil_ipc_debug mode 2, level 2); 102 the dispatch manager's
 * heading.
 */
ZIL_API int libzil_cli_show_info(void *parse);

ZIL_END_DECLS

#endif /* ZIL_SHOW_H */
