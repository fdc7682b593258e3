// The shared segments of the error texts: their names, the header that
// every process maps once, and the wait for a segment's state word.
//
// Other processes write these segments, and some die half-way, so a state
// word may stay "initialising" for ever: every wait here is bounded.
#include "cerr_int.h"

#include <zil/zil_atomic.h>
#include <zil/zil_time.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zil::cerr {
namespace {

constexpr const char *kHeaderName = "cerr_map_hdr";
constexpr uint32_t kWaitSleeps = 10;   // a segment initialising for a second
constexpr uint32_t kWaitSleepMs = 100; // is taken as abandoned
constexpr uint32_t kTableNameMax = 64; // "cerr_map.%u.%u.%u" and its NUL

pthread_mutex_t g_header_mutex = PTHREAD_MUTEX_INITIALIZER;
zil_shm_hdl g_header_shm;  // kept for the life of the process
std::atomic<SharedHeader *> g_header{nullptr};

struct TableName {
  char text[kTableNameMax];
};

TableName table_name(uint32_t subsystem, Version version) {
  TableName name;
  std::snprintf(name.text, sizeof name.text, "cerr_map.%u.%u.%u", subsystem,
                static_cast<unsigned>(version.major), static_cast<unsigned>(version.minor));
  return name;
}

// Wait for a segment's state word. *ready is preset by the caller (1 when
// the segment existed); it becomes 1 for a ready segment and 0 when this
// call claimed a new one, whose caller then initialises it. A segment that
// stays initialising for a second keeps the preset value.
// Returns: 0, or 22 for a word in no known state.
uint32_t cerr_map_wait_ready(uint32_t *state, uint32_t *ready) {
  for (uint32_t sleeps = 0;;) {
    const uint32_t seen = load_shared(state);
    if (seen == kStateReady) {
      *ready = 1;
      return 0;
    }
    if (seen == kStateNew) {
      if (zil_atomic_cas(state, kStateNew, kStateInitialising)) {
        *ready = 0;
        return 0;
      }
      continue;  // another process claimed it in between: wait for that one
    }
    if (seen != kStateInitialising) return EINVAL;
    if (sleeps++ == kWaitSleeps) return 0;
    zil_time_sleep(kWaitSleepMs);
  }
}

}  // namespace

Version slot_version(const SharedHeader *header, uint32_t subsystem) {
  const uint32_t word = load_shared(&header->slots[subsystem]);
  Version version;
  std::memcpy(&version, &word, sizeof version);
  return version;
}

void set_slot_version(SharedHeader *header, uint32_t subsystem, Version version) {
  uint32_t word;
  std::memcpy(&word, &version, sizeof word);
  store_shared(&header->slots[subsystem], word);
}

uint32_t table_segment_size(uint32_t count) {
  const uint64_t size = sizeof(SharedTableHead) + uint64_t{sizeof(SharedEntry)} * count;
  const uint64_t rounded = (size + 7) & ~uint64_t{7};
  return rounded > UINT32_MAX ? 0 : static_cast<uint32_t>(rounded);
}

uint32_t cerr_map_open(uint32_t subsystem, Version version, uint32_t size, zil_shm_hdl *shm,
                    uint32_t *existed) {
  const TableName name = table_name(subsystem, version);
  if (const uint32_t rc = zil_shm_open(name.text, size, shm, existed)) return kErrShm | rc;
  return 0;
}

uint32_t table_unlink(uint32_t subsystem, Version version) {
  return zil_shm_unlink(table_name(subsystem, version).text);
}

SharedHeader *header_mapped() { return g_header.load(std::memory_order_acquire); }

bool header_usable(const SharedHeader *header) {
  const uint32_t state = load_shared(&header->state);
  return state == kStateReady || state == kStateInitialising;
}

void mark_header_ready(SharedHeader *header) { store_shared(&header->state, kStateReady); }

uint32_t header_attach(SharedHeader **header, bool *claimed) {
  *claimed = false;
  if (SharedHeader *mapped = header_mapped()) {
    *header = mapped;
    return header_usable(mapped) ? 0 : kErrCorruptShm;
  }
  zil::ScopedLock hold(&g_header_mutex);
  if (const int error = hold.error()) return kErrLock | static_cast<uint32_t>(error);
  uint32_t rc = 0;
  SharedHeader *mapped = header_mapped();
  if (!mapped) {
    zil_shm_hdl shm;
    uint32_t existed = 0;
    rc = zil_shm_open(kHeaderName, sizeof(SharedHeader), &shm, &existed);
    if (rc) {
      rc |= kErrShm;
    } else {
      auto *candidate = static_cast<SharedHeader *>(shm.addr);
      uint32_t ready = existed;
      if (cerr_map_wait_ready(&candidate->state, &ready) != 0) {
        zil_shm_close(&shm);
        rc = kErrCorruptShm;
      } else {
        // A header still initialising after the wait lost its initialiser;
        // its slots are valid, so mark it ready rather than make every later
        // decode of every process wait again.
        if (ready) zil_atomic_cas(&candidate->state, kStateInitialising, kStateReady);
        *claimed = ready == 0;
        g_header_shm = shm;
        mapped = candidate;
        g_header.store(mapped, std::memory_order_release);
      }
    }
  } else if (!header_usable(mapped)) {
    rc = kErrCorruptShm;
  }
  hold.unlock();
  *header = mapped;
  return rc;
}

}  // namespace zil::cerr
