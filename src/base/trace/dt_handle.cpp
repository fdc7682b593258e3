// The handle's reference protocol: users count themselves on their thread's
// line (or, for the few holders that leave elsewhere, in the lock word), an
// exclusive user (remap, resize, close) waits for them to leave, and a
// handle whose segment a resize replaced moves to the new one.
//
// A user raises its line, then looks at the exclusive bit; an exclusive user
// sets the bit, then adds up the lines. Both steps are sequentially
// consistent, so at least one side sees the other: either the user backs
// off or the exclusive user waits for it.
#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <sched.h>

#include <atomic>
#include <cerrno>

#include "dt_ring_int.h"

namespace zil::dt {
namespace {

constexpr uint32_t kExclusive = 1;
constexpr uint32_t kUser = 2;
constexpr uint32_t kSpinsPerYield = 1024;

uint32_t lock_load(const zil_dt_buffer_hdl *h) {
  return __atomic_load_n(&h->lock, __ATOMIC_ACQUIRE);
}

bool lock_cas(zil_dt_buffer_hdl *h, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(&h->lock, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// The calling thread's line, the same for every handle. Initial-exec: one
// small word of the static TLS block, read without a call per trace.
std::atomic<uint32_t> g_next_line{0};
thread_local uint32_t t_line __attribute__((tls_model("initial-exec"))) = kUserLines;

uint32_t *line_of(zil_dt_buffer_hdl *h) {
  if (t_line == kUserLines)
    t_line = g_next_line.fetch_add(1, std::memory_order_relaxed) % kUserLines;
  return &h->users[t_line * kUserLineWords];
}

// Users of the moment, on the lines and in the lock word.
uint32_t user_count(const zil_dt_buffer_hdl *h) {
  uint32_t users = __atomic_load_n(&h->lock, __ATOMIC_SEQ_CST) >> 1;
  for (uint32_t i = 0; i < kUserLines; ++i)
    users += __atomic_load_n(&h->users[i * kUserLineWords], __ATOMIC_SEQ_CST);
  return users;
}

}  // namespace

uint32_t acquire(zil_dt_buffer_hdl *h) {
  uint32_t *line = line_of(h);
  __atomic_add_fetch(line, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&h->lock, __ATOMIC_SEQ_CST) & kExclusive) {
    __atomic_sub_fetch(line, 1, __ATOMIC_RELEASE);
    return kHeld;
  }
  if (load(&header_of(h)->flags) & kFlagReplaced) {
    const int32_t rc = remap_held(h);
    if (rc != 0) {
      release(h);
      return rc == -1 ? kHeld : static_cast<uint32_t>(rc);
    }
  }
  return 0;
}

void release(zil_dt_buffer_hdl *h) {
  __atomic_sub_fetch(&h->users[t_line * kUserLineWords], 1, __ATOMIC_RELEASE);
}

bool take_word(zil_dt_buffer_hdl *h) {
  for (uint32_t word = lock_load(h);; word = lock_load(h)) {
    if (word & kExclusive) return false;
    if (lock_cas(h, word, word + kUser)) return true;
  }
}

void release_word(zil_dt_buffer_hdl *h) { __atomic_sub_fetch(&h->lock, kUser, __ATOMIC_ACQ_REL); }

int32_t lock_exclusive(zil_dt_buffer_hdl *h) {
  for (uint32_t word = lock_load(h);; word = lock_load(h)) {
    if (word & kExclusive) return -1;
    if (__atomic_compare_exchange_n(&h->lock, &word, word | kExclusive, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_ACQUIRE))
      break;
  }
  // Users are inside one trace call or control operation: they leave soon.
  for (uint64_t spins = 1; spins != 0; ++spins) {
    if (user_count(h) <= 1) return 0;
    if (spins % kSpinsPerYield == 0) sched_yield();
  }
  __atomic_and_fetch(&h->lock, ~kExclusive, __ATOMIC_ACQ_REL);
  return ETIME;
}

uint32_t unlock_exclusive(zil_dt_buffer_hdl *h) {
  const uint32_t word = lock_load(h);
  if (!(word & kExclusive) || !lock_cas(h, word, word & ~kExclusive)) {
    // Only users could have moved meanwhile: take the bit away regardless.
    __atomic_and_fetch(&h->lock, ~kExclusive, __ATOMIC_ACQ_REL);
    return EINTR;
  }
  return 0;
}

int32_t remap_held(zil_dt_buffer_hdl *h) {
  if (const int32_t rc = lock_exclusive(h)) return rc;
  // Another thread may have remapped while this one waited for the bit.
  if (!(load(&header_of(h)->flags) & kFlagReplaced)) {
    unlock_exclusive(h);
    return 0;
  }
  char name[kNameSize];
  header_name(header_of(h), name);
  zil_shm_hdl fresh = {};
  const uint32_t rc = buffer_map(&fresh, name, 0, 0, false);
  if (rc == 0) {
    zil_shm_close(&h->shm);
    h->shm = fresh;
  }
  const uint32_t unlock_rc = unlock_exclusive(h);
  return static_cast<int32_t>(rc != 0 ? rc : unlock_rc);
}

}  // namespace zil::dt

int32_t zil_dt_buffer_check_and_remap(zil_dt_buffer_hdl *handle) {
  if (!handle) return EINVAL;
  // Taking a reference first keeps the mapping from going away under another
  // thread that has not counted itself yet.
  if (!zil::dt::take_word(handle)) return -1;
  const int32_t rc = zil::dt::remap_held(handle);
  zil::dt::release_word(handle);
  return rc;
}
