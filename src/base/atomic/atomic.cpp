// Atomic operations on 32-bit words and pointers, possibly in shared memory.
// Each is one locked instruction (a full barrier on x86); the _mb forms add
// an explicit fence for callers that name it.
#include <zil/zil_atomic.h>

namespace {

// The exported words are volatile for the C interface; the builtins take
// them as they are.
inline uint32_t fetch_add(volatile uint32_t *word, uint32_t amount) {
  return __atomic_add_fetch(word, amount, __ATOMIC_SEQ_CST);
}

inline void fence() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model stand-alone fences; a locked operation on
  // a private word is the same full barrier on x86 and one it understands.
  uint32_t scratch = 0;
  __atomic_fetch_add(&scratch, 0u, __ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

}  // namespace

uint32_t zil_atomic_cas(volatile uint32_t *word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

uint32_t zil_atomic_cas_vptr(void *volatile *word, void *expected, void *desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// Amounts are added modulo 2^32, so a signed amount is its unsigned image.
void zil_atomic_add(volatile uint32_t *word, int32_t amount) {
  fetch_add(word, static_cast<uint32_t>(amount));
}
uint32_t zil_atomic_add_and_fetch(volatile uint32_t *word, int32_t amount) {
  return fetch_add(word, static_cast<uint32_t>(amount));
}
void zil_atomic_sub(volatile uint32_t *word, int32_t amount) {
  fetch_add(word, 0u - static_cast<uint32_t>(amount));
}
uint32_t zil_atomic_sub_and_fetch(volatile uint32_t *word, int32_t amount) {
  return fetch_add(word, 0u - static_cast<uint32_t>(amount));
}
void zil_atomic_incr(volatile uint32_t *word) { fetch_add(word, 1); }
void zil_atomic_decr(volatile uint32_t *word) { fetch_add(word, UINT32_MAX); }
uint32_t zil_atomic_incr_and_fetch(volatile uint32_t *word) { return fetch_add(word, 1); }
uint32_t zil_atomic_decr_and_fetch(volatile uint32_t *word) { return fetch_add(word, UINT32_MAX); }

void zil_atomic_add_mb(volatile uint32_t *word, int32_t amount) {
  zil_atomic_add(word, amount);
  fence();
}
void zil_atomic_sub_mb(volatile uint32_t *word, int32_t amount) {
  zil_atomic_sub(word, amount);
  fence();
}
void zil_atomic_incr_mb(volatile uint32_t *word) {
  zil_atomic_incr(word);
  fence();
}
void zil_atomic_decr_mb(volatile uint32_t *word) {
  zil_atomic_decr(word);
  fence();
}
uint32_t zil_atomic_add_and_fetch_mb(volatile uint32_t *word, int32_t amount) {
  const uint32_t value = zil_atomic_add_and_fetch(word, amount);
  fence();
  return value;
}
uint32_t zil_atomic_sub_and_fetch_mb(volatile uint32_t *word, int32_t amount) {
  const uint32_t value = zil_atomic_sub_and_fetch(word, amount);
  fence();
  return value;
}
uint32_t zil_atomic_incr_and_fetch_mb(volatile uint32_t *word) {
  const uint32_t value = zil_atomic_incr_and_fetch(word);
  fence();
  return value;
}
uint32_t zil_atomic_decr_and_fetch_mb(volatile uint32_t *word) {
  const uint32_t value = zil_atomic_decr_and_fetch(word);
  fence();
  return value;
}

void zil_atomic_lock(volatile uint32_t *lock) {
  while (!zil_atomic_cas(lock, 0, 1)) {
  }
}

// One release store: a holder's unlock cannot fail, and an unlock of a free
// word leaves it free instead of spinning until someone takes it.
void zil_atomic_unlock(volatile uint32_t *lock) { __atomic_store_n(lock, 0u, __ATOMIC_RELEASE); }
