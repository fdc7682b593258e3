// Reading and writing a packet's datagram at a named position: plain
// copies, scatter and gather, and values in network byte order.
#include <zil/zil_pak.h>

#include <cstring>

#include "pak_int.h"

using namespace zil;

namespace zil::pak {

// A pointer below offset[0] is turned into UINT64_MAX so that it fails the same test as a position
// past the end. With a datagram of 100 bytes and a name at byte 20, off 30 gives at 50 and room
// 50, while off 90 gives 110 and is refused. *out is written only on success.
uint32_t position(const zil_pak *pak, uint32_t name, uint32_t off, Span *out) {
  const unsigned char *named = pak->offset[name];
  if (!named) {
    PAK_INVALID("offset name to address");
    return status::kInvalid;
  }
  // 64 bits: an offset near 2^32 must not wrap back into the datagram.
  const uint64_t at = named < pak->offset[0] ? UINT64_MAX : uint64_t{offset_of(pak, name)} + off;
  // A position equal to the datagram size is refused too, even for a copy of no bytes. Success
  // therefore means a room of at least 1.
  if (at >= pak->datagram_size) {
    PAK_INVALID("offset to address bounds");
    return status::kInvalid;
  }
  // The narrowing loses nothing and the subtraction below cannot go under zero, since at is now
  // known to be below datagram_size.
  out->at = static_cast<uint32_t>(at);
  out->room = pak->datagram_size - out->at;
  return 0;
}

uint32_t copy_out(const zil_pak *pak, Span s, void *buf, uint32_t len) {
  // A length beyond the room is cut, not refused. The callers judge the count: reads and writes
  // hand it on, the fixed-size gets and puts compare it with the size of the value.
  const uint32_t n = len < s.room ? len : s.room;
  std::memcpy(buf, pak->offset[0] + s.at, n);
  return n;
}

uint32_t copy_in(zil_pak *pak, Span s, const void *buf, uint32_t len) {
  const uint32_t n = len < s.room ? len : s.room;
  std::memcpy(pak->offset[0] + s.at, buf, n);
  return n;
}

namespace {

// Scatter (kWrite false) or gather over iovecs at a checked position.
// Returns 0 and *done; 0xA0000016 at a NULL base, with the bytes already
// copied left in place and *done not written.
template <bool kWrite>
uint32_t vector_copy(const zil_pak *pak, Span s, const struct iovec *iov, uint32_t count,
                     uint32_t *done) {
  // The span is a private copy that serves as the cursor. With 10 bytes of room and segments of 4,
  // 0 and 8 bytes, the loop copies 4, skips the empty one, copies 6 and reports 10.
  uint32_t total = 0;
  // Running out of datagram is a normal end. Segments after that point are not looked at, so a
  // NULL base among them raises no error.
  for (uint32_t i = 0; i < count && s.room != 0; ++i) {
    // This comes before the base check, so an empty segment may have a NULL base.
    if (iov[i].iov_len == 0) continue;
    if (!iov[i].iov_base) {
      if constexpr (kWrite)
        PAK_ERROR("writev failed, iov_base address NULL, pak=%p", static_cast<const void *>(pak));
      else
        PAK_ERROR("readv failed, iov_base address NULL, pak=%p", static_cast<const void *>(pak));
      return status::kInvalid;
    }
    // The comparison is made at the full width of iov_len and the cast only follows once the value
    // is known to be below the room. Casting first could turn a huge length into a small one.
    const uint32_t want = iov[i].iov_len < s.room ? static_cast<uint32_t>(iov[i].iov_len) : s.room;
    uint32_t n;
    // The cast is sound because the only caller with kWrite true is zil_pak_writev, which was
    // given a packet it may change.
    if constexpr (kWrite)
      n = copy_in(const_cast<zil_pak *>(pak), s, iov[i].iov_base, want);
    else
      n = copy_out(pak, s, iov[i].iov_base, want);
    // After the last byte at equals the datagram size, which is no valid position, but room is
    // then 0 and the loop stops before using it.
    s.at += n;
    s.room -= n;
    total += n;
  }
  *done = total;
  return 0;
}

}  // namespace

}  // namespace zil::pak

namespace {

// The vector calls accept 1 to 1023 segments; 0 and 1024 are refused before any byte moves.
constexpr uint32_t kMaxIov = 1023;

// Must be asked before pak::position, which indexes the offset array with the name unchecked.
bool bad_name(uint32_t name) { return name >= pak::kNames; }

}  // namespace

// A short read is a success: at byte 90 of a 100-byte datagram, a len of 20 returns 0 with *done
// 10. The caller has to look at *done, which stays unwritten when the call is refused.
uint32_t zil_pak_read(const zil_pak *pak, uint32_t name, uint32_t off, void *buf, uint32_t len,
                      uint32_t *done) {
  if (!pak || !buf || !done || bad_name(name)) {
    PAK_INVALID("read");
    return status::kInvalid;
  }
  pak::Span s;
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  *done = pak::copy_out(pak, s, buf, len);
  PAK_EVENT(pak::kGetters, "read ok, pak=%p, bytes_read=%lu", static_cast<const void *>(pak),
            static_cast<unsigned long>(*done));
  return 0;
}

uint32_t zil_pak_write(zil_pak *pak, uint32_t name, uint32_t off, const void *buf, uint32_t len,
                       uint32_t *done) {
  if (!pak || !buf || !done || bad_name(name)) {
    PAK_INVALID("write");
    return status::kInvalid;
  }
  pak::Span s;
  // The position's own failure has already been traced in there, so its code is passed on without
  // a second message.
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  *done = pak::copy_in(pak, s, buf, len);
  PAK_EVENT(pak::kChanges, "write ok, pak=%p, bytes_written=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(*done));
  return 0;
}

uint32_t zil_pak_readv(const zil_pak *pak, uint32_t name, uint32_t off, const struct iovec *iov,
                       uint32_t count, uint32_t *done) {
  if (!pak || !iov || !done || bad_name(name) || count == 0 || count > kMaxIov) {
    PAK_INVALID("readv");
    return status::kInvalid;
  }
  pak::Span s;
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  if (const uint32_t rc = pak::vector_copy<false>(pak, s, iov, count, done)) return rc;
  PAK_EVENT(pak::kGetters, "readv ok, pak=%p, bytes_read=%lu", static_cast<const void *>(pak),
            static_cast<unsigned long>(*done));
  return 0;
}

uint32_t zil_pak_writev(zil_pak *pak, uint32_t name, uint32_t off, const struct iovec *iov,
                        uint32_t count, uint32_t *done) {
  if (!pak || !iov || !done || bad_name(name) || count == 0 || count > kMaxIov) {
    PAK_INVALID("writev");
    return status::kInvalid;
  }
  pak::Span s;
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  if (const uint32_t rc = pak::vector_copy<true>(pak, s, iov, count, done)) return rc;
  PAK_EVENT(pak::kChanges, "writev ok, pak=%p, bytes_written=%lu", static_cast<void *>(pak),
            static_cast<unsigned long>(*done));
  return 0;
}

namespace {

// Network order is most significant byte first; the host is little-endian.
template <typename T>
T to_network(T v) {
  // Swapping bytes is its own inverse, so the gets use this function as well to come back to host
  // order. The 16-bit value 0x1234 becomes 0x3412, which this host stores as the bytes 12 34.
  if constexpr (sizeof(T) == 1)
    return v;
  else if constexpr (sizeof(T) == 2)
    return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4)
    return __builtin_bswap32(v);
  else
    return __builtin_bswap64(v);
}
// The swap above is unconditional, so a big-endian build must fail here instead of putting
// reversed values on the wire.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// The puts: the bytes that fit are written even when the value does not fit.
template <typename T>
uint32_t put(zil_pak *pak, uint32_t name, uint32_t off, T value, const char *words) {
  if (!pak || bad_name(name)) {
    PAK_INVALID(words);
    return status::kInvalid;
  }
  pak::Span s;
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  const T wire = to_network(value);
  // The bytes go through memcpy, so the position needs no alignment. A 32-bit value put 2 bytes
  // before the end leaves its two most significant bytes in the datagram and still returns
  // kInvalid.
  if (pak::copy_in(pak, s, &wire, sizeof wire) != sizeof wire) {
    PAK_INVALID(words);
    return status::kInvalid;
  }
  return 0;
}

// The gets: a value that does not fit leaves the raw bytes read in *out.
template <typename T>
uint32_t get(const zil_pak *pak, uint32_t name, uint32_t off, T *out, const char *words) {
  if (!pak || !out || bad_name(name)) {
    PAK_INVALID(words);
    return status::kInvalid;
  }
  pak::Span s;
  if (const uint32_t rc = pak::position(pak, name, off, &s)) return rc;
  // The wire bytes land directly in *out and are swapped only once all have arrived. After a short
  // copy, the bytes of *out beyond the count keep their earlier content.
  if (pak::copy_out(pak, s, out, sizeof *out) != sizeof *out) {
    PAK_INVALID(words);
    return status::kInvalid;
  }
  *out = to_network(*out);
  return 0;
}

}  // namespace

// T is deduced from the value or out pointer, so the bits given here fix both the number of bytes
// moved and the swap. Failures are traced inside put, get or position, which leaves only success
// to trace here.
#define PAK_PUT_GET(bits)                                                                        \
  uint32_t zil_pak_uint##bits##_put(zil_pak *pak, uint32_t name, uint32_t off,                   \
                                    uint##bits##_t value) {                                      \
    const uint32_t rc = put(pak, name, off, value, "uint" #bits " put");                         \
    if (rc == 0) PAK_EVENT(pak::kGetters, "put uint" #bits " ok, pak=%p", static_cast<void *>(pak)); \
    return rc;                                                                                   \
  }                                                                                              \
  uint32_t zil_pak_uint##bits##_get(const zil_pak *pak, uint32_t name, uint32_t off,             \
                                    uint##bits##_t *out) {                                       \
    const uint32_t rc = get(pak, name, off, out, "uint" #bits " get");                           \
    if (rc == 0)                                                                                 \
      PAK_EVENT(pak::kGetters, "get uint" #bits " ok, pak=%p", static_cast<const void *>(pak));  \
    return rc;                                                                                   \
  }

// With one byte the swap does nothing, and the size test cannot fail once position has succeeded,
// because the room is at least 1.
PAK_PUT_GET(8)
PAK_PUT_GET(16)
PAK_PUT_GET(32)
PAK_PUT_GET(64)
