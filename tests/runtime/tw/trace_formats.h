// Test helper of the timer tests: the formats of the records a trace buffer
// holds, read from its segment and the shared tracepoint list, so that a
// test checks which texts a call traced.
#pragma once

#include <zil/zil_dt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../base/trace/dt_ring_view.h"

namespace zil::test {

// Every format traced into the buffer, in block order (empty when the
// buffer does not exist).
inline std::vector<std::string> traced_formats(const char *buffer) {
  std::vector<std::string> out;
  RingView view(buffer);
  if (view.open_rc() != 0) return out;
  const bool opened = zil_dt_tp_list_open() == 0;
  if (const zil_dt_tp_list *list = zil_dt_tp_list_get()) {
    for (const DtRecord &r : view.committed())
      if (const zil_dt_tp_def *def = zil_dt_get_int_tp(list, r.tp_id)) out.push_back(def->format);
  }
  if (opened) zil_dt_tp_list_close();
  return out;
}

inline bool traced(const char *buffer, const std::string &format) {
  const std::vector<std::string> all = traced_formats(buffer);
  return std::find(all.begin(), all.end(), format) != all.end();
}

// The trace buffer of every refusal.
constexpr const char *kErrors = "zil.gen.buffer.errors";

}  // namespace zil::test
