// The ones'-complement sum of RFC 1071, over a buffer and over a range of
// a packet's datagram, also right after a gather write.
#include <zil/zil_pak.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pak_int.h"

using namespace zil;

namespace {

// Adds the buffer as 32-bit words into 64 bits. The folded result is the
// one of 16-bit words: 2^16 is 1 modulo 0xFFFF, and a sum that is not 0
// never folds to 0, so 0 and 0xFFFF come out as the 16-bit sum has them.
uint64_t add_words(const unsigned char *p, size_t n) {
  uint64_t sum = 0;
#if defined(__SSE2__)
  if (n >= 32) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero;
    for (; n >= 32; p += 32, n -= 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
      a = _mm_add_epi64(a, _mm_unpacklo_epi32(v, zero));
      b = _mm_add_epi64(b, _mm_unpackhi_epi32(v, zero));
      a = _mm_add_epi64(a, _mm_unpacklo_epi32(w, zero));
      b = _mm_add_epi64(b, _mm_unpackhi_epi32(w, zero));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), _mm_add_epi64(a, b));
    sum = lanes[0] + lanes[1];
  }
#endif
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    n -= 2;
  }
  // An odd last byte is the low-order byte of a word padded with zero.
  if (n) sum += *p;
  return sum;
}

}  // namespace

uint32_t zil_pak_crc(const void *data, int32_t len) {
  if (!data || len <= 0) return 0;
  uint64_t sum = add_words(static_cast<const unsigned char *>(data), static_cast<size_t>(len));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

uint32_t zil_pak_checksum(const zil_pak *pak, uint32_t name, uint32_t off, uint32_t len,
                          uint16_t *sum) {
  if (!pak || !sum || len == 0 || name >= pak::kNames) {
    PAK_INVALID("checksum");
    return status::kInvalid;
  }
  pak::Span s;
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  if (s.room < len) {
    PAK_INVALID("checksum");
    return status::kInvalid;
  }
  // The range is contiguous in the datagram: summed where it lies.
  *sum = static_cast<uint16_t>(zil_pak_crc(pak->offset[0] + s.at, static_cast<int32_t>(len)));
  PAK_EVENT(pak::kGetters, "get checksum ok, pak=%p, sum=%u", static_cast<const void *>(pak),
            unsigned{*sum});
  return 0;
}

uint32_t zil_pak_writev_and_checksum(zil_pak *pak, uint32_t name, uint32_t off,
                                     const struct iovec *iov, uint32_t count, uint16_t *sum,
                                     uint32_t *done) {
  if (done) *done = 0;
  if (!pak || !iov || !sum || !done || name >= pak::kNames || count == 0 || count > 1023) {
    PAK_INVALID("pak writev and checksum common");
    return status::kInvalid;
  }
  uint32_t written = 0;
  if (const uint32_t rc = zil_pak_writev(pak, name, off, iov, count, &written)) {
    PAK_ERROR("writev chksum calc, error writing to pak=%p", static_cast<void *>(pak));
    return rc;
  }
  *done = written;
  if (const uint32_t rc = zil_pak_checksum(pak, name, off, written, sum)) {
    PAK_ERROR("writev chksum calc, calc failed after write, pak=%p", static_cast<void *>(pak));
    return rc;
  }
  PAK_EVENT(pak::kGetters, "writev chksum ok, pak=%p, crc=%u", static_cast<void *>(pak),
            unsigned{*sum});
  return 0;
}
