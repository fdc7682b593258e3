// Private to the show family: reading the shell's parse record. Never
// installed. The record is the shell's, read and never written or kept.
#pragma once

#include <cstdint>

namespace zil::show {

// One token of a parse record.
struct Token {
  uint32_t id;      // 0 for a missing token record
  const char *arg;  // its argument string, or NULL
};

// The token count of a parse record (byte 0).
uint32_t token_count(const void *parse);

// The shell's context word (word 4), low 32 bits.
uint32_t context_word(const void *parse);

// Token i, 1 <= i <= token_count.
Token token_at(const void *parse, uint32_t i);

}  // namespace zil::show
