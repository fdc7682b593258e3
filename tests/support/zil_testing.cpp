/*
 * Gives each test process a shared-memory prefix built from its pid, reads a child's result, and
 * checks that a test returns the library blocks it took. Suites register the memory types they may
 * keep in a map during static initialisation. A gtest listener counts blocks as a test starts,
 * fixtures may move that baseline through the listener's static pointer, and the counts are
 * compared again once the test has ended.
 */
#include "zil_testing.h"

#include <dirent.h>
#include <morv/host_ctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zil/zil_cerr.h>

#include <cstring>
#include <map>
#include <sstream>

namespace zil::test {

// The closing dot keeps the prefix of pid 12 from matching the objects of pid 123.
std::string shm_root(pid_t pid) { return "/zil-test." + std::to_string(pid) + "."; }

void remove_shm_objects(pid_t pid) {
  // POSIX shared-memory objects appear in /dev/shm without the leading '/'.
  const std::string prefix = shm_root(pid).substr(1);
  DIR *dir = opendir("/dev/shm");
  if (!dir) return;
  while (const dirent *entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
      shm_unlink(("/" + std::string(entry->d_name)).c_str());
  }
  closedir(dir);
}

int verdict(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::array<int64_t, ZIL_MEM_TYPE_COUNT> library_blocks() {
  std::array<int64_t, ZIL_MEM_TYPE_COUNT> blocks{};
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type)
    blocks[type] = host_quillo_blocks(ZIL_MEM_LIBRARY_ID, type);
  return blocks;
}

namespace {

// Made on first use, because suites in other source files register during static initialisation,
// whose order across files is not fixed.
std::map<std::string, uint32_t> &kept_by_suite() {
  static std::map<std::string, uint32_t> kept;
  return kept;
}

// "Prefix/Suite" of an instantiated suite and "Suite/3" of a typed one
// are both "Suite".
std::string plain_suite_name(std::string name) {
  // The part before the slash is dropped unless it is a registered suite: "Prefix/DmPool" becomes
  // "DmPool", while "DmPool/3" is left for the next step to cut. An unregistered "Suite/3" ends as
  // "3", which finds no entry, so every type is counted.
  if (const size_t slash = name.find('/'); slash != std::string::npos &&
                                           kept_by_suite().count(name.substr(0, slash)) == 0)
    name.erase(0, slash + 1);
  if (const size_t slash = name.find('/'); slash != std::string::npos) name.erase(slash);
  return name;
}

// The names of zil_mem_type, for the reports.
constexpr const char *kTypeNames[ZIL_MEM_TYPE_COUNT] = {
    "ZIL_MEM_BASE", "ZIL_MEM_UTILS", "ZIL_MEM_ZDM",  "ZIL_MEM_ZDT",  "ZIL_MEM_TIMER", "ZIL_MEM_IPC",
    "ZIL_MEM_INTF", "ZIL_MEM_PAK",   "ZIL_MEM_VRF",  "ZIL_MEM_ADDR", "ZIL_MEM_THREAD", "ZIL_MEM_HA",
    "ZIL_MEM_TEST", "ZIL_MEM_RTG",   "ZIL_MEM_ASYNC", "ZIL_MEM_PLC"};

// How long blocks that ending threads give back may take to return before
// the test has left them out.
constexpr auto kSettleBound = std::chrono::seconds(10);

class MemoryBalanceListener : public testing::EmptyTestEventListener {
 public:
  // Set only between the start and the end of a test, so a restart outside one has no effect.
  static MemoryBalanceListener *current;

  void restart(uint32_t uncounted) {
    start_ = library_blocks();
    // Added to the set, so the types the suite registered stay left out.
    uncounted_ |= uncounted;
  }

 private:
  void OnTestStart(const testing::TestInfo &info) override {
    current = this;
    const auto kept = kept_by_suite().find(plain_suite_name(info.test_suite_name()));
    uncounted_ = kept == kept_by_suite().end() ? 0 : kept->second;
    start_ = library_blocks();
  }

  void OnTestEnd(const testing::TestInfo &info) override {
    current = nullptr;
    // A failed assertion may have returned before the test released its blocks, so a difference
    // would say nothing new.
    if (info.result()->Failed()) return;
    const auto balanced = [&] {
      const auto now = library_blocks();
      for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type)
        if ((uncounted_ & (1u << type)) == 0 && now[type] != start_[type]) return false;
      return true;
    };
    // The wait ends as soon as the counts match; only a test that stays out of balance takes the
    // full bound.
    const auto give_up = std::chrono::steady_clock::now() + kSettleBound;
    while (!balanced() && std::chrono::steady_clock::now() < give_up) sched_yield();
    // Counted afresh, so a block that came back after the last look is not reported.
    const auto now = library_blocks();
    for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type) {
      if ((uncounted_ & (1u << type)) != 0 || now[type] == start_[type]) continue;
      ADD_FAILURE() << "memory type " << kTypeNames[type] << ": " << start_[type]
                    << " blocks out when the test began, " << now[type]
                    << " when it ended (a suite that keeps process-lifetime blocks of this type"
                    << " names it with ZIL_TEST_SUITE_KEEPS)";
    }
  }

  std::array<int64_t, ZIL_MEM_TYPE_COUNT> start_{};
  uint32_t uncounted_ = 0;
};

MemoryBalanceListener *MemoryBalanceListener::current = nullptr;

}  // namespace

bool keep_memory_types(const char *suite, uint32_t types) {
  // Types add up when a suite is named more than once. The return value exists only to initialise
  // the macro's static constant.
  kept_by_suite()[suite] |= types;
  return true;
}

testing::TestEventListener *make_memory_balance_listener() { return new MemoryBalanceListener; }

void restart_memory_balance(uint32_t uncounted_types) {
  if (MemoryBalanceListener::current) MemoryBalanceListener::current->restart(uncounted_types);
}

void MemoryBalance::SetUp() { restart_memory_balance(uncounted_types_); }

void FamilyMemoryBalance::SetUp() {
  // Must come before the baseline is taken, or the thread's decode buffer would count as a block
  // the test kept.
  cerr_strerror(ZIL_ERR_BASE | 22u);
  MemoryBalance::SetUp();
}

}  // namespace zil::test
