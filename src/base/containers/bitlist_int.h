// Private to the bit lists (bitlist*.cpp): the seam to the host's bit
// lists. Never installed.
#pragma once

#include <zil/zil_bitlist.h>

#include <morv/bitlist.h>

#include <cstddef>

namespace zil::bitlist {

// A list handle is the host's record; its leading fields are read here.
static_assert(offsetof(zil_bitlist, word_count) == offsetof(::bitlist, word_count));
static_assert(offsetof(zil_bitlist, size) == offsetof(::bitlist, size));
static_assert(offsetof(zil_bitlist, first) == offsetof(::bitlist, first));
static_assert(offsetof(zil_bitlist, cursor_word) == offsetof(::bitlist, cursor_word));
static_assert(offsetof(zil_bitlist, cursor_bit) == offsetof(::bitlist, cursor_bit));
static_assert(offsetof(::bitlist, words) == 12);

inline ::bitlist *host(zil_bitlist *list) { return reinterpret_cast<::bitlist *>(list); }
inline zil_bitlist *handle(::bitlist *list) { return reinterpret_cast<zil_bitlist *>(list); }

}  // namespace zil::bitlist
