// Bit lists: the range text ("1,3-5,9") in both directions, and the
// hexadecimal dump.
#include "bitlist_int.h"
#include "status_int.h"

#include <cstdio>
#include <cstring>

namespace {

using zil::bitlist::host;

constexpr uint32_t kInvalid = zil::status::kInvalid;
constexpr size_t kPieceSize = 16;

// Read a decimal number at *p, which must start with a digit. Numbers too
// large for any list are kept just above 32 bits, so they never wrap into range.
bool read_number(const char **p, uint64_t *out) {
  if (**p < '0' || **p > '9') return false;
  uint64_t n = 0;
  for (; **p >= '0' && **p <= '9'; ++*p) {
    n = n * 10 + static_cast<uint64_t>(**p - '0');
    if (n > 0xFFFFFFFFu) n = uint64_t{0xFFFFFFFFu} + 1;
  }
  *out = n;
  return true;
}

// A run of consecutive set bits a..b, and the set bit after it (or none).
struct Run {
  uint32_t a, b, next;
};

Run run_from(zil_bitlist *list, uint32_t a) {
  Run r{a, a, bitlist_find_after(host(list), a)};
  while (r.next != BITLIST_NONE && r.next == r.b + 1) {
    r.b = r.next;
    r.next = bitlist_find_after(host(list), r.b);
  }
  return r;
}

void set_cursor(zil_bitlist *list, uint32_t position) {
  list->cursor_word = static_cast<uint16_t>(position / 32);
  list->cursor_bit = static_cast<uint16_t>(position % 32);
}

}  // namespace

uint32_t zil_bitlist_from_string(zil_bitlist *list, const char *text) {
  if (!list || !text) return kInvalid;
  const uint64_t first = list->first;
  const uint64_t last = first + list->size - 1;
  const char *p = text;
  if (!*p) return 0;
  for (;;) {
    uint64_t lo;
    if (!read_number(&p, &lo) || lo < first || lo > last) return kInvalid;
    if (*p == '-') {
      ++p;
      uint64_t hi;
      if (!read_number(&p, &hi) || hi > last || hi <= lo) return kInvalid;
      bitlist_setall(host(list), static_cast<uint32_t>(hi - lo + 1), static_cast<uint32_t>(lo));
    } else {
      bitlist_set(host(list), static_cast<uint32_t>(lo));
    }
    if (!*p) return 0;
    if (*p++ != ',') return kInvalid;
  }
}

uint32_t zil_bitlist_to_string(zil_bitlist *list, uint32_t length, uint32_t start, char *buffer) {
  if (!list || !buffer || length == 0) return kInvalid;
  buffer[0] = '\0';
  const uint32_t first = list->first;
  if (start < first || start > list->size) return kInvalid;
  uint32_t a;
  if (start == first) {
    a = bitlist_find_first(host(list));
  } else {
    if (!bitlist_validbit(host(list), start - first)) return ZIL_BITLIST_NONE;
    a = zil_bitlist_find_after(list, start - 1);
  }
  size_t used = 0;
  // Append a piece when it and the terminator still fit.
  auto append = [&](const char *piece) {
    const size_t n = std::strlen(piece);
    if (used + n >= length) return false;
    std::memcpy(buffer + used, piece, n + 1);
    used += n;
    return true;
  };
  char piece[kPieceSize];
  while (a != BITLIST_NONE) {
    const Run r = run_from(list, a);
    std::snprintf(piece, sizeof piece, "%s%d", used ? "," : "", static_cast<int>(r.a));
    if (!append(piece)) {
      // The bit before the run; a run that starts at the first bit has none.
      set_cursor(list, r.a > first ? r.a - first - 1 : 0);
      break;
    }
    if (r.b != r.a) {
      std::snprintf(piece, sizeof piece, "-%d", static_cast<int>(r.b));
      if (!append(piece)) {
        set_cursor(list, r.a - first);
        break;
      }
    }
    a = r.next;
  }
  return used ? 0 : kInvalid;
}

void zil_bitlist_dump(zil_bitlist *list) {
  if (!list) return;
  for (uint32_t a = bitlist_find_first(host(list)); a != BITLIST_NONE;) {
    const Run r = run_from(list, a);
    const char *comma = r.next != BITLIST_NONE ? "," : "";
    if (r.a == r.b)
      std::printf("0x%x%s", r.a, comma);
    else
      std::printf("0x%x-0x%x%s", r.a, r.b, comma);
    a = r.next;
  }
}
