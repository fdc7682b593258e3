// Show-command output stand-in: a context is the output of one show
// command, kept as the list of texts written into it, each call one entry,
// so that a test reads back exactly what a handler wrote. A context is used
// by one command at a time; its own lock keeps concurrent writers apart.
#include <morv/cmd_prt.h>
#include <morv/cmd_prt_ctl.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

struct host_cmd_prt_ctx {
  mutable std::mutex lock;
  std::vector<std::string> texts;
};

void cmd_prt(void *ctx, const char *text) {
  if (!ctx || !text) return;
  auto *c = static_cast<host_cmd_prt_ctx *>(ctx);
  std::lock_guard<std::mutex> hold(c->lock);
  c->texts.emplace_back(text);
}

host_cmd_prt_ctx *host_cmd_prt_new(void) { return new (std::nothrow) host_cmd_prt_ctx; }

void host_cmd_prt_free(host_cmd_prt_ctx *ctx) { delete ctx; }

uint32_t host_cmd_prt_count(const host_cmd_prt_ctx *ctx) {
  if (!ctx) return 0;
  std::lock_guard<std::mutex> hold(ctx->lock);
  return static_cast<uint32_t>(ctx->texts.size());
}

const char *host_cmd_prt_text(const host_cmd_prt_ctx *ctx, uint32_t index) {
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> hold(ctx->lock);
  return index < ctx->texts.size() ? ctx->texts[index].c_str() : nullptr;
}
