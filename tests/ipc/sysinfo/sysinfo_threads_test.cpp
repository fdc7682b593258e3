// Eight threads asking at once: each request has a queue of its own, so
// every caller gets its own answers and lists.
#include <thread>

#include "sysinfo_host.h"

namespace zil::test::sysinfo {
namespace {

// Holds eight threads at a latch, lets them go together, and has each run 50 rounds of CPU,
// memory, process and FRU calls against one host. The threads count failures, and the main thread
// judges them after the joins.
ZIL_TEST_SUITE_KEEPS(SysinfoThreads, mem_bit(ZIL_MEM_ZDT));

class SysinfoThreads : public SysinfoTest {};

TEST_F(SysinfoThreads, EightCallersAtOnceEachGetWholeAnswers) {
  // Set before the threads start, since the host reads these tables without a lock.
  host_.stats = Stats{1024, 512, 7, 8, 9};
  host_.processes = {{1, 10, 0, 0, 0, "a", "", "", ""}, {2, 20, 0, 0, 0, "b", "", "", ""}};
  host_.entities = {{1, true, "e", "", "", "", "", "", "", "SupSlot-2"}};
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  Latch start;
  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.wait();
      for (int i = 0; i < kCalls; ++i) {
        uint64_t v = 0;
        uint32_t used = 0;
        zil_list *list = nullptr;
        if (zil_sysinfo_get_system_cpu_utilization(0, 60, &v, &used) != 0 || v != 8) ++failures[t];
        if (zil_sysinfo_get_free_system_memory(0, &v) != 0 || v != 512u * 1024) ++failures[t];
        // A failed call settles the condition before the list, which may be null, is read.
        if (zil_sysinfo_get_process_list(0, 5, &list, &used) != 0 || list->count != 2)
          ++failures[t];
        zil_sysinfo_cleanup_process_list(&list);
        if (zil_sysinfo_get_fru_list(0, &list) != 0 || list->count != 1) ++failures[t];
        zil_sysinfo_cleanup_fru_list(&list);
      }
    });
  }
  start.open();
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zil::test::sysinfo
