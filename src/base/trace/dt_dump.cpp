// Dumps of one buffer as text lines: to the console, to a line callback
// and into a show command's output. The one file of the family that writes
// to the host shell.
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>

#include <morv/cmd_prt.h>

#include <cerrno>
#include <cstdio>

#include "dt_read_int.h"

namespace zil::dt {

void emit_line(Reader *r, const zil_dt_record_info *info, const char *line, uint32_t length,
               void *arg) {
  switch (r->mode) {
    case Output::kLine:
      reinterpret_cast<zil_dt_line_fn>(r->fn)(line, length, arg);
      break;
    case Output::kLineInfo:
      reinterpret_cast<zil_dt_line_info_fn>(r->fn)(info, line, length, arg);
      break;
    case Output::kCmdPrt:
      cmd_prt(r->ctx, line);
      break;
    case Output::kNone:
      break;
  }
}

}  // namespace zil::dt

using namespace zil::dt;

namespace {

void print_line(const char *line, uint32_t, void *) { std::printf("%s\n", line); }

// Dump name over a copy into the given output; *count receives the records.
uint32_t dump(const char *name, Output mode, void *fn, void *ctx, void *arg, uint32_t *count) {
  Reader *r = nullptr;
  if (const uint32_t rc = reader_open(name, true, mode, fn, ctx, &r)) return rc;
  *count = reader_dump(r, arg);
  reader_close(r);
  return 0;
}

}  // namespace

uint32_t zil_dt_buffer_dump_console(const char *name) {
  uint32_t count = 0;
  const uint32_t rc =
      dump(name, Output::kLine, reinterpret_cast<void *>(print_line), nullptr, nullptr, &count);
  if (rc != 0) return rc;
  std::printf("%u entries printed\n", count);
  std::fflush(stdout);
  return 0;
}

uint32_t zil_dt_buffer_get_by_line(const char *name, uint32_t, zil_dt_line_fn fn, void *arg) {
  if (!name || !fn) return EINVAL;
  uint32_t count = 0;
  return dump(name, Output::kLine, reinterpret_cast<void *>(fn), nullptr, arg, &count);
}

uint32_t zil_dt_buffer_dump_cmd_prt(const char *name, uint32_t, void *ctx) {
  uint32_t count = 0;
  const uint32_t rc = dump(name, Output::kCmdPrt, nullptr, ctx, nullptr, &count);
  if (rc != 0) return rc;
  char text[48];
  std::snprintf(text, sizeof text, "\n%u entries printed\n", count);
  cmd_prt(ctx, text);
  return 0;
}
