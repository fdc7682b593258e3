// Shared by the trace reader's fuzz target and its seeded mutation test:
// run every reader and dump of the trace facility over one buffer, whatever
// its segment and the tracepoint list hold, and check what they hand out.
// A fault shows as a crash, a sanitizer report, a hang or an abort here.
#pragma once

#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zil::fuzz {

// The longest line a reader may hand out, without its NUL.
constexpr uint32_t kMaxLine = 1073;

inline void check_text(const char *line, uint32_t length) {
  if (!line || length > kMaxLine || std::strlen(line) != length) std::abort();
}

inline void check_line(const char *line, uint32_t length, void *) { check_text(line, length); }

inline void check_info_line(const zil_dt_record_info *info, const char *line, uint32_t length,
                            void *) {
  if (!info || strnlen(info->buffer_name, sizeof info->buffer_name) == sizeof info->buffer_name)
    std::abort();
  check_text(line, length);
}

inline void check_data(const void *data, uint32_t length, void *) {
  if (!data || length > 16 * 64 - 24) std::abort();
  // Touch every byte the dump claims to hand out.
  volatile unsigned char sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = sum + static_cast<const unsigned char *>(data)[i];
  (void)sum;
}

// Run every reader over buffer name; between the start of a followed
// traversal and its next look, between(arg) may change the buffer.
inline void read_everything(const char *name, void (*between)(void *) = nullptr,
                            void *arg = nullptr) {
  zil_dt_buffer_get_by_line(name, 0, check_line, nullptr);
  zil_dt_buffer_dump_console(name);
  zil_dt_dump_file(name, check_data, nullptr, 1);
  zil_dt_dump_file(name, check_data, nullptr, 0);
  zil_dt_dump_stats(name);
  zil_dt_tp_list_dump();
  const char *names[] = {name, name};
  const uint32_t options[2] = {3, 1};
  zil_dt_buffer_mst *mst = nullptr;
  if (zil_dt_buffer_mst_init_pfx(names, 2, options, check_info_line, nullptr, &mst) == 0) {
    if (between) between(arg);
    zil_dt_buffer_mst_next(mst);
    zil_dt_buffer_mst_destroy(mst);
  }
  zil_dt_buffer_mst_init(names, 1, nullptr, check_line, nullptr, nullptr);
}

}  // namespace zil::fuzz
