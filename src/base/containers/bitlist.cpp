// Bit lists: argument checks and size checks around the host's bit lists,
// and the operations the host does not have (inversion, the any-bit test,
// cloning).
#include "bitlist_int.h"
#include "status_int.h"

namespace {

using zil::bitlist::handle;
using zil::bitlist::host;

constexpr uint32_t kInvalid = zil::status::kInvalid;

// A null on either side counts as a mismatch, so this is also the null check of the two- and
// three-list operations. The first bit numbers are not compared.
bool same_size(const zil_bitlist *a, const zil_bitlist *b) { return a && b && a->size == b->size; }

}  // namespace

zil_bitlist *zil_bitlist_alloc(uint32_t size, uint32_t first) {
  // The sum is taken in 64 bits because it could wrap in 32: a size of 0xFFFFFFFF with first 1
  // gives 0x100000000 and is refused, where a wrapped sum would be 0 and pass.
  if (size == 0 || uint64_t{size} + first > 0xFFFFFFFFu) return nullptr;
  return handle(bitlist_alloc(size, first));
}

void zil_bitlist_free(zil_bitlist *list) {
  if (list) bitlist_free(host(list));
}

// The clone gets the size and first bit of the source, and its bits only when copy is nonzero. On
// failure *out is left untouched; on success the caller owns the new list.
uint32_t zil_bitlist_clone(zil_bitlist *list, uint32_t copy, zil_bitlist **out) {
  if (!list || !out) return kInvalid;
  zil_bitlist *clone = zil_bitlist_alloc(list->size, list->first);
  if (!clone) return zil::status::kNoMemory;
  if (copy) zil_bitlist_copy(list, clone);
  *out = clone;
  return 0;
}

uint32_t zil_bitlist_size(zil_bitlist *list) { return list ? list->size : ZIL_BITLIST_NONE; }

uint32_t zil_bitlist_set(zil_bitlist *list, uint32_t bit) {
  if (!list) return kInvalid;
  bitlist_set(host(list), bit);
  return 0;
}

uint32_t zil_bitlist_clear(zil_bitlist *list, uint32_t bit) {
  if (!list) return kInvalid;
  bitlist_clear(host(list), bit);
  return 0;
}

uint32_t zil_bitlist_get(zil_bitlist *list, uint32_t bit) { return list && bitlist_test(host(list), bit); }

uint32_t zil_bitlist_valid(zil_bitlist *list, uint32_t bit) { return list && bitlist_validbit(host(list), bit); }

uint32_t zil_bitlist_setall(zil_bitlist *list) {
  if (!list) return kInvalid;
  bitlist_setall(host(list), list->size, list->first);
  return 0;
}

uint32_t zil_bitlist_clearall(zil_bitlist *list) {
  if (!list) return kInvalid;
  bitlist_clearall(host(list), list->size, list->first);
  return 0;
}

// Here from takes the place of list->first and count that of list->size. Only a null list or a
// zero count is refused; the range itself goes to the host as given.
uint32_t zil_bitlist_setall_d(zil_bitlist *list, uint32_t count, uint32_t from) {
  if (!list || count == 0) return kInvalid;
  bitlist_setall(host(list), count, from);
  return 0;
}

uint32_t zil_bitlist_clearall_d(zil_bitlist *list, uint32_t count, uint32_t from) {
  if (!list || count == 0) return kInvalid;
  bitlist_clearall(host(list), count, from);
  return 0;
}

uint32_t zil_bitlist_and(zil_bitlist *a, zil_bitlist *b, zil_bitlist *result) {
  if (!same_size(a, b) || !same_size(a, result)) return kInvalid;
  bitlist_and(host(a), host(b), host(result));
  return 0;
}

uint32_t zil_bitlist_or(zil_bitlist *a, zil_bitlist *b, zil_bitlist *result) {
  if (!same_size(a, b) || !same_size(a, result)) return kInvalid;
  bitlist_or(host(a), host(b), host(result));
  return 0;
}

uint32_t zil_bitlist_xor(zil_bitlist *a, zil_bitlist *b, zil_bitlist *result) {
  if (!same_size(a, b) || !same_size(a, result)) return kInvalid;
  bitlist_xor(host(a), host(b), host(result));
  return 0;
}

uint32_t zil_bitlist_not(zil_bitlist *src, zil_bitlist *dst) {
  if (!same_size(src, dst)) return kInvalid;
  ::bitlist *s = host(src);
  ::bitlist *d = host(dst);
  // The size is already known to be equal, so it is not copied. A list inverted into itself needs
  // none of this.
  if (s != d) {
    d->word_count = s->word_count;
    d->first = s->first;
    d->cursor_word = s->cursor_word;
    d->cursor_bit = s->cursor_bit;
  }
  // Each word is read before it is written, so src and dst may be the same list. With a size of 40
  // the mask below is (1u << 8) - 1 = 0xFF, which keeps the low 8 bits of the last word; a
  // multiple of 32 uses that word in full and skips the mask.
  for (uint32_t w = 0; w < d->word_count; ++w) d->words[w] = ~s->words[w];
  // The bits past the size are no bits of the list: inverted they would
  // count, and answer the any-bit test, as set bits.
  if (const uint32_t used = d->size % 32; used != 0 && d->word_count != 0)
    d->words[d->word_count - 1] &= (1u << used) - 1;
  return 0;
}

uint32_t zil_bitlist_copy(zil_bitlist *src, zil_bitlist *dst) {
  if (!same_size(src, dst)) return kInvalid;
  bitlist_copy(host(src), host(dst));
  return 0;
}

uint32_t zil_bitlist_equal(zil_bitlist *a, zil_bitlist *b) {
  // Equal sizes are not enough: 8 bits from 0 and 8 bits from 100 number different bits. Two null
  // lists compare as unequal.
  return same_size(a, b) && a->first == b->first && bitlist_equal(host(a), host(b));
}

// A null list gives ZIL_BITLIST_NONE, not a count of 0.
uint32_t zil_bitlist_count(zil_bitlist *list) { return list ? bitlist_count(host(list)) : ZIL_BITLIST_NONE; }

uint32_t zil_bitlist_anybit_set(zil_bitlist *list) {
  if (!list) return 0;
  const ::bitlist *l = host(list);
  // Whole words are tested, so a stray bit past the size would count as set.
  for (uint32_t w = 0; w < l->word_count; ++w) {
    if (l->words[w]) return 1;
  }
  return 0;
}

uint32_t zil_bitlist_find_first(zil_bitlist *list) {
  return list ? bitlist_find_first(host(list)) : ZIL_BITLIST_NONE;
}

uint32_t zil_bitlist_find_after(zil_bitlist *list, uint32_t n) {
  if (!list) return ZIL_BITLIST_NONE;
  // Zero stands for the list's first bit: on a list that begins at 100, n = 0 searches after 100,
  // while n = 105 is passed on unchanged.
  return bitlist_find_after(host(list), n == 0 ? list->first : n);
}
