// The process walk: keys chained from each answer with the partition in the
// key, records as the host gave them (pids sign-extended, freed memory
// wrapping in 64 bits, texts cut to 63 characters), and its getters and
// cleanup.
#include <cerrno>

#include "sysinfo_host.h"

namespace zil::test::sysinfo {
namespace {

// Runs the process-list call against the scripted host and compares both the records returned and
// the requests sent with what the host was given. A test fills host_.processes or replaces the
// process script, calls into list_, and reads the result through records(), u64() and text(). The
// call overwrites list_, so a list already held there has to be cleaned up before the next call.
ZIL_TEST_SUITE_KEEPS(SysinfoProcess, mem_bit(ZIL_MEM_ZDT));

class SysinfoProcess : public SysinfoTest {
 protected:
  void TearDown() override {
    // Has to come before the base TearDown, whose memory balance would count a list still held. A
    // null list is accepted with 0, so tests that got none pass too.
    EXPECT_EQ(zil_sysinfo_cleanup_process_list(&list_), 0u);
    host_vesp_set_kcx(0);
    SysinfoTest::TearDown();
  }
  // The pointers are borrowed from list_ and end with its cleanup. A null list gives an empty
  // vector, so callers check the size or use at(0), which throws on one.
  std::vector<const zil_sysinfo_process *> records() const {
    std::vector<const zil_sysinfo_process *> out;
    for (zil_list_elem *e = list_ ? list_->head : nullptr; e; e = e->next)
      out.push_back(static_cast<const zil_sysinfo_process *>(e->data));
    return out;
  }
  zil_list *list_ = nullptr;
};

uint64_t u64(uint32_t (*get)(const zil_sysinfo_process *, uint64_t *),
             const zil_sysinfo_process *p) {
  // A start value no test expects, so a getter that returns 0 without writing is noticed.
  uint64_t v = 0xDEAD;
  EXPECT_EQ(get(p, &v), 0u);
  return v;
}

std::string text(uint32_t (*get)(const zil_sysinfo_process *, const char **),
                 const zil_sysinfo_process *p) {
  const char *t = nullptr;
  EXPECT_EQ(get(p, &t), 0u);
  return t ? t : "<null>";
}

TEST_F(SysinfoProcess, TheWalkChainsKeysAndKeepsWhatTheHostSaid) {
  host_vesp_set_kcx(0x00070003u);  // partition 3
  // 64 characters fill the name's room, bytes 80 to 143, so no terminator arrives and the copy
  // must cut at 63.
  const std::string long_name(64, 'n');
  host_.processes = {
      {0x11, 100, 4000, 1000, 3000, "init", "1.5", "2.5", "3.5"},
      {0x22, 0xFFFFFFFEu, 10, 20, 5, long_name, "", "", ""},  // pid -2; used above the figure
  };
  uint32_t used = 0;
  ASSERT_EQ(zil_sysinfo_get_process_list(0, 60, &list_, &used), 0u);
  EXPECT_EQ(used, 60u);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(u64(zil_sysinfo_get_process_id, recs[0]), 100u);
  EXPECT_EQ(u64(zil_sysinfo_get_process_allocated_memory, recs[0]), 4000u);
  EXPECT_EQ(u64(zil_sysinfo_get_process_used_memory, recs[0]), 1000u);
  EXPECT_EQ(u64(zil_sysinfo_get_process_freed_memory, recs[0]), 2000u);
  EXPECT_EQ(text(zil_sysinfo_get_process_cpu_utilization, recs[0]), "2.5");
  EXPECT_EQ(text(zil_sysinfo_get_process_name, recs[0]), "init");
  EXPECT_EQ(u64(zil_sysinfo_get_process_id, recs[1]), 0xFFFFFFFFFFFFFFFEull);
  // Freed is total less used: 5 - 20 wraps to 2^64 - 15 and is not clamped to 0.
  EXPECT_EQ(u64(zil_sysinfo_get_process_freed_memory, recs[1]), uint64_t{5} - 20u);
  EXPECT_EQ(text(zil_sysinfo_get_process_name, recs[1]), long_name.substr(0, 63));

  // Three requests: (0, 0), then each answer's first two words; the
  // partition in every key.
  const std::vector<Bytes> reqs = host_.process_requests();
  // Two records cost three requests: the third gets the failed status past the table's end, which
  // ends the walk but leaves the result 0 because records had come.
  ASSERT_EQ(reqs.size(), 3u);
  const uint32_t keys[3][2] = {{0, 0}, {0x11, 100}, {0x22, 0xFFFFFFFEu}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(reqs[i].size(), kHeader + 80);
    EXPECT_EQ(get32(reqs[i], 0), 2u);   // operation
    EXPECT_EQ(get32(reqs[i], 4), 80u);  // payload length
    EXPECT_EQ(get32(reqs[i], kHeader), keys[i][0]);
    EXPECT_EQ(get32(reqs[i], kHeader + 4), keys[i][1]);
    EXPECT_EQ(get32(reqs[i], kHeader + 8), 1u);
    EXPECT_EQ(get32(reqs[i], kHeader + 12), 3u);
    // Four words of the 80-byte key are in use, 16 bytes; the other 64 must go out as zeros.
    EXPECT_EQ(Bytes(reqs[i].begin() + kHeader + 16, reqs[i].end()), Bytes(64));
  }
}

TEST_F(SysinfoProcess, TheIntervalPicksTheText) {
  host_.processes = {{1, 1, 0, 0, 0, "p", "five", "sixty", "300s"}};
  struct Case {
    int32_t interval;
    const char *cpu;
    uint32_t used;
  };
  // A negative interval picks no text and reports 0. An interval of 0 takes the 5-second text, and
  // 299, not yet 300, falls back to the 60-second one.
  const Case cases[] = {{-1, "", 0}, {0, "five", 5}, {299, "sixty", 60}, {300, "300s", 300}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.interval);
    uint32_t used = 99;
    ASSERT_EQ(zil_sysinfo_get_process_list(0, c.interval, &list_, &used), 0u);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(text(zil_sysinfo_get_process_cpu_utilization, records().at(0)), c.cpu);
    EXPECT_EQ(zil_sysinfo_cleanup_process_list(&list_), 0u);
  }
}

TEST_F(SysinfoProcess, UnterminatedTextsStopAtTheEndOfWhatCame) {
  host_.script_process([](const Bytes &req, Bytes *r) {
    if (get32(req, kHeader) != 0) return false;
    Bytes data(kProcessSize, 'x');  // no terminator anywhere
    put32(data, 0, 1);
    *r = response(data);
    return true;
  });
  uint32_t used = 0;
  ASSERT_EQ(zil_sysinfo_get_process_list(0, 300, &list_, &used), 0u);
  EXPECT_EQ(text(zil_sysinfo_get_process_name, records().at(0)), std::string(63, 'x'));
  // The text for 300 is the last field, bytes 160 to 167 of 168, so the copy must stop after 8
  // characters without a terminator.
  EXPECT_EQ(text(zil_sysinfo_get_process_cpu_utilization, records().at(0)), std::string(8, 'x'));
}

TEST_F(SysinfoProcess, NoAnswerGives2AndANullList) {
  list_ = reinterpret_cast<zil_list *>(&list_);  // a value the call must replace
  uint32_t used = 0;
  EXPECT_EQ(zil_sysinfo_get_process_list(0, 5, &list_, &used), 2u);  // a failed status
  EXPECT_EQ(list_, nullptr);
  host_.script_process([](const Bytes &, Bytes *) { return false; });  // silence
  list_ = reinterpret_cast<zil_list *>(&list_);
  // Silence carries no status, so the 2 here is the call's own code and not one passed on from the
  // host.
  EXPECT_EQ(zil_sysinfo_get_process_list(0, 5, &list_, &used), 2u);
  EXPECT_EQ(list_, nullptr);
  // A short first answer is a failed request, so an empty walk too.
  host_.script_process([](const Bytes &, Bytes *r) {
    *r = response(Bytes(kProcessSize - 1));
    return true;
  });
  EXPECT_EQ(zil_sysinfo_get_process_list(0, 5, &list_, &used), 2u);
  EXPECT_EQ(list_, nullptr);
}

TEST_F(SysinfoProcess, AHostThatNeverEndsTheWalkIsCut) {
  // Every answer has the key (1, 1) whatever was asked, so the walk never meets an end. It stops
  // at 65536 records and still succeeds with what it gathered.
  host_.script_process([](const Bytes &, Bytes *r) {
    *r = response(process_data({1, 1, 0, 0, 0, "same", "", "", ""}));
    return true;
  });
  uint32_t used = 0;
  ASSERT_EQ(zil_sysinfo_get_process_list(0, 5, &list_, &used), 0u);
  EXPECT_EQ(list_->count, 65536u);
}

TEST_F(SysinfoProcess, GettersAndCleanupRefuseWhatIsNotTheirs) {
  host_.processes = {{1, 1, 0, 0, 0, "p", "", "", ""}};
  uint32_t used = 0;
  EXPECT_EQ(zil_sysinfo_get_process_list(0, 5, nullptr, &used), 22u);
  EXPECT_EQ(zil_sysinfo_get_process_list(0, 5, &list_, nullptr), 22u);
  EXPECT_EQ(binds(), 0u);
  ASSERT_EQ(zil_sysinfo_get_process_list(0, 5, &list_, &used), 0u);
  const zil_sysinfo_process *rec = records().at(0);
  uint64_t v = 0;
  const char *t = nullptr;
  EXPECT_EQ(zil_sysinfo_get_process_id(nullptr, &v), 22u);
  EXPECT_EQ(zil_sysinfo_get_process_id(rec, nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_get_process_name(nullptr, &t), 22u);
  EXPECT_EQ(zil_sysinfo_get_process_cpu_utilization(rec, nullptr), 22u);
  // A FRU record (another magic) is not a process record.
  alignas(8) unsigned char other[sizeof(uint64_t) * 4 + 8] = {};
  const uint32_t fru_magic = 0xC2050F20u;
  std::memcpy(other + 32, &fru_magic, 4);
  const auto *wrong = reinterpret_cast<const zil_sysinfo_process *>(other);
  EXPECT_EQ(zil_sysinfo_get_process_used_memory(wrong, &v), 22u);
  EXPECT_EQ(zil_sysinfo_cleanup_process_list(nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_cleanup_process_list(&list_), 0u);
  EXPECT_EQ(list_, nullptr);
  // A null argument is refused, but a pointer to a null list is accepted, so cleaning up twice
  // works; TearDown depends on that.
  EXPECT_EQ(zil_sysinfo_cleanup_process_list(&list_), 0u);
}

}  // namespace
}  // namespace zil::test::sysinfo
