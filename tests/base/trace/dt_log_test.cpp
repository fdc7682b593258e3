// The logging entries with debug flags, and the library's trace macros:
// buffers made once on first use, the error shape, the level rule.
#include <zil/zil_dt.h>
#include <zil/zil_dt_flag.h>
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The macros are the library's own: the test builds their one source with it.
#include "../../../src/base/trace/dt_site.cpp"
#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::RingView;
namespace off = zil::test::dt_off;

std::vector<std::string> g_lines;

int32_t collect(void *, const char *terminal, const char *format, va_list args) {
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  g_lines.push_back(std::string(terminal) + "|" + text);
  return 0;
}

class DtLog : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    g_lines.clear();
    ASSERT_EQ(zil_dt_register_log_callback(collect, nullptr), 0u);
    ASSERT_EQ(zil_dt_flag_init(&root_, "fam", nullptr, nullptr, 0), 0u);
    ASSERT_EQ(zil_dt_flag_init(&flag_, "errors", root_, nullptr, 0), 0u);
    ASSERT_EQ(zil_dt_buffer_init(&buffer_, "log", 0, 1000), 0u);
    view_ = std::make_unique<RingView>("log");
  }
  void TearDown() override {
    view_.reset();
    EXPECT_EQ(zil_dt_buffer_destroy(&buffer_), 0u);
    EXPECT_EQ(zil_dt_flag_destroy(&root_), 0u);
    zil_dt_deregister_log_callback();
    MemoryBalance::TearDown();
  }
  uint32_t written() const { return view_->word(off::kWrittenLo); }

  zil_dt_flag *root_ = nullptr;
  zil_dt_flag *flag_ = nullptr;
  zil_dt_buffer_hdl *buffer_ = nullptr;
  std::unique_ptr<RingView> view_;
};

TEST_F(DtLog, RecordFirstThenTheFlagsTerminals) {
  ASSERT_EQ(zil_dt_flag_enable(flag_, "tty1"), 0u);
  static zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  EXPECT_EQ(_zil_dt_log_filter_adv(flag_, buffer_, 0, 0, 0, 0, 0, &site, "n=%d s=%s", 3, "x"), 0u);
  EXPECT_EQ(written(), 1u);
  EXPECT_EQ(g_lines, std::vector<std::string>{"tty1|n=3 s=x"});

  // No buffer: delivered only.
  static zil_dt_tp_id unused = ZIL_DT_TP_ID_NEW;
  EXPECT_EQ(_zil_dt_log_filter_adv(flag_, nullptr, 0, 0, 0, 0, 0, &unused, "only %d", 1), 0u);
  EXPECT_EQ(unused, ZIL_DT_TP_ID_NEW);
  EXPECT_EQ(g_lines.back(), "tty1|only 1");
  EXPECT_EQ(written(), 1u);

  // A failed write is not delivered.
  static zil_dt_tp_id v6 = ZIL_DT_TP_ID_NEW;
  EXPECT_EQ(_zil_dt_log_filter_adv(flag_, buffer_, 0, 0, 0, 0, 0, &v6, "%p{ipv6}",
                                   static_cast<void *>(nullptr)),
            uint32_t{EINVAL});
  EXPECT_EQ(g_lines.size(), 2u);

  // With a flag, adv2 writes whatever the level; without, only at the level.
  static zil_dt_tp_id debug = ZIL_DT_TP_ID_NEW;
  EXPECT_EQ(_zil_dt_log_filter_adv2(flag_, buffer_, 0, 0, 0, 0, 0, &debug, 7, "dbg %d", 1), 0u);
  EXPECT_EQ(written(), 2u);
  EXPECT_EQ(_zil_dt_log_filter_adv2(nullptr, buffer_, 0, 0, 0, 0, 0, &debug, 7, "dbg %d", 2), 0u);
  EXPECT_EQ(written(), 2u);
  EXPECT_EQ(_zil_dt_log_filter_adv2(nullptr, buffer_, 0, 0, 0, 0, 0, &debug, 4, "dbg %d", 3), 0u);
  EXPECT_EQ(written(), 3u);
  EXPECT_EQ(g_lines.size(), 3u);
}

TEST_F(DtLog, IntegerFilterSelectsTheCalls) {
  ASSERT_EQ(zil_dt_flag_destroy(&root_), 0u);
  const uint32_t types = ZIL_DT_FILTER_INT;
  ASSERT_EQ(zil_dt_flag_init(&root_, "fam", nullptr, &types, 0), 0u);
  ASSERT_EQ(zil_dt_flag_init(&flag_, "ifs", root_, &types, 0), 0u);
  ASSERT_EQ(zil_dt_flag_set_filter(flag_, 1, ZIL_DT_FILTER_INT, 5, 0, "tty"), 0u);
  static zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  for (uintptr_t ifindex : {4u, 5u, 6u})
    _zil_dt_log_filter_adv(flag_, buffer_, 0, 0, ZIL_DT_FILTER_INT, ifindex, 0, &site, "if %u",
                           static_cast<unsigned>(ifindex));
  EXPECT_EQ(g_lines, std::vector<std::string>{"tty|if 5"});
  EXPECT_EQ(written(), 3u);  // the record is written for every call
}

TEST_F(DtLog, ErrorMacroMakesItsBufferOnFirstUse) {
  ASSERT_EQ(zil_gen_error_buffer, nullptr);
  ASSERT_EQ(zil_ppm_set_integer("zil.gen.buffer.errors.size", 0x10000), 0u);
  ZIL_DT_ERROR("RTERROR153", "Invalid %s ctx magic value 0x%x at %s():%d", "route", 0xBADu,
               "fn", 12);
  ASSERT_NE(zil_gen_error_buffer, nullptr);
  RingView errors("zil.gen.buffer.errors");
  ASSERT_EQ(errors.open_rc(), 0u);
  EXPECT_EQ(errors.blocks(), 1024u);
  const auto records = errors.committed();
  ASSERT_EQ(records.size(), 1u);
  const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, records[0].tp_id);
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def->format, "ERROR: %s: Invalid %s ctx magic value 0x%x at %s():%d");
  // The tag is the first argument: the fixed values come first, then the strings.
  const char *strings = reinterpret_cast<const char *>(records[0].data.data() + 8);
  EXPECT_STREQ(strings, "RTERROR153");
  EXPECT_STREQ(strings + 11, "route");

  // Errors are kept whatever the level; events only at their level, and
  // only into a buffer that exists: an event never makes one.
  ASSERT_EQ(zil_dt_buffer_set_level(zil_gen_error_buffer, 3), 0u);
  static zil_dt_buffer_hdl *events = nullptr;
  ZIL_DT_TRACE(&events, "zil.fam.buffer.events", 32768, ZIL_DT_LEVEL_WARNING, "PLEVENT003: %u", 0u);
  EXPECT_EQ(events, nullptr);
  ASSERT_NE(zil::dt::buffer_get(&events, "zil.fam.buffer.events", nullptr, 32768), nullptr);
  ZIL_DT_TRACE(&events, "zil.fam.buffer.events", 32768, ZIL_DT_LEVEL_INFO, "PLEVENT004: %u", 1u);
  RingView ev("zil.fam.buffer.events");
  EXPECT_EQ(ev.word(off::kWrittenLo), 0u);  // level 4 < 6
  ZIL_DT_TRACE(&events, "zil.fam.buffer.events", 32768, ZIL_DT_LEVEL_WARNING, "PLEVENT005: %u", 2u);
  EXPECT_EQ(ev.word(off::kWrittenLo), 1u);
  EXPECT_EQ(ev.blocks(), 512u);

  EXPECT_EQ(zil_dt_buffer_destroy(&zil_gen_error_buffer), 0u);
  EXPECT_EQ(zil_dt_buffer_destroy(&events), 0u);
  zil_ppm_remove("zil.gen.buffer.errors.size");
}

TEST_F(DtLog, ThreadsFindingTheGlobalEmptyMakeOneHandle) {
  static zil_dt_buffer_hdl *global = nullptr;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        ZIL_DT_TRACE(&global, "zil.race.buffer", 4096, ZIL_DT_LEVEL_ERR, "t%d i%d", t, i);
    });
  for (auto &t : threads) t.join();
  ASSERT_NE(global, nullptr);
  RingView view("zil.race.buffer");
  EXPECT_EQ(view.word(off::kWrittenLo) + view.word(off::kDropped), 400u);
  // Closing the one published handle gives back every block (the fixture
  // counts them): the handles of the threads that lost the race are gone.
  EXPECT_EQ(zil_dt_buffer_destroy(&global), 0u);
}

}  // namespace
