// Shared test kit: what a trace buffer holds, read back through the
// library's own reader, so a test compares exact texts without knowing the
// record layout.
#pragma once

#include <zil/zil_dt_read.h>

#include <string>
#include <vector>

namespace zil::test {

// Every shown record of the buffer named name, oldest first, as its text
// without prefix; none when the buffer does not exist.
inline std::vector<std::string> trace_texts(const std::string &name) {
  std::vector<std::string> texts;
  const char *names[] = {name.c_str()};
  zil_dt_buffer_mst_init_pfx(
      names, 1, nullptr,
      [](const zil_dt_record_info *, const char *line, uint32_t length, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(line, length);
      },
      &texts, nullptr);
  return texts;
}

}  // namespace zil::test
