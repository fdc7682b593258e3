// MD5 message digest over a caller-owned context.
#include <zil/zil_md5.h>

#include <bit>
#include <cstring>

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(zil_md5_ctx) == 88, "MD5 context layout");
#endif

namespace {

constexpr uint32_t kBlock = 64;
// Buffered bytes past which the 8-byte length no longer fits in the block.
constexpr uint32_t kLengthAt = 56;

[[gnu::always_inline]] inline uint32_t load_le32(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

[[gnu::always_inline]] inline void store_le32(uint8_t *p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, sizeof w);
}

// Each step adds the message word and constant first: they do not depend on
// the previous step, so only the round function, the rotation and the final
// add sit on the chain from one step to the next.

template <int S>
[[gnu::always_inline]] inline void step_f(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
  a += x + t;
  a += d ^ (b & (c ^ d));  // (b & c) | (~b & d) with one operation fewer
  a = std::rotl(a, S) + b;
}

template <int S>
[[gnu::always_inline]] inline void step_g(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
  a += x + t;
  // (b & d) | (c & ~d): the two terms share no bit, so they can be added one
  // at a time, and the one without b is ready before b is.
  a += c & ~d;
  a += b & d;
  a = std::rotl(a, S) + b;
}

template <int S>
[[gnu::always_inline]] inline void step_h(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
  a += x + t;
  a += b ^ (c ^ d);
  a = std::rotl(a, S) + b;
}

template <int S>
[[gnu::always_inline]] inline void step_i(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
  a += x + t;
  a += c ^ (b | ~d);
  a = std::rotl(a, S) + b;
}

// Compress whole 64-byte blocks into the chaining words; the words stay in
// registers from one block to the next.
void compress(uint32_t state[4], const uint8_t *p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, p += kBlock) {
    const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                   x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                   x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                   x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                   x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                   x15 = load_le32(p + 60);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    step_f<7>(a, b, c, d, x0, 0xd76aa478);
    step_f<12>(d, a, b, c, x1, 0xe8c7b756);
    step_f<17>(c, d, a, b, x2, 0x242070db);
    step_f<22>(b, c, d, a, x3, 0xc1bdceee);
    step_f<7>(a, b, c, d, x4, 0xf57c0faf);
    step_f<12>(d, a, b, c, x5, 0x4787c62a);
    step_f<17>(c, d, a, b, x6, 0xa8304613);
    step_f<22>(b, c, d, a, x7, 0xfd469501);
    step_f<7>(a, b, c, d, x8, 0x698098d8);
    step_f<12>(d, a, b, c, x9, 0x8b44f7af);
    step_f<17>(c, d, a, b, x10, 0xffff5bb1);
    step_f<22>(b, c, d, a, x11, 0x895cd7be);
    step_f<7>(a, b, c, d, x12, 0x6b901122);
    step_f<12>(d, a, b, c, x13, 0xfd987193);
    step_f<17>(c, d, a, b, x14, 0xa679438e);
    step_f<22>(b, c, d, a, x15, 0x49b40821);

    step_g<5>(a, b, c, d, x1, 0xf61e2562);
    step_g<9>(d, a, b, c, x6, 0xc040b340);
    step_g<14>(c, d, a, b, x11, 0x265e5a51);
    step_g<20>(b, c, d, a, x0, 0xe9b6c7aa);
    step_g<5>(a, b, c, d, x5, 0xd62f105d);
    step_g<9>(d, a, b, c, x10, 0x02441453);
    step_g<14>(c, d, a, b, x15, 0xd8a1e681);
    step_g<20>(b, c, d, a, x4, 0xe7d3fbc8);
    step_g<5>(a, b, c, d, x9, 0x21e1cde6);
    step_g<9>(d, a, b, c, x14, 0xc33707d6);
    step_g<14>(c, d, a, b, x3, 0xf4d50d87);
    step_g<20>(b, c, d, a, x8, 0x455a14ed);
    step_g<5>(a, b, c, d, x13, 0xa9e3e905);
    step_g<9>(d, a, b, c, x2, 0xfcefa3f8);
    step_g<14>(c, d, a, b, x7, 0x676f02d9);
    step_g<20>(b, c, d, a, x12, 0x8d2a4c8a);

    step_h<4>(a, b, c, d, x5, 0xfffa3942);
    step_h<11>(d, a, b, c, x8, 0x8771f681);
    step_h<16>(c, d, a, b, x11, 0x6d9d6122);
    step_h<23>(b, c, d, a, x14, 0xfde5380c);
    step_h<4>(a, b, c, d, x1, 0xa4beea44);
    step_h<11>(d, a, b, c, x4, 0x4bdecfa9);
    step_h<16>(c, d, a, b, x7, 0xf6bb4b60);
    step_h<23>(b, c, d, a, x10, 0xbebfbc70);
    step_h<4>(a, b, c, d, x13, 0x289b7ec6);
    step_h<11>(d, a, b, c, x0, 0xeaa127fa);
    step_h<16>(c, d, a, b, x3, 0xd4ef3085);
    step_h<23>(b, c, d, a, x6, 0x04881d05);
    step_h<4>(a, b, c, d, x9, 0xd9d4d039);
    step_h<11>(d, a, b, c, x12, 0xe6db99e5);
    step_h<16>(c, d, a, b, x15, 0x1fa27cf8);
    step_h<23>(b, c, d, a, x2, 0xc4ac5665);

    step_i<6>(a, b, c, d, x0, 0xf4292244);
    step_i<10>(d, a, b, c, x7, 0x432aff97);
    step_i<15>(c, d, a, b, x14, 0xab9423a7);
    step_i<21>(b, c, d, a, x5, 0xfc93a039);
    step_i<6>(a, b, c, d, x12, 0x655b59c3);
    step_i<10>(d, a, b, c, x3, 0x8f0ccc92);
    step_i<15>(c, d, a, b, x10, 0xffeff47d);
    step_i<21>(b, c, d, a, x1, 0x85845dd1);
    step_i<6>(a, b, c, d, x8, 0x6fa87e4f);
    step_i<10>(d, a, b, c, x15, 0xfe2ce6e0);
    step_i<15>(c, d, a, b, x6, 0xa3014314);
    step_i<21>(b, c, d, a, x13, 0x4e0811a1);
    step_i<6>(a, b, c, d, x4, 0xf7537e82);
    step_i<10>(d, a, b, c, x11, 0xbd3af235);
    step_i<15>(c, d, a, b, x2, 0x2ad7d2bb);
    step_i<21>(b, c, d, a, x9, 0xeb86d391);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

// Shared by the exported update and by finish, which pads through it; a
// direct call, not one through the exported (interposable) symbol.
void update(zil_md5_ctx *ctx, const uint8_t *in, uint32_t len) {
  if (len == 0) return;
  const uint32_t have = (ctx->count[0] >> 3) & (kBlock - 1);
  const uint32_t bits = len << 3;
  ctx->count[0] += bits;
  if (ctx->count[0] < bits) ++ctx->count[1];
  ctx->count[1] += len >> 29;

  if (have != 0) {
    const uint32_t room = kBlock - have;
    if (len < room) {
      std::memcpy(ctx->buffer + have, in, len);
      return;
    }
    std::memcpy(ctx->buffer + have, in, room);
    compress(ctx->state, ctx->buffer, 1);
    in += room;
    len -= room;
  }
  // Whole blocks straight from the caller's bytes, without a copy.
  if (len >= kBlock) {
    compress(ctx->state, in, len / kBlock);
    in += len & ~(kBlock - 1);
    len &= kBlock - 1;
  }
  if (len != 0) std::memcpy(ctx->buffer, in, len);
}

}  // namespace

zil_md5_ctx *zil_md5_init(zil_md5_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  return ctx;
}

void zil_md5_update(zil_md5_ctx *ctx, const void *data, uint32_t len) {
  update(ctx, static_cast<const uint8_t *>(data), len);
}

void zil_md5_finish(uint8_t digest[16], zil_md5_ctx *ctx) {
  static constexpr uint8_t kPadding[kBlock] = {0x80};
  // The length is taken before padding, which counts its own bytes too.
  uint8_t length[8];
  store_le32(length, ctx->count[0]);
  store_le32(length + 4, ctx->count[1]);
  const uint32_t have = (ctx->count[0] >> 3) & (kBlock - 1);
  update(ctx, kPadding, have < kLengthAt ? kLengthAt - have : kBlock + kLengthAt - have);
  update(ctx, length, sizeof length);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
  std::memset(ctx, 0, sizeof *ctx);
}
