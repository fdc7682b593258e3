// Seeded random damage of a written buffer and of its tracepoint
// definitions, read by every reader and dump: none may crash, hang, read
// outside the mapping or hand out a line longer than its buffer. The
// libFuzzer target (tests/fuzz) checks the same property with arbitrary
// bytes; this loop checks it under every preset.
#include <zil/zil_cerr.h>
#include <zil/zil_dt.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../fuzz/dt_read_exercise.h"
#include "dt_read_kit.h"
#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::RingView;
using zil::test::trace_raw;
namespace off = zil::test::dt_off;

constexpr uint32_t kSeed = 20261227;
constexpr int kRounds = 300;

struct Damage {
  RingView *view;
  std::mt19937 *rng;
};

// Between a followed traversal's start and its next look: the writers'
// cursor moves anywhere, lap included.
void move_cursor(void *arg) {
  auto *d = static_cast<Damage *>(arg);
  d->view->set_word(off::kCursor, static_cast<uint32_t>((*d->rng)()) & 0x7FFFFFFu);
}

class DtReadMutation : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    cerr_strerror(74);  // the thread's text buffer lives as long as the thread
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_dt_buffer_init(&buffer_, "m", 0, 1000), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zil_dt_buffer_destroy(&buffer_), 0u);
    MemoryBalance::TearDown();
  }
  zil_dt_buffer_hdl *buffer_ = nullptr;
};

TEST_F(DtReadMutation, RandomDamageNeverHurtsAReader) {
  static const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  static const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
  zil_dt_tp_id sites[6];
  for (zil_dt_tp_id &s : sites) s = ZIL_DT_TP_ID_NEW;
  const std::string wide(200, 's');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(trace_raw(buffer_, &sites[0], 0, "%d %s %u{ipv4}", i, "text", htonl(0x0A000001u + i)), 0u);
    ASSERT_EQ(trace_raw(buffer_, &sites[1], 0, "%llx %p{ipv6} %p{mac}", 1ull << i, v6, mac), 0u);
    ASSERT_EQ(trace_raw(buffer_, &sites[2], 0, "%-8s|%s", wide.c_str(), "x"), 0u);
    ASSERT_EQ(trace_raw(buffer_, &sites[3], 1, "%P %e %i", v6, mac, 7u), 0u);
    ASSERT_EQ(trace_raw(buffer_, &sites[4], 0, "%% %5.3x %hhu", i, 300), 0u);
  }
  RingView view("m");
  zil_dt_tp_list *list = zil_dt_tp_list_get();
  ASSERT_NE(list, nullptr);
  const std::vector<unsigned char> area(view.area(), view.area() + view.area_size());
  std::vector<zil_dt_tp_def> defs(list->defs, list->defs + 8);
  const uint32_t blocks = view.blocks();

  std::mt19937 rng(kSeed);
  Damage damage{&view, &rng};
  const char kFormatBytes[] = "%%%%dsupxXPeil{}ipv4ipv6mac *$.-#0123456789";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::memcpy(view.area(), area.data(), area.size());
    std::copy(defs.begin(), defs.end(), list->defs);
    const int hits = 1 + static_cast<int>(rng() % 8);
    for (int h = 0; h < hits; ++h) {
      const uint32_t r = static_cast<uint32_t>(rng());
      switch (rng() % 6) {
        case 0:  // a control word of any state and count
          view.set_word(view.control_offset(r % blocks), static_cast<uint32_t>(rng()));
          break;
        case 1:  // a plausible control word: what a writer could leave
          view.set_word(view.control_offset(r % blocks),
                        ((rng() % 18) << 24) | ((rng() % 3) << 16) | (r & 0xFFFF));
          break;
        case 2:  // bytes of the blocks (record headers and data)
          view.block(0)[r % (blocks * 64)] = static_cast<unsigned char>(rng());
          break;
        case 3: {  // the header's cursor, clear time or block count
          static const uint32_t fields[] = {off::kCursor, off::kClearSec, off::kBlocks};
          view.set_word(fields[r % 3], r % 3 == 2 ? static_cast<uint32_t>(rng() % 300)
                                                  : static_cast<uint32_t>(rng()));
          break;
        }
        case 4: {  // a definition's head
          auto *head = reinterpret_cast<unsigned char *>(&list->defs[r % 6]);
          head[rng() % 16] = static_cast<unsigned char>(rng());
          break;
        }
        default:  // a definition's format text
          list->defs[r % 6].format[rng() % 128] = kFormatBytes[rng() % (sizeof kFormatBytes - 1)];
          break;
      }
    }
    testing::internal::CaptureStdout();
    zil::fuzz::read_everything("m", move_cursor, &damage);
    testing::internal::GetCapturedStdout();
  }
  std::memcpy(view.area(), area.data(), area.size());
}

}  // namespace
