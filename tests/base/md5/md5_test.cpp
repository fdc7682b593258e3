/*
 * Checks the incremental MD5 calls by feeding messages in different piece sizes and comparing the
 * digest, as hex text, with a fixed expected value. A table of messages is crossed with a table of
 * feeds, so that each message runs through whole, bytewise and uneven updates and must give one
 * digest. Further tests cut messages in two at every position, pass an empty update, and look into
 * the context itself for the cleared state and the 64-bit bit count. Each computation keeps the
 * order init, updates, finish on its own context.
 */
#include <zil/zil_md5.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t digest[16]) {
  // Holds 32 digits and a NUL: each call writes two digits and a NUL at 2 * i + 2, which the next
  // call overwrites.
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// Digest of msg fed in pieces whose sizes cycle through pieces.
std::string digest_in_pieces(const std::vector<uint8_t> &msg, const std::vector<uint32_t> &pieces) {
  zil_md5_ctx ctx;
  zil_md5_init(&ctx);
  size_t at = 0;
  // The pieces must not be empty, or the modulo divides by zero, and must include a nonzero size,
  // or the loop never ends. An empty message skips the loop, so finish directly follows init.
  for (size_t i = 0; at < msg.size(); ++i) {
    // The minimum is taken in size_t, then fits 32 bits because no piece is larger. With 55 bytes
    // and the uneven feed, the sizes are 3 and then 52, cut down from 61.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(pieces[i % pieces.size()], msg.size() - at));
    zil_md5_update(&ctx, msg.data() + at, n);
    at += n;
  }
  uint8_t digest[16];
  zil_md5_finish(digest, &ctx);
  return hex(digest);
}

struct Feed {
  const char *what;
  std::vector<uint32_t> pieces;
};

const std::vector<Feed> &feeds() {
  static const std::vector<Feed> all = {
      {"whole, in one update", {UINT32_MAX}},
      {"one byte per update", {1}},
      // Runs longer than a block while bytes are buffered, exact blocks,
      // and runs that end just short of or just past a block boundary.
      {"uneven pieces", {3, 61, 1, 64, 130, 17, 63}},
  };
  return all;
}

struct Message {
  const char *what;
  std::vector<uint8_t> bytes;
  const char *digest;
};

std::vector<uint8_t> text(const char *s) { return {s, s + std::strlen(s)}; }

// Bytes that differ from position to position, so a misplaced byte shows.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // The step 31 is odd, so values repeat only after 256 bytes and no two bytes within a block are
  // equal. The expected digests of the boundary messages depend on this formula.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void expect_every_feed(const Message &m) {
  SCOPED_TRACE(m.what);
  for (const Feed &f : feeds()) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(digest_in_pieces(m.bytes, f.pieces), m.digest);
  }
}

TEST(Md5, PublishedTestSuite) {
  const Message suite[] = {
      {"empty message", text(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {"one byte", text("a"), "0cc175b9c0f1b6a831c399e269772661"},
      {"three bytes", text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"short text", text("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
      {"alphabet", text("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
      {"62 characters: padding still fits the block",
       text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"80 digits: more than one block",
       text("1234567890123456789012345678901234567890"
            "1234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Message &m : suite) expect_every_feed(m);
}

// Lengths where the padding and the length field meet a block boundary.
const std::vector<Message> &boundary_messages() {
  // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 fills a block, while 56 + 1 + 8 =
  // 65 spills into another.
  static const std::vector<Message> all = {
      {"55 bytes: 0x80 and the length fill the block exactly", pattern(55),
       "c9e512626618c9980ef21a96597af94c"},
      {"56 bytes: the length needs a second padding block", pattern(56),
       "ecde7caa08e9f5657c863df107cac60a"},
      {"63 bytes: only 0x80 fits the first block", pattern(63), "2f0301069e1c40af7f6c8f843b1b13f2"},
      {"64 bytes: one full block, nothing buffered", pattern(64), "b6bf87c24b1bc334e2541387a92b981b"},
      {"65 bytes: one byte buffered after a block", pattern(65), "f168246f08b6134d66bd2a10343fa9f1"},
      {"119 bytes: 55 past a block", pattern(119), "d5dc3d8264de3aa24dee105910ee27fe"},
      {"1000 bytes: many blocks straight from the input", pattern(1000),
       "2b1e78d5765de9e10495a01412a1cf22"},
  };
  return all;
}

TEST(Md5, PaddingAtBlockBoundaries) {
  for (const Message &m : boundary_messages()) expect_every_feed(m);
}

TEST(Md5, EveryTwoWaySplitGivesTheSameDigest) {
  for (const Message &m : boundary_messages()) {
    SCOPED_TRACE(m.what);
    // Both ends are included, so either piece may be empty; at the last cut the second pointer is
    // one past the end, with length 0.
    for (size_t cut = 0; cut <= m.bytes.size(); ++cut) {
      SCOPED_TRACE("first piece " + std::to_string(cut) + " bytes");
      zil_md5_ctx ctx;
      zil_md5_init(&ctx);
      zil_md5_update(&ctx, m.bytes.data(), static_cast<uint32_t>(cut));
      zil_md5_update(&ctx, m.bytes.data() + cut, static_cast<uint32_t>(m.bytes.size() - cut));
      uint8_t digest[16];
      zil_md5_finish(digest, &ctx);
      ASSERT_EQ(hex(digest), m.digest);
    }
  }
}

TEST(Md5, EmptyUpdateChangesNothing) {
  zil_md5_ctx ctx;
  zil_md5_init(&ctx);
  zil_md5_update(&ctx, "ab", 2);
  zil_md5_update(&ctx, nullptr, 0);
  zil_md5_update(&ctx, "c", 1);
  uint8_t digest[16];
  zil_md5_finish(digest, &ctx);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FinishClearsEveryField) {
  zil_md5_ctx ctx;
  // Nonzero filler exposes any byte that neither init nor a later call overwrites.
  std::memset(&ctx, 0xA5, sizeof ctx);
  EXPECT_EQ(zil_md5_init(&ctx), &ctx);
  const std::vector<uint8_t> msg = pattern(70);  // leaves 6 bytes buffered
  zil_md5_update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
  uint8_t digest[16];
  zil_md5_finish(digest, &ctx);

  const zil_md5_ctx zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
  zil_md5_ctx ctx{};
  zil_md5_init(&ctx);
  ctx.count[0] = 0xFFFFFFF8u;  // as after 2^29 - 1 bytes
  // Eight more bits take the low word from 0xFFFFFFF8 to 2^32, which wraps to 0 and carries 1.
  zil_md5_update(&ctx, "x", 1);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
}

// One run of 2^29 bytes: its bit count (2^32) lies wholly in the high word.
// The zero bytes come from an untouched anonymous mapping, which costs no
// memory. Under ThreadSanitizer, whose load checks make this single-threaded
// run take seconds and add nothing, it is skipped.
TEST(Md5, RunOfTwoToTheTwentyNineBytes) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "single-threaded and slow under ThreadSanitizer";
#endif
  const size_t len = size_t{1} << 29;
  void *zeros = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  zil_md5_ctx ctx;
  zil_md5_init(&ctx);
  zil_md5_update(&ctx, zeros, static_cast<uint32_t>(len));
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
  // The long run is a whole number of blocks, so these bytes start a new one, and the digest also
  // depends on the high word of the length.
  zil_md5_update(&ctx, "abc", 3);
  uint8_t digest[16];
  zil_md5_finish(digest, &ctx);
  EXPECT_EQ(hex(digest), "a3ccf7c5cf278a179e6bf3514b6931b2");
  munmap(zeros, len);
}

}  // namespace
