// The one main of every test program. Each test runs in a process of its
// own, as under ctest: a program started with one test selected (ctest runs
// each test so) runs it here; with more selected, each one runs in a forked
// child and a summary follows. Every test process gets its own
// shared-memory prefix, starts with nothing under it (a process that had
// the same pid before may have crashed) and leaves nothing behind; a
// child's objects are removed again once it is reaped, in case it crashed.
// Memory balance is checked around every test (zil_testing.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zil/zil_ppm.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zil_testing.h"

namespace {

// The full names of the tests that the flags select, in the order a run
// would take them: gtest's own filter and sharding, applied by a listing
// run whose output is dropped.
std::vector<std::string> selected_tests() {
  const std::string output = GTEST_FLAG_GET(output);
  GTEST_FLAG_SET(output, "");
  GTEST_FLAG_SET(list_tests, true);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  [[maybe_unused]] const int listed = RUN_ALL_TESTS();
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  GTEST_FLAG_SET(list_tests, false);
  GTEST_FLAG_SET(output, output);

  std::vector<std::string> names;
  const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite &suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo &info = *suite.GetTestInfo(t);
      if (info.should_run())
        names.push_back(std::string(info.test_suite_name()) + "." + info.name());
    }
  }
  return names;
}

// Run the selected tests in this process.
int run_here() {
  zil::test::remove_shm_objects();
  zil_ppm_set_string("zil.shm.root", zil::test::shm_root().c_str());
  testing::UnitTest::GetInstance()->listeners().Append(zil::test::make_memory_balance_listener());
  const int result = RUN_ALL_TESTS();
  zil::test::remove_shm_objects();
  return result;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Run each test in a forked child of its own, one after the other.
int run_each_in_a_child(const std::vector<std::string> &names) {
  std::vector<std::string> failed;
  for (const std::string &name : names) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      // The parent chose this test, shard included.
      unsetenv("GTEST_TOTAL_SHARDS");
      unsetenv("GTEST_SHARD_INDEX");
      GTEST_FLAG_SET(filter, name);
      std::exit(run_here());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    zil::test::remove_shm_objects(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed.push_back(name + " (" + how_it_ended(status) + ")");
  }
  std::printf("[==========] %zu tests ran, each in a process of its own.\n", names.size());
  std::printf("[  PASSED  ] %zu tests.\n", names.size() - failed.size());
  if (!failed.empty()) {
    std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
    for (const std::string &f : failed) std::printf("[  FAILED  ] %s\n", f.c_str());
  }
  std::fflush(stdout);
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing (gtest_discover_tests reads it) touches nothing else.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const std::vector<std::string> names = selected_tests();
  return names.size() > 1 ? run_each_in_a_child(names) : run_here();
}
