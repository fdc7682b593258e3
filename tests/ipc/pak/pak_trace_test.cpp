// The packet family's traces: error texts with their words appended, and
// events by zil_pak_trace_level.
#include <zil/zil_dt.h>
#include <zil/zil_pak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pak_testing.h"
#include "zil_trace_texts.h"

namespace {

using namespace zil::test;

using PakTrace = PakTest;

// Looks for a whole record's text, wherever it stands, so other records in the same buffer do not
// disturb the check.
bool has(const std::vector<std::string> &texts, const std::string &text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Formats a pointer with %p as the trace renderer does, so both sides agree whatever the platform
// prints.
std::string ptr(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Each call reads the buffer afresh, from its oldest record on, so results grow as a test goes on.
std::vector<std::string> events() { return trace_texts("zil.pak.buffer.events"); }
std::vector<std::string> errors() { return trace_texts("zil.gen.buffer.errors"); }

TEST_F(PakTrace, ErrorTextsCarryTheirWords) {
  Pak pak(100);
  EXPECT_EQ(zil_pak_trim_head(pak, 101), kInvalid);
  EXPECT_EQ(zil_pak_add_head(pak, 97), kNoMemory);
  EXPECT_EQ(zil_pak_adjust_offset(pak, 2, 100), kInvalid);
  uint32_t done;
  // done serves as target and as count; position 100 is already out of bounds, so the call is
  // refused.
  EXPECT_EQ(zil_pak_read(pak, 0, 100, &done, 1, &done), kInvalid);
  zil_queue q;
  zil_queue_init(&q, 0);
  ASSERT_EQ(zil_pak_queue_enqueue(&q, pak), 0u);
  // The call takes the address of a pointer; handing it a copy keeps pak.p intact for the
  // destructor and for the text expected below.
  zil_pak *copy = pak;
  EXPECT_EQ(zil_pak_return_buffer(&copy), kBusy);
  // Without the dequeue the Pak destructor's return would be refused as busy and fail the test.
  ASSERT_EQ(zil_pak_queue_dequeue(&q), pak.p);
  const auto texts = errors();
  // The words follow the fixed message directly, with no separator: "invalid arguments" and "trim
  // head" run together.
  EXPECT_TRUE(has(texts, "ZIL-PAK-ERROR: invalid argumentstrim head"));
  EXPECT_TRUE(has(texts, "ZIL-PAK-ERROR: memory allocation failurepak add head"));
  EXPECT_TRUE(has(texts, "ZIL-PAK-ERROR: invalid argumentsoffset adjust trans"));
  EXPECT_TRUE(has(texts, "ZIL-PAK-ERROR: invalid argumentsoffset to address bounds"));
  EXPECT_TRUE(has(texts, "ZIL-PAK-ERROR: return failed, on queue, pak=" + ptr(pak)));
}

TEST_F(PakTrace, EventsByLevel) {
  // Level 0: only the events traced always.
  Pak pak(100);
  uint32_t kind;
  // Registration is traced even at level 0, while the trim and the getter after it leave nothing.
  ASSERT_EQ(zil_pak_ctx_register("trace.kind", 4, &kind), 0u);
  ASSERT_EQ(zil_pak_trim_tail(pak, 1), 0u);
  uint32_t n;
  ASSERT_EQ(zil_pak_get_datagram_size(pak, &n), 0u);
  char id[16];
  // The id is assigned at run time, so the expected text is built from it.
  std::snprintf(id, sizeof id, "0x%x", kind);
  auto texts = events();
  // The whole list is compared, so an event recorded earlier in the same buffer would fail this.
  EXPECT_EQ(texts, std::vector<std::string>{"ZIL-PAK-EVENT: ctx register ok, name=trace.kind, size=4, id=" +
                                            std::string(id)});

  // Level 1: changes, not getters.
  zil_pak_trace_level = 1;
  ASSERT_EQ(zil_pak_trim_tail(pak, 1), 0u);
  ASSERT_EQ(zil_pak_get_datagram_size(pak, &n), 0u);
  texts = events();
  // The registration stays at index 0 and the trim is added; the getter is still silent.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "ZIL-PAK-EVENT: trim tail ok, pak=" + ptr(pak) + ", bytes=1");

  // Level 2: getters too.
  zil_pak_trace_level = 2;
  ASSERT_EQ(zil_pak_get_datagram_size(pak, &n), 0u);
  ASSERT_EQ(zil_pak_set_if_input(pak, 0xE000000100000007ull), 0u);
  texts = events();
  // Two records from before plus the getter and the setter. The length is 98 because both trims,
  // the untraced one included, took a byte from 100.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "ZIL-PAK-EVENT: get dgram size ok, pak=" + ptr(pak) + ", len=98");
  EXPECT_EQ(texts[3], "ZIL-PAK-EVENT: set if input ok, pak=" + ptr(pak) + ", ifh=0xe000000100000007");
  // The level is a global that outlives the test, so it goes back to 0 before the next test relies
  // on it.
  zil_pak_trace_level = 0;
  ASSERT_EQ(zil_pak_ctx_unregister(kind), 0u);
}

}  // namespace
