// Waiting in tests: for a condition, never for a time. Every wait is
// bounded, so that a fault shows as a failure instead of a hang.
#pragma once

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zil::test {

// How long a wait may take before the test has failed. It guards against
// hangs only; no test relies on it for its result.
constexpr auto kWaitBound = std::chrono::seconds(60);

// Poll pred() (yielding between polls) until it holds; false when the bound
// ran out. For conditions that nothing signals, such as memory that a
// detached thread gives back as it ends.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration bound = kWaitBound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    sched_yield();
  }
  return true;
}

// State shared with other threads, changed under its mutex and waited for
// until a predicate on it holds.
class Signal {
 public:
  // Block until pred() holds (checked after every update); false when the
  // bound ran out.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cond_.wait_for(hold, kWaitBound, pred);
  }
  // Run change() and wake the waiters, under the mutex: a waiter that sees
  // the change may destroy the Signal at once, so nothing touches it after
  // the mutex is released.
  template <class Change>
  void update(Change change) {
    std::lock_guard<std::mutex> hold(mutex_);
    change();
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
};

// A gate that opens once and stays open.
class Latch {
 public:
  void open() {
    signal_.update([&] { open_ = true; });
  }
  // Block until the latch is open; false when the bound ran out.
  bool wait() {
    return signal_.wait([&] { return open_; });
  }

 private:
  Signal signal_;
  bool open_ = false;
};

}  // namespace zil::test
