// Reading and writing packets: positions and their bounds, partial copies
// at the datagram's end, scatter and gather, values in network byte order.
#include <zil/zil_pak.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pak_testing.h"

namespace {

using namespace zil::test;

using PakIo = PakTest;

// The datagram's bytes as they stand.
std::vector<unsigned char> bytes_of(const zil_pak *pak) {
  // The result is a copy, so a test can keep it for comparison while later calls change the
  // packet.
  void *data;
  uint32_t len;
  EXPECT_EQ(zil_pak_get_data_ptr_lnx(pak, &data, &len), 0u);
  auto *p = static_cast<unsigned char *>(data);
  return {p, p + len};
}

// One row drives a write and then a read with the same position and length. want_done counts only
// where want_rc is 0, and name_at only for names 1 to 3.
struct CopyCase {
  const char *what;
  uint32_t name, name_at;  // offset name, and where it is set (names 1..3)
  uint32_t off, len;
  uint32_t want_rc, want_done;
};

// Positions are the named offset plus off: 40 + 50 = 90 leaves 10 of the 20 bytes asked for, and
// 40 + 60 = 100 equals the size and is refused. In 32 bits 0xFFFFFFFF + 1 is 0, so a bounds check
// on the plain sum would let that row through.
const CopyCase kCopyCases[] = {
    {"a copy that runs past the end is cut", 0, 0, 95, 10, 0, 5},
    {"the last byte", 0, 0, 99, 1, 0, 1},
    {"the datagram size is out of bounds", 0, 0, 100, 1, kInvalid, 0},
    {"an offset near 2^32 does not wrap back in", 0, 0, 0xFFFFFFFFu, 1, kInvalid, 0},
    {"relative to the transport offset", 2, 40, 50, 20, 0, 10},
    {"relative to the transport offset, past the end", 2, 40, 60, 1, kInvalid, 0},
    {"a length of 0 copies nothing", 1, 10, 0, 0, 0, 0},
    {"name 4 is refused", 4, 0, 0, 1, kInvalid, 0},
};

TEST_F(PakIo, ReadAndWriteAtPositions) {
  // 32 bytes cover the longest row, which asks for 20.
  const auto source = counting(32);
  for (const CopyCase &c : kCopyCases) {
    SCOPED_TRACE(c.what);
    Pak pak(100);
    // Name 0 has no offset to set here, and name 4 must reach the write and read calls themselves
    // to be refused there.
    if (c.name >= 1 && c.name <= 3) {
      ASSERT_EQ(zil_pak_set_offset(pak, c.name, c.name_at), 0u);
    }
    // The marker value makes a count that was not written visible; for refused calls the count is
    // not checked.
    uint32_t done = 0xDEAD;
    EXPECT_EQ(zil_pak_write(pak, c.name, c.off, source.data(), c.len, &done), c.want_rc);
    if (c.want_rc == 0) {
      EXPECT_EQ(done, c.want_done);
    }
    const auto after = bytes_of(pak);
    ASSERT_EQ(after.size(), 100u);  // a write never grows the datagram
    // 0xEE does not occur in source, whose values end at 31, so an untouched byte of back stands
    // out. The buffer is longer than any want_done, which keeps back[want_done] in range.
    std::vector<unsigned char> back(32, 0xEE);
    done = 0xDEAD;
    EXPECT_EQ(zil_pak_read(pak, c.name, c.off, back.data(), c.len, &done), c.want_rc);
    if (c.want_rc != 0) {
      // A new packet of this size reads as zeros, so any byte left by the refused write would
      // show.
      EXPECT_EQ(after, std::vector<unsigned char>(100, 0));  // nothing written
      continue;
    }
    EXPECT_EQ(done, c.want_done);
    EXPECT_EQ(std::memcmp(back.data(), source.data(), c.want_done), 0);
    EXPECT_EQ(back[c.want_done], 0xEE);  // nothing read beyond the count
  }
  Pak pak(10);
  uint32_t done;
  unsigned char b[4];
  EXPECT_EQ(zil_pak_read(nullptr, 0, 0, b, 1, &done), kInvalid);
  EXPECT_EQ(zil_pak_read(pak, 0, 0, nullptr, 1, &done), kInvalid);
  EXPECT_EQ(zil_pak_read(pak, 0, 0, b, 1, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_write(pak, 0, 0, nullptr, 1, &done), kInvalid);
}

TEST_F(PakIo, ScatterAndGather) {
  Pak pak(100);
  const auto a = counting(8);
  std::vector<unsigned char> big(200, 0x5A);
  // Entries of length 0 may have a NULL base and are skipped. The const_cast is there because
  // iov_base is not const; the write only reads through it.
  iovec gather[] = {{nullptr, 0}, {const_cast<unsigned char *>(a.data()), 8},
                    {nullptr, 0}, {big.data(), 200}};
  uint32_t done = 0;
  // From offset 90: the first 8 bytes, then the 2 that are left of the datagram.
  ASSERT_EQ(zil_pak_writev(pak, 0, 90, gather, 4, &done), 0u);
  EXPECT_EQ(done, 10u);
  auto bytes = bytes_of(pak);
  EXPECT_EQ(std::memcmp(bytes.data() + 90, a.data(), 8), 0);
  EXPECT_EQ(bytes[98], 0x5A);
  EXPECT_EQ(bytes[99], 0x5A);

  // A NULL base with bytes to move stops the call: what came before stays
  // copied and *done is not written. After the room ran out it is not looked at.
  Pak fresh(100);
  iovec bad[] = {{const_cast<unsigned char *>(a.data()), 8}, {nullptr, 4}};
  done = 0xDEAD;
  EXPECT_EQ(zil_pak_writev(fresh, 0, 0, bad, 2, &done), kInvalid);
  EXPECT_EQ(done, 0xDEADu);
  EXPECT_EQ(std::memcmp(bytes_of(fresh).data(), a.data(), 8), 0);
  // 92 + 8 = 100: the first entry fills the datagram exactly, so the NULL entry after it no longer
  // matters.
  EXPECT_EQ(zil_pak_writev(fresh, 0, 92, bad, 2, &done), 0u);
  EXPECT_EQ(done, 8u);

  unsigned char out[8];
  iovec scatter[] = {{nullptr, 0}, {out, 8}};
  ASSERT_EQ(zil_pak_readv(pak, 0, 90, scatter, 2, &done), 0u);
  EXPECT_EQ(done, 8u);
  EXPECT_EQ(std::memcmp(out, a.data(), 8), 0);
  // The same rule holds for reading: the NULL base is met with bytes still to move, so the call
  // fails and done keeps its marker.
  iovec scatter_bad[] = {{out, 2}, {nullptr, 2}};
  done = 0xDEAD;
  EXPECT_EQ(zil_pak_readv(pak, 0, 90, scatter_bad, 2, &done), kInvalid);
  EXPECT_EQ(done, 0xDEADu);
}

TEST_F(PakIo, IovecCounts) {
  Pak pak(1024);
  std::vector<unsigned char> one(1, 7);
  // All entries share a single byte, and the packet has room for 1024, so only the number of
  // entries can decide the outcome, and the bytes moved equal that number.
  std::vector<iovec> iov(1024, iovec{one.data(), 1});
  struct {
    uint32_t count;
    uint32_t want_rc;
  } const rows[] = {{0, kInvalid}, {1, 0}, {1023, 0}, {1024, kInvalid}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.count);
    uint32_t done = 0xDEAD;
    EXPECT_EQ(zil_pak_writev(pak, 0, 0, iov.data(), row.count, &done), row.want_rc);
    EXPECT_EQ(zil_pak_readv(pak, 0, 0, iov.data(), row.count, &done), row.want_rc);
    if (row.want_rc == 0) {
      EXPECT_EQ(done, row.count);
    }
    // Only the return code of the checksum variant is compared here; the sum itself is not looked
    // at.
    uint16_t sum;
    EXPECT_EQ(zil_pak_writev_and_checksum(pak, 0, 0, iov.data(), row.count, &sum, &done),
              row.want_rc);
  }
  uint32_t done;
  EXPECT_EQ(zil_pak_writev(pak, 0, 0, nullptr, 1, &done), kInvalid);
  EXPECT_EQ(zil_pak_readv(pak, 0, 0, iov.data(), 1, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_readv(pak, 4, 0, iov.data(), 1, &done), kInvalid);
}

TEST_F(PakIo, ValuesInNetworkByteOrder) {
  Pak pak(32);
  ASSERT_EQ(zil_pak_uint8_put(pak, 0, 0, 0xAB), 0u);
  // The values are packed without gaps at 0, 1, 3 and 7, so the wider ones start at odd positions
  // and must work unaligned. Together they fill 1 + 2 + 4 + 8 = 15 bytes.
  ASSERT_EQ(zil_pak_uint16_put(pak, 0, 1, 0x1234), 0u);
  ASSERT_EQ(zil_pak_uint32_put(pak, 0, 3, 0x01020304u), 0u);
  ASSERT_EQ(zil_pak_uint64_put(pak, 0, 7, 0x1112131415161718ull), 0u);
  const std::vector<unsigned char> want = {0xAB, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x11,
                                           0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  const auto bytes = bytes_of(pak);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 15), want);

  uint8_t v8;
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  ASSERT_EQ(zil_pak_uint8_get(pak, 0, 0, &v8), 0u);
  EXPECT_EQ(v8, 0xAB);
  ASSERT_EQ(zil_pak_uint16_get(pak, 0, 1, &v16), 0u);
  EXPECT_EQ(v16, 0x1234);
  ASSERT_EQ(zil_pak_uint32_get(pak, 0, 3, &v32), 0u);
  EXPECT_EQ(v32, 0x01020304u);
  ASSERT_EQ(zil_pak_uint64_get(pak, 0, 7, &v64), 0u);
  EXPECT_EQ(v64, 0x1112131415161718ull);
  // Relative to a named offset.
  ASSERT_EQ(zil_pak_set_offset(pak, 2, 3), 0u);
  // 3 + 2 = 5, the last two bytes of the 32-bit value 0x01020304.
  ASSERT_EQ(zil_pak_uint16_get(pak, 2, 2, &v16), 0u);
  EXPECT_EQ(v16, 0x0304);
}

TEST_F(PakIo, ValuesAtTheDatagramsEnd) {
  Pak pak(32);
  // Four bytes at the last two: the two that fit are written, then refused.
  EXPECT_EQ(zil_pak_uint32_put(pak, 0, 30, 0xA1B2C3D4u), kInvalid);
  // The snapshot is taken now because the 64-bit put below, though refused as well, may overwrite
  // the same last bytes.
  auto bytes = bytes_of(pak);
  EXPECT_EQ(bytes[30], 0xA1);
  EXPECT_EQ(bytes[31], 0xB2);
  EXPECT_EQ(bytes[29], 0x00);
  // 25 + 8 = 33, one byte past the end.
  EXPECT_EQ(zil_pak_uint64_put(pak, 0, 25, 1), kInvalid);
  EXPECT_EQ(zil_pak_uint8_put(pak, 0, 32, 1), kInvalid);
  // 30 + 2 = 32 ends exactly at the datagram's end and succeeds; the get below finds these two
  // bytes.
  EXPECT_EQ(zil_pak_uint16_put(pak, 0, 30, 0xBEEF), 0u);

  // A get that does not fit leaves the raw bytes it read in front of the value.
  uint32_t v32 = 0x99999999u;
  EXPECT_EQ(zil_pak_uint32_get(pak, 0, 30, &v32), kInvalid);
  unsigned char raw[4];
  // Copying to bytes shows the order in memory, which does not depend on the host's byte order.
  // The two bytes that existed replaced the first two 0x99, and the rest stayed.
  std::memcpy(raw, &v32, 4);
  EXPECT_EQ(raw[0], 0xBE);
  EXPECT_EQ(raw[1], 0xEF);
  EXPECT_EQ(raw[2], 0x99);
  uint16_t v16;
  EXPECT_EQ(zil_pak_uint16_get(pak, 0, 31, &v16), kInvalid);
  EXPECT_EQ(zil_pak_uint16_get(nullptr, 0, 0, &v16), kInvalid);
  EXPECT_EQ(zil_pak_uint16_get(pak, 0, 0, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_uint16_put(pak, 4, 0, 1), kInvalid);
}

}  // namespace
