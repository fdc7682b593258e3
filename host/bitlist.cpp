// Bit-list stand-in. Bits are kept least significant first in 32-bit
// words; every changing call keeps the bits past the size 0, so whole-word
// counts and comparisons need no mask. Range calls work a word at a time.
// Every call, bitlist_validbit included, takes bit numbers as they are
// numbered in the list (first .. first + size - 1), never as offsets; the
// three-list operations write their third list.
#include <morv/bitlist.h>
#include <morv/bitlist_ctl.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "fail_countdown.h"

namespace {

constexpr uint32_t kMaxSize = 0xFFFF;
constexpr uint32_t kMaxFirst = 0xFFFF;

std::atomic<uint32_t> g_live{0};
morv_host::FailCountdown g_fail_next;  // armed by the control header

// The index of bit number bit in the list, or false when it is not one of its bits.
bool index_of(const bitlist *list, uint32_t bit, uint32_t *index) {
  if (!list || bit < list->first || bit - list->first >= list->size) return false;
  *index = bit - list->first;
  return true;
}

// Mask of bits lo..hi (0..31, lo <= hi) of a word.
uint32_t span_mask(uint32_t lo, uint32_t hi) {
  const uint32_t upto = hi == 31 ? 0xFFFFFFFFu : (1u << (hi + 1)) - 1;
  return upto & ~((1u << lo) - 1);
}

// Set (on) or clear the bits of indexes lo..hi, hi < size.
void change_span(bitlist *list, uint32_t lo, uint32_t hi, bool on) {
  for (uint32_t w = lo / 32; w <= hi / 32; ++w) {
    const uint32_t a = w == lo / 32 ? lo % 32 : 0;
    const uint32_t b = w == hi / 32 ? hi % 32 : 31;
    const uint32_t mask = span_mask(a, b);
    if (on)
      list->words[w] |= mask;
    else
      list->words[w] &= ~mask;
  }
}

void change_range(bitlist *list, uint32_t count, uint32_t from, bool on) {
  if (!list || count == 0) return;
  const uint64_t last = uint64_t{list->first} + list->size - 1;
  const uint64_t lo = from < list->first ? list->first : from;
  const uint64_t hi_wanted = uint64_t{from} + count - 1;
  const uint64_t hi = hi_wanted < last ? hi_wanted : last;
  if (lo > hi) return;
  change_span(list, static_cast<uint32_t>(lo - list->first), static_cast<uint32_t>(hi - list->first), on);
}

// Set bits of a word, without the library call that __builtin_popcount
// becomes when the build may not assume a population-count instruction.
inline uint32_t ones(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

uint32_t shared_words(const bitlist *a, const bitlist *b) {
  return a->word_count < b->word_count ? a->word_count : b->word_count;
}

// The lowest set bit at index from or above.
uint32_t find_from(const bitlist *list, uint32_t from) {
  if (from >= list->size) return BITLIST_NONE;
  uint32_t w = from / 32;
  uint32_t word = list->words[w] & ~((1u << (from % 32)) - 1);
  while (!word) {
    if (++w >= list->word_count) return BITLIST_NONE;
    word = list->words[w];
  }
  return list->first + w * 32 + static_cast<uint32_t>(__builtin_ctz(word));
}

}  // namespace

bitlist *bitlist_alloc(uint32_t size, uint32_t first) {
  if (size == 0 || size > kMaxSize || first > kMaxFirst || g_fail_next.take()) return nullptr;
  const uint32_t words = (size + 31) / 32;
  auto *list = static_cast<bitlist *>(std::calloc(1, offsetof(bitlist, words) + words * sizeof(uint32_t)));
  if (!list) return nullptr;
  list->word_count = static_cast<uint16_t>(words);
  list->size = static_cast<uint16_t>(size);
  list->first = static_cast<uint16_t>(first);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return list;
}

void bitlist_free(bitlist *list) {
  if (!list) return;
  std::free(list);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

void bitlist_set(bitlist *list, uint32_t bit) {
  uint32_t i;
  if (index_of(list, bit, &i)) list->words[i / 32] |= 1u << (i % 32);
}

void bitlist_clear(bitlist *list, uint32_t bit) {
  uint32_t i;
  if (index_of(list, bit, &i)) list->words[i / 32] &= ~(1u << (i % 32));
}

int bitlist_test(const bitlist *list, uint32_t bit) {
  uint32_t i;
  return index_of(list, bit, &i) && (list->words[i / 32] >> (i % 32) & 1u);
}

int bitlist_validbit(const bitlist *list, uint32_t bit) {
  uint32_t i;
  return index_of(list, bit, &i);
}

void bitlist_setall(bitlist *list, uint32_t count, uint32_t from) { change_range(list, count, from, true); }

void bitlist_clearall(bitlist *list, uint32_t count, uint32_t from) { change_range(list, count, from, false); }

void bitlist_and(const bitlist *a, const bitlist *b, bitlist *result) {
  const uint32_t n = shared_words(a, b) < result->word_count ? shared_words(a, b) : result->word_count;
  for (uint32_t w = 0; w < n; ++w) result->words[w] = a->words[w] & b->words[w];
}

void bitlist_or(const bitlist *a, const bitlist *b, bitlist *result) {
  const uint32_t n = shared_words(a, b) < result->word_count ? shared_words(a, b) : result->word_count;
  for (uint32_t w = 0; w < n; ++w) result->words[w] = a->words[w] | b->words[w];
}

void bitlist_xor(const bitlist *a, const bitlist *b, bitlist *result) {
  const uint32_t n = shared_words(a, b) < result->word_count ? shared_words(a, b) : result->word_count;
  for (uint32_t w = 0; w < n; ++w) result->words[w] = a->words[w] ^ b->words[w];
}

void bitlist_copy(const bitlist *src, bitlist *dst) {
  const uint32_t n = shared_words(src, dst);
  for (uint32_t w = 0; w < n; ++w) dst->words[w] = src->words[w];
}

int bitlist_equal(const bitlist *a, const bitlist *b) {
  if (a->size != b->size) return 0;
  for (uint32_t w = 0; w < a->word_count; ++w) {
    if (a->words[w] != b->words[w]) return 0;
  }
  return 1;
}

uint32_t bitlist_count(const bitlist *list) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < list->word_count; ++w) n += ones(list->words[w]);
  return n;
}

uint32_t bitlist_find_first(const bitlist *list) { return find_from(list, 0); }

uint32_t bitlist_find_after(const bitlist *list, uint32_t n) {
  if (n < list->first) return find_from(list, 0);
  if (n - list->first >= list->size) return BITLIST_NONE;
  return find_from(list, n - list->first + 1);
}

uint32_t host_bitlist_live(void) { return g_live.load(std::memory_order_relaxed); }

void host_bitlist_fail_next(uint32_t n) { g_fail_next.arm(n); }
