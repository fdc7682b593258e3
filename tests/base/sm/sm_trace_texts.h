// Test helper of the state-machine tests: the records of a trace buffer
// rendered back into their texts, oldest first. Reads the segment through
// its shared-memory layout; handles the conversions the engine uses
// (%s, %d, %u, %x) and records that do not wrap round the ring.
#pragma once

#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zil::test {

inline std::vector<std::string> trace_texts(const std::string &buffer_name) {
  // Byte offsets of the segment's layout.
  constexpr uint32_t kBlocksOffset = 136, kControlsOffset = 224, kBlockSize = 64, kRecordHeader = 24;
  zil_shm_hdl shm{};
  if (zil_shm_safe_open((buffer_name + ".zdt").c_str(), 0, 0, 0xBA5EBA11, nullptr, nullptr, 100,
                        &shm) != 0)
    return {};
  const auto *area = static_cast<const unsigned char *>(shm.addr);
  auto word = [&](uint32_t offset) {
    uint32_t w;
    std::memcpy(&w, area + offset, 4);
    return w;
  };
  const uint32_t blocks = word(kBlocksOffset);
  std::vector<std::pair<uint32_t, std::string>> out;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (((word(kControlsOffset + 4 * b) >> 16) & 0xFF) != 2) continue;
    const unsigned char *record = area + kControlsOffset + 4 * blocks + kBlockSize * b;
    uint32_t seq, tp_id;
    std::memcpy(&seq, record + 4, 4);
    std::memcpy(&tp_id, record + 12, 4);
    const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, tp_id);
    if (!def) continue;
    const unsigned char *fixed = record + kRecordHeader;
    const char *strings = reinterpret_cast<const char *>(fixed + def->fixed_size);
    uint64_t types = def->types_lo | uint64_t{def->types_hi} << 32;
    std::string text;
    for (const char *p = def->format; *p; ++p) {
      if (*p != '%') {
        text += *p;
        continue;
      }
      if (p[1] == '%') {
        text += '%';
        ++p;
        continue;
      }
      while (*p && !std::strchr("sdiux", *p)) ++p;  // flags, widths and lengths are not used
      const uint32_t type = types & 0xF;
      types >>= 4;
      if (type == ZIL_DT_ARG_STRING) {
        text += strings;
        strings += std::strlen(strings) + 1;
        continue;
      }
      uint64_t v = 0;
      if (type == ZIL_DT_ARG_U64) {
        std::memcpy(&v, fixed, 8);
        fixed += 8;
      } else {
        uint32_t v32;
        std::memcpy(&v32, fixed, 4);
        fixed += 4;
        v = *p == 'd' || *p == 'i' ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v32))) : v32;
      }
      char piece[32];
      if (*p == 'x')
        std::snprintf(piece, sizeof piece, "%llx", static_cast<unsigned long long>(v));
      else if (*p == 'u')
        std::snprintf(piece, sizeof piece, "%llu", static_cast<unsigned long long>(v));
      else
        std::snprintf(piece, sizeof piece, "%lld", static_cast<long long>(v));
      text += piece;
    }
    out.emplace_back(seq, text);
  }
  zil_shm_close(&shm);
  std::sort(out.begin(), out.end());
  std::vector<std::string> texts;
  for (auto &entry : out) texts.push_back(std::move(entry.second));
  return texts;
}

}  // namespace zil::test
