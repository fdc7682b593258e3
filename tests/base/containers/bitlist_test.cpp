#include <zil/zil_bitlist.h>

#include <morv/bitlist_ctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kInvalid = 0xA0000016u;
constexpr uint32_t kNoMemory = 0xA000000Cu;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Every test ends with as many host lists as it began with.
class BitlistTest : public testing::Test {
 protected:
  void SetUp() override { live_at_start_ = host_bitlist_live(); }
  void TearDown() override {
    for (zil_bitlist *list : lists_) zil_bitlist_free(list);
    EXPECT_EQ(host_bitlist_live(), live_at_start_);
  }

  zil_bitlist *make(uint32_t size, uint32_t first, const char *bits = "") {
    zil_bitlist *list = zil_bitlist_alloc(size, first);
    EXPECT_NE(list, nullptr);
    if (!list) return nullptr;
    lists_.push_back(list);
    EXPECT_EQ(zil_bitlist_from_string(list, bits), 0u) << bits;
    return list;
  }

  static std::string text(zil_bitlist *list, uint32_t start = kNone, uint32_t length = 512) {
    std::string buffer(length, '\xAA');
    zil_bitlist_to_string(list, length, start == kNone ? list->first : start, buffer.data());
    return buffer.c_str();
  }

  std::vector<zil_bitlist *> lists_;
  uint32_t live_at_start_ = 0;
};

TEST_F(BitlistTest, AllocRefusesSizesOutsideTheLimits) {
  EXPECT_EQ(zil_bitlist_alloc(0, 0), nullptr);
  EXPECT_EQ(zil_bitlist_alloc(0x20, 0xFFFFFFF0u), nullptr);
  EXPECT_EQ(zil_bitlist_alloc(0x10000, 0), nullptr);  // beyond the host's record
  host_bitlist_fail_next(1);
  EXPECT_EQ(zil_bitlist_alloc(8, 0), nullptr);

  zil_bitlist *list = make(40, 7);
  EXPECT_EQ(list->size, 40u);
  EXPECT_EQ(list->first, 7u);
  EXPECT_EQ(list->word_count, 2u);
  EXPECT_EQ(zil_bitlist_size(list), 40u);
  EXPECT_EQ(zil_bitlist_count(list), 0u);
  EXPECT_EQ(zil_bitlist_valid(list, 7), 1u);
  EXPECT_EQ(zil_bitlist_valid(list, 46), 1u);
  EXPECT_EQ(zil_bitlist_valid(list, 47), 0u);
  EXPECT_EQ(zil_bitlist_valid(list, 6), 0u);
  zil_bitlist_free(nullptr);
}

TEST_F(BitlistTest, NullListsAreRefusedOrAnswerNone) {
  EXPECT_EQ(zil_bitlist_size(nullptr), kNone);
  EXPECT_EQ(zil_bitlist_set(nullptr, 1), kInvalid);
  EXPECT_EQ(zil_bitlist_clear(nullptr, 1), kInvalid);
  EXPECT_EQ(zil_bitlist_get(nullptr, 1), 0u);
  EXPECT_EQ(zil_bitlist_valid(nullptr, 1), 0u);
  EXPECT_EQ(zil_bitlist_setall(nullptr), kInvalid);
  EXPECT_EQ(zil_bitlist_clearall(nullptr), kInvalid);
  EXPECT_EQ(zil_bitlist_count(nullptr), kNone);
  EXPECT_EQ(zil_bitlist_anybit_set(nullptr), 0u);
  EXPECT_EQ(zil_bitlist_find_first(nullptr), kNone);
  EXPECT_EQ(zil_bitlist_find_after(nullptr, 3), kNone);
  EXPECT_EQ(zil_bitlist_from_string(nullptr, "1"), kInvalid);
  zil_bitlist *list = make(16, 0);
  EXPECT_EQ(zil_bitlist_from_string(list, nullptr), kInvalid);
  EXPECT_EQ(zil_bitlist_setall_d(list, 0, 3), kInvalid);
  EXPECT_EQ(zil_bitlist_clearall_d(list, 0, 3), kInvalid);
  zil_bitlist *out = nullptr;
  EXPECT_EQ(zil_bitlist_clone(nullptr, 1, &out), kInvalid);
  EXPECT_EQ(zil_bitlist_clone(list, 1, nullptr), kInvalid);
  char buffer[8];
  EXPECT_EQ(zil_bitlist_to_string(nullptr, 8, 0, buffer), kInvalid);
  EXPECT_EQ(zil_bitlist_to_string(list, 0, 0, buffer), kInvalid);
  EXPECT_EQ(zil_bitlist_to_string(list, 8, 0, nullptr), kInvalid);
  testing::internal::CaptureStdout();
  zil_bitlist_dump(nullptr);
  zil_bitlist_dump(list);  // no set bit
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(BitlistTest, TextsParseAndPrintBackTheSameRanges) {
  struct Case {
    const char *what;
    uint32_t size, first;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"singles and a range", 16, 0, "1,3-5,9", "1,3-5,9"},
      {"neighbouring items join into one run", 16, 0, "1,2,3,7-8,9", "1-3,7-9"},
      {"a run across a word boundary", 100, 0, "30-33,63,64", "30-33,63-64"},
      {"the first and last bit of a list not starting at 0", 40, 10, "10,49", "10,49"},
      {"the whole list", 33, 5, "5-37", "5-37"},
      {"the empty text", 16, 0, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zil_bitlist *list = make(c.size, c.first, c.in);
    EXPECT_EQ(text(list), c.out);
  }
}

TEST_F(BitlistTest, TextErrorsAreRefusedAndKeepWhatWasSetBefore) {
  struct Case {
    const char *what;
    uint32_t first;  // of a list of 16 bits
    const char *in;
  };
  const Case cases[] = {
      {"a range of one bit", 0, "3-3"},
      {"two commas", 0, "1,,2"},
      {"a trailing comma", 0, "1,"},
      {"a range going down", 0, "5-2"},
      {"a hyphen at the end", 0, "4-"},
      {"a leading comma", 0, ",1"},
      {"a space", 0, "1, 2"},
      {"a sign", 0, "+1"},
      {"a letter after a number", 0, "1a"},
      {"above the last bit", 0, "16"},
      {"a range past the last bit", 0, "10-16"},
      {"below the first bit of the list", 1, "0"},
      {"a number that would wrap 32 bits", 0, "4294967297"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zil_bitlist *list = make(16, c.first);
    EXPECT_EQ(zil_bitlist_from_string(list, c.in), kInvalid);
  }
  zil_bitlist *list = make(16, 0);
  EXPECT_EQ(zil_bitlist_from_string(list, "2,4-6,x"), kInvalid);
  EXPECT_EQ(text(list), "2,4-6");
}

TEST_F(BitlistTest, TextStopsBeforeThePieceThatDoesNotFit) {
  zil_bitlist *list = make(16, 0, "1,3-5,9");
  char buffer[4];
  EXPECT_EQ(zil_bitlist_to_string(list, sizeof buffer, 0, buffer), 0u);
  EXPECT_STREQ(buffer, "1,3");  // the end of 3-5 does not fit
  EXPECT_EQ(list->cursor_word * 32u + list->cursor_bit, 3u);

  EXPECT_EQ(zil_bitlist_to_string(list, 2, 0, buffer), 0u);
  EXPECT_STREQ(buffer, "1");  // ",3" does not fit: stopped one bit before 3
  EXPECT_EQ(list->cursor_word * 32u + list->cursor_bit, 2u);

  // From a start within the list.
  EXPECT_EQ(text(list, 4), "4-5,9");
  EXPECT_EQ(text(list, 10), "");
  EXPECT_EQ(zil_bitlist_to_string(list, 8, 17, buffer), kInvalid);  // past the size
}

// A run that starts at the first bit and does not fit leaves the cursor at
// 0: the position before it would be one below the list.
TEST_F(BitlistTest, CursorOfARunAtTheFirstBitIsClampedToZero) {
  zil_bitlist *list = make(100, 40, "40-42,90");
  list->cursor_word = 7;
  list->cursor_bit = 7;
  char buffer[2];
  EXPECT_EQ(zil_bitlist_to_string(list, sizeof buffer, 40, buffer), kInvalid);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(list->cursor_word, 0u);
  EXPECT_EQ(list->cursor_bit, 0u);

  // Further in, the position is relative to the first bit.
  char wide[8];
  EXPECT_EQ(zil_bitlist_to_string(list, sizeof wide, 40, wide), 0u);
  EXPECT_STREQ(wide, "40-42");
  EXPECT_EQ(list->cursor_word * 32u + list->cursor_bit, 90u - 40u - 1u);
}

TEST_F(BitlistTest, TextOfAListWithoutSetBitsIsEmptyAndRefused) {
  zil_bitlist *list = make(16, 0);
  char buffer[8] = "junk";
  EXPECT_EQ(zil_bitlist_to_string(list, sizeof buffer, 0, buffer), kInvalid);
  EXPECT_STREQ(buffer, "");

  // A start that the host does not take as a bit of the list, counted from
  // its first bit number.
  zil_bitlist *offset = make(16, 10, "12");
  EXPECT_EQ(zil_bitlist_to_string(offset, sizeof buffer, 12, buffer), kNone);
  EXPECT_STREQ(buffer, "");
}

TEST_F(BitlistTest, DumpPrintsHexadecimalRanges) {
  zil_bitlist *list = make(64, 0, "1,3-5,9,40-47");
  testing::internal::CaptureStdout();
  zil_bitlist_dump(list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x1,0x3-0x5,0x9,0x28-0x2f");
  zil_bitlist *small = make(16, 0, "1,3-5,9");
  testing::internal::CaptureStdout();
  zil_bitlist_dump(small);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x1,0x3-0x5,0x9");
}

// Range operations, finds and counts against a plain model, at and across
// word boundaries, with ranges running off either end of the list.
TEST_F(BitlistTest, RangeOperationsMatchAModelAtWordBoundaries) {
  const uint32_t sizes[] = {1, 31, 32, 33, 64, 65, 200};
  const uint32_t firsts[] = {0, 5, 32};
  std::mt19937 rng(1234);
  for (uint32_t size : sizes) {
    for (uint32_t first : firsts) {
      SCOPED_TRACE("size " + std::to_string(size) + " first " + std::to_string(first));
      zil_bitlist *list = make(size, first);
      std::vector<bool> model(size);
      for (int step = 0; step < 60; ++step) {
        const uint32_t from = first + rng() % (size + 8) - (rng() % 2 ? 0 : std::min(first, 4u));
        const uint32_t count = 1 + rng() % 70;
        const bool on = rng() % 2;
        ASSERT_EQ(on ? zil_bitlist_setall_d(list, count, from) : zil_bitlist_clearall_d(list, count, from), 0u);
        for (uint64_t b = from; b < uint64_t{from} + count; ++b) {
          if (b >= first && b < first + size) model[b - first] = on;
        }
        uint32_t expected_count = 0, expected_first = kNone;
        for (uint32_t i = 0; i < size; ++i) {
          if (!model[i]) continue;
          ++expected_count;
          if (expected_first == kNone) expected_first = first + i;
        }
        ASSERT_EQ(zil_bitlist_count(list), expected_count);
        ASSERT_EQ(zil_bitlist_find_first(list), expected_first);
        ASSERT_EQ(zil_bitlist_anybit_set(list), expected_count ? 1u : 0u);
        const uint32_t probe = first + rng() % size;
        uint32_t after = kNone;
        for (uint32_t b = probe + 1; b < first + size; ++b) {
          if (model[b - first]) {
            after = b;
            break;
          }
        }
        if (probe != 0) {
          ASSERT_EQ(zil_bitlist_find_after(list, probe), after) << probe;
        }
        ASSERT_EQ(zil_bitlist_get(list, probe), model[probe - first] ? 1u : 0u);
      }
      EXPECT_EQ(zil_bitlist_setall(list), 0u);
      EXPECT_EQ(zil_bitlist_count(list), size);
      EXPECT_EQ(zil_bitlist_find_after(list, first + size - 1), kNone);
      EXPECT_EQ(zil_bitlist_clearall(list), 0u);
      EXPECT_EQ(zil_bitlist_anybit_set(list), 0u);
    }
  }
}

TEST_F(BitlistTest, SingleBitsOutsideTheListAreIgnored) {
  zil_bitlist *list = make(32, 10);
  EXPECT_EQ(zil_bitlist_set(list, 9), 0u);
  EXPECT_EQ(zil_bitlist_set(list, 42), 0u);
  EXPECT_EQ(zil_bitlist_anybit_set(list), 0u);
  EXPECT_EQ(zil_bitlist_set(list, 41), 0u);
  EXPECT_EQ(zil_bitlist_get(list, 41), 1u);
  EXPECT_EQ(zil_bitlist_clear(list, 41), 0u);
  EXPECT_EQ(zil_bitlist_get(list, 41), 0u);
}

TEST_F(BitlistTest, FindAfterZeroSearchesAboveTheFirstBit) {
  zil_bitlist *list = make(16, 10, "10,11,20");
  EXPECT_EQ(zil_bitlist_find_after(list, 0), 11u);
  EXPECT_EQ(zil_bitlist_find_after(list, 5), 10u);  // below the list: from its start
  EXPECT_EQ(zil_bitlist_find_after(list, 11), 20u);
  EXPECT_EQ(zil_bitlist_find_after(list, 0xFFFFFFFFu), kNone);
}

// The padding past the size must not turn into set bits.
TEST_F(BitlistTest, NotInvertsOnlyTheListsBits) {
  zil_bitlist *list = make(20, 0);
  EXPECT_EQ(zil_bitlist_not(list, list), 0u);
  EXPECT_EQ(zil_bitlist_count(list), 20u);
  EXPECT_EQ(zil_bitlist_anybit_set(list), 1u);
  EXPECT_EQ(text(list), "0-19");
  EXPECT_EQ(zil_bitlist_not(list, list), 0u);
  EXPECT_EQ(zil_bitlist_anybit_set(list), 0u);
  EXPECT_EQ(zil_bitlist_count(list), 0u);

  zil_bitlist *src = make(20, 3, "3,10-22");
  zil_bitlist *dst = make(20, 0, "1");
  EXPECT_EQ(zil_bitlist_not(src, dst), 0u);
  EXPECT_EQ(dst->first, 3u);  // taken from the source
  EXPECT_EQ(text(dst), "4-9");
  zil_bitlist *all_clear = make(20, 3, "3-22");
  EXPECT_EQ(zil_bitlist_not(all_clear, all_clear), 0u);
  zil_bitlist *none = make(20, 3);
  EXPECT_EQ(zil_bitlist_equal(all_clear, none), 1u);

  zil_bitlist *other_size = make(21, 0);
  EXPECT_EQ(zil_bitlist_not(src, other_size), kInvalid);
  EXPECT_EQ(zil_bitlist_not(nullptr, dst), kInvalid);
}

TEST_F(BitlistTest, TwoAndThreeListOperationsNeedOneSize) {
  zil_bitlist *a = make(40, 0, "0-9,35");
  zil_bitlist *b = make(40, 0, "5-14,39");
  zil_bitlist *r = make(40, 0);
  EXPECT_EQ(zil_bitlist_and(a, b, r), 0u);
  EXPECT_EQ(text(r), "5-9");
  EXPECT_EQ(zil_bitlist_or(a, b, r), 0u);
  EXPECT_EQ(text(r), "0-14,35,39");
  EXPECT_EQ(zil_bitlist_xor(a, b, r), 0u);
  EXPECT_EQ(text(r), "0-4,10-14,35,39");
  EXPECT_EQ(zil_bitlist_and(a, b, a), 0u);  // in place
  EXPECT_EQ(text(a), "5-9");

  zil_bitlist *shifted = make(40, 8);  // the first bit numbers are not compared
  EXPECT_EQ(zil_bitlist_or(a, b, shifted), 0u);

  zil_bitlist *small = make(16, 0, "1");
  zil_bitlist *big = make(32, 0, "2");
  EXPECT_EQ(zil_bitlist_and(small, big, big), kInvalid);
  EXPECT_EQ(zil_bitlist_or(small, small, big), kInvalid);
  EXPECT_EQ(zil_bitlist_xor(small, nullptr, small), kInvalid);
  EXPECT_EQ(zil_bitlist_copy(small, big), kInvalid);
  EXPECT_EQ(text(big), "2");

  zil_bitlist *copy = make(16, 0);
  EXPECT_EQ(zil_bitlist_copy(small, copy), 0u);
  EXPECT_EQ(zil_bitlist_equal(small, copy), 1u);
  zil_bitlist *moved = make(16, 4, "5");
  zil_bitlist *same_bits = make(16, 0, "1");
  EXPECT_EQ(zil_bitlist_equal(moved, same_bits), 0u);  // other first bit number
  EXPECT_EQ(zil_bitlist_equal(small, big), 0u);
  EXPECT_EQ(zil_bitlist_equal(small, nullptr), 0u);
}

TEST_F(BitlistTest, CloneCopiesShapeAndOnRequestTheBits) {
  zil_bitlist *list = make(70, 3, "3,40-72");
  zil_bitlist *bits = nullptr, *blank = nullptr;
  ASSERT_EQ(zil_bitlist_clone(list, 1, &bits), 0u);
  lists_.push_back(bits);
  ASSERT_EQ(zil_bitlist_clone(list, 0, &blank), 0u);
  lists_.push_back(blank);
  EXPECT_EQ(zil_bitlist_equal(list, bits), 1u);
  EXPECT_EQ(blank->size, 70u);
  EXPECT_EQ(blank->first, 3u);
  EXPECT_EQ(zil_bitlist_anybit_set(blank), 0u);

  zil_bitlist *untouched = list;
  host_bitlist_fail_next(1);
  EXPECT_EQ(zil_bitlist_clone(list, 1, &untouched), kNoMemory);
  EXPECT_EQ(untouched, list);
}

}  // namespace
