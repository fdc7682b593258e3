// The token walks of the traces, errors and info handlers: one table of
// tokens per handler, each token a heading and what it dumps.
#include <cstdio>

#include <zil/zil_dt_read.h>
#include <zil/zil_ipc.h>
#include <zil/zil_show.h>

#include "show_int.h"

namespace zil::show {
namespace {

enum class Action { kNone, kBuffer, kIpcTraces, kIpcChannel };

// One row of a handler's table, matched by id alone. A kBuffer row must name its buffer, since
// run() passes the pointer on without a null check.
struct TokenEntry {
  uint32_t id;
  Action action;
  const char *heading;  // NULL: none
  const char *buffer;   // of kBuffer
};

constexpr TokenEntry kTraces[] = {
    {202, Action::kIpcTraces, "Zilcore IPC Event Traces:\n", nullptr},
    {203, Action::kBuffer, "Zilcore Managed Timer Events:\n", "zil.mgd.buffer.events"},
    {204, Action::kBuffer, "Zilcore Time Events:\n", "zil.time.buffer.events"},
    {205, Action::kBuffer, "Zilcore Event Traces for Utilities/Timers/ZDM:\n", "zil.gen.buffer.events"},
    {206, Action::kBuffer, "Zilcore ZDM Information:\n", "zil.dm.buffer.events"},
    {207, Action::kBuffer, "Zilcore Interface Events:\n", "zil.if.buffer.events"},
    {208, Action::kBuffer, "Zilcore Address Events:\n", "zil.addrtypes.buffer.events"},
    {209, Action::kBuffer, "Zilcore Packet Events:\n", "zil.pak.buffer.events"},
    {210, Action::kBuffer, "Zilcore Routing Events:\n", "zil.rtg.buffer.events"},
    {211, Action::kBuffer, "Zilcore Policy Events:\n", "zil.plc.buffer.events"},
};

constexpr TokenEntry kErrors[] = {
    {301, Action::kBuffer, "Zilcore Error Traces for Utilities/Timers/ZDM:\n", "zil.gen.buffer.errors"},
};

// Token 100 prints nothing, but needs its row: without it walk() would refuse the token as unknown
// and stop.
constexpr TokenEntry kInfo[] = {
    {100, Action::kNone, nullptr, nullptr},
    {101, Action::kIpcChannel, nullptr, nullptr},
    {102, Action::kNone, "Zilcore ZDM Information:\n", nullptr},
};

// The heading goes out before the action, and stdout is flushed once per token, even when the
// action printed nothing.
void run(const TokenEntry &e, const Token &t) {
  if (e.heading) std::fputs(e.heading, stdout);
  switch (e.action) {
    case Action::kNone:
      break;
    case Action::kBuffer:
      zil_dt_buffer_dump_console(e.buffer);
      break;
    case Action::kIpcTraces:
      zil_ipc_debug(ZIL_IPC_DEBUG_DUMP_BUFFERS, nullptr, 2);
      break;
    case Action::kIpcChannel:
      if (!t.arg) break;  // no channel named: nothing to show
      std::printf("ZIL IPC Info:\n");
      std::printf("ZIL IPC Channel name [%s]\n", t.arg);
      zil_ipc_debug(ZIL_IPC_DEBUG_INFO, t.arg, 2);
      break;
  }
  std::fflush(stdout);
}

// Tokens are run as they are read, not checked beforehand. With kTraces, tokens 203 and 999 dump
// the 203 buffer first, then report index 2 as unknown and return 1; whatever follows is not run.
// N is deduced from the array, so a table can grow without another change here.
template <size_t N>
int walk(void *parse, const char *handler, const TokenEntry (&table)[N]) {
  if (!parse) return 1;
  // A count of 0 skips the loop: nothing is printed and the result is 0.
  const uint32_t n = token_count(parse);
  for (uint32_t i = 1; i <= n; ++i) {
    const Token t = token_at(parse, i);
    const TokenEntry *found = nullptr;
    // The scan does not stop at a match, so a duplicated id would take its last row; ids are
    // unique within each table.
    for (const TokenEntry &e : table)
      if (e.id == t.id) found = &e;
    // A missing token record arrives with id 0, which no table lists, so it is refused here too.
    if (!found) {
      std::printf("%s: Unknown token_id %d for index %d.\n", handler, static_cast<int>(t.id), static_cast<int>(i));
      std::fflush(stdout);
      return 1;
    }
    run(*found, t);
  }
  return 0;
}

}  // namespace
}  // namespace zil::show

extern "C" {

int libzil_cli_show_traces(void *parse) { return zil::show::walk(parse, "libzil_cli_show_traces", zil::show::kTraces); }

int libzil_cli_show_errors(void *parse) { return zil::show::walk(parse, "libzil_cli_show_errors", zil::show::kErrors); }

int libzil_cli_show_info(void *parse) { return zil::show::walk(parse, "libzil_cli_show_info", zil::show::kInfo); }

}  // extern "C"
