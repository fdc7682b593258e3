// Behaviour across processes: run a body in a forked child and read its
// verdict back as the child's exit status.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace zil::test {

// Fork a child that runs body() and exits with what it returns (0 for
// success); returns the child's pid, or -1 when fork failed. The child ends
// with _exit: gtest's assertions do not reach the parent from there, so the
// body reports by its return value alone.
template <class Body>
pid_t spawn(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Reap a spawned child: its exit status, or -1 when it was killed by a
// signal or cannot be waited for.
int verdict(pid_t pid);

// spawn, then verdict.
template <class Body>
int in_child(Body body) {
  const pid_t pid = spawn(body);
  return pid < 0 ? -1 : verdict(pid);
}

}  // namespace zil::test
