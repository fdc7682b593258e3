// Private to the host stand-ins (host/*.cpp): the calls a test has asked to
// fail through a control header, used up one call at a time from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace morv_host {

class FailCountdown {
 public:
  // The next n calls fail; 0 ends a pending failure.
  void arm(uint32_t n) { pending_.store(n, std::memory_order_relaxed); }

  // Whether this call is one of those to fail; it uses one up.
  bool take() {
    uint32_t pending = pending_.load(std::memory_order_relaxed);
    while (pending != 0 &&
           !pending_.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
    }
    return pending != 0;
  }

 private:
  std::atomic<uint32_t> pending_{0};
};

}  // namespace morv_host
