// Private to the ring family's sources: checked access to a ring's shared
// words, entries and slots. Never installed.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "ring_int.h"
#include "status_int.h"

namespace zil::ring {

constexpr uint32_t kNotReady = 0x8000000Bu;                        // empty, or not yet possible
constexpr uint32_t kFrozen = status::from_errno(EPIPE);            // 0xA0000020
constexpr uint32_t kDamaged = status::from_errno(EFAULT);          // 0xA000000E

// Every word of a segment is shared with other processes and threads.
template <class T>
inline std::atomic_ref<T> shared(T &word) {
  return std::atomic_ref<T>(word);
}

inline uint32_t next(uint32_t pos, uint32_t size) { return pos + 1 == size ? 0 : pos + 1; }
inline uint32_t prev(uint32_t pos, uint32_t size) { return pos == 0 ? size - 1 : pos - 1; }

// A position word of the header, false when it is not below the ring's size.
inline bool load_pos(const zil_ring_ctx *r, uint32_t &word, uint32_t *pos) {
  *pos = shared(word).load(std::memory_order_acquire);
  return *pos < r->size;
}

// The slot number at a position, false when it names no slot.
inline bool load_entry(const zil_ring_ctx *r, uint32_t pos, uint32_t *slot) {
  *slot = shared(r->index[pos]).load(std::memory_order_relaxed);
  return *slot < r->owner->size;
}

inline void store_entry(const zil_ring_ctx *r, uint32_t pos, uint32_t slot) {
  shared(r->index[pos]).store(static_cast<uint16_t>(slot), std::memory_order_relaxed);
}

inline zil_ring_msg_cb *slot_at(const zil_ring_ctx *r, uint32_t slot) {
  return reinterpret_cast<zil_ring_msg_cb *>(r->owner->slots + uint64_t{slot} * r->owner->stride);
}

// The number of a slot given by its address, false for an address that is
// not the start of a slot of this channel.
inline bool slot_number(const zil_ring_ctx *r, const zil_ring_msg_cb *cb, uint32_t *slot) {
  const zil_ring_ctx *o = r->owner;
  const auto at = reinterpret_cast<uintptr_t>(cb), base = reinterpret_cast<uintptr_t>(o->slots);
  if (!cb || at < base) return false;
  const uint64_t offset = at - base;
  if (offset % o->stride != 0 || offset / o->stride >= o->size) return false;
  *slot = static_cast<uint32_t>(offset / o->stride);
  return true;
}

inline uint32_t state_of(zil_ring_msg_cb *cb) {
  return shared(cb->state).load(std::memory_order_acquire);
}
inline void set_state(zil_ring_msg_cb *cb, uint32_t state) {
  shared(cb->state).store(state, std::memory_order_release);
}

// Free path shared by free and realloc: move the slot at position i to F,
// where consumed messages are released (the slot number at F takes i).
// Called under ring_free with i and f checked.
inline bool swap_to_release(const zil_ring_ctx *r, uint32_t i, uint32_t f, uint32_t slot,
                            zil_ring_msg_cb *cb) {
  if (i != f) {
    uint32_t moved;
    if (!load_entry(r, f, &moved)) return false;
    store_entry(r, i, moved);
    shared(slot_at(r, moved)->ring_index).store(static_cast<uint16_t>(i), std::memory_order_relaxed);
    store_entry(r, f, slot);
    shared(cb->ring_index).store(static_cast<uint16_t>(f), std::memory_order_relaxed);
  }
  return true;
}

}  // namespace zil::ring
