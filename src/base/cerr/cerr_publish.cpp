// Publication of the registered text tables into shared memory, so that a
// process that never registered a table can decode its codes.
//
// Publishers of all processes are serialised by the header's spin lock.
// A process may die holding it, so it is waited for only a second; a
// publisher that gives up publishes nothing, and decoding falls back to
// the "Unknown" texts.
#include "cerr_int.h"

#include <zil/zil_atomic.h>

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>

using namespace zil::cerr;

namespace {

constexpr uint64_t kLockWaitNs = 1000000000;  // a holder this slow is taken as dead
constexpr uint32_t kSpinsPerClockRead = 1024;

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Busy compare-and-swap of the lock word from 0 to 1, for at most a second.
bool lock_shared(uint32_t *lock) {
  uint64_t deadline = 0;
  for (uint32_t spins = 1;; ++spins) {
    if (zil_atomic_cas(lock, 0, 1)) return true;
    if (spins % kSpinsPerClockRead != 0) continue;
    const uint64_t now = monotonic_ns();
    if (deadline == 0) deadline = now + kLockWaitNs;
    if (now > deadline) return false;
    sched_yield();  // let a holder on the same processor finish
  }
}

// A single swap: a lock word that another process damaged is left alone
// rather than spun on.
void unlock_shared(uint32_t *lock) { zil_atomic_cas(lock, 1, 0); }

// Copy at most size - 1 bytes of a text that may lack its NUL, zero-filling
// the rest of the field.
void copy_text(char *field, uint32_t size, const char *text) {
  const size_t length = strnlen(text, size - 1);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, size - length);
}

// Write a claimed segment: the entries first and the head last, its state
// ready at the very end, so that a publisher that dies half-way leaves a
// segment that is not ready and is written again by the next one.
void write_table(zil_shm_hdl *shm, const zil_cerrno_info *info) {
  auto *base = static_cast<char *>(shm->addr);
  auto *head = reinterpret_cast<SharedTableHead *>(base);
  auto *entries = reinterpret_cast<SharedEntry *>(base + sizeof(SharedTableHead));
  for (uint32_t i = 0; i < info->count; ++i) {
    entries[i].code = info->entries[i].code;
    copy_text(entries[i].text, sizeof entries[i].text, info->entries[i].text);
    std::memset(entries[i].zero, 0, sizeof entries[i].zero);
  }
  head->subsystem = info->subsystem;
  copy_text(head->name, sizeof head->name, info->name);
  head->count = info->count;
  store_shared(&head->state, kStateReady);
}

// Claim a table segment for writing. Publishers hold the header lock, so a
// segment that is not ready was left by one that died: this one writes it.
// Returns: 0 and *claimed; kErrCorruptShm for a state word in no known state.
uint32_t claim_table(zil_shm_hdl *shm, bool *claimed) {
  auto *head = static_cast<SharedTableHead *>(shm->addr);
  const uint32_t state = load_shared(&head->state);
  if (state == kStateReady) {
    *claimed = false;
    return 0;
  }
  if (state != kStateNew && state != kStateInitialising) return kErrCorruptShm;
  store_shared(&head->state, kStateInitialising);
  *claimed = true;
  return 0;
}

// Publish one record when its table is newer than its subsystem's slot.
// Returns: 0 (also when there is nothing to publish) or the code that
// stops the walk.
uint32_t publish(SharedHeader *header, const zil_cerrno_reg *reg) {
  if (reg->magic != ZIL_CERRNO_REG_MAGIC) return kErrCorruptRecord;
  const zil_cerrno_info *info = reg->info;
  if (!info || !info->entries) return kErrInvalid;
  // The subsystem indexes the slots, so it is checked before any slot is read.
  if (info->subsystem > ZIL_CERRNO_SUBSYSTEM_MAX) return kErrInvalid;

  const Version version = {static_cast<uint16_t>(info->major), static_cast<uint16_t>(info->minor)};
  const Version published = slot_version(header, info->subsystem);
  if (!published.none() && !version.newer_than(published)) return 0;
  if (const uint32_t rc = zil_cerrno_validate_info(info)) return rc;

  zil_shm_hdl shm;
  uint32_t existed = 0;
  if (const uint32_t rc = cerr_map_open(info->subsystem, version, table_segment_size(info->count),
                                     &shm, &existed))
    return rc;
  bool claimed = false;
  const uint32_t rc =
      shm.size < table_segment_size(info->count) ? kErrCorruptShm : claim_table(&shm, &claimed);
  if (rc == 0 && claimed) write_table(&shm, info);
  zil_shm_close(&shm);
  if (rc) return rc;

  set_slot_version(header, info->subsystem, version);
  if (!published.none()) table_unlink(info->subsystem, published);
  return 0;
}

}  // namespace

uint32_t zil_cerrno_init(void) {
  SharedHeader *header = nullptr;
  bool claimed = false;
  if (const uint32_t rc = header_attach(&header, &claimed)) return rc;

  const bool locked = lock_shared(&header->lock);
  uint32_t rc = locked ? 0 : kErrLock | EBUSY;
  for (const zil_cerrno_reg *reg = zil_cerrno_root; locked && reg && rc == 0; reg = reg->next)
    rc = publish(header, reg);
  // The header's slots are valid whatever the walk did, so a header this
  // process claimed becomes ready even when the walk stopped or the lock
  // could not be had.
  if (claimed) mark_header_ready(header);
  if (locked) unlock_shared(&header->lock);
  return rc;
}
