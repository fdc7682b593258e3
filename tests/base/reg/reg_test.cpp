/*
 * Checks a handler table indexed by case number, a list of distinct non-zero values, two tests on
 * a pair of numbers, and a bounded string copy. The table calls work in place on the caller's
 * array, where a used slot has to be deleted before it can take another handler. The list calls
 * keep one allocated element per value on a zil_queue, so the list tests delete each value they
 * add and read the order back through values().
 */
#include <zil/zil_reg.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kInval = 22;

uint32_t handler_a(void) { return 1; }
uint32_t handler_b(void) { return 2; }

// The table stores all handlers under one pointer type. A handler cast here must be cast back to
// its real type before it is called, as the tests do, because calling through the wrong type is
// undefined.
zil_reg_handler as_handler(uint32_t (*f)(void)) { return reinterpret_cast<zil_reg_handler>(f); }

TEST(RegCase, SlotIsUsedUntilDeleted) {
  zil_reg_case table[4] = {};
  EXPECT_EQ(zil_reg_case_used(2, table), 0u);
  EXPECT_EQ(zil_reg_add_case(2, as_handler(handler_a), table), 0u);
  EXPECT_EQ(zil_reg_case_used(2, table), 1u);
  EXPECT_EQ(table[2].case_num, 2u);

  // A used slot keeps its first handler.
  EXPECT_EQ(zil_reg_add_case(2, as_handler(handler_b), table), kInval);
  // The result 1 comes from handler_a, so the refused add did not overwrite the slot.
  EXPECT_EQ(reinterpret_cast<uint32_t (*)(void)>(table[2].handler)(), 1u);
  EXPECT_EQ(zil_reg_case_used(1, table), 0u);

  // A non-zero value is planted here so that the check after the delete can tell that this field
  // is cleared too.
  table[2].spare = 9;
  EXPECT_EQ(zil_reg_delete_case(2, table), 0u);
  EXPECT_EQ(table[2].case_num, 0u);
  EXPECT_EQ(table[2].handler, nullptr);
  EXPECT_EQ(table[2].spare, 0u);
  EXPECT_EQ(zil_reg_delete_case(2, table), kInval);

  EXPECT_EQ(zil_reg_add_case(2, as_handler(default_zreg_return_0), table), 0u);
  EXPECT_EQ(reinterpret_cast<uint32_t (*)(void)>(table[2].handler)(), 0u);
  EXPECT_EQ(zil_reg_add_case(3, default_zreg_return_void, table), 0u);
  // There is no result to compare; the call only has to return.
  table[3].handler();
}

TEST(RegCase, NullTableOrHandlerIsRefused) {
  zil_reg_case table[2] = {};
  EXPECT_EQ(zil_reg_add_case(0, as_handler(handler_a), nullptr), kInval);
  EXPECT_EQ(zil_reg_add_case(0, nullptr, table), kInval);
  EXPECT_EQ(table[0].handler, nullptr);
  // Asking about a null table is answered with 0, unlike adding and deleting, which report kInval.
  EXPECT_EQ(zil_reg_case_used(0, nullptr), 0u);
  EXPECT_EQ(zil_reg_delete_case(0, nullptr), kInval);
}

// Returns copies of the values in queue order, so the result stays usable after the elements are
// freed.
std::vector<uint32_t> values(zil_queue *list) {
  std::vector<uint32_t> out;
  for (void *p = zil_queue_peek_head(list); p; p = zil_queue_get_next(p)) {
    auto *entry = static_cast<zil_reg_list_entry *>(p);
    EXPECT_EQ(entry->reserved, 0u);
    out.push_back(entry->value);
  }
  return out;
}

using Values = std::vector<uint32_t>;

// Elements are freed on delete; the leak-checking build reports any that is not.
TEST(RegList, ValueIsHeldOnceAndDeletedOnce) {
  zil_queue list{};
  EXPECT_EQ(zil_reg_add_list(&list, 5), 0u);
  // A duplicate reports success but adds no element: four adds leave the three values 5, 7, 3.
  EXPECT_EQ(zil_reg_add_list(&list, 5), 0u);
  EXPECT_EQ(zil_reg_add_list(&list, 7), 0u);
  EXPECT_EQ(zil_reg_add_list(&list, 3), 0u);
  EXPECT_EQ(values(&list), (Values{5, 7, 3}));

  EXPECT_EQ(zil_reg_delete_list(&list, 7), 0u);
  EXPECT_EQ(zil_reg_delete_list(&list, 7), kInval);
  EXPECT_EQ(zil_reg_delete_list(&list, 9), kInval);
  EXPECT_EQ(values(&list), (Values{5, 3}));
  // A deleted value may be added again and goes to the end, not back to its old place.
  EXPECT_EQ(zil_reg_add_list(&list, 7), 0u);
  EXPECT_EQ(values(&list), (Values{5, 3, 7}));

  for (uint32_t v : {5u, 3u, 7u}) EXPECT_EQ(zil_reg_delete_list(&list, v), 0u);
  EXPECT_EQ(zil_queue_empty(&list), 1u);
}

TEST(RegList, NullListOrZeroValueIsRefused) {
  zil_queue list{};
  EXPECT_EQ(zil_reg_add_list(nullptr, 5), kInval);
  EXPECT_EQ(zil_reg_add_list(&list, 0), kInval);
  EXPECT_EQ(zil_reg_delete_list(nullptr, 5), kInval);
  EXPECT_EQ(zil_reg_delete_list(&list, 0), kInval);
  EXPECT_EQ(zil_queue_size(&list), 0u);
}

// A refused append must free the element it made (the leak-checking build
// fails this test otherwise) and leave the list as it was.
TEST(RegList, RefusedAppendLeavesTheListUnchangedAndLeaksNothing) {
  zil_queue list{};
  ASSERT_EQ(zil_reg_add_list(&list, 5), 0u);
  // Only the next append is refused, so adding 6 fails once and then succeeds.
  host_rqueue_refuse_next(1);
  EXPECT_EQ(zil_reg_add_list(&list, 6), kInval);
  EXPECT_EQ(values(&list), (Values{5}));
  EXPECT_EQ(zil_reg_add_list(&list, 6), 0u);
  EXPECT_EQ(values(&list), (Values{5, 6}));
  EXPECT_EQ(zil_reg_delete_list(&list, 5), 0u);
  EXPECT_EQ(zil_reg_delete_list(&list, 6), 0u);
}

TEST(RegPair, ChecksAnswerPerPair) {
  struct Case {
    const char *what;
    uint32_t a, b;
    uint32_t want_both;
    int32_t want_either;
  };
  // The first answer is 1 when both numbers are zero or both are non-zero. The second is 1 for
  // exactly one set, 0 for none and -1 for both. The value 0x80000000 is negative as a signed
  // number, so a signed test for greater than zero would miss it.
  const Case cases[] = {
      {"neither set", 0, 0, 1, 0},
      {"only the first set", 5, 0, 0, 1},
      {"only the second set", 0, 5, 0, 1},
      {"both set", 5, 7, 1, -1},
      {"high bits count as set", 0x80000000u, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_is_both_set_or_both_unset(c.a, c.b), c.want_both);
    EXPECT_EQ(zil_is_either_or_neither_set(c.a, c.b), c.want_either);
  }
}

TEST(Sstrncpy, CopiesAtMostNMinusOneAndTerminates) {
  struct Case {
    const char *what;
    const char *src;
    // The size counts the terminator: with 4, three characters of the source and the final zero
    // are written.
    uint32_t n;
    const char *want;  // NULL: nothing written at all
  };
  const Case cases[] = {
      {"a long source is cut to n - 1 characters", "abcdef", 4, "abc"},
      {"a short source is copied whole", "ab", 4, "ab"},
      {"a source of exactly n - 1 fits", "abcdef", 7, "abcdef"},
      {"a source of exactly n loses its last character", "abcdef", 6, "abcde"},
      {"n of 1 gives the empty string", "abcdef", 1, ""},
      {"an empty source gives the empty string", "", 8, ""},
      {"a NULL source gives the empty string", nullptr, 8, ""},
      {"n of 0 writes nothing", "abcdef", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[16];
    // The filler makes untouched bytes recognisable. For "ab" with n of 4 the terminator is at
    // index 2, so bytes 3 to 15 must still be 'x'.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sstrncpy(buf, c.src, c.n), buf);
    // With n of 0 the buffer has no terminator, so it cannot be compared as a string; the loop
    // below then checks it from byte 0.
    if (c.want) { EXPECT_STREQ(buf, c.want); }
    // Past the terminator the buffer is the caller's: nothing is padded.
    for (size_t i = c.want ? std::strlen(c.want) + 1 : 0; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], 'x') << "byte " << i << " was touched";
  }
  EXPECT_EQ(sstrncpy(nullptr, "abc", 4), nullptr);
}

}  // namespace
