// Private to the timer wheel and the managed timers: guards that let a
// dispatch-timer handler find out whether its owner (a wheel, a tree) still
// exists, and let the owner's destroy wait for handlers already running.
//
// A dispatch manager looks up a timer's handler and context under its lock
// and calls the handler after letting the lock go, so a handler can start
// after its owner has deregistered the timer and freed its memory. The
// owner therefore hands the dispatch manager a key, never its address:
//
//   owner->guard_key = zil::hguard::enroll(&owner->guard);   // before registering
//   ... zil_dm_timer_register(dm, &t, handler, zil::hguard::ctx_of(key)) ...
//
//   void handler(zdmh, zil_dm_timer, void *ctx) {
//     zil::hguard::Visit visit(ctx);         // registers this run
//     Owner *o = visit.owner<Owner>();       // nullptr: the owner is gone
//     if (!o) return;
//     ...                                     // o stays valid for the visit
//   }
//
//   // destroy, after deregistering the timer:
//   zil::hguard::withdraw(&owner->guard);    // waits for visits of other threads
//
// withdraw called on a thread that is itself inside a visit of that owner
// (a callback destroying its own owner) does not wait for that visit; the
// visit then reads as gone (Visit::gone), and the handler must not touch the
// owner again once its callback returns.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace zil::hguard {

// Embedded in the owner; all fields belong to this facility.
struct Entry {
  Entry *next = nullptr;
  Entry *prev = nullptr;
  void *owner = nullptr;
  uintptr_t key = 0;
  uint32_t running = 0;  // visits under way on any thread
};

// Register owner under a new key (never 0); returns the key.
uintptr_t enroll(Entry *entry, void *owner);

// The context to register a dispatch timer with, for a key.
inline void *ctx_of(uintptr_t key) { return reinterpret_cast<void *>(key); }

// Remove the entry: later visits find nothing. Waits until no visit of
// another thread is under way; a no-op for an entry never enrolled.
void withdraw(Entry *entry);

class Visit {
 public:
  explicit Visit(void *ctx);
  ~Visit();
  Visit(const Visit &) = delete;
  Visit &operator=(const Visit &) = delete;

  // The owner, or nullptr when it was withdrawn before the visit began.
  template <typename Owner>
  Owner *owner() const {
    return static_cast<Owner *>(owner_);
  }
  // True once the owner was withdrawn by this thread during the visit.
  bool gone() const { return gone_; }

 private:
  friend void withdraw(Entry *entry);
  Entry *entry_ = nullptr;
  void *owner_ = nullptr;
  Visit *outer_ = nullptr;  // this thread's enclosing visit
  bool gone_ = false;
};

}  // namespace zil::hguard
