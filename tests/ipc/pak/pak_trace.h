// Test helper of the packet tests: the texts of a trace buffer's records,
// printed from their tracepoint formats and stored arguments, oldest first.
#pragma once

#include <zil/zil_dt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../base/trace/dt_ring_view.h"

namespace zil::test {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One record's text: each conversion of the format takes the next argument,
// fixed-size values from the front of the data, strings after them.
inline std::string render(const DtRecord &r) {
  const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, r.tp_id);
  if (!def) return "<no tracepoint>";
  uint64_t types = def->types_lo | uint64_t{def->types_hi} << 32;
  size_t fixed = 0;
  size_t strings = def->fixed_size;
  std::string out;
  for (const char *f = def->format; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    if (f[1] == '%') {
      out += '%';
      ++f;
      continue;
    }
    std::string spec = "%";
    for (++f; *f && std::strchr("#0- +'.0123456789", *f); ++f) spec += *f;
    while (*f == 'l' || *f == 'h' || *f == 'z' || *f == 'j' || *f == 't') ++f;
    const char conv = *f;
    const uint32_t type = types & 0xF;
    types >>= 4;
    char text[512];
    if (type == ZIL_DT_ARG_STRING) {
      const char *s = reinterpret_cast<const char *>(r.data.data() + strings);
      strings += std::strlen(s) + 1;
      std::snprintf(text, sizeof text, (spec + conv).c_str(), s);
    } else {
      uint64_t v = 0;
      const size_t width = type == ZIL_DT_ARG_U64 ? 8 : 4;
      std::memcpy(&v, r.data.data() + fixed, width);
      fixed += width;
      if (conv == 'p')
        std::snprintf(text, sizeof text, "%p", reinterpret_cast<void *>(static_cast<uintptr_t>(v)));
      else if (conv == 'd' || conv == 'i')
        std::snprintf(text, sizeof text, (spec + "lld").c_str(),
                      width == 4 ? static_cast<long long>(static_cast<int32_t>(v))
                                 : static_cast<long long>(v));
      else
        std::snprintf(text, sizeof text, (spec + "ll" + conv).c_str(),
                      static_cast<unsigned long long>(v));
    }
    out += text;
  }
  return out;
}
#pragma GCC diagnostic pop

// Every committed record of the buffer named name, oldest first, as text.
inline std::vector<std::string> trace_texts(const std::string &name) {
  RingView view(name);
  if (view.open_rc() != 0) return {};
  auto records = view.committed();
  std::sort(records.begin(), records.end(),
            [](const DtRecord &a, const DtRecord &b) { return a.seq < b.seq; });
  std::vector<std::string> texts;
  for (const DtRecord &r : records) texts.push_back(render(r));
  return texts;
}

}  // namespace zil::test
