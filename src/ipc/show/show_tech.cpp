// show tech: a script of the other show commands in a temporary file of
// its own, run by the host shell, then removed. The script is fixed text;
// nothing of the parse record but the shell's context word goes into it or
// into the request.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <morv/tysh.h>
#include <zil/zil_show.h>

#include "show_int.h"

namespace zil::show {
namespace {

constexpr uint32_t kNoTraces = 401;
constexpr const char *kHandler = "libzil_cli_show_tech";

constexpr char kAlways[] =
    "show system internal zil errors\n"
    "show system internal zil info ipc\n"
    "show system internal zil info zdm\n";
constexpr char kTraces[] =
    "show system internal zil traces policy\n"
    "show system internal zil traces routing\n"
    "show system internal zil traces address\n"
    "show system internal zil traces interface\n"
    "show system internal zil traces ipc\n"
    "show system internal zil traces mgd\n"
    "show system internal zil traces packet\n"
    "show system internal zil traces time\n"
    "show system internal zil traces utils\n"
    "show system internal zil traces zdm\n";
static_assert(sizeof kAlways - 1 == 100 && sizeof kTraces - 1 == 383);

constexpr uint32_t kScriptWord = 2;  // the shell's words at 776 and 780

bool write_all(int fd, const char *text, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void put_u32(uint8_t *request, uint32_t offset, uint32_t value) { std::memcpy(request + offset, &value, 4); }

}  // namespace
}  // namespace zil::show

extern "C" int libzil_cli_show_tech(void *parse) {
  using namespace zil::show;
  if (!parse) return 1;
  const uint32_t n = token_count(parse);
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t id = token_at(parse, i).id;
    if (id == kNoTraces) continue;
    std::fprintf(stderr, "%s: Unknown token_id %d for index %d.\n", kHandler, static_cast<int>(id),
                 static_cast<int>(i));
    return 1;
  }
  const bool traces = n == 0;

  // A name of its own, made exclusively with mode 0600: nothing planted in
  // /tmp can be written through or make the call fail, and calls never collide.
  char path[100] = "/tmp/tech_zil.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    const int err = errno;
    std::fprintf(stderr, "Error: unable to open tmp file: %s, %s!\n", path, std::strerror(err));
    return 1;
  }
  bool written = write_all(fd, kAlways, sizeof kAlways - 1);
  if (written && traces) written = write_all(fd, kTraces, sizeof kTraces - 1);
  const int err = errno;
  if (close(fd) != 0 && written) written = false;
  if (!written) {
    std::fprintf(stderr, "Error: unable to write tmp file: %s, %s!\n", path, std::strerror(err));
    unlink(path);
    return 1;
  }

  uint8_t request[TYSH_REQUEST_SIZE] = {};
  std::memcpy(request + TYSH_REQUEST_PATH, path, std::strlen(path) + 1);
  put_u32(request, TYSH_REQUEST_WORDS, kScriptWord);
  put_u32(request, TYSH_REQUEST_WORDS + 4, kScriptWord);
  put_u32(request, TYSH_REQUEST_WORDS + 8, context_word(parse));
  const uint32_t rc = tysh_execute_script_file2(request);
  unlink(path);
  return rc == 0 ? 0 : 1;
}
