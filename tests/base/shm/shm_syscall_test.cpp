// Safe opens against staged system calls: shm_open and close below take the
// place of the C library's for libzil too. They pass through unless a child
// process is given a part, where they hold it at one step of its open until
// the other child has reached another, so that an interleaving that a race
// shows only now and then happens every time.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zil/zil_shm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "zil_testing.h"

namespace {

constexpr uint32_t kCreatorVersion = 0x5AFE0001;
constexpr uint32_t kOpenerVersion = 0x5AFE0002;

enum class Part { kNone, kCreator, kOpener };

struct Staging {
  Part part = Part::kNone;
  int signal_fd = -1;  // written once when this child reached its step
  int wait_fd = -1;    // read once before this child goes past its step
  int object_fd = -1;  // the creator's descriptor of the object it created
  bool held = false;   // the step was taken
};

Staging g;

void hold_at_step() {
  g.held = true;
  const char byte = 1;
  char got;
  if (write(g.signal_fd, &byte, 1) != 1 || read(g.wait_fd, &got, 1) != 1) _exit(4);
}

using ShmOpenFn = int (*)(const char *, int, mode_t);
using CloseFn = int (*)(int);

}  // namespace

// The opener is held after its first look found no object, until the
// creator has made and sized it: the opener then loses the creation and
// opens the creator's object.
extern "C" int shm_open(const char *name, int flags, mode_t mode) {
  static const auto real = reinterpret_cast<ShmOpenFn>(dlsym(RTLD_NEXT, "shm_open"));
  const int fd = real(name, flags, mode);
  const int error = errno;
  if (g.part == Part::kOpener && !g.held && fd < 0 && error == ENOENT) hold_at_step();
  if (g.part == Part::kCreator && (flags & O_CREAT) && fd >= 0) g.object_fd = fd;
  errno = error;
  return fd;
}

// The creator is held once it has mapped its new object (the descriptor is
// closed then), before it looks at the header, until the opener has
// initialised the object with its own version.
extern "C" int close(int fd) {
  static const auto real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  const int rc = real(fd);
  if (g.part == Part::kCreator && !g.held && fd == g.object_fd) hold_at_step();
  return rc;
}

namespace {

pid_t start_child(Part part, int signal_fd, int wait_fd, uint32_t version, int go_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  g = Staging{part, signal_fd, wait_fd};
  char got;
  // The creator starts once the opener has found nothing.
  if (go_fd >= 0 && read(go_fd, &got, 1) != 1) _exit(4);
  zil_shm_hdl shm{};
  const uint32_t rc =
      zil_shm_safe_open("staged", ZIL_SHM_CREATE, 64, version, nullptr, nullptr, 0, &shm);
  zil_shm_close(&shm);
  // The opener's part ends with its open: let the creator go on.
  if (part == Part::kOpener) {
    const char byte = 1;
    if (write(signal_fd, &byte, 1) != 1) _exit(4);
  }
  _exit(!g.held ? 5 : rc == 0 ? 0 : rc == EFAULT ? 1 : 3);
}

int verdict(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShmSafeOpenStaged, CreatorLeavesTheObjectThatAnOpenerMadeReady) {
  // to_creator: the opener found nothing, then the opener is done;
  // to_opener: the creator has made and mapped the object.
  int to_creator[2], to_opener[2];
  ASSERT_EQ(pipe(to_creator), 0);
  ASSERT_EQ(pipe(to_opener), 0);
  const pid_t opener =
      start_child(Part::kOpener, to_creator[1], to_opener[0], kOpenerVersion, -1);
  const pid_t creator =
      start_child(Part::kCreator, to_opener[1], to_creator[0], kCreatorVersion, to_creator[0]);
  EXPECT_EQ(verdict(opener), 0) << "the opener initialised the object with its version";
  EXPECT_EQ(verdict(creator), 1) << "the creator found a version it did not ask for: 14";
  for (int fd : {to_creator[0], to_creator[1], to_opener[0], to_opener[1]}) close(fd);

  zil_shm_hdl shm{};
  EXPECT_EQ(zil_shm_safe_open("staged", 0, 64, kOpenerVersion, nullptr, nullptr, 0, &shm), 0u)
      << "the object is still there, with the opener's version";
  zil_shm_close(&shm);
  zil_shm_unlink("staged");
}

}  // namespace
