// System log stand-in: the log is a ring of the last messages, each kept as
// its priority and formatted text (cut to the ring's text size), for the
// control header to read back; the messages also go to stderr while
// host_syslog_to_stderr asks for it.
#include <morv/syslog.h>
#include <morv/syslog_ctl.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct Message {
  int priority;
  char text[HOST_SYSLOG_TEXT_SIZE];
};

std::mutex g_lock;
std::array<Message, HOST_SYSLOG_RING_SIZE> g_ring;
uint32_t g_count;  // messages written since start or the last clear
bool g_to_stderr;

}  // namespace

void quor_vsyslog(int priority, const char *format, va_list args) {
  if (!format) return;
  std::lock_guard<std::mutex> hold(g_lock);
  Message &m = g_ring[g_count % g_ring.size()];
  m.priority = priority;
  std::vsnprintf(m.text, sizeof m.text, format, args);
  ++g_count;
  if (g_to_stderr) std::fprintf(stderr, "syslog<%d>: %s\n", m.priority, m.text);
}

uint32_t host_syslog_count(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count;
}

int host_syslog_recent(uint32_t back, int *priority, char *text, size_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (back >= g_count || back >= g_ring.size()) return -1;
  const Message &m = g_ring[(g_count - 1 - back) % g_ring.size()];
  if (priority) *priority = m.priority;
  if (text && size) {
    std::strncpy(text, m.text, size - 1);
    text[size - 1] = '\0';
  }
  return 0;
}

void host_syslog_clear(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_count = 0;
}

void host_syslog_to_stderr(int on) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_to_stderr = on != 0;
}
