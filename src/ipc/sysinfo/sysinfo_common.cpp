// What the calls of the family share: its trace buffers and debug flag,
// bounded text reads, the interval rule and the freeing of a list.
#include <cerrno>

#include "sysinfo_int.h"

namespace zil::sysinfo {

zil_dt_buffer_hdl *dt_errors = nullptr;
zil_dt_buffer_hdl *dt_events = nullptr;
zil_dt_flag *dt_flag = nullptr;

void make_event_buffer() {
  if (__atomic_load_n(&dt_events, __ATOMIC_ACQUIRE) == nullptr)
    ::zil::dt::buffer_get(&dt_events, kEventBuffer, nullptr, kBufferSize);
}

void copy_text(char *dst, size_t room, const unsigned char *buf, size_t len, size_t off) {
  size_t n = 0;
  if (off < len) {
    const size_t most = len - off < room - 1 ? len - off : room - 1;
    while (n < most && buf[off + n] != '\0') ++n;
    std::memcpy(dst, buf + off, n);
  }
  dst[n] = '\0';
}

Period period_of(int32_t interval) {
  if (interval < 0) return {0, -1};
  if (interval < 60) return {5, 0};
  if (interval < 300) return {60, 1};
  return {300, 2};
}

uint32_t cleanup_list(zil_list **list) {
  if (!list) return EINVAL;
  if (!*list) return 0;
  while (void *record = zil_list_dequeue(*list)) zil_named_free(record);
  zil_list_destroy(list);
  *list = nullptr;
  return 0;
}

}  // namespace zil::sysinfo
