// The ones'-complement sum: bit-equal to a plain RFC 1071 sum, over packet
// ranges and right after a gather write.
#include <zil/zil_pak.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "pak_testing.h"

namespace {

using namespace zil::test;

using PakChecksum = PakTest;

// RFC 1071 as the text gives it: 16-bit words in host order, an odd last
// byte as the low byte of a zero-padded word, then the carries folded.
uint32_t reference_sum(const unsigned char *p, size_t n) {
  uint64_t sum = 0;
  for (; n >= 2; p += 2, n -= 2) sum += static_cast<uint32_t>(p[0] | p[1] << 8);
  if (n) sum += p[0];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

TEST_F(PakChecksum, KnownSums) {
  const unsigned char two[] = {0x01, 0x02}, three[] = {0x01, 0x02, 0x03},
                      ones[] = {0xFF, 0xFF, 0xFF, 0xFF}, zero[64] = {};
  EXPECT_EQ(zil_pak_crc(two, 2), 0x0201u);
  EXPECT_EQ(zil_pak_crc(three, 3), 0x0204u);
  EXPECT_EQ(zil_pak_crc(ones, 4), 0xFFFFu);
  EXPECT_EQ(zil_pak_crc(zero, 64), 0u);
  EXPECT_EQ(zil_pak_crc(two, 0), 0u);
  EXPECT_EQ(zil_pak_crc(two, -1), 0u);
  EXPECT_EQ(zil_pak_crc(nullptr, 4), 0u);
  // A correct IPv4 header sums to 0xFFFF.
  const unsigned char ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(zil_pak_crc(ip, sizeof ip), 0xFFFFu);
}

TEST_F(PakChecksum, BitEqualToTheReference) {
  std::mt19937 rng(1071);
  std::vector<unsigned char> buf(2049 + 16);
  for (auto &b : buf) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> all_ff(2049 + 16, 0xFF);
  for (size_t len = 0; len <= 2049; ++len) {
    for (size_t shift : {0, 1, 3}) {  // odd addresses too
      ASSERT_EQ(zil_pak_crc(buf.data() + shift, static_cast<int32_t>(len)),
                reference_sum(buf.data() + shift, len))
          << "len " << len << " shift " << shift;
      ASSERT_EQ(zil_pak_crc(all_ff.data() + shift, static_cast<int32_t>(len)),
                reference_sum(all_ff.data() + shift, len))
          << "len " << len;
    }
  }
}

TEST_F(PakChecksum, RangesOfAPacket) {
  Pak pak(100);
  const auto bytes = counting(100);
  uint32_t done;
  ASSERT_EQ(zil_pak_write(pak, 0, 0, bytes.data(), 100, &done), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 2, 20), 0u);
  uint16_t sum = 0xABCD;
  ASSERT_EQ(zil_pak_checksum(pak, 2, 10, 70, &sum), 0u);  // up to the last byte
  EXPECT_EQ(sum, reference_sum(bytes.data() + 30, 70));
  sum = 0xABCD;
  for (auto [name, off, len] : {std::tuple{2u, 10u, 71u}, {0u, 100u, 1u}, {0u, 0u, 0u},
                                {4u, 0u, 1u}}) {
    EXPECT_EQ(zil_pak_checksum(pak, name, off, len, &sum), kInvalid);
    EXPECT_EQ(sum, 0xABCD);  // untouched
  }
  EXPECT_EQ(zil_pak_checksum(pak, 0, 0, 1, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_checksum(nullptr, 0, 0, 1, &sum), kInvalid);
}

TEST_F(PakChecksum, WritevAndChecksum) {
  Pak pak(40);
  const auto a = counting(16);
  std::vector<unsigned char> b(30, 0x77);
  iovec iov[] = {{const_cast<unsigned char *>(a.data()), 16}, {b.data(), 30}};
  uint16_t sum = 0;
  uint32_t done = 0xDEAD;
  // From 10: 16 bytes, then the 14 left: the sum covers the 30 written.
  ASSERT_EQ(zil_pak_writev_and_checksum(pak, 0, 10, iov, 2, &sum, &done), 0u);
  EXPECT_EQ(done, 30u);
  std::vector<unsigned char> want(a);
  want.insert(want.end(), 14, 0x77);
  EXPECT_EQ(sum, reference_sum(want.data(), 30));

  // Nothing written: the sum refuses length 0; *done is 0.
  iovec empty[] = {{nullptr, 0}};
  sum = 0x1234;
  EXPECT_EQ(zil_pak_writev_and_checksum(pak, 0, 10, empty, 1, &sum, &done), kInvalid);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(sum, 0x1234);
  done = 0xDEAD;
  EXPECT_EQ(zil_pak_writev_and_checksum(pak, 0, 40, iov, 2, &sum, &done), kInvalid);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(zil_pak_writev_and_checksum(pak, 0, 0, iov, 2, nullptr, &done), kInvalid);
  EXPECT_EQ(zil_pak_writev_and_checksum(pak, 0, 0, iov, 2, &sum, nullptr), kInvalid);
}

}  // namespace
