// Many writers on one buffer: threads and processes at once, with the ring
// going round many times; nothing torn, counters honest. And trace calls
// that meet a buffer another process never finished making.
#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::RingView;
namespace off = zil::test::dt_off;

constexpr uint32_t kThreads = 8;
constexpr uint32_t kProcesses = 2;
constexpr uint32_t kCalls = 20000;

// The payload of writer w's call i: its length varies so that records take
// one to three blocks, and its bytes say whose it is.
std::string payload(uint32_t writer, uint32_t i) {
  return std::string(1 + (writer * 31 + i * 7) % 150, static_cast<char>('a' + (writer + i) % 26));
}

zil_dt_tp_id g_site = ZIL_DT_TP_ID_NEW;  // one site shared by every thread

void writer(zil_dt_buffer_hdl *h, uint32_t id) {
  for (uint32_t i = 0; i < kCalls; ++i) {
    const std::string text = payload(id, i);
    _zil_dt_log_filter_adv(nullptr, h, 0, 0, 0, 0, 0, &g_site, "%u %u %s", id, i, text.c_str());
  }
}

TEST(DtConcurrency, ThreadsAndProcessesWriteOneBufferWithoutTearing) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "many", 0, 1000), 0u);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (uint32_t p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 0) _exit(1);  // the parent closes the pipe: go
      zil_dt_buffer_hdl *mine = nullptr;
      if (zil_dt_buffer_open(&mine, "many") != 0) _exit(2);
      writer(mine, kThreads + p);
      _exit(zil_dt_buffer_close(&mine) == 0 ? 0 : 3);
    }
    children.push_back(pid);
  }
  close(go[0]);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(writer, h, t);
  close(go[1]);
  for (auto &t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  RingView view("many");
  ASSERT_EQ(view.open_rc(), 0u);
  const uint64_t written =
      (uint64_t{view.word(off::kWrittenHi)} << 32) | view.word(off::kWrittenLo);
  const uint32_t dropped = view.word(off::kDropped);
  EXPECT_EQ(written + dropped, uint64_t{kCalls} * (kThreads + kProcesses));
  EXPECT_EQ(view.word(off::kCommitFailures), 0u);
  EXPECT_GT(view.word(off::kWraps), 10u);  // the ring went round many times

  // Every committed record is whole: its blocks, its length and its
  // payload agree with the writer and call it names.
  std::set<uint32_t> seqs;
  const auto records = view.committed();
  EXPECT_GT(records.size(), 10u);
  for (const auto &r : records) {
    ASSERT_GE(r.length, 9u);
    ASSERT_EQ(r.blocks, (24u + r.length + 63) / 64) << "block " << r.block;
    ASSERT_EQ(r.tp_id, g_site);
    uint32_t id, i;
    std::memcpy(&id, r.data.data(), 4);
    std::memcpy(&i, r.data.data() + 4, 4);
    ASSERT_LT(id, kThreads + kProcesses);
    ASSERT_LT(i, kCalls);
    const std::string want = payload(id, i);
    ASSERT_EQ(r.length, 8 + want.size() + 1);
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(r.data.data() + 8)), want)
        << "writer " << id << " call " << i;
    EXPECT_TRUE(seqs.insert(r.seq).second) << "sequence " << r.seq << " twice";
  }
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
}

// A definition of no arguments with this text.
zil_dt_tp_def definition(const std::string &text) {
  zil_dt_tp_def def{};
  def.length = static_cast<uint32_t>(text.size());
  std::memcpy(def.format, text.data(), text.size());
  return def;
}

// Claimers enter definitions (some of them the same in every thread),
// writers register sites and trace through them (two threads per site, each
// with its own copy of the format), and readers scan the list as a tool
// would, published entries and entries still being claimed alike.
TEST(DtConcurrency, ListReadersRaceClaimersAndWriters) {
  constexpr uint32_t kClaimers = 4, kPerClaimer = 150, kCommonEvery = 10;
  constexpr uint32_t kWriters = 2, kSites = 40, kReaders = 3;
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "race", 0, 1000), 0u);
  zil_dt_tp_list *list = zil_dt_tp_list_get();
  ASSERT_NE(list, nullptr);

  std::atomic<uint32_t> running{kClaimers + kWriters};
  std::vector<std::vector<int32_t>> own(kClaimers), common(kClaimers);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kClaimers; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerClaimer; ++i) {
        const zil_dt_tp_def mine = definition("claimer " + std::to_string(t) + " entry " + std::to_string(i));
        own[t].push_back(zil_dt_add_tp_to_list(&mine));
        if (i % kCommonEvery == 0) {
          const zil_dt_tp_def shared = definition("common " + std::to_string(i));
          common[t].push_back(zil_dt_add_tp_to_list(&shared));
        }
      }
      running.fetch_sub(1);
    });
  std::vector<zil_dt_tp_id> sites(kSites, ZIL_DT_TP_ID_NEW);
  std::atomic<uint32_t> write_failures{0};
  for (uint32_t t = 0; t < kWriters; ++t)
    threads.emplace_back([&] {
      for (uint32_t round = 0; round < 3; ++round)
        for (uint32_t i = 0; i < kSites; ++i) {
          const std::string format = "site " + std::to_string(i) + " %u";
          if (zil::test::trace(h, &sites[i], format.c_str(), round) != 0) write_failures.fetch_add(1);
        }
      running.fetch_sub(1);
    });
  std::atomic<uint32_t> unsound{0}, scans{0};
  for (uint32_t r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      do {
        const uint32_t end = __atomic_load_n(&list->completed, __ATOMIC_ACQUIRE) + 8;
        for (uint32_t id = 0; id < end && id < ZIL_DT_TP_CAPACITY; ++id) {
          zil_dt_check_int_tp(&list->defs[id]);  // maybe half claimed: only not torn
          const zil_dt_tp_def *def = zil_dt_get_int_tp(list, id);
          if (!def) continue;
          // The length word only atomically: a claimer that lost the race
          // for this entry still writes it with its failed compare-and-swap.
          const uint32_t length = __atomic_load_n(&def->length, __ATOMIC_ACQUIRE);
          if (zil_dt_check_int_tp(def) != 1 || strnlen(def->format, sizeof def->format) != length)
            unsound.fetch_add(1);
        }
        scans.fetch_add(1);
      } while (running.load() > 0);
    });
  for (auto &t : threads) t.join();

  EXPECT_EQ(unsound.load(), 0u);
  EXPECT_GT(scans.load(), 0u);
  EXPECT_EQ(write_failures.load(), 0u);
  std::set<int32_t> seen;
  for (uint32_t t = 0; t < kClaimers; ++t) {
    for (int32_t id : own[t]) EXPECT_TRUE(id >= 0 && seen.insert(id).second) << id;
    EXPECT_EQ(common[t], common[0]);  // one entry per text, whoever entered it first
  }
  for (int32_t id : common[0]) EXPECT_TRUE(seen.insert(id).second) << id;
  for (zil_dt_tp_id site : sites) EXPECT_TRUE(site < ZIL_DT_TP_CAPACITY && seen.insert(site).second);
  // A claimer waits only a bounded while for another's copy of the same text
  // to settle; under load it gives up and enters a second copy, which no
  // caller is handed. Every entry nobody holds must be such a copy.
  const uint32_t completed = __atomic_load_n(&list->completed, __ATOMIC_ACQUIRE);
  EXPECT_GE(completed, seen.size());
  const auto text = [&](uint32_t id) {
    const zil_dt_tp_def &def = list->defs[id];
    return std::string(def.format, strnlen(def.format, sizeof def.format));
  };
  std::set<std::string> texts;
  for (int32_t id : seen) texts.insert(text(static_cast<uint32_t>(id)));
  for (uint32_t id = 0; id < completed && id < ZIL_DT_TP_CAPACITY; ++id) {
    if (seen.count(static_cast<int32_t>(id)) == 0) {
      EXPECT_EQ(texts.count(text(id)), 1u) << "entry " << id << " held by nobody";
    }
  }
  RingView view("race");
  EXPECT_EQ(view.word(off::kWrittenLo), kWriters * 3 * kSites);
  EXPECT_EQ(view.word(off::kDropped), 0u);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
}

TEST(DtConcurrency, BufferThatNeverBecomesReadyDoesNotHangTraceCalls) {
  // A creator died while initialising: the safe header stays "initialising".
  zil_shm_hdl shm{};
  uint32_t existed = 0;
  ASSERT_EQ(zil_shm_open("stuck.zdt", 12 + zil_dt_buffer_get_size(128), &shm, &existed), 0u);
  zil_shm_safe_hdr *hdr = static_cast<zil_shm_safe_hdr *>(shm.addr);
  hdr->state = ZIL_SHM_STATE_INITIALISING;
  zil_dt_buffer_hdl *h = nullptr;
  EXPECT_EQ(zil_dt_buffer_init(&h, "stuck", 0, 1000), uint32_t{ETIMEDOUT});
  EXPECT_EQ(h, nullptr);
  zil_shm_close(&shm);
}

}  // namespace
