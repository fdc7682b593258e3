// Packet dumps: the room each part needs, and the exact texts.
#include <zil/zil_pak.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pak_testing.h"

namespace {

using namespace zil::test;

using PakDump = PakTest;

// A packet whose four offsets all differ, so that a value printed under
// another's label shows.
void set_up(zil_pak *pak) {
  // Byte i holds value i, so a dumped byte tells which position it came from; after the trim
  // below, position p of the datagram holds p + 2.
  const auto bytes = counting(100);
  uint32_t done;
  // A failed ASSERT in here returns from set_up only, and the calling test runs on with a
  // half-prepared packet.
  ASSERT_EQ(zil_pak_write(pak, 0, 0, bytes.data(), 100, &done), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 1, 14), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 2, 34), 0u);
  ASSERT_EQ(zil_pak_set_offset(pak, 3, 42), 0u);
  // Cutting two bytes in front moves the named offsets along with the data: 14, 34 and 42 become
  // 12, 32 and 40, and the size drops from 100 to 98.
  ASSERT_EQ(zil_pak_trim_head(pak, 2), 0u);  // the datagram offset stays 0
  ASSERT_EQ(zil_pak_set_proto_id(pak, 0x11), 0u);
  ASSERT_EQ(zil_pak_set_priority(pak, 5), 0u);
  ASSERT_EQ(zil_pak_set_if_input(pak, 0xE000000100000007ull), 0u);
  ASSERT_EQ(zil_pak_set_if_output(pak, 0x9), 0u);
}

std::string header_text(const zil_pak *pak) {
  char want[400];
  // The text is compared byte for byte, spelling included. glibc's %p writes its own 0x, so the
  // address appears there with 0x twice.
  std::snprintf(want, sizeof want,
                "Packet Header:\n pak:0x%p, datagram size:98\n Datagram offset:0, Network "
                "offset:12\n Trasport offset:32, Application offset:40\n Input if handle "
                "0xe000000100000007, Output if handle:0x9\n Proto ID:0x11, Priority:0x5\n",
                static_cast<const void *>(pak));
  return want;
}

TEST_F(PakDump, HeaderNeeds312Bytes) {
  Pak pak(100);
  set_up(pak);
  std::vector<char> buf(600, 'x');
  // The room is checked against a fixed need before the text's real length counts: 311 bytes are
  // refused and 312 accepted, while written reports the text plus its terminating NUL.
  zil_pak_dump_opts opts{ZIL_PAK_DUMP_HEADER, 0, 0, 0};
  uint32_t written = 0;
  EXPECT_EQ(zil_pak_dump(pak, buf.data(), 311, &opts, &written), kNoRoom);
  ASSERT_EQ(zil_pak_dump(pak, buf.data(), 312, &opts, &written), 0u);
  const std::string want = header_text(pak);
  EXPECT_EQ(std::string(buf.data()), want);
  EXPECT_EQ(written, want.size() + 1);
  // Bit 1 reserves 512 bytes more and prints nothing.
  opts.flags |= ZIL_PAK_DUMP_RESERVE;
  // 312 + 512 = 824, so 823 is one byte short.
  EXPECT_EQ(zil_pak_dump(pak, buf.data(), 823, &opts, &written), kNoRoom);
}

TEST_F(PakDump, DataInLinesOfSixteen) {
  Pak pak(100);
  set_up(pak);
  std::vector<char> buf(600, 'x');
  // Offset name 1 stands at 12, and 12 + 2 = 14, where the byte is 16 or 0x10. Twenty bytes make
  // one full line of sixteen and a second line of four.
  zil_pak_dump_opts opts{ZIL_PAK_DUMP_DATA, 1, 2, 20};  // datagram byte 14
  uint32_t written = 0;
  // Here too the demand exceeds the output: the text has 64 characters and written is 65, yet 99
  // bytes are refused.
  EXPECT_EQ(zil_pak_dump(pak, buf.data(), 99, &opts, &written), kNoRoom);
  ASSERT_EQ(zil_pak_dump(pak, buf.data(), 100, &opts, &written), 0u);
  const std::string want =
      "Packet Data Portion:\n 101112131415161718191a1b1c1d1e1f\n 20212223";
  EXPECT_EQ(std::string(buf.data()), want);
  EXPECT_EQ(written, want.size() + 1);

  // Header and data together; the data cut at the datagram's end.
  opts = {ZIL_PAK_DUMP_HEADER | ZIL_PAK_DUMP_DATA, 0, 96, 4};
  // Position 96 of 98 leaves two bytes of the four asked for, with values 98 and 99, printed as
  // 6263.
  ASSERT_EQ(zil_pak_dump(pak, buf.data(), 600, &opts, &written), 0u);
  EXPECT_EQ(std::string(buf.data()), header_text(pak) + "Packet Data Portion:\n 6263");

  // Both lengths are refused outright, although the buffer is large and 257 could have been cut at
  // the datagram's end as above.
  for (uint32_t len : {0u, 257u}) {
    opts = {ZIL_PAK_DUMP_DATA, 0, 0, len};
    EXPECT_EQ(zil_pak_dump(pak, buf.data(), 600, &opts, &written), kInvalid);
  }
  opts = {ZIL_PAK_DUMP_DATA, 0, 98, 4};  // a position past the end: the read's code
  EXPECT_EQ(zil_pak_dump(pak, buf.data(), 600, &opts, &written), kInvalid);
  EXPECT_EQ(zil_pak_dump(nullptr, buf.data(), 600, &opts, &written), kInvalid);
  EXPECT_EQ(zil_pak_dump(pak, nullptr, 600, &opts, &written), kInvalid);
  EXPECT_EQ(zil_pak_dump(pak, buf.data(), 600, nullptr, &written), kInvalid);
  EXPECT_EQ(zil_pak_dump(pak, buf.data(), 600, &opts, nullptr), kInvalid);
}

}  // namespace
