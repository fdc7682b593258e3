/*
 * Exercises the shared-memory calls against real objects under /dev/shm: size rounding, plain
 * open, open behind a versioned header, unlink, and a mutex and condition variable shared between
 * processes. Single-process tests open a name, check code, size and contents, then close and
 * unlink, because an object outlives its handles and would be found by a later open of the same
 * name. The racing tests go through race(), which holds child processes on a pipe, lets them go
 * together and turns what they saw into small integers for the parent to judge.
 */
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <vector>

#include "zil_testing.h"

namespace {

constexpr uint32_t kVersion = 0x5AFE0001;

// Exists when the object of this process's root is present.
bool object_exists(const std::string &name) {
  // Root and name are joined without a separator, so the root has to bring the slashes itself.
  // F_OK asks for existence alone, not for access rights.
  return access(("/dev/shm" + zil::test::shm_root() + name).c_str(), F_OK) == 0;
}

using zil::test::spawn;
using zil::test::verdict;

// Start processes children that all run body at once, released together
// through a pipe; returns their verdicts (2 when a child missed the start).
// A body that takes an int is given the child's index.
constexpr int kProcesses = 6;
// The children are started before the first byte is written, so a child that comes up early blocks
// in read() until the others exist too.
template <class Body>
std::vector<int> race(Body body, int processes = kProcesses) {
  int start[2];
  // An empty result means the race did not take place; callers notice because they compare the
  // size or the whole vector.
  if (pipe(start) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i)
    children.push_back(spawn([&] {
      char go;
      if (read(start[0], &go, 1) != 1) return 2;
      // Decided at compile time, so a body without parameters never has to compile a call with an
      // index.
      if constexpr (std::is_invocable_v<Body, int>)
        return body(i);
      else
        return body();
    }));
  close(start[0]);
  // One byte per child: six children read one byte each, so six bytes let exactly these six go.
  const std::vector<char> go(static_cast<size_t>(processes));
  const bool released = write(start[1], go.data(), go.size()) == static_cast<ssize_t>(go.size());
  close(start[1]);
  std::vector<int> verdicts;
  // Verdicts are collected even after a failed release and dropped only afterwards, so the
  // children are still waited for.
  for (pid_t child : children) verdicts.push_back(verdict(child));
  if (!released) verdicts.clear();
  return verdicts;
}

}  // namespace

TEST(ShmRound, RoundsUpToTheWordSize) {
  struct Case {
    uint32_t n, by8, by4;
  };
  // 9 tells the two word sizes apart (16 against 12), 8 shows that an exact multiple stays as it
  // is, and 0 stays 0.
  const Case cases[] = {{0, 0, 0}, {1, 8, 4}, {5, 8, 8}, {8, 8, 8}, {9, 16, 12}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(zil_round64bit(c.n), c.by8);
    EXPECT_EQ(zil_round32bit(c.n), c.by4);
  }
}

TEST(ShmOpen, RefusesBadArgumentsAndLongNames) {
  zil_shm_hdl shm{};
  uint32_t existed = 0;
  EXPECT_EQ(zil_shm_open(nullptr, 64, &shm, &existed), uint32_t{EINVAL});
  EXPECT_EQ(zil_shm_open("x", 64, nullptr, &existed), uint32_t{EINVAL});
  EXPECT_EQ(zil_shm_open("x", 64, &shm, nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_shm_unlink(nullptr), uint32_t{EINVAL});

  // The limit counts the root prefix: root + name must stay below 128.
  const std::string fits(127 - zil::test::shm_root().size(), 'a');
  // With a root of 20 characters, for example, the name gets 107, which makes 127 together: the
  // longest that is accepted.
  EXPECT_EQ(zil_shm_open(fits.c_str(), 64, &shm, &existed), 0u);
  zil_shm_close(&shm);
  EXPECT_EQ(zil_shm_unlink(fits.c_str()), 0u);
  const std::string too_long = fits + "a";
  // One more character makes 128. Unlink has to apply the same limit as open.
  EXPECT_EQ(zil_shm_open(too_long.c_str(), 64, &shm, &existed), uint32_t{ENAMETOOLONG});
  EXPECT_EQ(zil_shm_unlink(too_long.c_str()), uint32_t{ENAMETOOLONG});
  EXPECT_EQ(zil_shm_safe_resize(), uint32_t{ENOSYS});
}

TEST(ShmOpen, NamesGetTheRootUnlessAbsolute) {
  zil_shm_hdl shm{};
  // Starts at 9 so that the 0 checked below must have been written by the call.
  uint32_t existed = 9;
  ASSERT_EQ(zil_shm_open("rooted", 4096, &shm, &existed), 0u);
  EXPECT_EQ(existed, 0u);
  EXPECT_TRUE(object_exists("rooted"));
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + zil::test::shm_root() + "rooted").c_str(), &st), 0);
  // A creation mode is cut by the umask: under 022, 0777 would end up as 0755. The full bits must
  // be there whatever the umask is.
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "any user's process may map it";
  zil_shm_close(&shm);
  EXPECT_EQ(shm.addr, nullptr);

  // This name already carries the root. Were the root put in front again, the object would land
  // elsewhere and the check for "absolute" would fail.
  const std::string absolute = zil::test::shm_root() + "absolute";
  ASSERT_EQ(zil_shm_open(absolute.c_str(), 4096, &shm, &existed), 0u);
  EXPECT_TRUE(object_exists("absolute"));
  zil_shm_close(&shm);
  EXPECT_EQ(zil_shm_unlink("rooted"), 0u);
  EXPECT_EQ(zil_shm_unlink(absolute.c_str()), 0u);
  // The first unlink removed the name, so a second one has to report that it is gone.
  EXPECT_EQ(zil_shm_unlink("rooted"), uint32_t{ENOENT});
}

TEST(ShmOpen, ExistingObjectKeepsItsSizeAndContents) {
  zil_shm_hdl a{}, b{};
  uint32_t existed = 0;
  // Size 0 means open only what exists, so an absent name is an error and must not leave an object
  // behind.
  EXPECT_EQ(zil_shm_open("absent", 0, &a, &existed), uint32_t{ENOENT});
  EXPECT_FALSE(object_exists("absent"));

  ASSERT_EQ(zil_shm_open("sized", 4096, &a, &existed), 0u);
  static_cast<char *>(a.addr)[100] = 'z';
  // Asking for more than the existing 4096 bytes is refused; the object is not grown.
  EXPECT_EQ(zil_shm_open("sized", 8192, &b, &existed), uint32_t{EINVAL});
  EXPECT_EQ(zil_shm_open_int("sized", 4096, &b, &existed, ZIL_SHM_EXCLUSIVE), uint32_t{EEXIST});
  // With size 0 the handle takes the object's own size, and the byte written through a must show
  // through b.
  ASSERT_EQ(zil_shm_open("sized", 0, &b, &existed), 0u);
  EXPECT_EQ(existed, 1u);
  EXPECT_EQ(b.size, 4096u);
  EXPECT_EQ(static_cast<char *>(b.addr)[100], 'z');
  zil_shm_close(&a);
  zil_shm_close(&b);
  zil_shm_unlink("sized");
}

TEST(ShmSafeOpen, RefusalsWithTheirCodes) {
  zil_shm_hdl shm{};
  EXPECT_EQ(zil_shm_safe_open("safe", ZIL_SHM_CREATE, 0, kVersion, nullptr, nullptr, 0, &shm),
            uint32_t{EINVAL});
  // Without the create flag an absent object is an error. The check after it covers both refusals:
  // neither may leave an object.
  EXPECT_EQ(zil_shm_safe_open("safe", 0, 64, kVersion, nullptr, nullptr, 0, &shm),
            uint32_t{ENOENT});
  EXPECT_FALSE(object_exists("safe"));

  ASSERT_EQ(zil_shm_safe_open("safe", ZIL_SHM_CREATE, 64, kVersion, nullptr, nullptr, 0, &shm), 0u);
  // The caller's data starts behind a 12-byte header, while size still reports the 64 bytes asked
  // for.
  EXPECT_EQ(shm.offset, 12u);
  EXPECT_EQ(shm.size, 64u);
  zil_shm_hdl other{};
  // Size 0 keeps the size out of the question, so the refusal can only come from the version.
  EXPECT_EQ(zil_shm_safe_open("safe", 0, 0, kVersion + 1, nullptr, nullptr, 0, &other),
            uint32_t{EFAULT});
  EXPECT_EQ(zil_shm_safe_open("safe", ZIL_SHM_CREATE | ZIL_SHM_EXCLUSIVE, 64, kVersion, nullptr,
                              nullptr, 0, &other),
            uint32_t{EEXIST});
  EXPECT_EQ(zil_shm_safe_open("safe", ZIL_SHM_CREATE | ZIL_SHM_EXACT_SIZE, 32, kVersion, nullptr,
                              nullptr, 0, &other),
            uint32_t{EINVAL});
  ASSERT_EQ(zil_shm_safe_open("safe", ZIL_SHM_EXACT_SIZE, 64, kVersion, nullptr, nullptr, 0, &other),
            0u);
  EXPECT_EQ(other.size, 64u);
  zil_shm_close(&other);
  zil_shm_close(&shm);
  zil_shm_unlink("safe");
}

TEST(ShmSafeOpen, FailedInitialiserUnlinksTheObject) {
  zil_shm_hdl shm{};
  // A nonzero result of the initialiser becomes the result of the open, here 5, and the half-made
  // object must not stay for others to find.
  auto fail = [](zil_shm_hdl *, void *) -> int32_t { return 5; };
  EXPECT_EQ(zil_shm_safe_open("fails", ZIL_SHM_CREATE, 64, kVersion, fail, nullptr, 0, &shm), 5u);
  EXPECT_FALSE(object_exists("fails"));
}

TEST(ShmSafeOpen, DamagedOrStuckHeadersDoNotHang) {
  // Another process left the object in a state that is no state, or died
  // while initialising it.
  struct Case {
    const char *what;
    uint32_t state;
    uint32_t retries;
    uint32_t want;
  };
  // The retry count matters for the initialising state, the one an opener waits on: after 3
  // retries it gives up with ETIMEDOUT.
  const Case cases[] = {
      {"unknown state word", 0x12345678, 0, EINVAL},
      {"initialiser died", ZIL_SHM_STATE_INITIALISING, 3, ETIMEDOUT},
      {"initialisation failed", ZIL_SHM_STATE_FAILED, 0, EFAULT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zil_shm_hdl raw{};
    uint32_t existed = 0;
    // Made with a plain open so that no header is filled in. 64 bytes plus the 12 of the header
    // satisfy the size check, which leaves the state word to decide.
    ASSERT_EQ(zil_shm_open("stuck", 64 + 12, &raw, &existed), 0u);
    static_cast<zil_shm_safe_hdr *>(raw.addr)->state = c.state;
    zil_shm_hdl shm{};
    EXPECT_EQ(zil_shm_safe_open("stuck", 0, 64, kVersion, nullptr, nullptr, c.retries, &shm), c.want);
    EXPECT_TRUE(object_exists("stuck")) << "an opener never unlinks";
    zil_shm_close(&raw);
    zil_shm_unlink("stuck");
  }
  // An object too small to hold the header is refused, not read past its end.
  zil_shm_hdl raw{}, shm{};
  uint32_t existed = 0;
  // 8 bytes are fewer than the 12 of the header.
  ASSERT_EQ(zil_shm_open("tiny", 8, &raw, &existed), 0u);
  EXPECT_EQ(zil_shm_safe_open("tiny", 0, 0, kVersion, nullptr, nullptr, 0, &shm), uint32_t{EINVAL});
  zil_shm_close(&raw);
  zil_shm_unlink("tiny");
}

TEST(ShmOpen, RacingProcessesCreateOnce) {
  // Of several processes opening one absent object with a size, exactly one
  // creates it; the others open that one.
  const std::vector<int> verdicts = race([] {
    zil_shm_hdl shm{};
    // 7 is neither 0 nor 1, so a flag left unwritten fails the parent's check.
    uint32_t existed = 7;
    // 3 marks a failure because 0 and 1 are taken by existed and 2 by race(). The size is checked
    // since a loser may arrive after the object is created but before it has its length.
    if (zil_shm_open("created-once", 4096, &shm, &existed) != 0 || shm.size != 4096) return 3;
    zil_shm_close(&shm);
    return static_cast<int>(existed);
  });
  ASSERT_EQ(verdicts.size(), size_t{kProcesses});
  int creators = 0;
  for (const int v : verdicts) {
    ASSERT_TRUE(v == 0 || v == 1) << "child failed with " << v;
    creators += v == 0;
  }
  EXPECT_EQ(creators, 1);
  zil_shm_unlink("created-once");
}

TEST(ShmSafeOpen, RacingProcessesInitialiseOnce) {
  // Every process counts its initialiser runs into the object itself; the
  // parent reads the total once all are done.
  auto init = [](zil_shm_hdl *view, void *) -> int32_t {
    // Atomic, because two initialisers running at once could lose a plain increment and hide the
    // very error looked for. A new object is zero-filled, so the count starts at 0.
    __atomic_add_fetch(static_cast<uint32_t *>(view->addr), 1u, __ATOMIC_SEQ_CST);
    return 0;
  };
  const std::vector<int> verdicts = race([&] {
    zil_shm_hdl shm{};
    if (zil_shm_safe_open("race", ZIL_SHM_CREATE, 64, kVersion, init, nullptr, 0, &shm) != 0)
      return 1;
    zil_shm_close(&shm);
    return 0;
  });
  EXPECT_EQ(verdicts, std::vector<int>(kProcesses, 0));

  zil_shm_hdl shm{};
  // Opened without the create flag and without an initialiser, so looking at the count cannot
  // change it.
  ASSERT_EQ(zil_shm_safe_open("race", 0, 64, kVersion, nullptr, nullptr, 0, &shm), 0u);
  EXPECT_EQ(*static_cast<uint32_t *>(shm.addr), 1u);
  zil_shm_close(&shm);
  zil_shm_unlink("race");
}

TEST(ShmSafeOpen, ObjectMadeReadyWithAnotherVersionStays) {
  // Two processes create one absent object, each with its own version. The
  // one that loses the creation may still win the initialisation; the
  // creator then finds a version it did not ask for, and must leave the
  // object that the other process made ready (and is using) in place.
  constexpr int kRounds = 200;
  // Indexed by the child's number: child 0 asks for kVersion, child 1 for kVersion + 1.
  constexpr uint32_t kVersions[] = {kVersion, kVersion + 1};
  // Who wins depends on timing, hence many rounds. Each ends with an unlink so that the next
  // starts from an absent object.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<int> verdicts = race(
        [&](int i) {
          zil_shm_hdl shm{};
          const uint32_t rc = zil_shm_safe_open("versions", ZIL_SHM_CREATE, 64, kVersions[i],
                                                nullptr, nullptr, 0, &shm);
          zil_shm_close(&shm);
          // 1 stands for a version mismatch, 3 for an unexpected error; 2 stays reserved for
          // race().
          return rc == 0 ? 0 : rc == EFAULT ? 1 : 3;
        },
        2);
    ASSERT_EQ(verdicts.size(), 2u);
    // Two zeros would mean a foreign version was accepted, two ones that nobody got the object.
    ASSERT_TRUE((verdicts == std::vector<int>{0, 1}) || (verdicts == std::vector<int>{1, 0}))
        << "verdicts " << verdicts[0] << ", " << verdicts[1];
    // Verdicts {1, 0}, for example, select kVersions[1], so the reopening below must ask for
    // kVersion + 1.
    const uint32_t winner = kVersions[verdicts[0] == 0 ? 0 : 1];
    ASSERT_TRUE(object_exists("versions"));
    zil_shm_hdl shm{};
    EXPECT_EQ(zil_shm_safe_open("versions", 0, 64, winner, nullptr, nullptr, 0, &shm), 0u)
        << "the object holds the winner's version";
    zil_shm_close(&shm);
    zil_shm_unlink("versions");
  }
}

TEST(ShmSync, SharedMutexAndCondvarWorkAcrossProcesses) {
  struct Shared {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t flag;
  };
  zil_shm_hdl shm{};
  uint32_t existed = 0;
  ASSERT_EQ(zil_shm_open("sync", sizeof(Shared), &shm, &existed), 0u);
  auto *shared = static_cast<Shared *>(shm.addr);
  ASSERT_EQ(zil_init_shared_mutex(&shared->mutex), 0u);
  ASSERT_EQ(zil_init_shared_condvar(&shared->cond), 0u);
  // Nobody holds the mutex here, so there is nothing to recover and the call must simply succeed.
  EXPECT_EQ(zil_revive_and_monitor_mutex(&shared->mutex), 0u);

  const pid_t child = spawn([shared] {
    pthread_mutex_lock(&shared->mutex);
    // Set under the mutex, so the parent cannot miss the signal between testing the flag and going
    // to sleep. If the child comes first, the parent finds 1 and does not wait at all.
    shared->flag = 1;
    pthread_cond_signal(&shared->cond);
    pthread_mutex_unlock(&shared->mutex);
    return 0;
  });
  pthread_mutex_lock(&shared->mutex);
  while (shared->flag == 0) pthread_cond_wait(&shared->cond, &shared->mutex);
  pthread_mutex_unlock(&shared->mutex);
  EXPECT_EQ(verdict(child), 0);
  zil_shm_close(&shm);
  zil_shm_unlink("sync");
}
