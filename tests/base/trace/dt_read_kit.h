// Test helper of the trace reader tests: lines collected from the readers'
// callbacks, and writing records without the compiler's format checks.
#pragma once

#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zil::test {

// A line as a reader handed it, with its record's information (mode 2).
struct ReadLine {
  std::string text;
  zil_dt_record_info info;
};

inline void collect_line(const char *line, uint32_t length, void *arg) {
  EXPECT_EQ(std::strlen(line), length);
  static_cast<std::vector<std::string> *>(arg)->emplace_back(line, length);
}

inline void collect_info_line(const zil_dt_record_info *info, const char *line, uint32_t length,
                              void *arg) {
  EXPECT_EQ(std::strlen(line), length);
  static_cast<std::vector<ReadLine> *>(arg)->push_back({std::string(line, length), *info});
}

// The lines of a buffer with their prefix.
inline std::vector<std::string> lines_of(const char *name) {
  std::vector<std::string> lines;
  EXPECT_EQ(zil_dt_buffer_get_by_line(name, 0, collect_line, &lines), 0u);
  return lines;
}

// The messages of buffers merged in time order, without prefix.
inline std::vector<ReadLine> merged(std::vector<const char *> names, const uint32_t *options = nullptr) {
  std::vector<ReadLine> lines;
  EXPECT_EQ(zil_dt_buffer_mst_init_pfx(names.data(), static_cast<int32_t>(names.size()), options,
                                       collect_info_line, &lines, nullptr),
            0u);
  return lines;
}

inline std::vector<std::string> texts(const std::vector<ReadLine> &lines) {
  std::vector<std::string> out;
  for (const ReadLine &l : lines) out.push_back(l.text);
  return out;
}

// A trace call without format checking; advanced selects the writer's advanced mode.
inline uint32_t trace_raw(zil_dt_buffer_hdl *h, zil_dt_tp_id *site, uint32_t advanced,
                          const char *format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t rc = _zil_dt_vlog_trace(h, 0, 0, site, advanced, format, args);
  va_end(args);
  return rc;
}

}  // namespace zil::test
