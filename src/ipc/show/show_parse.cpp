// The shell's parse record: pointer-sized words, the count in byte 0.
#include <zil/zil_show.h>

#include <cstring>

#include "show_int.h"

namespace zil::show {

namespace {

// Index counts pointer-sized words, so word 4 starts at byte 32 with 8-byte pointers and at byte
// 16 with 4-byte ones. Copying the bytes out needs no alignment of the record.
uintptr_t word(const void *record, uint32_t index) {
  uintptr_t w;
  std::memcpy(&w, static_cast<const uint8_t *>(record) + index * sizeof(uintptr_t), sizeof w);
  return w;
}

}  // namespace

uint32_t token_count(const void *parse) { return *static_cast<const uint8_t *>(parse); }

uint32_t context_word(const void *parse) { return static_cast<uint32_t>(word(parse, ZIL_SHOW_PARSE_CONTEXT)); }

// The index is not checked against the count here, so callers must stay within it.
Token token_at(const void *parse, uint32_t i) {
  const auto *record = reinterpret_cast<const void *>(word(parse, ZIL_SHOW_PARSE_TOKENS + i));
  if (!record) return Token{0, nullptr};
  return Token{static_cast<uint32_t>(word(record, ZIL_SHOW_TOKEN_ID)),
               reinterpret_cast<const char *>(word(record, ZIL_SHOW_TOKEN_ARG))};
}

}  // namespace zil::show
