// Command shell stand-in: a file is read whole, then run line by line
// against a table of commands that tests fill; a line that matches none, or
// whose action fails, ends the file with the fail code. Blank lines are
// skipped and leading blanks dropped, as the shell does when it reads a
// typed line. The file is read once, with O_NOFOLLOW, before any line runs;
// the log file of a configuration call is only appended to, never created.
// Actions run without the stand-in's lock, so one may call the library.
#include <morv/tysh.h>
#include <morv/tysh_ctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kPatternMax = 255;
constexpr size_t kFileMax = 1u << 20;  // a larger command file is refused

struct Command {
  std::string pattern;
  host_tysh_command_fn fn;
  void *arg;
};

std::mutex g_lock;
std::vector<Command> g_commands;
uint32_t g_fail_code = HOST_TYSH_FAIL_DEFAULT;
host_tysh_request g_last{};
std::string g_content;

bool matches(const std::string &pattern, const std::string &line) {
  if (!pattern.empty() && pattern.back() == '*')
    return line.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return line == pattern;
}

// A NUL-terminated field of the request, cut at its end.
void copy_field(char *dst, const uint8_t *request, uint32_t offset, uint32_t size) {
  const auto *src = reinterpret_cast<const char *>(request + offset);
  const size_t n = strnlen(src, size);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool read_file(const char *path, std::string *out) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (out->size() + static_cast<size_t>(n) > kFileMax) {
      ok = false;
      break;
    }
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

void log_failure(const char *log_path, const std::string &line) {
  if (!*log_path) return;
  const int fd = open(log_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const std::string text = "% Invalid command: " + line + "\n";
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Run the lines of content; the number that ran, and whether all did.
bool run_lines(const std::string &content, const char *log_path, uint32_t *ran) {
  *ran = 0;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    Command found{};
    bool known = false;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (const Command &c : g_commands) {
        if (!matches(c.pattern, line)) continue;
        found = c;
        known = true;
        break;
      }
    }
    if (!known || (found.fn && found.fn(line.c_str(), found.arg) != 0)) {
      log_failure(log_path, line);
      return false;
    }
    ++*ran;
  }
  return true;
}

uint32_t execute(void *request, bool cfg) {
  host_tysh_request call{};
  call.cfg = cfg ? 1 : 0;
  std::string content;
  bool readable = false;
  if (request) {
    const auto *r = static_cast<const uint8_t *>(request);
    copy_field(call.path, r, TYSH_REQUEST_PATH, TYSH_PATH_MAX);
    if (cfg) {
      copy_field(call.log_path, r, TYSH_REQUEST_LOG_PATH, TYSH_PATH_MAX);
      copy_field(call.options, r, TYSH_REQUEST_OPTIONS, TYSH_OPTIONS_MAX);
    } else {
      std::memcpy(call.words, r + TYSH_REQUEST_WORDS, sizeof call.words);
    }
    readable = read_file(call.path, &content);
  }
  uint32_t fail_code;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    call.calls = g_last.calls + 1;
    fail_code = g_fail_code;
    g_content = content;
    g_last = call;
  }
  uint32_t ran = 0;
  const bool ok = readable && run_lines(content, call.log_path, &ran);
  const uint32_t result = ok ? 0 : fail_code;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_last.calls == call.calls) {
    g_last.lines_run = ran;
    g_last.result = result;
  }
  return result;
}

}  // namespace

uint32_t tysh_execute_script_file2(void *request) { return execute(request, false); }

uint32_t tysh_execute_cfg_file2(void *request) { return execute(request, true); }

int host_tysh_add_command(const char *pattern, host_tysh_command_fn fn, void *arg) {
  if (!pattern || std::strlen(pattern) > kPatternMax) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_commands.size() >= HOST_TYSH_COMMANDS_MAX) return -1;
  g_commands.push_back(Command{pattern, fn, arg});
  return 0;
}

void host_tysh_set_fail_code(uint32_t code) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_fail_code = code ? code : HOST_TYSH_FAIL_DEFAULT;
}

int host_tysh_last_request(host_tysh_request *out) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!out || g_last.calls == 0) return -1;
  *out = g_last;
  return 0;
}

size_t host_tysh_last_content(char *buf, size_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_last.calls == 0) return 0;
  if (buf && size > 0) {
    const size_t n = g_content.size() < size - 1 ? g_content.size() : size - 1;
    std::memcpy(buf, g_content.data(), n);
    buf[n] = '\0';
  }
  return g_content.size();
}

void host_tysh_reset(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_commands.clear();
  g_fail_code = HOST_TYSH_FAIL_DEFAULT;
  g_last = host_tysh_request{};
  g_content.clear();
}
