// Trace buffers: sizes, refusals, the segment's header as created, levels,
// the registry and attaching from other processes.
#include <zil/zil_dt.h>
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>
#include <zil/zil_time.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::RingView;
namespace off = zil::test::dt_off;

// Drives trace buffers through their public calls and compares the returned codes with what the
// shared segment really holds, read through a RingView or by looking for its file. A typical test
// makes a named buffer, inspects header words, level or registry, and ends with a destroy, which
// removes the name and the registry entry and sets the caller's handle to null. Closing also nulls
// the handle but leaves the buffer for others. Level and registry are shared between processes, so
// two tests let a child act and then check the effect through the parent's handle.
class DtBuffer : public zil::test::MemoryBalance {};

// Looks for the segment's file directly, so that a test can tell a removed name from a handle that
// merely became null. The path joins the test root, the buffer name and the .zdt suffix.
bool segment_exists(const std::string &name) {
  return access(("/dev/shm" + zil::test::shm_root() + name + ".zdt").c_str(), F_OK) == 0;
}

using zil::test::in_child;

uint32_t collect_names(const char (*names)[128], uint32_t count, void *arg) {
  auto *out = static_cast<std::vector<std::string> *>(arg);
  for (uint32_t i = 0; i < count; ++i) out->emplace_back(names[i]);
  // An arbitrary result: registry_names expects it back, which shows that the names call returns
  // what its callback returned.
  return 77;
}

std::vector<std::string> registry_names() {
  std::vector<std::string> names;
  EXPECT_EQ(zil_dt_buffer_get_names(collect_names, &names), 77u);
  return names;
}

TEST_F(DtBuffer, SizeBecomesBlocksOfTheRing) {
  struct Case {
    const char *what;
    uint32_t size;
    uint32_t want_rc;
    uint32_t blocks;
  };
  // Block counts are bytes divided by 64, rounded up, then raised to at least 128. So 1000 bytes
  // need 16 blocks and get 128, while 64 * 200 + 1 bytes spill one byte into block 201.
  const Case cases[] = {
      {"a small size gets the 128-block minimum", 1000, 0, 128},
      {"0x50000 bytes are 5120 blocks", 0x50000, 0, 5120},
      {"a part block counts whole", 64 * 200 + 1, 0, 201},
      {"the largest ring", 64 * 0x100000, 0, 0x100000},
      {"one byte past the largest ring", 64 * 0x100000 + 1, EINVAL, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "size" + std::to_string(n++);
    zil_dt_buffer_hdl *h = nullptr;
    ASSERT_EQ(zil_dt_buffer_init(&h, name.c_str(), 0, c.size), c.want_rc);
    // A refused size must leave nothing behind: neither a handle nor a segment that a later open
    // could find.
    if (c.want_rc != 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_FALSE(segment_exists(name));
      continue;
    }
    RingView view(name);
    ASSERT_EQ(view.open_rc(), 0u);
    EXPECT_EQ(view.blocks(), c.blocks);
    EXPECT_EQ(view.area_size(), zil_dt_buffer_get_size(c.blocks));
    // The header keeps the size in bytes as asked for, not the rounded one: 1000 stays 1000
    // although the ring has 128 blocks of 64 bytes.
    EXPECT_EQ(view.word(off::kSize), c.size);
    EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
  }
  // Each block costs 68 bytes, 64 of data and a 4-byte control word: 128 * 68 is 8704, and the
  // header and the redzone add 228.
  EXPECT_EQ(zil_dt_buffer_get_size(128), 8932u);
}

TEST_F(DtBuffer, NewSegmentHeaderIsLaidOutAsSpecified) {
  // Taken before the buffer exists, so it is a lower bound for the creation time checked further
  // down.
  struct timespec before = {};
  zil_time_get_timespec_realtime(&before);
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "layout", 0, 1000), 0u);
  RingView view("layout");
  ASSERT_EQ(view.open_rc(), 0u);
  EXPECT_EQ(view.word(off::kMagic), 0xC004CAFEu);
  EXPECT_EQ(view.word(off::kVersion), 6u);
  EXPECT_EQ(view.name(), "layout");
  EXPECT_EQ(view.word(off::kFirstSize), 1000u);
  EXPECT_EQ(view.word(off::kSize), 1000u);
  EXPECT_EQ(view.word(148), 0u);
  EXPECT_EQ(view.word(152), 0u);
  for (uint32_t o = off::kCursor; o < off::kLevel; o += 4) EXPECT_EQ(view.word(o), 0u) << o;
  EXPECT_EQ(view.word(off::kLevel), 4u);
  EXPECT_EQ(view.word(off::kFlags), 0u);
  // The last clear lies just before creation: records of that instant are newer.
  const uint64_t clear = uint64_t{view.word(off::kClearSec)} * 1000000000u + view.word(off::kClearNsec);
  const uint64_t start = uint64_t(before.tv_sec) * 1000000000u + uint64_t(before.tv_nsec);
  // The clear time may be one nanosecond earlier than the reading taken before creation, hence the
  // plus one.
  EXPECT_GE(clear + 1, start);
  // The top byte of a control word is a block count and the byte below it the state: a fresh block
  // counts 1 and has state 0, free.
  for (uint32_t b = 0; b < 128; ++b) ASSERT_EQ(view.control(b), 0x01000000u) << b;
  EXPECT_EQ(view.redzone(), 0x0CAB005Eu);
  EXPECT_EQ(zil_dt_buffer_close(&h), 0u);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(segment_exists("layout"));  // closing keeps the buffer
}

TEST_F(DtBuffer, RefusesBadArguments) {
  zil_dt_buffer_hdl *h = nullptr;
  const std::string long_name(129, 'n');
  EXPECT_EQ(zil_dt_buffer_init(nullptr, "x", 0, 1000), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_init(&h, nullptr, 0, 1000), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_init(&h, "a/b", 0, 1000), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_init(&h, long_name.c_str(), 0, 1000), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_init(&h, "x", 0, 0), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_open(&h, nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_open(&h, long_name.c_str()), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_open(&h, "absent"), uint32_t{ENOENT});
  // With the third argument set, a missing buffer is reported as absent and the size of 0 is no
  // error, unlike in the creating call with size 0 above.
  EXPECT_EQ(zil_dt_buffer_init(&h, "absent", 1, 0), uint32_t{ENOENT});  // attach only
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(zil_dt_buffer_close(nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_close(&h), 0u);  // nothing to close
  EXPECT_EQ(zil_dt_buffer_destroy(nullptr), uint32_t{EINVAL});
  // Closing a null handle succeeds but destroying one does not, so cleanup code has to test the
  // handle before a destroy.
  EXPECT_EQ(zil_dt_buffer_destroy(&h), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_get_names(nullptr, nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_check_and_remap(nullptr), EINVAL);
}

TEST_F(DtBuffer, SegmentThatIsNotABufferIsRefused) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "damaged", 0, 1000), 0u);
  {
    RingView view("damaged");
    // The redzone word follows the 128 control words and 128 data blocks, hence 68 * 128 bytes
    // past the start of the controls.
    view.set_word(off::kControls + 68 * 128, 0);  // the redzone
  }
  zil_dt_buffer_hdl *other = nullptr;
  EXPECT_EQ(zil_dt_buffer_open(&other, "damaged"), uint32_t{EBADF});
  {
    RingView view("damaged");
    view.set_word(off::kControls + 68 * 128, 0x0CAB005E);
    // The redzone is sound again, so only the block count can cause the refusal. In 32 bits 68 *
    // 0x7FFFFFFF wraps to minus 68, an offset near the header, so the position has to be judged
    // without wrapping.
    view.set_word(off::kBlocks, 0x7FFFFFFF);  // would put the redzone far outside
  }
  EXPECT_EQ(zil_dt_buffer_open(&other, "damaged"), uint32_t{EBADF});
  EXPECT_EQ(other, nullptr);
  {
    RingView view("damaged");
    // The true count goes back before the first handle, attached all along, destroys the segment.
    view.set_word(off::kBlocks, 128);
  }
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
}

TEST_F(DtBuffer, KbytesParameterSetsTheSize) {
  // The parameter is named after the buffer and wins over the size argument: 64 kilobytes are
  // 65536 bytes or 1024 blocks, where 4096 bytes would have given the minimum of 128.
  ASSERT_EQ(zil_ppm_set_integer("zil.trace.kbytes.big", 64), 0u);
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "big", 0, 4096), 0u);
  RingView view("big");
  EXPECT_EQ(view.blocks(), 1024u);
  EXPECT_EQ(view.word(off::kSize), 65536u);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);

  // Kilobytes times 1024 would wrap 32 bits: refused, not shrunk.
  ASSERT_EQ(zil_ppm_set_integer("zil.trace.kbytes.huge", 0x400000), 0u);
  // 0x400000 * 1024 is exactly 2^32, which would become 0 in 32 bits.
  EXPECT_EQ(zil_dt_buffer_init(&h, "huge", 0, 4096), uint32_t{EINVAL});
  EXPECT_FALSE(segment_exists("huge"));
  zil_ppm_remove("zil.trace.kbytes.big");
  zil_ppm_remove("zil.trace.kbytes.huge");
}

TEST_F(DtBuffer, LevelsFromParameterAndCalls) {
  struct Case {
    const char *what;
    int32_t parameter;  // -1: not set
    uint32_t level;
  };
  const Case cases[] = {
      {"default", -1, 4}, {"9 is not a level", 9, 4}, {"6 is taken", 6, 6}, {"0 is taken", 0, 0}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "lvl" + std::to_string(n++);
    // The parameter has to be in place before the buffer is made, since the level is checked right
    // after creation with no call to set it.
    if (c.parameter >= 0)
      zil_ppm_set_integer(("zil.trace.level." + name).c_str(), c.parameter);
    zil_dt_buffer_hdl *h = nullptr;
    ASSERT_EQ(zil_dt_buffer_init(&h, name.c_str(), 0, 1000), 0u);
    // 99 is no level, so the comparison below fails if the call returns 0 without storing
    // anything.
    uint32_t level = 99;
    EXPECT_EQ(zil_dt_buffer_get_level(h, &level), 0u);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
    zil_ppm_remove(("zil.trace.level." + name).c_str());
  }

  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "lvl", 0, 1000), 0u);
  EXPECT_EQ(zil_dt_buffer_set_level(h, 8), uint32_t{EPERM});
  // Calls are stricter than the parameter: 2 is refused here, though a parameter of 0 was accepted
  // above.
  EXPECT_EQ(zil_dt_buffer_set_level(h, 2), uint32_t{EPERM});
  EXPECT_EQ(zil_dt_buffer_set_level(nullptr, 4), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_get_level(h, nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_set_level(h, 6), 0u);
  // A record is let through when its level is not above the buffer's: at level 6, records of level
  // 3 and 6 pass and 7 does not. A null handle lets nothing through.
  EXPECT_EQ(zil_dt_trace_enabled(h, 6), 1u);
  EXPECT_EQ(zil_dt_trace_enabled(h, 7), 0u);
  EXPECT_EQ(zil_dt_trace_enabled(h, 3), 1u);
  EXPECT_EQ(zil_dt_trace_enabled(nullptr, 3), 0u);
  // Another process sees the level: it lives in the segment.
  EXPECT_EQ(in_child([] {
              zil_dt_buffer_hdl *other = nullptr;
              uint32_t level = 0;
              if (zil_dt_buffer_open(&other, "lvl") != 0) return 1;
              if (zil_dt_buffer_get_level(other, &level) != 0 || level != 6) return 2;
              return zil_dt_buffer_set_level(other, 7) == 0 ? 0 : 3;
            }),
            0);
  // The child raised the level to 7, and this older handle sees it without being opened again.
  EXPECT_EQ(zil_dt_trace_enabled(h, 7), 1u);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
}

TEST_F(DtBuffer, SecondProcessAttachesWithoutASecondEntry) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "shared", 0, 1000), 0u);
  EXPECT_EQ(in_child([] {
              zil_dt_buffer_hdl *other = nullptr;
              // Another size does not make another segment: it attaches.
              if (zil_dt_buffer_init(&other, "shared", 0, 0x50000) != 0) return 1;
              zil_dt_buffer_set_level(other, 7);
              return zil_dt_buffer_close(&other) == 0 ? 0 : 2;
            }),
            0);
  uint32_t level = 0;
  EXPECT_EQ(zil_dt_buffer_get_level(h, &level), 0u);
  EXPECT_EQ(level, 7u);
  // The child's init attached to the existing segment, so the name is listed once and the child's
  // close did not take it away.
  EXPECT_EQ(registry_names(), std::vector<std::string>{"shared"});
  RingView view("shared");
  // 0x50000 bytes would have meant 5120 blocks; 128 shows that the creator's size still holds.
  EXPECT_EQ(view.blocks(), 128u);

  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(segment_exists("shared"));
  EXPECT_TRUE(registry_names().empty());
}

TEST_F(DtBuffer, RegistryHoldsAHundredBuffers) {
  std::vector<zil_dt_buffer_hdl *> handles(100, nullptr);
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_EQ(zil_dt_buffer_init(&handles[i], ("b" + std::to_string(i)).c_str(), 0, 1), 0u) << i;
  zil_dt_buffer_hdl *extra = nullptr;
  // The registry is full at 100 entries, and the refused buffer must not leave a segment that no
  // entry names.
  EXPECT_EQ(zil_dt_buffer_init(&extra, "b100", 0, 1), uint32_t{ENOSPC});
  EXPECT_EQ(extra, nullptr);
  EXPECT_FALSE(segment_exists("b100"));
  const auto names = registry_names();
  // The set folds duplicates, so 100 means that the names are distinct.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 100u);

  // A destroyed buffer's entry is free again.
  EXPECT_EQ(zil_dt_buffer_destroy(&handles[42]), 0u);
  EXPECT_EQ(zil_dt_buffer_init(&extra, "b100", 0, 1), 0u);
  EXPECT_EQ(zil_dt_buffer_destroy(&extra), 0u);
  for (auto *&h : handles) {
    // Handle 42 became null when it was destroyed above, and destroying a null handle returns
    // EINVAL.
    if (h) {
      EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
    }
  }
}

TEST_F(DtBuffer, DestroyOfAnUnlinkedSegmentSucceeds) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "gone", 0, 1000), 0u);
  // Removing the name leaves the existing mapping usable, so the handle is still valid while its
  // file is gone. Destroy has to accept the missing name and still null the handle.
  ASSERT_EQ(zil_shm_unlink("gone.zdt"), 0u);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
